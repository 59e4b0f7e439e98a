# Checks that are not GoogleTest programs.

# The module exports exactly its four entry points.
if(NOT WIN32)
  find_program(CLP_NM NAMES nm)
  if(CLP_NM)
    add_test(NAME boundary_export_list
      COMMAND ${CMAKE_COMMAND} -DNM=${CLP_NM} -DMODULE=$<TARGET_FILE:clp>
              -P ${CMAKE_CURRENT_SOURCE_DIR}/check_exports.cmake)
  endif()
endif()

# The module test loads clp.so as a host does.
if(TARGET boundary_module_test AND NOT WIN32)
  add_dependencies(boundary_module_test clp)
  target_link_libraries(boundary_module_test PRIVATE ${CMAKE_DL_LIBS})
endif()

# The embedding API's tests load the built module by file.
if(TARGET kernel_embed_test)
  add_dependencies(kernel_embed_test clp)
endif()
