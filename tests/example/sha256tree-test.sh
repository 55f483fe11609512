#!/usr/bin/env bash
# Runs sha256tree as a user would, on a generated tree, and compares what it
# prints with GNU sha256sum's output for the same files.
#
#   sha256tree-test.sh PROGRAM CASE
#
# Exits 77, which CTest reports as skipped, where sha256sum is missing.
set -euo pipefail
program="$1"
case="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"

fail() {
    echo "FAILED: $*" >&2
    exit 1
}
needSha256sum() {
    command -v sha256sum >/dev/null || {
        echo "skipped: sha256sum is not installed, so there is nothing to compare with"
        exit 77
    }
}

# Nested folders, an empty file and folder, a file of several MiB that is no
# whole number of chunks, names with a space, non-ASCII, a backslash and a
# newline, and a link to a folder outside the tree, which must not be walked.
makeTree() {
    mkdir -p tree/a/b/c tree/empty-folder "tree/with space" outside
    : >tree/empty
    head -c $((5 * 1024 * 1024 + 123)) /dev/urandom >tree/a/big
    printf 'hello\n' >"tree/with space/file name.txt"
    printf 'x' >"tree/a/b/ünïcödé"
    printf 'y' >'tree/a/back\slash'
    printf 'z' >"tree/a/b/c/new"$'\n'"line"
    for i in $(seq 1 40); do printf '%s' "$i" >"tree/a/b/c/file$i"; done
    printf 'not ours' >outside/file
    ln -s ../outside tree/link-to-folder
}

# What sha256sum prints for every regular file under the paths, in byte order.
expected() {
    find "$@" -type f -print0 | LC_ALL=C sort -z | xargs -0 sha256sum
}

case "$case" in
matches-sha256sum)
    needSha256sum
    makeTree
    "$program" --progress=none tree >actual
    expected tree >wanted
    cmp wanted actual || fail "output differs from sha256sum's: $(diff wanted actual | head -5)"
    grep -q '^\\.*new\\nline$' actual || fail "the name with a newline was not escaped"
    ;;
same-for-any-jobs)
    makeTree
    "$program" --progress=none -j 1 tree >one
    "$program" --progress=none -j 8 tree >eight
    [[ -s one ]] || fail "no output"
    cmp one eight || fail "-j 1 and -j 8 print different lines"
    ;;
missing-path)
    needSha256sum
    makeTree
    status=0
    "$program" --progress=none tree/a/big missing "tree/with space" >actual 2>errors || status=$?
    [[ $status -eq 1 ]] || fail "exit status $status, not 1"
    [[ "$(cat errors)" == "sha256tree: missing: No such file or directory" ]] ||
        fail "message: $(cat errors)"
    expected tree/a/big "tree/with space" >wanted
    cmp wanted actual || fail "the good paths were not all hashed"
    ;;
plain-progress)
    makeTree
    "$program" --progress=plain tree >/dev/null 2>progress
    [[ -s progress ]] || fail "no progress lines"
    grep -qv '^sha256tree: [0-9]*% ' progress && fail "unexpected line: $(grep -v '^sha256tree: [0-9]*% ' progress)"
    tail -n 1 progress | grep -q '^sha256tree: 100% .*done' || fail "last line: $(tail -n 1 progress)"
    # One line per tenth at most, in order.
    percents="$(sed 's/^sha256tree: \([0-9]*\)%.*/\1/' progress | tr '\n' ' ')"
    [[ "$(sed 's/^sha256tree: \([0-9]*\)%.*/\1/' progress | sort -n -u | tr '\n' ' ')" == "$percents" ]] ||
        fail "steps out of order or repeated: $percents"
    ;;
bad-option)
    status=0
    "$program" --bogus >/dev/null 2>errors || status=$?
    [[ $status -eq 1 ]] || fail "exit status $status, not sha256sum's 1"
    grep -q "^sha256tree: unrecognized option '--bogus'$" errors || fail "message: $(cat errors)"
    grep -q "^Try 'sha256tree --help' for more information.$" errors || fail "no hint: $(cat errors)"
    ;;
*)
    fail "unknown case $case"
    ;;
esac
echo "passed: $case"
