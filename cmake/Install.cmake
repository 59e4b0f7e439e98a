# The install layout, shared by the folders that install something:
#   bin/clptool
#   lib/<multiarch>/libzorvkernel.so.1        our kernel, SONAME libzorvkernel.so.1
#   lib/<multiarch>/zorv/filters/clp.so       the filter module, in a folder of its own
#   lib/<multiarch>/pkgconfig/zorvkernel.pc   the kernel for other hosts (moduledir=)
#   include/zorv/                             the interface headers
#   share/...                                 man page, completion, MIME, thumbnailer,
#                                             file(1) magic
# Every RPATH is $ORIGIN-relative, so that a relocated tree runs with no
# LD_LIBRARY_PATH.
include(GNUInstallDirs)

set(CLP_INSTALL_MODULEDIR "${CMAKE_INSTALL_LIBDIR}/zorv/filters" CACHE STRING
    "Where the filter module goes, relative to the prefix")

# The relative path from one install folder to another, "." when the same.
function(clp_install_relpath out from to)
  file(RELATIVE_PATH rel "${CMAKE_INSTALL_PREFIX}/${from}" "${CMAKE_INSTALL_PREFIX}/${to}")
  if(rel STREQUAL "")
    set(rel ".")
  endif()
  set(${out} "${rel}" PARENT_SCOPE)
endfunction()

clp_install_relpath(CLP_MODULE_RELDIR "${CMAKE_INSTALL_BINDIR}" "${CLP_INSTALL_MODULEDIR}")
clp_install_relpath(CLP_BIN_TO_LIB "${CMAKE_INSTALL_BINDIR}" "${CMAKE_INSTALL_LIBDIR}")
clp_install_relpath(CLP_MODULE_TO_LIB "${CLP_INSTALL_MODULEDIR}" "${CMAKE_INSTALL_LIBDIR}")
clp_install_relpath(CLP_LIB_TO_MODULE "${CMAKE_INSTALL_LIBDIR}" "${CLP_INSTALL_MODULEDIR}")

# The kernel's ABI version: the SONAME changes when its numbered operations or
# records do, not with every release of the tool.
set(CLP_KERNEL_SOVERSION 1)
