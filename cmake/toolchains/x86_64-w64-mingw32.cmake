# SPDX-License-Identifier: Apache-2.0
# Windows x64 with MinGW-w64's POSIX-threads compilers (Debian:
# g++-mingw-w64-x86-64-posix), the programs run under Wine (Debian: wine64).
# The POSIX flavour, for std::thread and std::mutex of C++11 on; the win32
# flavour lacks them in this GCC.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(tvrnMingwTriplet x86_64-w64-mingw32)
# C for GoogleTest, whose project enables it.
set(CMAKE_C_COMPILER ${tvrnMingwTriplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${tvrnMingwTriplet}-g++-posix)
set(CMAKE_RC_COMPILER ${tvrnMingwTriplet}-windres)

# Libraries and headers of the target only; programs of the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${tvrnMingwTriplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Tests and test discovery run the programs through Wine (see wine-run.sh),
# with its prefix in a scratch folder of its own for each build tree, unless
# told another. Not inside the tree: a prefix's drive Z: links to /, which
# tools that walk the source tree (gcovr) would follow into /proc.
string(MD5 tvrnBuildTree "${CMAKE_BINARY_DIR}")
set(TVRN_MX_FOUNDATION_WINEPREFIX
    /tmp/TvrnMxFoundation-wine-${tvrnBuildTree}
    CACHE PATH "Wine's prefix for running the tests, made on first use")
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh
                                  ${TVRN_MX_FOUNDATION_WINEPREFIX})
