#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Measures sha256tree beside the tools a user would pick instead, in one run
# on one machine: sha256sum, find | xargs -P N sha256sum, sha256deep -r and
# rhash -r (installed with apt-get when missing). Every tool runs pinned to
# the same CPUs, the tools' order rotates from round to round, the page
# cache is warm (each tool runs once before the rounds), and each figure is
# the median of the rounds. Ratios are of the same run, so that a slow spell
# of the machine weighs on all alike.
#
#   bench/sha256tree-bench.sh PROGRAM
#
# Environment:
#   TVRN_MX_FOUNDATION_BENCH_QUICK=1     tiny data, one round, no installs:
#                                        a few seconds, for CI
#   TVRN_MX_FOUNDATION_BENCH_CPUS=LIST   the CPUs to pin to (default: the
#                                        first 3 this process may use)
#   TVRN_MX_FOUNDATION_BENCH_ROUNDS=R    rounds (default 5, quick 1)
#   TVRN_MX_FOUNDATION_BENCH_BASELINE=P  another sha256tree to run beside
#   TVRN_MX_FOUNDATION_BENCH_DATA=DIR    where the data is made, and deleted
#                                        (default: beside PROGRAM, in the
#                                        build tree: on disk rather than in
#                                        a temporary folder that may be
#                                        tmpfs, which reads differently)
#
# Workloads: one large file at one job, against one core's `openssl speed`,
# on the data's file system and on tmpfs (/dev/shm, when it is one);
# many 4 MiB files and a million tiny ones at N jobs, N the CPUs pinned to;
# the delay to the first digest and the peak memory on 200,000 tiny files;
# the display's cost, in check mode too; how far the first time estimate
# shown is from the time the run then really took; and check mode (-c) on
# the 4 MiB files and the tiny ones, beside sha256sum -c, rhash --sha256 -c
# (told the hash: on its own it tries every hash of 64 digits, 90 times
# slower) and sha256deep -m (on the 4 MiB files only: it takes minutes on
# the tiny ones).
#
# Each figure with a target says whether it met it; in quick mode the data
# is too small for that, and the targets are printed as informational.
set -euo pipefail
program="$(realpath "${1:?usage: sha256tree-bench.sh PROGRAM}")"
quick="${TVRN_MX_FOUNDATION_BENCH_QUICK:-0}"
baseline="${TVRN_MX_FOUNDATION_BENCH_BASELINE:-}"
[[ -z $baseline ]] || baseline="$(realpath "$baseline")"

say() { printf '%s\n' "$*"; }

# The peers, installed when missing (a full run only), or left out.
install() {
    local command="$1" package="$2"
    command -v "$command" >/dev/null && return 0
    if [[ $quick == 1 ]]; then
        say "($command is not installed: left out; a full run installs $package)"
        return 1
    fi
    say "($command is not installed: installing the Debian package $package)"
    if [[ $(id -u) -eq 0 ]] && apt-get update -qq >/dev/null 2>&1 &&
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$package" >/dev/null 2>&1 &&
        command -v "$command" >/dev/null; then
        say "(installed $package)"
        return 0
    fi
    say "(could not install $package: $command is left out)"
    return 1
}
peers=()
install sha256deep hashdeep && peers+=(sha256deep)
install rhash rhash && peers+=(rhash)
# GNU time gives a command's peak resident size without counting a Python
# parent's size in a forked child's peak.
install /usr/bin/time time || say "(no GNU time: peak RSS is not measured)"
command -v openssl >/dev/null || {
    say "openssl is needed for the one-core reference figure"
    exit 1
}

data="${TVRN_MX_FOUNDATION_BENCH_DATA:-$(dirname "$program")}"
work="$(mktemp -d "$data/sha256tree-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# The data, written in large blocks as cp and downloads write: the page
# cache then holds it in large folios, as it holds a file read from disk. (A
# file just written 8 KiB at a time sits in small pages, which makes mapping
# it cost about what reading it costs: sha256tree's one file then runs at
# about 88% of openssl speed instead of 98%.)
if [[ $quick == 1 ]]; then
    bigMiB=32 mediumFiles=8 tinyTops=1 tinyDirs=4 tinyFiles=500
else
    bigMiB=1024 mediumFiles=256 tinyTops=5 tinyDirs=200 tinyFiles=1000
fi
say "making the data in $work ($(stat -f -c %T "$work") file system)"
dd if=/dev/urandom of="$work/big" bs=4M count=$((bigMiB / 4)) iflag=fullblock status=none
mkdir "$work/medium"
for ((i = 0; i < mediumFiles; ++i)); do
    dd if=/dev/urandom of="$work/medium/file$i" bs=4M count=1 iflag=fullblock status=none
done
printf 'x' >"$work/one"

python3 - "$program" "$work" "$quick" "$baseline" "${peers[@]}" \
    "$bigMiB" "$mediumFiles" "$tinyTops" "$tinyDirs" "$tinyFiles" <<'PY'
import os, re, shlex, shutil, statistics, subprocess, sys, tempfile, time

program, work, quick, baseline = sys.argv[1:5]
quick = quick == "1"
peers = set(sys.argv[5:-5])
big_mib, medium_files, tiny_tops, tiny_dirs, tiny_files = map(int, sys.argv[-5:])
rounds = int(os.environ.get("TVRN_MX_FOUNDATION_BENCH_ROUNDS", "1" if quick else "5"))
allowed = sorted(os.sched_getaffinity(0))
cpus = os.environ.get("TVRN_MX_FOUNDATION_BENCH_CPUS") or ",".join(map(str, allowed[:3]))


def cpu_count(text):
    count = 0
    for part in text.split(","):
        low, _, high = part.partition("-")
        count += int(high or low) - int(low) + 1
    return count


jobs = cpu_count(cpus)
first_cpu = re.split(r"[,-]", cpus)[0]
has_time = os.access("/usr/bin/time", os.X_OK)

# Tiny files of 0 to 199 bytes, a thousand a folder: part0 alone is the
# 200,000-file tree, the whole the million.
tiny = os.path.join(work, "tiny")
payload = os.urandom(256)
tiny_bytes = 0
for top in range(tiny_tops):
    for folder in range(tiny_dirs):
        path = os.path.join(tiny, "part%d" % top, "d%03d" % folder)
        os.makedirs(path)
        for index in range(tiny_files):
            size = (index * 7 + folder) % 200
            with open(os.path.join(path, "f%04d" % index), "wb") as out:
                out.write(payload[:size])
            tiny_bytes += size
tiny_count = tiny_tops * tiny_dirs * tiny_files
part_count = tiny_dirs * tiny_files


def argv_of(command):
    # A pipeline runs in bash; anything else without a shell, whose own
    # size would count in the command's peak.
    words = ["bash", "-c", command] if "|" in command else shlex.split(command)
    return ["taskset", "-c", cpus, *words]


def run_once(command):
    """Wall seconds, peak resident KiB and CPU seconds (user and system, of
    every thread and child) of one run, pinned. The peak is GNU time's: a
    child forked from this Python would carry its size."""
    with tempfile.NamedTemporaryFile("r") as report:
        argv = argv_of(command)
        if has_time:
            argv = ["/usr/bin/time", "-q", "-f", "%M", "-o", report.name, *argv]
        start = time.perf_counter()
        process = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        _, status, usage = os.wait4(process.pid, 0)
        elapsed = time.perf_counter() - start
        process.returncode = os.waitstatus_to_exitcode(status)
        if process.returncode != 0:
            sys.exit("failed (%d): %s" % (process.returncode, command))
        text = report.read().split()
    return elapsed, int(text[-1]) if has_time and text else 0, usage.ru_utime + usage.ru_stime


def openssl_speed(parallel):
    """OpenSSL's SHA-256 rate in MB/s, on one of the CPUs or, with
    `parallel` processes, on all of them: the hardware's figure, a buffer in
    cache, nothing read."""
    command = ["openssl", "speed", "-seconds", "1", "-bytes", "262144", "-evp", "sha256"]
    if parallel > 1:
        command[2:2] = ["-multi", str(parallel)]
    text = subprocess.run(["taskset", "-c", first_cpu if parallel == 1 else cpus, *command],
                          capture_output=True, text=True).stdout
    return float(re.findall(r"^sha256\s+([\d.]+)k", text, re.M)[-1]) * 1000 / 1e6


def table(title, size, tools, reference=0):
    """Runs each (label, command) once to warm up, then `rounds` rounds in an
    order that rotates; prints medians. The first tool is the reference of
    the ratios. With `reference` > 0, measures openssl speed on that many
    CPUs in each round too, and returns its median last: the machine's pace
    in the same minutes as the tools'."""
    for _, command in tools:
        run_once(command)
    times = [[] for _ in tools]
    peaks = [[] for _ in tools]
    speeds = []
    for round_ in range(rounds):
        for offset in range(len(tools)):
            index = (offset + round_) % len(tools)
            elapsed, peak, _ = run_once(tools[index][1])
            times[index].append(elapsed)
            peaks[index].append(peak)
        if reference:
            speeds.append(openssl_speed(reference))
    medians = [statistics.median(column) for column in times]
    print()
    print("%s, on CPUs %s, median of %d round(s)" % (title, cpus, rounds))
    print("%-36s %9s %9s %10s %11s" % ("tool", "seconds", "MB/s", "peak RSS", "time ratio"))
    for (label, _), seconds, peak in zip(tools, medians, peaks):
        rss = "%7.1f MB" % (statistics.median(peak) / 1024) if has_time else "         -"
        print("%-36s %9.3f %9.0f %s %10.2fx" % (label, seconds, size / seconds / 1e6, rss, seconds / medians[0]))
    if reference:
        medians.append(statistics.median(speeds))
        print("%-36s %9s %9.0f" % ("openssl speed%s" % (" -multi %d" % reference if reference > 1 else ""),
                                   "", medians[-1]))
    return medians


def target(text, met):
    """The target and whether the figure met it; quick mode's figures are
    too small to judge, and say so."""
    if quick:
        return "(target: %s; informational in quick mode)" % text
    return "(target: %s: %s)" % (text, "met" if met else "MISSED")


def peers_for(path, parallel):
    tools = []
    if baseline:
        tools.append(("sha256tree before -j %d" % parallel, "%s -j %d --progress=none %s" % (baseline, parallel, path)))
    return tools


print()
print("sha256tree benchmark: %d CPUs here, pinned to %s (N = %d jobs)" % (os.cpu_count(), cpus, jobs))
if quick:
    print("(quick mode: too little data for the figures to mean much against their targets)")
print("(sha256tree's peak RSS counts the page cache it maps: up to 4 MiB a job)")

# 1. One large file, one job.
big = os.path.join(work, "big")
tools = [("sha256tree -j 1", "%s -j 1 --progress=none %s" % (program, big))] + peers_for(big, 1)
tools.append(("sha256sum", "sha256sum " + big))
if "rhash" in peers:
    tools.append(("rhash --sha256", "rhash --sha256 " + big))
if "sha256deep" in peers:
    tools.append(("sha256deep", "sha256deep " + big))
result = table("one file of %d MiB, 1 job" % big_mib, big_mib << 20, tools, reference=1)
rate, openssl = (big_mib << 20) / result[0] / 1e6, result[-1]
print("=> sha256tree -j 1: %.0f MB/s, %.0f%% of openssl speed -evp sha256 on one core %s"
      % (rate, rate * 100 / openssl, target("90%", rate >= 0.9 * openssl)))

# 1b. The same file on tmpfs, which holds it in small pages and reads by
# copying: the target is the same as on disk.
shm = "/dev/shm"
if os.path.isdir(shm) and subprocess.run(["stat", "-f", "-c", "%T", shm], capture_output=True,
                                         text=True).stdout.strip() == "tmpfs":
    memory = tempfile.mkdtemp(prefix="sha256tree-bench.", dir=shm)
    try:
        copy = os.path.join(memory, "big")
        shutil.copyfile(big, copy)
        tools = [(label, command.replace(big, copy)) for label, command in tools]
        result = table("the same file on tmpfs (%s), 1 job" % shm, big_mib << 20, tools, reference=1)
        rate, openssl = (big_mib << 20) / result[0] / 1e6, result[-1]
        print("=> sha256tree -j 1 on tmpfs: %.0f MB/s, %.0f%% of openssl speed -evp sha256 on one core %s"
              % (rate, rate * 100 / openssl, target("90%", rate >= 0.9 * openssl)))
    finally:
        shutil.rmtree(memory)
else:
    print("(no tmpfs at %s: the one file on tmpfs is left out)" % shm)

# 2. Many 4 MiB files, N jobs, and the display's cost there.
medium = os.path.join(work, "medium")
medium_bytes = medium_files << 22
tools = [("sha256tree -j %d" % jobs, "%s -j %d --progress=none %s" % (program, jobs, medium))]
tools += peers_for(medium, jobs)
tools.append(("sha256sum (find | sort | xargs)", "find %s -type f -print0 | LC_ALL=C sort -z | xargs -0 sha256sum" % medium))
tools.append(("find | xargs -P %d -n 4 sha256sum" % jobs, "find %s -type f -print0 | xargs -0 -P %d -n 4 sha256sum" % (medium, jobs)))
if "sha256deep" in peers:
    tools.append(("sha256deep -r -j %d" % jobs, "sha256deep -r -j %d %s" % (jobs, medium)))
if "rhash" in peers:
    tools.append(("rhash -r --sha256", "rhash -r --sha256 " + medium))
result = table("%d files of 4 MiB, %d jobs" % (medium_files, jobs), medium_bytes, tools, reference=jobs)
rate = medium_bytes / result[0] / 1e6
print("=> sha256tree -j %d: %.0f MB/s, %.0f%% of %d times openssl speed on one core %s,"
      " %.0f%% of openssl speed -multi %d" % (jobs, rate, rate * 100 / (jobs * openssl), jobs,
                                             target("85%", rate >= 0.85 * jobs * openssl),
                                             rate * 100 / result[-1], jobs))

# 3. A million tiny files (quick: two thousand), N jobs.
tools = [("sha256tree -j %d" % jobs, "%s -j %d --progress=none %s" % (program, jobs, tiny))]
tools += peers_for(tiny, jobs)
xargs_index = len(tools)
tools.append(("find | xargs -P %d -n 64 sha256sum" % jobs, "find %s -type f -print0 | xargs -0 -P %d -n 64 sha256sum" % (tiny, jobs)))
tools.append(("sha256sum (find | sort | xargs)", "find %s -type f -print0 | LC_ALL=C sort -z | xargs -0 sha256sum" % tiny))
if "sha256deep" in peers:
    tools.append(("sha256deep -r -j %d" % jobs, "sha256deep -r -j %d %s" % (jobs, tiny)))
if "rhash" in peers:
    tools.append(("rhash -r --sha256", "rhash -r --sha256 " + tiny))
result = table("%d tiny files (0-199 bytes, %d a folder), %d jobs" % (tiny_count, tiny_files, jobs), tiny_bytes, tools)
print("=> sha256tree -j %d: %.2fx as fast as find | xargs -P %d -n 64 sha256sum %s"
      % (jobs, result[xargs_index] / result[0], jobs, target("1.5x", result[xargs_index] >= 1.5 * result[0])))

# 4. The first digest, and the peak memory, on 200,000 tiny files.
part = os.path.join(tiny, "part0")
firsts, tree_peaks, one_peaks = [], [], []
for _ in range(rounds):
    process = subprocess.Popen(argv_of("%s -j %d --progress=none %s" % (program, jobs, part)),
                               stdout=subprocess.PIPE)
    start = time.perf_counter()
    process.stdout.read(1)
    firsts.append(time.perf_counter() - start)
    while process.stdout.read(1 << 16):
        pass
    process.wait()
    tree_peaks.append(run_once("%s -j %d --progress=none %s" % (program, jobs, part))[1])
    one_peaks.append(run_once("%s -j %d --progress=none %s" % (program, jobs, os.path.join(work, "one")))[1])
print()
print("%d tiny files, %d jobs, median of %d round(s)" % (part_count, jobs, rounds))
print("=> first digest on standard output after %.3f s %s"
      % (statistics.median(firsts), target("0.3 s", statistics.median(firsts) <= 0.3)))
if has_time:
    tree, one = statistics.median(tree_peaks) / 1024, statistics.median(one_peaks) / 1024
    print("=> peak RSS %.1f MB, %.1f MB above a run on one tiny file (%.1f MB) %s"
          % (tree, tree - one, one, target("16 MB", tree - one <= 16)))


# 5. The display's cost: the bar (drawn to /dev/null) against none, in
# pairs whose order alternates, since a run right after another of the same
# program tends to be a little slower. The cost is the median of the pairs'
# own ratios: the machine's pace drifts by more than the cost over the
# minute the pairs take, and a pair's two runs share their moment of it.
# The CPU time's cost (user and system, all threads) is the pairs' too.
def display_cost(label, path):
    none = "%s -j %d --progress=none %s" % (program, jobs, path)
    bar = "%s -j %d --progress=bar %s" % (program, jobs, path)
    run_once(none)
    walls, ratios, cpu_ratios = {none: [], bar: []}, [], []
    for round_ in range(max(2, 4 * rounds)):
        pair = {}
        for command in (none, bar) if round_ % 2 == 0 else (bar, none):
            pair[command] = run_once(command)
            walls[command].append(pair[command][0])
        ratios.append(pair[bar][0] / pair[none][0])
        cpu_ratios.append(pair[bar][2] / pair[none][2])
    cost = (statistics.median(ratios) - 1) * 100
    cpu = (statistics.median(cpu_ratios) - 1) * 100
    print("%-44s %9.3f %9.3f %+8.1f%% %+8.1f%% %s" % (label, statistics.median(walls[none]),
                                                    statistics.median(walls[bar]), cost, cpu,
                                                    target("under 2%", cost < 2)))


print()
print("the bar's cost, %d jobs, median of %d alternating pairs" % (jobs, max(2, 4 * rounds)))
print("%-44s %9s %9s %9s %9s" % ("run", "none", "bar", "cost", "CPU cost"))
display_cost("%d files of 4 MiB" % medium_files, medium)
display_cost("%d tiny files" % part_count, part)
# Check mode sums the lists ahead for its percent: what that costs the bar.
part_listing = os.path.join(work, "list-part")
with open(part_listing, "wb") as out:
    subprocess.run("find %s -type f -print0 | LC_ALL=C sort -z | xargs -0 sha256sum" % part,
                   shell=True, stdout=out, check=True)
display_cost("check mode, %d tiny files" % part_count, "-c " + part_listing)


# 5b. Check mode: the lists sha256sum writes, checked by each tool that
# verifies. sha256tree must be 3 times as fast as sha256sum -c and ahead
# of every peer.
def check_table(label, path, count, size, deep=True):
    listing = os.path.join(work, "list-%s" % os.path.basename(path))
    with open(listing, "wb") as out:
        subprocess.run("find %s -type f -print0 | LC_ALL=C sort -z | xargs -0 sha256sum" % path,
                       shell=True, stdout=out, check=True)
    tools = [("sha256tree -c -j %d" % jobs, "%s -c -j %d --progress=none %s" % (program, jobs, listing))]
    if baseline:
        tools.append(("sha256tree before -c", "%s -c --progress=none %s" % (baseline, listing)))
    tools.append(("sha256sum -c", "sha256sum -c " + listing))
    if "rhash" in peers:
        tools.append(("rhash --sha256 -c", "rhash --sha256 -c " + listing))
    if "sha256deep" in peers and deep:
        tools.append(("sha256deep -m -r -j %d" % jobs, "sha256deep -m %s -r -j %d %s" % (listing, jobs, path)))
    result = table("check mode: %d %s, %d jobs" % (count, label, jobs), size, tools)
    # The peers: the baseline, another sha256tree, is none.
    ahead = all(result[0] < other for (label, _), other in zip(tools[1:], result[1:])
                if not label.startswith("sha256tree before"))
    print("=> sha256tree -c: %.2fx as fast as sha256sum -c %s; %s every peer"
          % (result[tools.index(("sha256sum -c", "sha256sum -c " + listing))] / result[0],
             target("3x", result[tools.index(("sha256sum -c", "sha256sum -c " + listing))] >= 3 * result[0]),
             "ahead of" if ahead else "NOT ahead of"))


check_table("files of 4 MiB", medium, medium_files, medium_bytes)
check_table("tiny files", tiny, tiny_count, tiny_bytes, deep=quick)


# 6. The first time estimate the bar shows (0.4 s into the hashing after the
# walk), against the time the run then took; `rounds` runs of each.
def estimate_once(command):
    process = subprocess.Popen(argv_of(command), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    start = time.perf_counter()
    shown, walked, text = None, None, b""
    while True:
        data = os.read(process.stderr.fileno(), 1 << 16)
        if not data:
            break
        text = (text + data)[-400:]
        now = time.perf_counter() - start
        if walked is None and b"%" in data:
            walked = now
        match = shown is None and re.search(rb"(\d+h\d+m|\d+m\d+s|[\d.]+s) left", text)
        if match:
            shown = now, match.group(1).decode()
    process.wait()
    end = time.perf_counter() - start
    if shown is None:
        return None, walked or end, end
    estimate = sum(float(amount) * {"h": 3600, "m": 60, "s": 1}[unit]
                   for amount, unit in re.findall(r"([\d.]+)([hms])", shown[1]))
    return (estimate, end - shown[0], shown[0]), walked, end


def first_estimate(label, command):
    results = [estimate_once(command) for _ in range(rounds)]
    shown = [result[0] for result in results if result[0]]
    if not shown:
        print("%-44s none: the walk ended %.2f s into a %.2f s run" % (
            label, statistics.median(r[1] for r in results), statistics.median(r[2] for r in results)))
        return
    errors = sorted((estimate - really) * 100 / really for estimate, really, _ in shown)
    print("%-44s %8.2fs %8.2fs %8.2fs %+7.0f%% %+5.0f..%+.0f%%" % (
        label, statistics.median(at for _, _, at in shown), statistics.median(e for e, _, _ in shown),
        statistics.median(r for _, r, _ in shown), statistics.median(errors), errors[0], errors[-1]))


print()
print("the first time estimate the bar shows, against the time then really left, median of %d" % rounds)
print("%-44s %9s %9s %9s %8s %s" % ("run", "shown at", "estimate", "really", "error", " range"))
bar = "%s -j %%d --progress=bar %%s" % program
first_estimate("one file of %d MiB four times, -j 1" % big_mib, bar % (1, " ".join([big] * 4)))
first_estimate("%d files of 4 MiB ten times, -j %d" % (medium_files, jobs), bar % (jobs, " ".join([medium] * 10)))
first_estimate("%d tiny files, -j %d" % (tiny_count, jobs), bar % (jobs, tiny))
first_estimate("tiny, then 4 MiB ones x3, then the big x2, -j %d" % jobs,
               bar % (jobs, " ".join([tiny] + [medium] * 3 + [big] * 2)))
PY
