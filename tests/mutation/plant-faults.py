#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Plants each fault of faults.py, one at a time, and tells which the tests catch.

Run by hand from anywhere in the repository, not by CI: it takes about a minute
per fault. The faults go into a scratch copy of the work tree under
build/mutation/tree, never into the work tree itself; each is undone before
the next is planted, and the copy is brought back in step with the work tree
(new tests included) when a run starts.

For every fault and preset (dev and tsan by default) it builds the library and
tests, runs ctest with a per-test timeout (a hang counts as caught), and notes
the fault killed (some test failed), survived (every test passed) or unbuilt
(the fault does not compile: not counted). The suite must pass without a fault
first. Results go to build/mutation/results.tsv, logs to build/mutation/logs/.

    tests/mutation/plant-faults.py                   # every fault, dev and tsan
    tests/mutation/plant-faults.py --only sum-ties-up,link-repeats
    tests/mutation/plant-faults.py --presets dev --skip-deep
    tests/mutation/plant-faults.py --in-turn --jobs 6 --skip-deep  # TSan only for dev's survivors
    tests/mutation/plant-faults.py --list
    tests/mutation/plant-faults.py --check            # CI: each applies and compiles

--check is quick, for CI and for refitting faults to a changed src/: it checks
that every fault's text occurs once, and compiles, with the dev build's own
commands (build/dev/compile_commands.json) and in parallel, each translation
unit that the fault touches (for a header, every one that includes it, as
ninja's dependency log of that build tells) with the fault planted in a copy
of src/. Only the compiler's front end runs (-fsyntax-only), which in the
Debug build gives every error and warning a full compilation would. No link,
no test.
"""

import argparse
import concurrent.futures
import filecmp
import json
import os
import re
import shutil
import shlex
import signal
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # no __pycache__ beside the sources
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from faults import FAULTS  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
WORK = os.path.join(ROOT, "build", "mutation")
TREE = os.path.join(WORK, "tree")
LOGS = os.path.join(WORK, "logs")

# Per-test limits, far above any normal run, so only a hang reaches them.
TIMEOUTS = {"dev": 60, "tsan": 150, "asan": 150}
# The process groups running now, ended whole if the run is interrupted.
RUNNING = set()

# The test that builds a million levels: most of the ThreadSanitizer run.
DEEP_TEST = "MxProgressLimits.AReportClimbsAMillionObservedLevelsOnASmallStack"


def sync_tree():
    """Brings the scratch copy in step with the work tree, build/ and .git aside."""
    wanted = set()
    for directory, subdirectories, files in os.walk(ROOT):
        relative = os.path.relpath(directory, ROOT)
        if relative == ".":
            subdirectories[:] = [d for d in subdirectories if d not in ("build", ".git")]
        for name in files:
            path = os.path.normpath(os.path.join(relative, name))
            wanted.add(path)
            source = os.path.join(ROOT, path)
            target = os.path.join(TREE, path)
            if not os.path.exists(target) or not filecmp.cmp(source, target, shallow=False):
                os.makedirs(os.path.dirname(target), exist_ok=True)
                shutil.copyfile(source, target)  # a new time stamp, so make sees it
                shutil.copymode(source, target)
    for directory, subdirectories, files in os.walk(TREE):
        relative = os.path.relpath(directory, TREE)
        if relative == ".":
            subdirectories[:] = [d for d in subdirectories if d != "build"]
        for name in files:
            path = os.path.normpath(os.path.join(relative, name))
            if path not in wanted:
                os.remove(os.path.join(TREE, path))
    # A run stopped with a fault planted leaves its objects behind, from a
    # source that now reads as the work tree's: rebuild the library whole.
    for directory, _, files in os.walk(os.path.join(TREE, "src")):
        for name in files:
            os.utime(os.path.join(directory, name))


def run(command, log, timeout=None):
    """Runs `command` in the scratch copy in a process group of its own, which
    is ended whole on a time-out or an interruption: a hung test's threads
    must not outlive the run."""
    with open(log, "a") as out:
        out.write("$ " + " ".join(command) + "\n")
        out.flush()
        process = subprocess.Popen(command, cwd=TREE, stdout=out, stderr=subprocess.STDOUT,
                                   start_new_session=True)
        RUNNING.add(process)
        try:
            return process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            out.write("(stopped: the whole step took too long)\n")
            return -1
        finally:
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()
            RUNNING.discard(process)


def stop_all():
    for process in list(RUNNING):
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)


def failed_tests(log):
    """The tests ctest names as failed in `log`, with how they failed."""
    with open(log) as text:
        content = text.read()
    part = content.rsplit("The following tests FAILED:", 1)
    if len(part) < 2:
        return []
    return re.findall(r"^\s*\d+ - (\S+) \(([^)]*)\)", part[1], re.M)


def configure(preset, log):
    # The benchmarks compile the library a second time and test nothing.
    return run(["cmake", "--preset", preset, "-DTVRN_MX_FOUNDATION_BUILD_BENCHMARKS=OFF"], log)


def build_and_test(preset, log, jobs, skip_deep, stop_on_failure=False):
    """'killed', 'survived' or 'unbuilt', and the failed tests."""
    if run(["cmake", "--build", "--preset", preset, "-j", str(jobs)], log, timeout=1800) != 0:
        return "unbuilt", []
    command = ["ctest", "--preset", preset, "-j", str(jobs), "--timeout",
               str(TIMEOUTS.get(preset, 240))]
    if stop_on_failure:
        command.append("--stop-on-failure")
    if skip_deep:
        command += ["-E", re.escape(DEEP_TEST)]
    if run(command, log, timeout=3600) == 0:
        return "survived", []
    return "killed", failed_tests(log) or [("(ctest failed)", "")]


def plant(fault):
    path = os.path.join(ROOT, fault.file)
    with open(path) as source:
        text = source.read()
    if text.count(fault.find) != 1:
        raise SystemExit(f"fault {fault.id}: its text occurs {text.count(fault.find)} times "
                         f"in {fault.file}, not once: bring faults.py in step with src/")
    with open(os.path.join(TREE, fault.file), "w") as target:
        target.write(text.replace(fault.find, fault.replace))


def restore(fault):
    # A new time stamp, so that make rebuilds what the fault had built.
    shutil.copyfile(os.path.join(ROOT, fault.file), os.path.join(TREE, fault.file))


def compile_units(build):
    """The dev build's compile commands, each with the files it read: its
    source and every header, from ninja's dependency log."""
    with open(os.path.join(build, "compile_commands.json")) as listing:
        entries = json.load(listing)
    deps = subprocess.run(["ninja", "-C", build, "-t", "deps"], check=True,
                          capture_output=True, text=True).stdout
    read = {}
    target = None
    for line in deps.splitlines():
        if line and not line[0].isspace():
            target = line.split(":", 1)[0]
            read[target] = set()
        elif line.strip() and target is not None:
            read[target].add(os.path.normpath(os.path.join(build, line.strip())))
    units = []
    seen = set()
    for entry in entries:
        # A source built twice (the benchmarks' library over std::shared_mutex)
        # is one translation unit for this check: the first command stands.
        source = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
        if source in seen:
            continue
        seen.add(source)
        arguments = shlex.split(entry["command"])
        output = arguments[arguments.index("-o") + 1]
        files = read.get(output)
        if files is None:
            raise SystemExit(f"{output}: not in {build}'s dependency log; build it first")
        files.add(source)
        units.append((entry, arguments, files))
    return units


def compile_planted(fault, entry, arguments, scratch):
    """Compiles one unit with `fault` planted in `scratch`, a copy of src/:
    a source of src/ is compiled from the copy, where its quoted includes
    then resolve; any other unit finds the copy first on its include path.
    Returns the compiler's complaint, or None."""
    source_dir = os.path.join(ROOT, "src")
    copy = os.path.join(scratch, "src")
    source = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
    command = []
    skip = False
    for argument in arguments:
        if skip:
            skip = False
            continue
        if argument == "-o":
            skip = True  # nothing is written: the front end checks all a Debug build does
        elif argument == "-c":
            command.append("-fsyntax-only")
        elif os.path.normpath(argument) == source:
            relative = os.path.relpath(source, source_dir)
            command.append(os.path.join(copy, relative) if not relative.startswith("..")
                           else argument)
        elif argument.startswith("-I") and os.path.normpath(argument[2:]) == source_dir:
            command.append("-I" + copy)
        else:
            command.append(argument)
    if not any(argument == "-I" + copy for argument in command):
        command.insert(1, "-I" + copy)
    result = subprocess.run(command, cwd=entry["directory"], capture_output=True, text=True)
    if result.returncode == 0:
        return None
    return (result.stdout + result.stderr).strip()


def check(faults, jobs):
    """Whether every fault applies once and compiles in each unit it touches."""
    failed = []
    texts = {}
    for fault in faults:
        with open(os.path.join(ROOT, fault.file)) as source:
            count = source.read().count(fault.find)
        if count != 1:
            failed.append(f"{fault.id}: its text occurs {count} times in {fault.file}, not once")
    if failed:
        print("\n".join(failed))
        return 1
    build = os.path.join(ROOT, "build", "dev")
    units = compile_units(build)
    with tempfile.TemporaryDirectory(prefix="faults-", dir=os.path.join(ROOT, "build")) as work:
        work_list = []
        for fault in faults:
            scratch = os.path.join(work, fault.id)
            shutil.copytree(os.path.join(ROOT, "src"), os.path.join(scratch, "src"))
            planted = os.path.join(scratch, fault.file)
            with open(planted) as source:
                text = source.read()
            with open(planted, "w") as target:
                target.write(text.replace(fault.find, fault.replace))
            touched = [(entry, arguments) for entry, arguments, files in units
                       if os.path.join(ROOT, fault.file) in files]
            if not touched:
                failed.append(f"{fault.id}: no unit of {build} reads {fault.file}")
            texts[fault.id] = len(touched)
            work_list += [(fault, entry, arguments, scratch) for entry, arguments in touched]
        with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
            results = pool.map(lambda item: (item[0], item[1], compile_planted(*item)), work_list)
            broken = {}
            for fault, entry, complaint in results:
                if complaint is not None and fault.id not in broken:
                    broken[fault.id] = (entry["file"], complaint)
    for fault in faults:
        if fault.id in broken:
            unit, complaint = broken[fault.id]
            lines = complaint.splitlines()
            failed.append(f"{fault.id}: does not compile in {os.path.relpath(unit, ROOT)}:\n    "
                          + "\n    ".join(lines[:12]))
    if failed:
        print("\n".join(failed))
        print(f"{len(failed)} of {len(faults)} faults do not apply or compile")
        return 1
    print(f"{len(faults)} faults apply and compile "
          f"({len(work_list)} compilations of the units they touch)")
    return 0


def main():
    # Stopped with kill as with Ctrl-C: the planted fault is undone on the way out.
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--presets", default="dev,tsan", help="comma-separated (dev,tsan)")
    parser.add_argument("--only", help="comma-separated fault ids")
    parser.add_argument("--jobs", type=int,
                        help="build and ctest jobs per preset, the presets running side by "
                             "side (default: half the CPUs); with --check, compilers at once "
                             "(default: every CPU)")
    parser.add_argument("--skip-deep", action="store_true",
                        help="leave out the million-level test for faults not marked deep")
    parser.add_argument("--in-turn", action="store_true",
                        help="the presets one after the other, each with every job, each only "
                             "for the faults that the ones before left alive, and its tests "
                             "stopped at the first failure: what TSan kills is what dev missed")
    parser.add_argument("--list", action="store_true", help="print the faults and stop")
    parser.add_argument("--check", action="store_true",
                        help="only check that each fault applies and compiles (needs build/dev)")
    arguments = parser.parse_args()

    faults = FAULTS
    if arguments.only:
        ids = arguments.only.split(",")
        unknown = set(ids) - {fault.id for fault in FAULTS}
        if unknown:
            raise SystemExit("no such fault: " + ", ".join(sorted(unknown)))
        faults = [fault for fault in FAULTS if fault.id in ids]
    if arguments.list:
        for fault in faults:
            print(f"{fault.id:34} {fault.file:28} {fault.what}")
        return 0
    if arguments.check:
        return check(faults, os.cpu_count() or 2 if arguments.jobs is None else arguments.jobs)
    for fault in faults:  # every fault must apply before anything is built
        with open(os.path.join(ROOT, fault.file)) as source:
            if source.read().count(fault.find) != 1:
                plant(fault)  # raises with the fault's name
    presets = arguments.presets.split(",")
    if arguments.jobs is None:
        arguments.jobs = max(1, (os.cpu_count() or 2) // (1 if arguments.in_turn else 2))

    os.makedirs(LOGS, exist_ok=True)
    sync_tree()
    print(f"scratch copy: {TREE}", flush=True)
    pool = concurrent.futures.ThreadPoolExecutor(len(presets))
    for preset in presets:
        log = os.path.join(LOGS, f"baseline-{preset}.log")
        open(log, "w").close()
        if configure(preset, log) != 0:
            raise SystemExit(f"configuring {preset} failed: see {log}")
    baseline = {}
    for preset in presets:
        baseline[preset] = pool.submit(build_and_test, preset,
                                       os.path.join(LOGS, f"baseline-{preset}.log"),
                                       arguments.jobs, False)
        if arguments.in_turn:
            baseline[preset].result()
    for preset, future in baseline.items():
        verdict, failed = future.result()
        if verdict != "survived":
            raise SystemExit(f"without a fault the {preset} suite is {verdict} "
                             f"({failed}): fix that first")
    print("baseline: every test passes in " + ", ".join(presets), flush=True)

    results = []
    for number, fault in enumerate(faults, 1):
        started = time.monotonic()
        plant(fault)
        try:
            futures = {}
            outcome = {}
            for preset in presets:
                log = os.path.join(LOGS, f"{fault.id}-{preset}.log")
                open(log, "w").close()
                if arguments.in_turn and any(verdict != "survived"
                                             for verdict, _ in outcome.values()):
                    outcome[preset] = ("not run", [])
                    continue
                futures[preset] = pool.submit(build_and_test, preset, log, arguments.jobs,
                                              arguments.skip_deep and not fault.deep,
                                              arguments.in_turn)
                if arguments.in_turn:
                    outcome[preset] = futures[preset].result()
            outcome.update({preset: futures[preset].result() for preset in futures})
        except KeyboardInterrupt:
            stop_all()
            print(f"interrupted during {fault.id}; the fault is undone", file=sys.stderr)
            return 130
        finally:
            restore(fault)
        results.append((fault, outcome))
        summary = "  ".join(f"{preset} {outcome[preset][0]:8}" for preset in presets)
        print(f"[{number}/{len(faults)}] {fault.id:34} {summary} "
              f"({time.monotonic() - started:.0f} s)", flush=True)
        for preset in presets:
            for name, how in outcome[preset][1][:3]:
                print(f"      {preset}: {name} ({how})", flush=True)

    with open(os.path.join(WORK, "results.tsv"), "w") as table:
        table.write("fault\tfile\t" + "\t".join(presets) + "\tcaught by\twhat\n")
        for fault, outcome in results:
            caught = sorted({name for preset in presets for name, _ in outcome[preset][1]})
            table.write("\t".join([fault.id, fault.file] + [outcome[p][0] for p in presets] +
                                  [" ".join(caught), fault.what]) + "\n")
    print()
    for preset in presets + ["either"]:
        verdicts = []
        for _, outcome in results:
            if preset == "either":
                built = [outcome[p][0] for p in presets if outcome[p][0] in ("killed", "survived")]
                verdicts.append("unbuilt" if not built else
                                "killed" if "killed" in built else "survived")
            else:
                verdicts.append(outcome[preset][0])
        counted = [v for v in verdicts if v in ("killed", "survived")]
        unbuilt = verdicts.count("unbuilt")
        killed = counted.count("killed")
        print(f"{preset:7} killed {killed} of {len(counted)}"
              f" ({100.0 * killed / max(1, len(counted)):.0f}%)"
              + (f", {unbuilt} unbuilt" if unbuilt else "")
              + (f", {verdicts.count('not run')} not run" if "not run" in verdicts else ""))
    survivors = [fault.id for fault, outcome in results
                 if all(outcome[p][0] in ("survived", "not run") for p in presets)
                 and any(outcome[p][0] == "survived" for p in presets)]
    print("survived everywhere: " + (", ".join(survivors) if survivors else "none"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
