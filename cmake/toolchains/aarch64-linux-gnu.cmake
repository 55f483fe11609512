# SPDX-License-Identifier: Apache-2.0
# Linux on 64-bit ARM with Debian's cross compilers (g++-aarch64-linux-gnu),
# the programs run under qemu-user (Debian: qemu-user), which finds the
# target's loader and libraries below the cross compilers' sysroot.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(tvrnArmTriplet aarch64-linux-gnu)
# C for GoogleTest, whose project enables it.
set(CMAKE_C_COMPILER ${tvrnArmTriplet}-gcc)
set(CMAKE_CXX_COMPILER ${tvrnArmTriplet}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${tvrnArmTriplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L /usr/${tvrnArmTriplet})
