// SPDX-License-Identifier: Apache-2.0
// Starts Google Benchmark with a program's own flags ahead of the command
// line's, so that a caller's flags still win.
#pragma once

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace Tavrin::Meridane::Foundation::Benchmarks {

// Initializes Google Benchmark with `defaults`, then argv's flags. False,
// once it has said which, when a flag is not one of Google Benchmark's.
// `defaults` is the caller's to keep until the benchmarks have run.
inline bool initializeWithDefaults(std::vector<std::string>& defaults, int argc, char** argv) {
    std::vector<char*> arguments{argv[0]};
    for (std::string& flag : defaults) {
        arguments.push_back(flag.data());
    }
    arguments.insert(arguments.end(), argv + 1, argv + argc);
    int count = static_cast<int>(arguments.size());
    benchmark::Initialize(&count, arguments.data());
    return !benchmark::ReportUnrecognizedArguments(count, arguments.data());
}

// Initializes Google Benchmark as above, runs every benchmark and shuts it
// down; returns the program's exit status.
inline int runWithDefaults(std::vector<std::string> defaults, int argc, char** argv) {
    if (!initializeWithDefaults(defaults, argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

// The flag of a short run, for CI: each benchmark for a millisecond.
inline constexpr const char* briefRunFlag = "--benchmark_min_time=0.001";

}  // namespace Tavrin::Meridane::Foundation::Benchmarks
