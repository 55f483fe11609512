#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs sha256tree as a user would, on generated files, and compares what it
# prints with what GNU sha256sum prints for the same files.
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
command -v sha256sum >/dev/null || {
    echo "skipped: sha256sum is not installed, so there is nothing to compare with"
    exit 77
}

# Names that sort around a directory's: '-', '.' and a control character
# sort before the '/' that follows "a" in "a/x", '0' after it. Also an
# empty file and folder, a file mapped rather than read (256 KiB and more),
# a file big enough for a progress of its own (64 MiB, sparse), names with a
# space, non-ASCII, a backslash and a newline, a FIFO and a link to a folder
# outside the tree, neither of which find -type f lists.
makeTree() {
    mkdir -p tree/a/b tree/a.d tree/empty-folder "tree/with space" outside
    : >tree/empty
    for name in a-b a.c a0 a.d.e $'a\001' 'a b' a.d/x a/x a/b/y; do
        printf '%s' "$name" >"tree/$name"
    done
    head -c $((300 * 1024 + 123)) /dev/urandom >tree/a/b/mapped
    truncate -s $((64 * 1024 * 1024 + 5)) tree/a/big
    printf 'hello\n' >"tree/with space/file name.txt"
    printf 'x' >"tree/a/b/ünïcödé"
    printf 'y' >'tree/a/back\slash'
    printf 'z' >"tree/a/b/new"$'\n'"line"
    mkfifo tree/a/fifo
    printf 'not ours' >outside/file
    ln -s ../outside tree/link-to-folder
}

# What sha256sum prints for every regular file under each path, each path's
# files in byte order, the paths in the order given.
expected() {
    local path
    for path in "$@"; do
        find "$path" -type f -print0 | LC_ALL=C sort -z | xargs -0 sha256sum
    done
}

case "$case" in
matches-sha256sum)
    makeTree
    # The same tree as "tree", "./tree/" and "tree//": find writes each
    # name after its path as given.
    paths=(tree tree/a/b/mapped ./tree/a/ "tree//with space" tree/a/big)
    "$program" --progress=none "${paths[@]}" >actual
    expected "${paths[@]}" >wanted
    cmp wanted actual || fail "output differs from sha256sum's: $(diff wanted actual | head -5)"
    grep -q '^\\.*new\\nline$' actual || fail "the name with a newline was not escaped"
    # On tmpfs, large files are read by a thread of their own into a ring
    # of buffers: sizes about the point where that starts (1 MiB) and the
    # ring's slots (512 KiB, two of them), within a slot and on a slot's
    # end, and a file of many rounds of the ring, hashed and then checked,
    # at one job and at several.
    if [[ -d /dev/shm && -w /dev/shm && $(stat -f -c %T /dev/shm) == tmpfs ]]; then
        memory="$(mktemp -d /dev/shm/sha256tree-test.XXXXXX)"
        trap 'rm -rf "$work" "$memory"' EXIT
        for size in $((1024 * 1024 - 1)) $((1024 * 1024)) $((1024 * 1024 + 1)) \
            $((5 * 256 * 1024)) $((3 * 512 * 1024)) $((9 * 1024 * 1024 + 17)); do
            head -c "$size" /dev/urandom >"$memory/file$size"
        done
        truncate -s $((64 * 1024 * 1024 + 5)) "$memory/sparse"
        expected "$memory" >wanted
        for jobs in 1 3; do
            "$program" --progress=none -j "$jobs" "$memory" >actual
            cmp wanted actual || fail "on tmpfs, -j $jobs: $(diff wanted actual | head -5)"
            "$program" --progress=none -j "$jobs" -c wanted >checked
            sha256sum -c wanted >wanted-checked
            cmp wanted-checked checked || fail "checked on tmpfs, -j $jobs: $(cat checked)"
        done
    fi
    ;;
same-for-any-jobs)
    # More files than a batch (1024) and than the window (4096), in several
    # directories, so that batches, waits for room and output order all
    # come into play.
    makeTree
    for directory in 1 2 3; do
        mkdir "many$directory"
        (cd "many$directory" && seq -f 'f%05g' 1 2000 | xargs touch)
    done
    "$program" --progress=none -j 1 tree many1 many2 many3 >one
    "$program" --progress=none -j 8 tree many1 many2 many3 >eight
    [[ $(wc -l <one) -eq $((6000 + $(expected tree | wc -l))) ]] || fail "-j 1 missed lines"
    cmp one eight || fail "-j 1 and -j 8 print different lines"
    ;;
standard-input)
    printf 'first' >file
    # No PATH and standard input not a terminal: standard input.
    printf 'abc' | "$program" --progress=none >actual
    printf 'abc' | sha256sum >wanted
    cmp wanted actual || fail "no PATH: $(cat actual)"
    # "-" among files, twice: the second finds standard input at its end,
    # whichever worker reaches it first; a few runs, for the race.
    printf 'abc' | sha256sum file - file - >wanted
    for _ in 1 2 3 4 5 6 7 8 9 10; do
        printf 'abc' | "$program" --progress=none file - file - >actual
        cmp wanted actual || fail "with -: $(diff wanted actual)"
    done
    ;;
write-error)
    [[ -w /dev/full ]] || {
        echo "skipped: no /dev/full"
        exit 77
    }
    makeTree
    status=0
    "$program" --progress=none tree >/dev/full 2>errors || status=$?
    [[ $status -eq 1 ]] || fail "exit status $status, not 1"
    sha256sum tree/empty >/dev/full 2>wanted || true
    [[ "$(sed 's/^sha256tree:/sha256sum:/' errors)" == "$(cat wanted)" ]] ||
        fail "message: '$(cat errors)', sha256sum's: '$(cat wanted)'"
    ;;
write-errors-like-sha256sum)
    # Every way the output can fail, in sha256sum's words and status: a
    # full disk and a closed descriptor, for the digests, the results of a
    # check, --help and --version; and standard input closed.
    [[ -w /dev/full ]] || {
        echo "skipped: no /dev/full"
        exit 77
    }
    # The run goes on without its output, as sha256sum's does: the later
    # messages and the closing warnings still come, the write error last.
    printf 'x' >file
    sha256sum file >list
    {
        cat list
        sed 's/  file$/  missing/' list
        sha256sum /dev/null | sed 's|/dev/null|file|'
    } >mixed
    for arguments in file 'file missing' '-c list' '-c mixed' --help --version; do
        for redirect in full closed; do
            for name in sha256sum sha256tree; do
                run=sha256sum
                [[ $name == sha256sum ]] || run="$program"
                status=0
                # shellcheck disable=SC2086 # a list of words
                if [[ $redirect == full ]]; then
                    "$run" $arguments >/dev/full 2>"$name.err" || status=$?
                else
                    "$run" $arguments >&- 2>"$name.err" || status=$?
                fi
                echo "$status" >>"$name.err"
                sed -i 's/^sha256sum:/sha256tree:/' "$name.err"
            done
            cmp -s sha256sum.err sha256tree.err ||
                fail "$arguments, stdout $redirect: $(diff sha256sum.err sha256tree.err)"
        done
    done
    # And a standard input closed when it is to be read, as a file or a list.
    for arguments in - '-c -' '-c list' file; do
        for name in sha256sum sha256tree; do
            run=sha256sum
            [[ $name == sha256sum ]] || run="$program"
            status=0
            # shellcheck disable=SC2086 # a list of words
            "$run" $arguments <&- >"$name.out" 2>"$name.err" || status=$?
            echo "$status" >>"$name.err"
            sed -i 's/^sha256sum:/sha256tree:/' "$name.err"
        done
        if ! cmp -s sha256sum.err sha256tree.err || ! cmp -s sha256sum.out sha256tree.out; then
            fail "$arguments, stdin closed: $(diff sha256sum.err sha256tree.err)"
        fi
    done
    ;;
control-failure)
    # With room for one more descriptor after the libraries are loaded, the
    # signalfd takes it and the eventfd fails: the program must say so and
    # fail, not run on with the ending signals blocked for good.
    printf 'x' >file
    status=0
    (
        exec >actual 2>errors
        # Whatever the test's runner left open goes first.
        for descriptor in /proc/"$BASHPID"/fd/*; do
            descriptor="${descriptor##*/}"
            if ((descriptor > 2)); then
                eval "exec $descriptor>&-"
            fi
        done
        ulimit -n 4
        # A sanitizer's leak check at exit needs descriptors of its own.
        ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" exec "$program" --progress=none file
    ) || status=$?
    [[ $status -eq 1 ]] || fail "exit status $status, not 1"
    # The first line: a coverage build's counters, written at exit, may
    # find no descriptor either and say so after it.
    [[ "$(head -n 1 errors)" == "sha256tree: cannot watch signals: Too many open files" ]] ||
        fail "message: $(cat errors)"
    [[ ! -s actual ]] || fail "it hashed all the same: $(cat actual)"
    ;;
symbolic-link-paths)
    # Links named as PATH are followed, to a folder and to ".", as on a
    # merged-/usr system where /lib links to usr/lib; links met while
    # walking are not.
    makeTree
    ln -s tree/a folder-link
    (cd tree/a && ln -s . dot-link)
    "$program" --progress=none folder-link >actual
    expected tree/a | sed 's|  tree/a/|  folder-link/|' >wanted
    cmp wanted actual || fail "a link to a folder: $(diff wanted actual | head -5)"
    "$program" --progress=none tree/a/dot-link >actual
    expected tree/a | sed 's|  tree/a/|  tree/a/dot-link/|' >wanted
    cmp wanted actual || fail "a link to '.': $(diff wanted actual | head -5)"
    ;;
quoting)
    # Missing files named awkwardly: the messages must be sha256sum's, in
    # a locale that prints UTF-8 and in one that does not.
    # shellcheck disable=SC2016 # '$' and '`' are in the names, unexpanded
    names=('x#' '#x' 'x~' '~x' 'a=b' '{a}' '{' '}' '{}' 'a:b' 'a@b' 'a,b' 'a%b' 'a+b' 'a]'
        'a b' 'a$b' 'a!b' 'a?b' 'a*b' 'a[b' 'a^b' 'a;b' 'a&b' 'a|b' 'a<b' 'a(b' 'a`b' '='
        'a"b' 'a\b' '' ' ' "'" "a'b" "a'b c" "a'b:" "a'@b" "a'é" "a'b#" "a'#b" "#'a" "a'{b"
        "{'" "a'b!" "a'b\$" "a'?b" $'a\nb' $'a\n' $'\na' $'a\n\tb' $'\t' $'a\x01b' $'a\x7fb'
        'ünï' 'ａ' $'\xff' $'a\xe2\x80' $'a\xc3bc' $'a\xe2\x80\x8bb' $'\xc2\x85' $'\n\''
        $'a\n\'\nb' $'a\'\tb' $'a\'b\x01' $'\x01\'\x01' $'\'\xc3\xbc')
    for locale in C C.UTF-8; do
        locale -a 2>/dev/null | grep -qix "${locale/UTF-8/utf8}" || [[ $locale == C ]] || continue
        status=0
        LC_ALL=$locale "$program" --progress=none -- "${names[@]}" >/dev/null 2>actual ||
            status=$?
        [[ $status -eq 1 ]] || fail "exit status $status, not 1"
        LC_ALL=$locale sha256sum -- "${names[@]}" 2>&1 >/dev/null |
            sed 's/^sha256sum:/sha256tree:/' >wanted || true
        cmp wanted actual || fail "messages in $locale differ from sha256sum's:
$(diff wanted actual | head -10)"
    done
    ;;
failures-in-order)
    makeTree
    status=0
    "$program" --progress=none tree/a/x missing "tree/with space" >actual 2>errors || status=$?
    [[ $status -eq 1 ]] || fail "exit status $status, not 1"
    [[ "$(cat errors)" == "sha256tree: missing: No such file or directory" ]] ||
        fail "message: $(cat errors)"
    expected tree/a/x "tree/with space" >wanted
    cmp wanted actual || fail "the good paths were not all hashed"
    if [[ $(id -u) -ne 0 ]]; then
        # A folder that cannot be read is reported where it lies, and the
        # walk goes on (root reads it all the same).
        mkdir tree/locked
        printf 'secret' >tree/locked/file
        chmod 000 tree/locked
        status=0
        "$program" --progress=none tree >actual 2>errors || status=$?
        chmod 755 tree/locked
        [[ $status -eq 1 ]] || fail "unreadable folder: exit status $status"
        grep -qx "sha256tree: tree/locked: Permission denied" errors || fail "message: $(cat errors)"
    fi
    ;;
plain-progress)
    makeTree
    "$program" --progress=plain tree >/dev/null 2>progress
    grep -qv '^sha256tree: [0-9]*% ' progress &&
        fail "unexpected line: $(grep -v '^sha256tree: [0-9]*% ' progress)"
    tail -n 1 progress | grep -q '^sha256tree: 100% .*done in' || fail "last line: $(tail -n 1 progress)"
    # One line per tenth at most, in order.
    percents="$(sed 's/^sha256tree: \([0-9]*\)%.*/\1/' progress | tr '\n' ' ')"
    [[ "$(sed 's/^sha256tree: \([0-9]*\)%.*/\1/' progress | sort -n -u | tr '\n' ' ')" == "$percents" ]] ||
        fail "steps out of order or repeated: $percents"
    [[ $(grep -c '^sha256tree: 100%' progress) -eq 1 ]] || fail "100% more than once: $percents"
    ;;
check-like-sha256sum)
    # sha256tree -c beside sha256sum -c on the same lists: the same lines on
    # standard output, the same messages on standard error, the same
    # interleaving of the two, and the same exit status.
    makeTree
    rm tree/a/fifo
    printf 'w' >"tree/a/both\\and"$'\n'"nl"
    printf 'r' >"tree/a/cr"$'\r'"only"
    printf 's' >" leading space"
    printf 't' >'star*name'
    (cd tree && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 sha256sum) >good
    sha256sum --tag tree/a/x "tree/with space/file name.txt" 'tree/a/back\slash' \
        "tree/a/b/new"$'\n'"line" >tagged
    cp good tree/list
    cp good mismatched
    sha256sum -b tree/a/x >>mismatched
    sed -i 's|  \./|  tree/|' mismatched
    printf 'changed' >tree/a0
    hash="$(sha256sum <tree/a/x | cut -c1-64)"
    upper="$(tr a-f A-F <<<"$hash")"
    printf '%s  gone\n%s  tree/a\n%s  tree/a/x\n' "$hash" "$hash" "$hash" >missing
    printf '%s  nowhere\n' "$hash" >all-missing
    {
        echo '# a comment'
        echo
        echo "$hash"
        echo "${hash:1}  tree/a/x"
        echo "${hash}x  tree/a/x"
        echo "$hash  tree/a/x"
        echo "$hash tree/a/x"
        echo "${hash}	tree/a/x"
        echo "\\$hash  tree/a/back\\qslash"
        echo "\\$hash  tree/a/trailing\\"
        echo "SHA256 (tree/a/x) = ${hash:2}"
        echo "SHA256 (tree/a/x)"
        echo "SHA256(tree/a/x)= $hash"
        echo "SHA256  (tree/a/x) = $hash"
        echo "SHA25 (tree/a/x) = $hash"
        echo "MD5 (tree/a/x) = $hash"
        echo "  $upper *tree/a/x"
        echo "$hash  -"
        printf '%s  tree/a/x\0tail\n' "$hash"
        # A digit swapped for the bytes either side of each range of digits.
        for byte in / : @ G '`' g $'\xc1'; do
            echo "${hash:0:10}$byte${hash:11}  tree/a/x"
            echo "SHA256 (tree/a/x) = ${hash:0:63}$byte"
        done
    } >malformed
    {
        echo "$upper  tree/a/x"
        echo "$hash *tree/a/x"
        echo "$(sha256sum <' leading space' | cut -c1-64)   leading space"
        echo "$(sha256sum <'star*name' | cut -c1-64) *star*name"
        printf '%s\n' "\\SHA256 (tree/a/both\\\\and\\nnl) = $(sha256sum <"tree/a/both\\and"$'\n'"nl" | cut -c1-64)"
        echo "SHA256 (tree/a(x)) = $hash"
        echo "SHA256 (tree/a/x)  =  $hash"
        sha256sum "tree/a/cr"$'\r'"only"
        sha256sum tree/a/x tree/a/x tree/a/x
    } >odd
    sed 's/$/\r/' tagged >crlf
    : >empty
    printf '%s tree/a/x\n%s  tree/a/x\n' "$hash" "$hash" >reversed
    # More lines than the window holds, with results of every kind.
    grep -v big mismatched >some
    for _ in $(seq 400); do cat some; done >many
    printf '%s  -\n' "$(printf 'from stdin' | sha256sum | cut -c1-64)" >dash
    printf 'from stdin' >stdin
    if [[ $(id -u) -ne 0 ]]; then
        chmod 000 tree/a.c
    fi
    # Each row: the file on standard input, the folder to run in, and the
    # arguments.
    while IFS='|' read -r input folder arguments; do
        for name in sha256sum sha256tree; do
            run=sha256sum
            [[ $name == sha256sum ]] || run="$program"
            status=0
            # shellcheck disable=SC2086 # each row is a list of words
            (cd "$folder" && "$run" $arguments <"$work/$input" >"$work/$name.out" \
                2>"$work/$name.err") || status=$?
            echo "$status" >"$name.status"
            # shellcheck disable=SC2086
            (cd "$folder" && "$run" $arguments <"$work/$input" >"$work/$name.all" 2>&1) || true
            for file in "$name.err" "$name.all"; do
                sed -i -e 's/^sha256sum:/sha256tree:/' -e "s/'sha256sum --help'/'sha256tree --help'/" \
                    "$file"
            done
        done
        for part in status out err all; do
            cmp -s "sha256sum.$part" "sha256tree.$part" ||
                fail "$arguments <$input: $part differs from sha256sum's:
$(diff "sha256sum.$part" "sha256tree.$part" | head -10)"
        done
    done <<'EOF'
empty|.|-c good
empty|tree|-c list
empty|.|-c mismatched
empty|.|-c --quiet mismatched
empty|.|--quiet -c good
empty|.|-c --status mismatched
empty|.|-c --status good
empty|.|-c missing
empty|.|-c --ignore-missing missing
empty|.|-c --ignore-missing all-missing
empty|.|-c --ignore-missing --quiet good
empty|.|-c malformed
empty|.|-c --warn malformed
empty|.|-c --strict malformed
empty|.|-c --strict --status good
empty|.|-c --warn --quiet malformed
empty|.|-c odd
empty|.|-c tagged
empty|.|-c crlf
empty|.|-c empty
empty|.|-c reversed
empty|.|-c many
empty|.|-c good nothing-here mismatched
empty|.|-c tree
empty|.|-c --warn tagged tree/a tagged
good|tree|-c
good|tree|-c -
malformed|.|--check --warn
stdin|.|-c dash
dash|.|-c dash -
empty|.|-c --tag good
empty|.|-c -z good
empty|.|--status good
empty|.|--warn good
empty|.|--strict good
empty|.|--quiet good
empty|.|--ignore-missing good
empty|.|--check=x good
empty|tree|--tag a/x a/b/mapped a/back\slash a.c
empty|tree|-z a/x a/back\slash a.c
empty|tree|--tag -z a/x a/back\slash a.c
empty|tree|-b a/x a/back\slash a.c
empty|tree|--binary -z a/x a/back\slash
empty|tree|-b --tag a/x
empty|tree|-t --tag a/x
empty|tree|--tag -t a/x
empty|tree|-b -t a/x
empty|.|-c -b good
empty|.|-c --text good
empty|.|-c --tag -b good
empty|.|--tag -z -c good
empty|.|-z -c --tag -t good
empty|.|-c --st good
empty|tree|--t a/x
empty|tree|--ta=1 a/x
EOF
    # Names that a table of words cannot hold, and whole trees, in the
    # other forms.
    for form in --tag -z '--tag -z'; do
        # shellcheck disable=SC2086 # the form is one or two words
        "$program" --progress=none $form tree >actual
        # shellcheck disable=SC2086
        find tree -type f -print0 | LC_ALL=C sort -z | xargs -0 sha256sum $form >wanted
        cmp wanted actual || fail "$form differs from sha256sum's: $(diff wanted actual | head -5)"
    done
    # The round trip: what it writes, it checks.
    "$program" --progress=none tree >sums
    "$program" -c --quiet sums || fail "its own list did not check"
    ;;
command-line)
    printf 'x' >file
    # getopt_long: an option's argument in the next word or after '='.
    "$program" --progress none file >spaced
    "$program" --progress=none --jobs=2 file >joined
    "$program" -j2 --progress=none -- file >short
    sha256sum file >wanted
    for run in spaced joined short; do
        cmp wanted "$run" || fail "$run: $(cat "$run")"
    done
    "$program" --version >version
    head -n 1 version | grep -q '^sha256tree [0-9]' || fail "version: $(cat version)"
    grep -q '^TvrnMxFoundation [0-9]' version || fail "no library version: $(cat version)"
    "$program" --help | grep -q '^Usage: sha256tree ' || fail "no usage in --help"
    # Faults in getopt's words, the hint after, exit status 1.
    while IFS='|' read -r arguments message; do
        status=0
        # shellcheck disable=SC2086 # each line is a list of words
        "$program" $arguments >/dev/null 2>errors || status=$?
        [[ $status -eq 1 ]] || fail "$arguments: exit status $status, not 1"
        [[ "$(head -n 1 errors)" == "sha256tree: $message" ]] ||
            fail "$arguments: $(head -n 1 errors)"
        grep -q "^Try 'sha256tree --help' for more information.$" errors ||
            fail "$arguments: no hint: $(cat errors)"
    done <<'EOF'
--bogus|unrecognized option '--bogus'
-x|invalid option -- 'x'
-j|option requires an argument -- 'j'
--progress|option '--progress' requires an argument
--progress=loud|invalid argument 'loud' for '--progress'
--help=x|option '--help' doesn't allow an argument
--he=x|option '--help' doesn't allow an argument
--prog|option '--progress' requires an argument
-j 0 file|invalid number of jobs: '0'
-j -1 file|invalid number of jobs: '-1'
EOF
    ;;
long-names)
    # A list of names of a megabyte each, which no file has: the memory
    # stays bounded, as sha256sum's does with its one line at a time, and
    # every name is reported. Sanitizers keep freed memory for a while, so
    # the peak means nothing under them; the program names their runtime
    # whether it holds it (clang) or links it (g++).
    if grep -qaE '__[at]san_init|AddressSanitizer|ThreadSanitizer' "$program"; then
        echo "skipped: a sanitized build"
        exit 77
    fi
    python3 - "$program" <<'PY' || fail "a list of long names"
import resource, subprocess, sys, threading

count = 200
child = subprocess.Popen([sys.argv[1], "--progress=none", "-c", "-"], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)


def feed():
    name = b"y" * (1 << 20)
    for index in range(count):
        child.stdin.write(b"0" * 64 + b"  %d" % index + name + b"\n")
    child.stdin.close()


threading.Thread(target=feed, daemon=True).start()
lines = 0
while chunk := child.stdout.read(1 << 16):
    lines += chunk.count(b"\n")
status = child.wait()
peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss // 1024
print("exit status %d, %d lines, peak RSS %d MB" % (status, lines, peak))
sys.exit(0 if status == 1 and lines == count and peak < 100 else 1)
PY
    ;;
*)
    fail "unknown case $case"
    ;;
esac
echo "passed: $case"
