# Windows-only checks that read the built DLLs' tables with the cross objdump
# on the build host (not under the emulator).
find_program(CLP_MINGW_OBJDUMP NAMES x86_64-w64-mingw32-objdump objdump)
if(CLP_MINGW_OBJDUMP)
  add_test(NAME windows_dll_tables
    COMMAND ${CMAKE_COMMAND}
      -DOBJDUMP=${CLP_MINGW_OBJDUMP}
      -DFILTER_DLL=$<TARGET_FILE:clp>
      -DKERNEL_DLL=$<TARGET_FILE:zorvkernel>
      -DKERNEL_DEF=${PROJECT_SOURCE_DIR}/src/host/kernel/ZorvKernel.def
      -P ${CMAKE_CURRENT_SOURCE_DIR}/windows_dll_tables.cmake)
endif()

# The module test loads clp.dll from beside itself, as a host does.
if(TARGET windows_module_test)
  add_dependencies(windows_module_test clp)
endif()
