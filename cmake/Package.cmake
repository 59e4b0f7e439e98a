# The Debian packages, built by `cpack -G DEB` (scripts/package.sh), one a
# component of `cmake --install` (cmake/InstallTargets.cmake):
#   libzorvkernel1      component kernel     the kernel library (SONAME libzorvkernel.so.1) and the filter module
#   libzorvkernel-dev   component kerneldev  headers, pkg-config file, the .so link
#   clptool             component tool       clptool, its man page, completion, MIME type, thumbnailer,
#                                            file(1) magic
#   python3-clpimage    component python     clpimage for Debian's python3
#   clp-pixbuf-loader   component desktop-pixbuf  the gdk-pixbuf loader
#   gimp-plugin-clp     component desktop-gimp    the GIMP 2.10 file plug-in
#   qt5-image-formats-plugin-clp  component desktop-qt  the Qt 5 image format plugin
#   imagemagick-6.q16-clp  component desktop-imagemagick  ImageMagick 6's coder module
# Another package is one more clp_deb_package() call below for a component
# that its folder's install rules fill. Each package gets its copyright and
# changelog; lintian runs on them in the package stage.
# Included last, once every folder has added its install rules.
if(WIN32)
  return()
endif()

# The maintainer named in every package and in its changelog.
set(CLP_DEB_MAINTAINER "clp maintainers <maintainers@users.noreply.c-seed-0f9dd455.example>" CACHE STRING
    "Maintainer of the Debian packages: Name <address>")

set(clp_deb_dir ${CMAKE_BINARY_DIR}/deb)
configure_file(${PROJECT_SOURCE_DIR}/data/deb/copyright ${clp_deb_dir}/copyright @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/data/deb/changelog.in ${clp_deb_dir}/changelog @ONLY)
find_program(CLP_GZIP gzip REQUIRED)
execute_process(COMMAND ${CLP_GZIP} -9nc ${clp_deb_dir}/changelog OUTPUT_FILE ${clp_deb_dir}/changelog.gz
  COMMAND_ERROR_IS_FATAL ANY)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME clp)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${CLP_DEB_MAINTAINER}")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_COMPONENTS_ALL "")

# clp_deb_package(COMPONENT c NAME n SECTION s SUMMARY text DESCRIPTION text
#                 [DEPENDS d...] [RECOMMENDS r...] [SUGGESTS s...] [ENHANCES e...] [CONTROL files...]
#                 [SHLIBDEPS])
function(clp_deb_package)
  cmake_parse_arguments(P "SHLIBDEPS" "COMPONENT;NAME;SECTION;SUMMARY;DESCRIPTION"
                        "DEPENDS;RECOMMENDS;SUGGESTS;ENHANCES;CONTROL" ${ARGN})
  string(TOUPPER ${P_COMPONENT} C)
  set(CPACK_COMPONENTS_ALL ${CPACK_COMPONENTS_ALL} ${P_COMPONENT} PARENT_SCOPE)
  set(CPACK_DEBIAN_${C}_PACKAGE_NAME ${P_NAME} PARENT_SCOPE)
  set(CPACK_DEBIAN_${C}_PACKAGE_SECTION ${P_SECTION} PARENT_SCOPE)
  set(CPACK_COMPONENT_${C}_DESCRIPTION "${P_SUMMARY}\n${P_DESCRIPTION}" PARENT_SCOPE)
  foreach(field DEPENDS RECOMMENDS SUGGESTS ENHANCES)
    if(P_${field})
      list(JOIN P_${field} ", " joined)
      set(CPACK_DEBIAN_${C}_PACKAGE_${field} "${joined}" PARENT_SCOPE)
    endif()
  endforeach()
  if(P_CONTROL)
    set(CPACK_DEBIAN_${C}_PACKAGE_CONTROL_EXTRA ${P_CONTROL} PARENT_SCOPE)
  endif()
  set(CPACK_DEBIAN_${C}_PACKAGE_SHLIBDEPS ${P_SHLIBDEPS} PARENT_SCOPE)
  install(FILES ${clp_deb_dir}/copyright ${clp_deb_dir}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${P_NAME} COMPONENT ${P_COMPONENT})
endfunction()

set(clp_kernel_dep "libzorvkernel1 (= ${PROJECT_VERSION})")

# The kernel's shlibs and the ldconfig trigger (no maintainer scripts).
file(MAKE_DIRECTORY ${clp_deb_dir}/kernel)
file(WRITE ${clp_deb_dir}/kernel/shlibs
  "libzorvkernel ${CLP_KERNEL_SOVERSION} libzorvkernel${CLP_KERNEL_SOVERSION} (>= ${PROJECT_VERSION})\n")
configure_file(${PROJECT_SOURCE_DIR}/data/deb/kernel-triggers ${clp_deb_dir}/kernel/triggers COPYONLY)
# CPack would write postinst and postrm calling ldconfig: scripts of our own
# that do nothing stand in, as the trigger does the work.
foreach(script postinst postrm)
  configure_file(${PROJECT_SOURCE_DIR}/data/deb/kernel-noop.in ${clp_deb_dir}/kernel/${script} COPYONLY
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/data/deb/libzorvkernel1.lintian-overrides
  DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME libzorvkernel${CLP_KERNEL_SOVERSION} COMPONENT kernel)
clp_deb_package(COMPONENT kernel NAME libzorvkernel${CLP_KERNEL_SOVERSION} SECTION libs SHLIBDEPS
  SUMMARY "imaging kernel and Windows clipboard file filter (runtime)"
  DESCRIPTION "The imaging kernel libzorvkernel.so.1 and the filter module clp.so that
reads and writes Windows 3.x clipboard files (.clp) through it: the runtime
of clptool, clpimage and other hosts."
  CONTROL ${clp_deb_dir}/kernel/shlibs ${clp_deb_dir}/kernel/triggers ${clp_deb_dir}/kernel/postinst
          ${clp_deb_dir}/kernel/postrm)

clp_deb_package(COMPONENT kerneldev NAME libzorvkernel-dev SECTION libdevel
  DEPENDS "${clp_kernel_dep}"
  SUMMARY "imaging kernel and Windows clipboard file filter (development files)"
  DESCRIPTION "Headers (zorv/), the pkg-config file zorvkernel.pc and the link
libzorvkernel.so, for programs that drive the clipboard-file filter
through the kernel's host and embedding interfaces.")

clp_deb_package(COMPONENT tool NAME clptool SECTION graphics SHLIBDEPS
  DEPENDS "${clp_kernel_dep}"
  RECOMMENDS shared-mime-info
  SUGGESTS bash-completion man-db python3-clpimage libfile-mimeinfo-perl
  SUMMARY "Windows clipboard file (.clp) converter and thumbnailer"
  DESCRIPTION "clptool converts Windows 3.x clipboard files to and from PNG and BMP
through the clipboard-file filter module and its imaging kernel. The
package makes the files known to the system: a MIME type and thumbnailer
for file managers, file(1) magic, a man page and bash completion.")

if(DEFINED CLP_PYTHON_INSTALL_DIR)
  # Compiled caches that Python writes beside clpimage go with the package.
  set(CLP_DEB_PYTHON_PACKAGE_DIR "${CMAKE_INSTALL_PREFIX}/${CLP_PYTHON_INSTALL_DIR}/clpimage")
  file(MAKE_DIRECTORY ${clp_deb_dir}/python)
  configure_file(${PROJECT_SOURCE_DIR}/data/deb/python-prerm.in ${clp_deb_dir}/python/prerm @ONLY
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  # Its ctypes layer speaks the embedding version of the kernel it was built with.
  clp_deb_package(COMPONENT python NAME python3-clpimage SECTION python
    DEPENDS "python3:any" python3-pil "${clp_kernel_dep}"
    SUMMARY "Windows clipboard files (.clp) in Pillow"
    DESCRIPTION "clpimage opens Windows 3.x clipboard files in Pillow and saves Pillow
images as clipboard files, through the same filter module and kernel as
clptool, so that Python sees what clptool sees."
    CONTROL ${clp_deb_dir}/python/prerm)
endif()

# The plug-ins for other programs, one package each where its program's
# development files were found (tools/gdkpixbuf, tools/gimp, tools/qt,
# tools/imagemagick); each
# depends on the kernel, and on its program's libraries through shlibdeps.
# gdk-pixbuf's own trigger on its loader folder updates the loader cache.
if(TARGET pixbufloader-clp)
  clp_deb_package(COMPONENT desktop-pixbuf NAME clp-pixbuf-loader SECTION graphics SHLIBDEPS
    DEPENDS "${clp_kernel_dep}"
    RECOMMENDS shared-mime-info clptool
    SUMMARY "Windows clipboard file (.clp) loader for gdk-pixbuf"
    DESCRIPTION "A gdk-pixbuf loader for Windows 3.x clipboard files, through the
clipboard-file filter module and its imaging kernel: GTK programs, image
viewers, the file chooser's preview and gdk-pixbuf-thumbnailer open .clp
files.")
endif()
if(TARGET file-clp)
  clp_deb_package(COMPONENT desktop-gimp NAME gimp-plugin-clp SECTION graphics SHLIBDEPS
    DEPENDS "${clp_kernel_dep}"
    ENHANCES gimp
    SUMMARY "Windows clipboard file (.clp) plug-in for GIMP"
    DESCRIPTION "A GIMP 2.10 file plug-in for Windows 3.x clipboard files: File, Open
shows every picture entry as a layer; File, Export As writes a clipboard
file at 1, 4, 8 (optionally RLE8) or 24 bits.")
endif()
if(TARGET qclp)
  clp_deb_package(COMPONENT desktop-qt NAME qt5-image-formats-plugin-clp SECTION libs SHLIBDEPS
    DEPENDS "${clp_kernel_dep}"
    SUMMARY "Windows clipboard file (.clp) plugin for Qt 5"
    DESCRIPTION "A Qt 5 image format plugin for Windows 3.x clipboard files, so that
programs that read pictures through QImageReader open .clp files, every
picture entry an image of the file.")
endif()

if(TARGET imagemagick-clp)
  # Its coder folder is named for ImageMagick's version: held to that version.
  string(REPLACE "." ";" v "${CLP_MAGICK_VERSION}")
  list(GET v 2 patch)
  math(EXPR patch "${patch} + 1")
  list(GET v 0 major)
  list(GET v 1 minor)
  clp_deb_package(COMPONENT desktop-imagemagick NAME imagemagick-6.q16-clp SECTION graphics SHLIBDEPS
    DEPENDS "${clp_kernel_dep}" "libmagickcore-6.q16-6 (>= 8:${CLP_MAGICK_VERSION})"
            "libmagickcore-6.q16-6 (<< 8:${major}.${minor}.${patch}~)"
    RECOMMENDS imagemagick-6.q16
    ENHANCES imagemagick-6.q16
    SUMMARY "Windows clipboard file (.clp) coder for ImageMagick 6"
    DESCRIPTION "An ImageMagick 6 coder module for Windows 3.x clipboard files, through
the clipboard-file filter module and its imaging kernel: convert and
identify read every picture entry of a .clp file (x.clp[N] is directory
entry N) and write clipboard files at 1, 4, 8 (optionally RLE8) or 24
bits, also through standard input and output (clp:-).")
endif()

# Our kernel is packaged beside clptool: dpkg-shlibdeps finds it in its
# component's staging folder, and its shlibs there.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
  "${CMAKE_BINARY_DIR}/_CPack_Packages/Linux/DEB/${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-Linux/kernel${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}")

include(CPack)
