#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds and runs main.cpp against TvrnMxFoundation the ways a user would:
#
#   consumer-test.sh install BUILD PREFIX          install the build tree BUILD to PREFIX
#   consumer-test.sh find_package PREFIX WORK      CMake, find_package with CMAKE_PREFIX_PATH
#   consumer-test.sh pkg-config PREFIX WORK        the compiler, with pkg-config's flags
#   consumer-test.sh add_subdirectory SOURCE WORK  CMake, the source tree as a subproject
#
# WORK is emptied first. CXX, CXXFLAGS and LDFLAGS choose the compiler and
# flags (a sanitizer build passes its own). PKG_CONFIG_SYSROOT_DIR is honoured
# for a PREFIX inside a root that packages were unpacked into. A cross build
# names its CMake toolchain file in CONSUMER_TOOLCHAIN and the command that
# runs its programs (Wine, qemu) in CONSUMER_EMULATOR.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
way="${1:?usage: consumer-test.sh WAY FROM WORK}"
from="${2:?usage: consumer-test.sh WAY FROM WORK}"
work="${3:?usage: consumer-test.sh WAY FROM WORK}"

fail() {
    echo "FAILED: $*" >&2
    exit 1
}

# The strict warnings a user may build with, as errors: the public headers
# must stay clean under them.
warnings=(-Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion -Wshadow -Wold-style-cast
          -Wcast-align -Woverloaded-virtual -Wnon-virtual-dtor -Werror)

if [[ "$way" == install ]]; then
    # One component at a time: each writes its own install_manifest_<component>.txt,
    # so the build tree's install_manifest.txt, which a user's uninstall reads
    # after a real install, is left as it is.
    for component in Runtime Development; do
        cmake --install "$from" --prefix "$work" --component "$component" >/dev/null
    done
    exit 0
fi

rm -rf "$work"
mkdir -p "$work"
cross=()
if [[ -n "${CONSUMER_TOOLCHAIN:-}" ]]; then
    # A toolchain's find_package looks below the target's root only: the
    # package is named by its folder. Programs and DLLs go to one folder,
    # as on Windows, where a program finds its DLLs beside it.
    config="$(find "$from" -name TvrnMxFoundationConfig.cmake -print -quit)"
    cross=(-DCMAKE_TOOLCHAIN_FILE="$CONSUMER_TOOLCHAIN" -DCMAKE_RUNTIME_OUTPUT_DIRECTORY="$work"
           ${config:+-DTvrnMxFoundation_DIR="$(dirname "$config")"})
fi
# On Windows, the installed DLL is found on the PATH (Wine's WINEPATH).
export WINEPATH="$from/bin${WINEPATH:+;$WINEPATH}"
case "$way" in
find_package)
    cmake -S "$here" -B "$work" -DCMAKE_PREFIX_PATH="$from" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON \
        -DCMAKE_EXPORT_COMPILE_COMMANDS=ON "${cross[@]}" \
        >"$work/configure.log" || { cat "$work/configure.log"; fail "configure"; }
    cmake --build "$work"
    ;;
add_subdirectory)
    cmake -S "$here" -B "$work" -DTVRN_MX_FOUNDATION_SOURCE_DIR="$from" \
        -DCMAKE_COMPILE_WARNING_AS_ERROR=ON "${cross[@]}" \
        >"$work/configure.log" || { cat "$work/configure.log"; fail "configure"; }
    cmake --build "$work"
    ;;
pkg-config)
    pcFile="$(find "$from" -name TvrnMxFoundation.pc -print -quit)"
    [[ -n "$pcFile" ]] || fail "no TvrnMxFoundation.pc under $from"
    export PKG_CONFIG_PATH="$(dirname "$pcFile")"
    cflags="$(pkg-config --cflags TvrnMxFoundation)"
    libs="$(pkg-config --libs TvrnMxFoundation)"
    echo "pkg-config: $cflags $libs"
    grep -qx 'License: Apache-2.0' "$pcFile" || fail "$pcFile gives no license"
    # Flags name the prefix itself, not a path through lib/pkgconfig/../..
    [[ "$cflags $libs" != *..* ]] || fail "pkg-config's flags go through '..': $cflags $libs"
    rpath=()
    for flag in $libs; do
        [[ "$flag" == -L* && "$("${CXX:-c++}" -dumpmachine)" != *mingw* ]] &&
            rpath+=("-Wl,-rpath,${flag#-L}")
    done
    # shellcheck disable=SC2086 # the flags are meant to be split
    "${CXX:-c++}" -std=c++17 "${warnings[@]}" ${CXXFLAGS:-} $cflags \
        -DCONSUMER_EXPECTED_VERSION="\"$(pkg-config --modversion TvrnMxFoundation)\"" \
        "$here/main.cpp" ${LDFLAGS:-} $libs "${rpath[@]}" -o "$work/consumer"
    ;;
*)
    fail "unknown way '$way'"
    ;;
esac
program="$work/consumer"
[[ -e "$program.exe" ]] && program+=.exe
# shellcheck disable=SC2086 # the emulator's command is meant to be split
${CONSUMER_EMULATOR:-} "$program"
