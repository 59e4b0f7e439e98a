# Cross-build for 64-bit Windows with Debian's mingw-w64 and run the results
# under Wine. The -posix compilers are needed: the win32 thread model has no
# std::mutex, which GoogleTest and our kernel use.
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CLP_MINGW_TRIPLE x86_64-w64-mingw32 CACHE STRING "mingw-w64 target triple")
set(CMAKE_C_COMPILER ${CLP_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${CLP_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${CLP_MINGW_TRIPLE}-windres)
find_program(CLP_MINGW_DLLTOOL ${CLP_MINGW_TRIPLE}-dlltool)
find_program(CLP_MINGW_OBJDUMP ${CLP_MINGW_TRIPLE}-objdump)

# Test programs run under Wine (Debian's wine64 puts its loader here and
# nothing in /usr/bin), through a wrapper with headless defaults, for gtest
# discovery and in ctest. The Wine prefix is the caller's (WINEPREFIX).
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)

set(CMAKE_FIND_ROOT_PATH /usr/${CLP_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
