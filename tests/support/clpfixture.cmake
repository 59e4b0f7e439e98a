# The core of the testing library, clpfixture: the byte builders (little-endian
# fields, strides, DIBs, BMP and clipboard files), whole files and temporary
# folders, with no GoogleTest in them.
# Defined from the top level, ahead of tests/, fuzz/ and bench/, because the
# fuzz replays and the benchmarks link it in builds without the tests.
# Beside it, header only, the fault sweep's GoogleTest-free core
# (faultsweep.h); it drives our kernel's instrumentation, so whoever sweeps
# links zorvkernel.
add_library(clpfixture STATIC ${CMAKE_CURRENT_LIST_DIR}/clpfixture.cpp)
target_include_directories(clpfixture PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(clpfixture PUBLIC zorv_interface clp_common)

# Hostile JPEGs (jpegfixture.h), where libjpeg is found: the clptool tests
# write them, and makehostile for bench/hostile-cost and scripts/tool-hostile.sh.
find_package(JPEG QUIET)
if(JPEG_FOUND)
  add_library(clpjpegfixture STATIC ${CMAKE_CURRENT_LIST_DIR}/jpegfixture.cpp)
  target_include_directories(clpjpegfixture PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(clpjpegfixture PUBLIC JPEG::JPEG)
  add_executable(makehostile ${CMAKE_CURRENT_LIST_DIR}/makehostile.cpp)
  target_link_libraries(makehostile PRIVATE clpjpegfixture)
endif()

# PNG and GIF files made by hand (imagefixture.h), where zlib is found: the
# registered-image tests, the fuzz seeds and makehostile.
find_package(ZLIB QUIET)
if(ZLIB_FOUND)
  add_library(clpimagefixture STATIC ${CMAKE_CURRENT_LIST_DIR}/imagefixture.cpp)
  target_include_directories(clpimagefixture PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(clpimagefixture PUBLIC ZLIB::ZLIB)
endif()
