# What `cmake --install` installs of the programs and libraries, in the layout
# of cmake/Install.cmake.
if(WIN32)
  # Windows: the programs with their DLLs in one folder, as clptool.exe finds
  # clp.dll beside itself.
  install(TARGETS clptool clp zorvkernel
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    LIBRARY DESTINATION ${CMAKE_INSTALL_BINDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
  return()
endif()

# Our kernel: libzorvkernel.so.1 (SONAME), libzorvkernel.so for linking.
set_target_properties(zorvkernel PROPERTIES
  VERSION ${PROJECT_VERSION} SOVERSION ${CLP_KERNEL_SOVERSION})
# Components are the Debian packages (cmake/Package.cmake): kernel (the
# library and the filter module), kerneldev (what building against it takes),
# tool (clptool and what makes it known to the system), python (clpimage).
install(TARGETS zorvkernel LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  COMPONENT kernel NAMELINK_COMPONENT kerneldev)

# The filter module in its own folder, finding the kernel two levels up
# (and, in the build tree, beside it).
set_target_properties(clp PROPERTIES INSTALL_RPATH "\$ORIGIN/${CLP_MODULE_TO_LIB}:\$ORIGIN")
install(TARGETS clp LIBRARY DESTINATION ${CLP_INSTALL_MODULEDIR} COMPONENT kernel)

# clptool finds the kernel through its RPATH (in the build tree: beside it)
# and the module through CLP_MODULE_RELDIR, both relative to where it lies.
set_target_properties(clptool PROPERTIES INSTALL_RPATH "\$ORIGIN/${CLP_BIN_TO_LIB}:\$ORIGIN")
install(TARGETS clptool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)

# The interface headers and a pkg-config file for other hosts of the kernel
# (its `moduledir` variable says where filter modules go).
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/zorv/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zorv
  COMPONENT kerneldev FILES_MATCHING PATTERN "*.h")
# Our kernel's own API for hosts beside it (include/zk: zkhost.h,
# zkservices.h, zkembed.h), installed beside the interface.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/zk/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zorv
  COMPONENT kerneldev FILES_MATCHING PATTERN "*.h")
configure_file(${PROJECT_SOURCE_DIR}/data/zorvkernel.pc.in ${CMAKE_BINARY_DIR}/data/zorvkernel.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/data/zorvkernel.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT kerneldev)
