// SPDX-License-Identifier: Apache-2.0
// What each way of showing progress in a user interface costs the workers,
// per report: an increment of a child whose root carries no observer (a
// user interface that polls the root's counts needs none), an observer that
// does nothing (the library's delivery of a report by itself), and the two
// observers of examples/ui-progress, the recorder that a polling user
// interface reads and the throttled forwarder.
//
// Each thread advances a child of its own under one shared root, as the
// workers of a program do, and reports its own wall time per increment
// (ns/report). Counts stay below 2^24 and below every total, so the
// arithmetic stays exact and nothing completes. With
// TVRN_MX_FOUNDATION_BENCH_QUICK set, each run is a sixteenth as long.
#include <TvrnMxFoundation/MxProgress.h>
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "UiProgressObservers.h"

namespace UiProgress {
namespace {

constexpr float childTotal = 8388608.0f;  // 2^23: never reached, shares exact

// Receives every report and does nothing with it.
class EmptyObserver final : public MxProgressReporting {
public:
    void progressUpdated(const std::shared_ptr<MxProgress>& /*progress*/,
                         float /*completedUnitDelta*/) override {}
    void progressCompleted(const std::shared_ptr<MxProgress>& /*progress*/) override {}
};

// The root and observer of one run, shared by its threads. Every thread joins
// before any starts timing (the benchmark library waits for all at the loop),
// so the first to join makes them and the last to leave drops them.
struct SharedRoot {
    std::mutex mutex;
    std::shared_ptr<MxProgress> root;               // guarded by mutex
    std::shared_ptr<MxProgressReporting> observer;  // guarded by mutex
    int threads = 0;                                // guarded by mutex
};

using MakeObserver = std::function<std::shared_ptr<MxProgressReporting>()>;

std::shared_ptr<MxProgress> joinRoot(SharedRoot& shared, const MakeObserver& makeObserver) {
    auto child = std::make_shared<MxProgress>(childTotal);
    const std::lock_guard<std::mutex> rootLock(shared.mutex);
    if (shared.threads++ == 0) {
        shared.root = std::make_shared<MxProgress>(childTotal);
        shared.observer = makeObserver ? makeObserver() : nullptr;
        shared.root->addObserver(shared.observer);
    }
    shared.root->addChildWithPendingCount(child, childTotal);
    return child;
}

void leaveRoot(SharedRoot& shared) {
    std::shared_ptr<MxProgress> lastRoot;
    std::shared_ptr<MxProgressReporting> lastObserver;
    {
        const std::lock_guard<std::mutex> rootLock(shared.mutex);
        if (--shared.threads == 0) {
            lastRoot = std::move(shared.root);
            lastObserver = std::move(shared.observer);
        }
    }
    // Dropped with no lock held: the root's destructor is not ours to run under one.
}

void timeReports(benchmark::State& state, SharedRoot& shared, const MakeObserver& makeObserver) {
    const std::shared_ptr<MxProgress> child = joinRoot(shared, makeObserver);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        ++*child;
    }
    const std::chrono::duration<double, std::nano> elapsed =
        std::chrono::steady_clock::now() - start;
    state.counters["ns/report"] = benchmark::Counter(
        elapsed.count() / static_cast<double>(state.iterations()), benchmark::Counter::kAvgThreads);
    leaveRoot(shared);
}

void noObserver(benchmark::State& state) {
    static SharedRoot shared;
    timeReports(state, shared, nullptr);
}

void emptyObserver(benchmark::State& state) {
    static SharedRoot shared;
    timeReports(state, shared, [] { return std::make_shared<EmptyObserver>(); });
}

void recorder(benchmark::State& state) {
    static SharedRoot shared;
    timeReports(state, shared, [] { return std::make_shared<ProgressRecorder>(); });
}

std::atomic<long long> forwardedUpdates{0};

void throttledForwarder(benchmark::State& state) {
    static SharedRoot shared;
    timeReports(state, shared, [] {
        return std::make_shared<ThrottledForwarder>(30.0, [](float /*fraction*/, bool /*done*/) {
            forwardedUpdates.fetch_add(1, std::memory_order_relaxed);
        });
    });
}

void registerAll() {
    // Read before any benchmark thread starts.
    // NOLINTNEXTLINE(concurrency-mt-unsafe)
    const bool quick = std::getenv("TVRN_MX_FOUNDATION_BENCH_QUICK") != nullptr;
    const benchmark::IterationCount scale = quick ? 16 : 1;
    const struct {
        const char* name;
        void (*run)(benchmark::State&);
    } patterns[] = {{"no observer", noObserver},
                    {"empty observer (the delivery alone)", emptyObserver},
                    {"recorder (poll at the frame rate)", recorder},
                    {"throttled forwarder (30/s)", throttledForwarder}};
    for (const auto& pattern : patterns) {
        for (const int threads : {1, 4}) {
            benchmark::RegisterBenchmark(pattern.name, pattern.run)
                ->Threads(threads)
                ->Iterations((threads == 1 ? 1 << 21 : 1 << 20) / scale)
                ->UseRealTime();
        }
    }
}

}  // namespace
}  // namespace UiProgress

int main(int argc, char** argv) {
    // libstdc++ counts std::shared_ptr references without atomic operations
    // until a process starts its first thread; a program with workers never
    // sees that shortcut, so neither may the single-thread runs.
    std::thread([] {}).join();
    UiProgress::registerAll();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
