#!/usr/bin/env bash
# Times sha256tree on a tree of files already in the page cache: at -j 1, 2,
# 4 and every core with no display, then with the bar against none at every
# core. Prints the median of several runs, the speed-up over -j 1, and the
# display's cost.
#
#   bench/sha256tree-bench.sh PROGRAM [FILES [MIB_PER_FILE [RUNS]]]
set -euo pipefail
program="${1:?usage: sha256tree-bench.sh PROGRAM [FILES [MIB_PER_FILE [RUNS]]]}"
files="${2:-256}"
mibPerFile="${3:-4}"
runs="${4:-7}"
cores="$(nproc)"

tree="$(mktemp -d)"
trap 'rm -rf "$tree"' EXIT
for ((i = 0; i < files; ++i)); do
    head -c $((mibPerFile * 1024 * 1024)) /dev/urandom >"$tree/file$i"
done
cat "$tree"/* >/dev/null  # into the page cache

# One run's wall time in milliseconds.
timed() {
    local start end
    start="$(date +%s%N)"
    "$program" "$@" "$tree" >/dev/null 2>&1
    end="$(date +%s%N)"
    echo $(((end - start) / 1000000))
}

# The median of a list of numbers.
medianOf() { printf '%s\n' "$@" | sort -n | sed -n "$((($# + 1) / 2))p"; }

# The median wall time of `runs` runs of the program with these options.
median() {
    local times=()
    for ((run = 0; run < runs; ++run)); do
        times+=("$(timed "$@")")
    done
    medianOf "${times[@]}"
}

echo "sha256tree on $files files of $mibPerFile MiB in the page cache, $cores cores," \
    "median of $runs runs"
printf '%-26s %10s %10s %9s\n' "run" "ms" "MiB/s" "speed-up"
one=""
for jobs in 1 2 4 "$cores"; do
    ms="$(median -j "$jobs" --progress=none)"
    one="${one:-$ms}"
    awk -v label="-j $jobs, no display" -v ms="$ms" -v one="$one" -v mib=$((files * mibPerFile)) \
        'BEGIN { printf "%-26s %10d %10.0f %8.2fx\n", label, ms, mib / (ms / 1000), one / ms }'
done
# Alternated, so that a slow spell of the machine weighs on both alike.
noneTimes=()
barTimes=()
for ((run = 0; run < runs; ++run)); do
    noneTimes+=("$(timed -j "$cores" --progress=none)")
    barTimes+=("$(timed -j "$cores" --progress=bar)")
done
none="$(medianOf "${noneTimes[@]}")"
bar="$(medianOf "${barTimes[@]}")"
awk -v none="$none" -v bar="$bar" -v jobs="$cores" 'BEGIN {
    printf "-j %d: bar %d ms, none %d ms: the display costs %+.1f%%\n", jobs, bar, none, (bar - none) * 100 / none
}'
