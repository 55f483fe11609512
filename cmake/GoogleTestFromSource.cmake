# SPDX-License-Identifier: Apache-2.0
# GoogleTest built here from its sources, for a build that cannot use the
# system's: a cross build (Debian ships GoogleTest for the build machine
# only) or another standard library (libc++, where the system's GoogleTest
# was built against libstdc++). Debian's googletest package puts the sources
# in /usr/src/googletest.
#
# Every find_package(GTest) of this project then finds these targets: the
# project writes GTest's config file to CMake's redirect directory, as
# FetchContent would, so tests and examples need no word about it.

# GoogleTest's own options as set here, not as its cache would default them.
set(CMAKE_POLICY_DEFAULT_CMP0077 NEW)
set(BUILD_GMOCK OFF)
set(INSTALL_GTEST OFF)
# With MSVC, the run-time library the project's programs use.
set(gtest_force_shared_crt ON)
add_subdirectory(${TVRN_MX_FOUNDATION_GTEST_SOURCE_DIR} ${PROJECT_BINARY_DIR}/googletest
                 EXCLUDE_FROM_ALL SYSTEM)
# Its code is not ours to keep warning-free. It names its targets
# GTest::gtest and GTest::gtest_main itself, as its installed package does.
set_target_properties(gtest gtest_main PROPERTIES COMPILE_WARNING_AS_ERROR OFF)
set(tvrnRedirect "# Written by TvrnMxFoundation: GoogleTest is built from its sources.\n")
file(WRITE ${CMAKE_FIND_PACKAGE_REDIRECTS_DIR}/gtest-config.cmake ${tvrnRedirect})
