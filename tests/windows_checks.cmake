# Windows-only checks that read the built DLLs' tables with the cross objdump
# on the build host (not under the emulator).
find_program(CLP_MINGW_OBJDUMP NAMES x86_64-w64-mingw32-objdump objdump)
find_program(CLP_MINGW_NM NAMES x86_64-w64-mingw32-nm nm)
if(CLP_MINGW_OBJDUMP)
  add_test(NAME windows_dll_tables
    COMMAND ${CMAKE_COMMAND}
      -DOBJDUMP=${CLP_MINGW_OBJDUMP}
      -DNM=${CLP_MINGW_NM}
      -DFILTER_DLL=$<TARGET_FILE:clp>
      -DKERNEL_DLL=$<TARGET_FILE:zorvkernel>
      -DKERNEL_DEF=${PROJECT_SOURCE_DIR}/src/host/kernel/ZorvKernel.def
      -P ${CMAKE_CURRENT_SOURCE_DIR}/windows_dll_tables.cmake)
endif()

# The module test loads clp.dll from beside itself, as a host does.
if(TARGET windows_module_test)
  add_dependencies(windows_module_test clp)
endif()

# The check itself must see each fault: modules that have one each.
if(CLP_MINGW_OBJDUMP)
  set(bad_dir ${CMAKE_CURRENT_SOURCE_DIR}/windows_checks)
  find_program(CLP_MINGW_DLLTOOL NAMES x86_64-w64-mingw32-dlltool dlltool)
  set(by_name_lib ${CMAKE_CURRENT_BINARY_DIR}/libkernel_by_name.a)
  add_custom_command(OUTPUT ${by_name_lib}
    COMMAND ${CLP_MINGW_DLLTOOL} -d ${bad_dir}/kernel_by_name.def -D ZorvKernel.dll -l ${by_name_lib}
    DEPENDS ${bad_dir}/kernel_by_name.def)
  add_custom_target(kernel_by_name_lib DEPENDS ${by_name_lib})
  set(bad_cases
    "extra|clp.dll exports an extra name: fltExtra"
    "decorated|clp.dll exports a decorated name: _Z12fltDecoratedPv"
    "unnamed|clp.dll has 5 export address entries"
    "by_name|clp.dll imports a kernel operation by name: zkOpenFile")
  foreach(c IN LISTS bad_cases)
    string(REPLACE "|" ";" parts "${c}")
    list(GET parts 0 kind)
    list(GET parts 1 expected)
    add_library(bad_${kind} SHARED ${bad_dir}/bad_filter.cpp ${bad_dir}/bad_${kind}.def)
    set_target_properties(bad_${kind} PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
      RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    if(kind STREQUAL "by_name")
      target_link_libraries(bad_${kind} PRIVATE ${by_name_lib})
      add_dependencies(bad_${kind} kernel_by_name_lib)
    else()
      target_link_libraries(bad_${kind} PRIVATE zorvkernel_ordinals)
    endif()
    add_test(NAME windows_dll_tables_sees_${kind}
      COMMAND ${CMAKE_COMMAND}
        -DOBJDUMP=${CLP_MINGW_OBJDUMP}
        -DFILTER_DLL=$<TARGET_FILE:bad_${kind}>
        -DKERNEL_DLL=$<TARGET_FILE:zorvkernel>
        -DKERNEL_DEF=${PROJECT_SOURCE_DIR}/src/host/kernel/ZorvKernel.def
        -P ${CMAKE_CURRENT_SOURCE_DIR}/windows_dll_tables.cmake)
    set_tests_properties(windows_dll_tables_sees_${kind} PROPERTIES PASS_REGULAR_EXPRESSION "${expected}")
  endforeach()
endif()
