#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The README's first command: sha256tree on data the build makes, with its
# live display on the terminal, the digests written to a file in the build
# tree, then checked with sha256sum -c and, with its display again, with
# sha256tree -c.
#
#   run-example.sh PROGRAM SOURCE_DIR BUILD_DIR
#
# The data: six files of 1 GiB, sparse, which take no disk and no time to
# make, and the project's own sources. At two jobs the big files keep the
# display up for a few seconds, a line for each under the root's.
set -euo pipefail
program="${1:?usage: run-example.sh PROGRAM SOURCE_DIR BUILD_DIR}"
source="${2:?usage: run-example.sh PROGRAM SOURCE_DIR BUILD_DIR}"
build="${3:?usage: run-example.sh PROGRAM SOURCE_DIR BUILD_DIR}"
data="$build/sha256tree-example-data"
sums="$build/sha256tree-example.sha256"

mkdir -p "$data"
for i in 1 2 3 4 5 6; do
    truncate -s 1G "$data/disk-$i.img"
done

# From the build tree, so that the display names the big files briefly.
cd "$build"
"$program" -j 2 "${data#"$build/"}" "$source"/{abi,bench,cmake,examples,fuzz,include,src,tests} >"$sums"
files=$(wc -l <"$sums")
echo "sha256tree: wrote the digests of $files files to $sums"

# sha256sum hashes about a sixth as fast as sha256tree's one job: check the
# lines in parallel, as many parts as there are CPUs.
parts="$(mktemp -d)"
trap 'rm -rf "$parts"' EXIT
mkdir "$parts/lines"
split -e -n "r/$(nproc)" "$sums" "$parts/lines/part-"
if find "$parts/lines" -type f -print0 |
    xargs -0 -n 1 -P "$(nproc)" sha256sum -c --quiet >"$parts/failed" 2>&1; then
    echo "sha256sum -c: all $files files OK"
else
    echo "sha256sum -c: $(grep -c 'FAILED' "$parts/failed" || true) of $files files FAILED:"
    head -n 5 "$parts/failed"
    exit 1
fi

# The round trip: sha256tree checks what it wrote, as sha256sum just did.
if "$program" -c -j 2 --quiet "$sums"; then
    echo "sha256tree -c: all $files files OK"
else
    echo "sha256tree -c: the check failed"
    exit 1
fi
