#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs a Windows program under Wine, as CMake's emulator for the MinGW-w64
# build: wine-run.sh PREFIX PROGRAM [ARGUMENTS...]
#
# PREFIX is Wine's prefix, a scratch folder made on first use; parallel
# first runs wait for the one that makes it. The compiler's run-time DLLs
# (libstdc++, libgcc, winpthread) are found through WINEPATH, as a user's
# installer would put them beside the program; directories already in
# WINEPATH come first. Wine's own chatter is silenced, the program's output
# and exit status are passed through.
set -euo pipefail
prefix="${1:?usage: wine-run.sh PREFIX PROGRAM [ARGUMENTS...]}"
shift
wine="${TVRN_MX_FOUNDATION_WINE:-$(command -v wine64 || echo /usr/lib/wine/wine64)}"
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEARCH=win64
# No Mono, no Gecko, no desktop menus: none is needed to run a console test.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"

runtime=()
for library in libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll; do
    found="$(x86_64-w64-mingw32-g++-posix -print-file-name="$library")"
    [[ "$found" == /* ]] && runtime+=("$(dirname "$found")")
done
path="${WINEPATH:-}"
for directory in "${runtime[@]}"; do
    path="${path:+$path;}$directory"
done
export WINEPATH="$path"

if [[ ! -e "$prefix/.tvrn-ready" ]]; then
    mkdir -p "$(dirname "$prefix")"
    exec 9>"$prefix.lock"
    flock 9
    if [[ ! -e "$prefix/.tvrn-ready" ]]; then
        "$wine" wineboot --init >/dev/null 2>&1
        # Waits for the prefix's first server to write it all and end.
        "$(dirname "$wine")/wineserver" -w 2>/dev/null || true
        touch "$prefix/.tvrn-ready"
    fi
    flock -u 9
    exec 9>&-
fi
exec "$wine" "$@"
