// SPDX-License-Identifier: Apache-2.0
// Times an increment of MxProgress in the shapes callers use it in, beside
// two baselines built into this binary and run in the same process, and
// prints the ratios; then the time per link in the shapes trees are built
// in, and the heap each object, link and dead child keeps. Every count stays
// below 2^24 (totals are 2^24 and the iterations are fixed), so the
// arithmetic stays exact and no progress ever reaches its total and starts
// sending completions.
//
// Built twice: over the library as it is, and over a build of it whose
// observer lists are guarded by std::shared_mutex, to show what the lock of
// its own is worth. With TVRN_MX_FOUNDATION_BENCH_QUICK set, every run is
// short and runs once: a check that the program works, not a measurement.
#include <TvrnMxFoundation/MxProgress.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Baselines.h"
#include "BenchmarkFlags.h"
#include "HeapAccounting.h"

namespace Tavrin::Meridane::Foundation::Benchmarks {
namespace {

constexpr float bigTotal = 16777216.0f;  // 2^24: never reached, shares exact

#ifndef TVRN_MX_FOUNDATION_BENCHMARK_GUARD
#define TVRN_MX_FOUNDATION_BENCHMARK_GUARD "the library's own lock"
#endif
constexpr const char* guardName = TVRN_MX_FOUNDATION_BENCHMARK_GUARD;

// Read once, before any run starts.
const bool quick =
    std::getenv("TVRN_MX_FOUNDATION_BENCH_QUICK") != nullptr;  // NOLINT(concurrency-mt-unsafe)

// Scales a full run's size down for a quick one.
template <typename Count>
Count sized(Count full) {
    return quick ? std::max<Count>(1, full / 512) : full;
}

const benchmark::IterationCount singleThreadIterations = sized<benchmark::IterationCount>(1 << 21);

benchmark::IterationCount iterationsPerThread(int threads) {
    return sized(std::min<benchmark::IterationCount>(1 << 20, (1 << 23) / threads));
}

// --- Registration: each run is a workload and an implementation. -----------

std::vector<std::string>& workloadOrder() {
    static std::vector<std::string> names;
    return names;
}

benchmark::internal::Benchmark* registerRun(const std::string& workload,
                                            const std::string& implementation,
                                            std::function<void(benchmark::State&)> run) {
    auto& names = workloadOrder();
    if (std::find(names.begin(), names.end(), workload) == names.end()) {
        names.push_back(workload);
    }
    return benchmark::RegisterBenchmark(
        (workload + ":" + implementation).c_str(),
        [run = std::move(run)](benchmark::State& state) { run(state); });
}

// Counts the calling thread's allocations per increment of the timed loop.
template <typename Increment>
void timeIncrements(benchmark::State& state, Increment&& increment) {
    const long long allocationsBefore = allocationsOnThisThread();
    for (auto _ : state) {
        increment();
    }
    state.counters["allocs/incr"] =
        benchmark::Counter(static_cast<double>(allocationsOnThisThread() - allocationsBefore) /
                               static_cast<double>(state.iterations()),
                           benchmark::Counter::kAvgThreads);
}

// --- Single-threaded shapes. -----------------------------------------------

// An application observer as cheap as one can be; the observed shapes run
// on one thread.
class Tally final : public MxProgressReporting {
public:
    void progressUpdated(const std::shared_ptr<MxProgress>& /*progress*/, float delta) override {
        sum += delta;
    }
    void progressCompleted(const std::shared_ptr<MxProgress>& /*progress*/) override {}

    float sum = 0.0f;
};

struct Shape {
    const char* name;
    std::size_t depth;
    int observersPerLevel;  // application observers on every level
    bool observedRoot;      // one application observer on the root only
};

const Shape shapes[] = {
    {"leaf", 1, 0, false},      {"parent", 2, 0, false},     {"depth3", 3, 0, false},
    {"observed", 2, 0, true},   {"observers4", 2, 4, false}, {"single", 1, 1, false},
    {"observed3", 3, 1, false},
};

// The leaf first; each level a child of the next with pending = total, so a
// tick is worth exactly 1 at every level.
struct MxChain {
    explicit MxChain(const Shape& shape) {
        for (std::size_t level = 0; level < shape.depth; ++level) {
            levels.push_back(std::make_shared<MxProgress>(bigTotal));
            if (level > 0) {
                levels[level]->addChildWithPendingCount(levels[level - 1], bigTotal);
            }
        }
        // Observers come after linking, which replaces a child's observers.
        for (const auto& level : levels) {
            for (int i = 0; i < shape.observersPerLevel; ++i) {
                observe(*level);
            }
        }
        if (shape.observedRoot) {
            observe(*levels.back());
        }
    }
    void observe(MxProgress& progress) {
        tallies.push_back(std::make_shared<Tally>());
        progress.addObserver(tallies.back());
    }

    std::vector<std::shared_ptr<MxProgress>> levels;
    std::vector<std::shared_ptr<Tally>> tallies;
};

struct AtomicChain {
    explicit AtomicChain(const Shape& shape) {
        for (std::size_t level = 0; level < shape.depth; ++level) {
            levels.insert(levels.begin(), std::make_unique<AtomicCounter>(
                                              levels.empty() ? nullptr : levels.front().get()));
        }
    }
    std::vector<std::unique_ptr<AtomicCounter>> levels;  // leaf first
};

struct MutexChain {
    explicit MutexChain(const Shape& shape) {
        for (std::size_t level = 0; level < shape.depth; ++level) {
            levels.insert(levels.begin(),
                          std::make_unique<MutexCounter>(
                              bigTotal, levels.empty() ? nullptr : levels.front().get()));
        }
        for (const auto& level : levels) {
            for (int i = 0; i < shape.observersPerLevel; ++i) {
                level->addCallback([this](float delta) { sum += delta; });
            }
        }
        if (shape.observedRoot) {
            levels.back()->addCallback([this](float delta) { sum += delta; });
        }
    }
    std::vector<std::unique_ptr<MutexCounter>> levels;  // leaf first
    float sum = 0.0f;
};

void registerShapes() {
    for (const Shape& shape : shapes) {
        // The atomic baseline has no observers to call.
        if (shape.observersPerLevel == 0 && !shape.observedRoot) {
            registerRun(shape.name, "atomic", [shape](benchmark::State& state) {
                AtomicChain chain(shape);
                timeIncrements(state, [&] { chain.levels.front()->increment(1.0f); });
            })->Iterations(singleThreadIterations);
        }
        registerRun(shape.name, "mutex", [shape](benchmark::State& state) {
            MutexChain chain(shape);
            timeIncrements(state, [&] { chain.levels.front()->increment(1.0f); });
        })->Iterations(singleThreadIterations);
        registerRun(shape.name, "MxProgress", [shape](benchmark::State& state) {
            MxChain chain(shape);
            timeIncrements(state, [&] { ++*chain.levels.front(); });
        })->Iterations(singleThreadIterations);
    }
    // The observed shape compares with a lone parent under the atomic
    // baseline, which has no observers.
    registerRun("observed", "atomic", [](benchmark::State& state) {
        AtomicChain chain(shapes[1]);
        timeIncrements(state, [&] { chain.levels.front()->increment(1.0f); });
    })->Iterations(singleThreadIterations);
}

// --- Threaded shapes: one root shared by every thread of a run. ------------

// Thread 0 of a run builds the shared part before the timed loop; the others
// wait for it, then build their own part. The framework's barrier at the
// start of the loop orders all of it before the timing.
template <typename Shared>
class Rendezvous {
public:
    std::shared_ptr<Shared> join(const benchmark::State& state) {
        std::unique_lock lock(mutex_);
        if (state.thread_index() == 0) {
            shared_ = std::make_shared<Shared>();
            published_.notify_all();
        } else {
            published_.wait(lock, [this] { return shared_ != nullptr; });
        }
        return shared_;
    }
    // Called by thread 0 after the loop, when every thread of the run is past
    // its start: the next run starts afresh.
    void leave(const benchmark::State& state) {
        if (state.thread_index() == 0) {
            std::lock_guard lock(mutex_);
            shared_.reset();
        }
    }

private:
    std::mutex mutex_;
    std::condition_variable published_;
    std::shared_ptr<Shared> shared_;
};

struct AtomicTree {
    AtomicCounter root;
    AtomicCounter sharedLeaf{&root};
};

struct MutexTree {
    MutexCounter root{bigTotal};
    MutexCounter sharedLeaf{bigTotal, &root};
};

struct MxTree {
    std::shared_ptr<MxProgress> root = std::make_shared<MxProgress>(bigTotal);
    std::shared_ptr<MxProgress> sharedLeaf = std::make_shared<MxProgress>(bigTotal);
    MxTree() { root->addChildWithPendingCount(sharedLeaf, bigTotal); }
};

void registerThreaded(int threads) {
    const std::string fanin = "fanin/" + std::to_string(threads);
    const std::string shared = "shared/" + std::to_string(threads);
    const auto configure = [threads](benchmark::internal::Benchmark* run) {
        run->Threads(threads)->Iterations(iterationsPerThread(threads))->UseRealTime();
    };

    // fanin: each thread its own leaf under the shared root.
    configure(registerRun(fanin, "atomic", [](benchmark::State& state) {
        static Rendezvous<AtomicTree> rendezvous;
        const auto tree = rendezvous.join(state);
        AtomicCounter leaf(&tree->root);
        timeIncrements(state, [&] { leaf.increment(1.0f); });
        rendezvous.leave(state);
    }));
    configure(registerRun(fanin, "mutex", [](benchmark::State& state) {
        static Rendezvous<MutexTree> rendezvous;
        const auto tree = rendezvous.join(state);
        MutexCounter leaf(bigTotal, &tree->root);
        timeIncrements(state, [&] { leaf.increment(1.0f); });
        rendezvous.leave(state);
    }));
    configure(registerRun(fanin, "MxProgress", [](benchmark::State& state) {
        static Rendezvous<MxTree> rendezvous;
        const auto tree = rendezvous.join(state);
        const auto leaf = std::make_shared<MxProgress>(bigTotal);
        tree->root->addChildWithPendingCount(leaf, bigTotal);
        timeIncrements(state, [&] { ++*leaf; });
        rendezvous.leave(state);
    }));

    // shared: every thread on the same leaf under the root.
    configure(registerRun(shared, "atomic", [](benchmark::State& state) {
        static Rendezvous<AtomicTree> rendezvous;
        const auto tree = rendezvous.join(state);
        timeIncrements(state, [&] { tree->sharedLeaf.increment(1.0f); });
        rendezvous.leave(state);
    }));
    configure(registerRun(shared, "mutex", [](benchmark::State& state) {
        static Rendezvous<MutexTree> rendezvous;
        const auto tree = rendezvous.join(state);
        timeIncrements(state, [&] { tree->sharedLeaf.increment(1.0f); });
        rendezvous.leave(state);
    }));
    configure(registerRun(shared, "MxProgress", [](benchmark::State& state) {
        static Rendezvous<MxTree> rendezvous;
        const auto tree = rendezvous.join(state);
        timeIncrements(state, [&] { ++*tree->sharedLeaf; });
        rendezvous.leave(state);
    }));
}

// --- Linking: time per link while one parent gathers many children. --------

void registerLinking() {
    // One parent gathering many children.
    for (const int full : {1000, 10000, 100000}) {
        const int children = sized(full);
        registerRun("addchild/" + std::to_string(full), "MxProgress",
                    [children](benchmark::State& state) {
                        std::vector<std::shared_ptr<MxProgress>> made;
                        made.reserve(static_cast<std::size_t>(children));
                        for (int i = 0; i < children; ++i) {
                            made.push_back(std::make_shared<MxProgress>(1.0f));
                        }
                        const auto parent = std::make_shared<MxProgress>(1.0f);
                        auto next = made.begin();
                        for (auto _ : state) {
                            parent->addChildWithPendingCount(*next++, 1.0f);
                        }
                        benchmark::DoNotOptimize(parent->getTotalUnitCount());
                    })
            ->Iterations(children);
    }
    // The same with pending counts whose sum rounds at every link.
    const int inexactChildren = sized(100000);
    registerRun("addchild-inexact/100000", "MxProgress",
                [inexactChildren](benchmark::State& state) {
                    std::vector<std::shared_ptr<MxProgress>> made;
                    made.reserve(static_cast<std::size_t>(inexactChildren));
                    for (int i = 0; i < inexactChildren; ++i) {
                        made.push_back(std::make_shared<MxProgress>(1.0f));
                    }
                    const auto parent = std::make_shared<MxProgress>(1.0f);
                    auto next = made.begin();
                    for (auto _ : state) {
                        parent->addChildWithPendingCount(*next++, 0.1f);
                    }
                    benchmark::DoNotOptimize(parent->getTotalUnitCount());
                })
        ->Iterations(inexactChildren);
    // A chain built from the leaf up: each link puts a new parent above the
    // whole chain so far, whose cycle check costs the depth above the parent.
    const int chainLength = sized(10000);
    registerRun("chain-bottom-up/10000", "MxProgress", [chainLength](benchmark::State& state) {
        std::vector<std::shared_ptr<MxProgress>> chain;
        chain.reserve(static_cast<std::size_t>(chainLength) + 1);
        chain.push_back(std::make_shared<MxProgress>(1.0f));
        for (int i = 0; i < chainLength; ++i) {
            chain.push_back(std::make_shared<MxProgress>(1.0f));
        }
        std::size_t level = 1;
        for (auto _ : state) {
            chain[level]->addChildWithPendingCount(chain[level - 1], 1.0f);
            ++level;
        }
    })->Iterations(chainLength);
}

// --- The summary table. ----------------------------------------------------

// Keeps the console output and remembers each run's time per increment: for
// threaded runs, wall time over all threads' increments, the inverse of the
// throughput.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            // The median of the repetitions where there are several: this
            // machine's timings wander between runs.
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
            if (!median && !single) {
                continue;
            }
            const std::string& name = run.run_name.function_name;
            const auto colon = name.rfind(':');
            Result& result = results_[name.substr(0, colon)][name.substr(colon + 1)];
            result.nanoseconds = run.GetAdjustedRealTime();
            const auto allocations = run.counters.find("allocs/incr");
            if (allocations != run.counters.end()) {
                result.allocations = allocations->second.value;
            }
        }
    }

    void printSummary() const {
        std::printf("\nMxProgress with each observer list guarded by %s\n", guardName);
        std::printf("%-24s %10s %10s %14s %10s %9s %12s\n", "workload", "atomic ns", "mutex ns",
                    "MxProgress ns", "vs atomic", "vs mutex", "allocs/incr");
        for (const std::string& workload : workloadOrder()) {
            const auto found = results_.find(workload);
            if (found == results_.end()) {
                continue;  // filtered out
            }
            const Result atomic = lookup(found->second, "atomic");
            const Result mutex = lookup(found->second, "mutex");
            const Result mx = lookup(found->second, "MxProgress");
            std::printf("%-24s %10s %10s %14s %10s %9s %12s\n", workload.c_str(),
                        cell(atomic.nanoseconds, "").c_str(), cell(mutex.nanoseconds, "").c_str(),
                        cell(mx.nanoseconds, "").c_str(),
                        cell(ratio(mx.nanoseconds, atomic.nanoseconds), "x").c_str(),
                        cell(ratio(mx.nanoseconds, mutex.nanoseconds), "x").c_str(),
                        cell(mx.allocations, "").c_str());
        }
    }

private:
    struct Result {
        double nanoseconds = -1.0;
        double allocations = -1.0;
    };

    static Result lookup(const std::map<std::string, Result>& runs, const char* implementation) {
        const auto found = runs.find(implementation);
        return found == runs.end() ? Result{} : found->second;
    }
    static double ratio(double value, double baseline) {
        return value < 0 || baseline <= 0 ? -1.0 : value / baseline;
    }
    static std::string cell(double value, const char* unit) {
        if (value < 0) {
            return "-";
        }
        char text[32];
        std::snprintf(text, sizeof text, "%.2f%s", value, unit);
        return text;
    }

    std::map<std::string, std::map<std::string, Result>> results_;
};

// Net heap bytes that one progress object keeps, one link, and one child
// whose last owner is gone while its parent lives on.
void printMemory() {
    constexpr int count = 1000;
    std::vector<std::shared_ptr<MxProgress>> objects;
    objects.reserve(count);
    const long long beforeObjects = liveHeapBytes();
    for (int i = 0; i < count; ++i) {
        objects.push_back(std::make_shared<MxProgress>(1.0f));
    }
    const long long afterObjects = liveHeapBytes();
    const auto parent = std::make_shared<MxProgress>(1.0f);
    const long long beforeLinks = liveHeapBytes();
    for (const auto& child : objects) {
        parent->addChildWithPendingCount(child, 1.0f);
    }
    const long long afterLinks = liveHeapBytes();
    objects.clear();
    const long long afterDeath = liveHeapBytes();
    std::printf(
        "\nheap bytes per progress object: %.1f\nheap bytes per link:            %.1f\n"
        "heap bytes per dead child:      %.1f (its counts, and its parent's entry)\n",
        static_cast<double>(afterObjects - beforeObjects) / count,
        static_cast<double>(afterLinks - beforeLinks) / count,
        static_cast<double>(afterDeath - beforeObjects) / count);
}

}  // namespace
}  // namespace Tavrin::Meridane::Foundation::Benchmarks

int main(int argc, char** argv) {
    using namespace Tavrin::Meridane::Foundation::Benchmarks;
    // libstdc++ counts std::shared_ptr references without atomic operations
    // until a process starts its first thread. Applications that report
    // progress from many threads never see that shortcut; neither may we.
    std::thread([] {}).join();

    registerShapes();
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    std::vector<int> threadCounts{1, 2, 4, 8};
    if (std::find(threadCounts.begin(), threadCounts.end(), cores) == threadCounts.end()) {
        threadCounts.push_back(cores);
    }
    for (const int threads : threadCounts) {
        registerThreaded(threads);
    }
    registerLinking();

    // Repetitions interleaved at random, so that a slow spell of the machine
    // spreads over every workload instead of skewing one ratio; the caller's
    // own flags come later and win.
    std::vector<std::string> defaults{
        quick ? "--benchmark_repetitions=1" : "--benchmark_repetitions=5",
        "--benchmark_enable_random_interleaving=true", "--benchmark_report_aggregates_only=true"};
    if (!initializeWithDefaults(defaults, argc, argv)) {
        return 1;
    }
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printSummary();
    printMemory();
    benchmark::Shutdown();
    return 0;
}
