# One Debian package, clptool_VERSION_ARCH.deb, built by `cpack -G DEB` (see
# scripts/package.sh) from everything `cmake --install` installs, whatever its
# component: a part that installs files of its own (a Python package into
# CLP_INSTALL_PYTHONDIR, say) joins this package by installing them, and names
# what it needs beyond shared libraries with
#   set_property(GLOBAL APPEND PROPERTY CLP_DEB_DEPENDS "python3 (>= 3.9)")
# Shared-library dependencies (libpng, libstdc++, ...) come from dpkg-shlibdeps.
# Included last, once every folder has added its install rules.
if(WIN32)
  return()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME clptool)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "clp developers <clp-devel@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Windows clipboard file (.clp) converter, thumbnailer and filter")
set(CPACK_PACKAGE_DESCRIPTION
"clptool converts Windows 3.x clipboard files to and from PNG and BMP through
the clipboard-file filter module and its own imaging kernel. The package
makes the files known to the system: a MIME type and thumbnailer for file
managers, an ImageMagick delegate (convert, identify), file(1) magic, a man
page and bash completion. It also holds the kernel library
libzorvkernel.so.1, its headers and pkg-config file, and the filter module.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Our own kernel library is in the package: dpkg-shlibdeps finds it there.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
  "${CMAKE_BINARY_DIR}/_CPack_Packages/Linux/DEB/${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-Linux${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}")
# shlibs for the kernel and the ldconfig trigger.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "shared-mime-info")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "imagemagick-6.q16, bash-completion, man-db")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
# Everything in the one package, test programs excluded (they install nothing).
set(CPACK_DEB_COMPONENT_INSTALL OFF)

# The Python package's compiled caches go with the package.
if(DEFINED CLP_PYTHON_INSTALL_DIR)
  set(CLP_DEB_PYTHON_PACKAGE_DIR "${CMAKE_INSTALL_PREFIX}/${CLP_PYTHON_INSTALL_DIR}/clpimage")
  configure_file(${PROJECT_SOURCE_DIR}/data/deb-prerm.in ${CMAKE_BINARY_DIR}/deb/prerm @ONLY
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/deb/prerm)
  # clpimage runs on Debian's python3 with Pillow; clptool needs neither.
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS "${CPACK_DEBIAN_PACKAGE_SUGGESTS}, python3-pil")
endif()

get_property(clp_deb_depends GLOBAL PROPERTY CLP_DEB_DEPENDS)
if(clp_deb_depends)
  list(JOIN clp_deb_depends ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
endif()

include(CPack)
