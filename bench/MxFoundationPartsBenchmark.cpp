// SPDX-License-Identifier: Apache-2.0
// The library's parts of its own, each timed beside the standard
// alternative it replaces, in the patterns reports use them in:
//
// - the observer list's lock against std::shared_mutex: shared holds alone,
//   shared holds from several threads on one lock (every report up a tree
//   passes the same parent), and a writer among readers. The table's
//   context says what a waiter sleeps on: the system's own word (a futex,
//   WaitOnAddress) or, in MxFoundationPartsBenchmarkGenericLock,
//   std::atomic::wait, as on systems with neither;
// - the inline storage of a report's snapshot against std::vector, against
//   a std::array of weak references, and against std::pmr::vector over a
//   stack buffer: copy a level's observers, lock and call each, drop them.
#include <benchmark/benchmark.h>

#include <array>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "BenchmarkFlags.h"
#include "InlineVector.h"
#include "ObserverListLock.h"

namespace Tavrin::Meridane::Foundation::Benchmarks {
namespace {

using Detail::InlineVector;
using Detail::ObserverListLock;

// --- The lock. -------------------------------------------------------------

template <typename Lock>
void sharedHolds(benchmark::State& state) {
    static Lock lock;
    for (auto _ : state) {
        lock.lock_shared();
        benchmark::ClobberMemory();
        lock.unlock_shared();
    }
}

template <typename Lock>
void exclusiveHolds(benchmark::State& state) {
    static Lock lock;
    for (auto _ : state) {
        lock.lock();
        benchmark::ClobberMemory();
        lock.unlock();
    }
}

// Thread 0 writes, the others read, all on one lock: what adding an observer
// to a list that reports keep reading costs, and what it costs them.
template <typename Lock>
void writerAmongReaders(benchmark::State& state) {
    static Lock lock;
    const bool writer = state.thread_index() == 0;
    for (auto _ : state) {
        if (writer) {
            lock.lock();
            benchmark::ClobberMemory();
            lock.unlock();
        } else {
            lock.lock_shared();
            benchmark::ClobberMemory();
            lock.unlock_shared();
        }
    }
}

BENCHMARK_TEMPLATE(sharedHolds, ObserverListLock);
BENCHMARK_TEMPLATE(sharedHolds, std::shared_mutex);
BENCHMARK_TEMPLATE(sharedHolds, ObserverListLock)
    ->Threads(2)
    ->Threads(4)
    ->Threads(8)
    ->UseRealTime();
BENCHMARK_TEMPLATE(sharedHolds, std::shared_mutex)
    ->Threads(2)
    ->Threads(4)
    ->Threads(8)
    ->UseRealTime();
BENCHMARK_TEMPLATE(exclusiveHolds, ObserverListLock);
BENCHMARK_TEMPLATE(exclusiveHolds, std::shared_mutex);
BENCHMARK_TEMPLATE(writerAmongReaders, ObserverListLock)->Threads(4)->UseRealTime();
BENCHMARK_TEMPLATE(writerAmongReaders, std::shared_mutex)->Threads(4)->UseRealTime();

// --- The snapshot's storage. -------------------------------------------------

class Observer {
public:
    void call() { benchmark::DoNotOptimize(++calls_); }

private:
    long calls_ = 0;
};

using Entry = std::weak_ptr<Observer>;

// A level's observers, alive throughout.
struct Level {
    explicit Level(std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            owners.push_back(std::make_shared<Observer>());
            entries.emplace_back(owners.back());
        }
    }
    std::vector<std::shared_ptr<Observer>> owners;
    std::vector<Entry> entries;
};

template <typename Snapshot>
void callAll(Snapshot& snapshot, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        if (const std::shared_ptr<Observer> observer = snapshot[i].lock()) {
            observer->call();
        }
    }
}

void snapshotInline(benchmark::State& state) {
    const Level level(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        InlineVector<Entry, 8> snapshot;
        for (const Entry& entry : level.entries) {
            snapshot.push_back(entry);
        }
        callAll(snapshot, snapshot.size());
    }
}

void snapshotVector(benchmark::State& state) {
    const Level level(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        std::vector<Entry> snapshot(level.entries.begin(), level.entries.end());
        callAll(snapshot, snapshot.size());
    }
}

void snapshotArray(benchmark::State& state) {
    const Level level(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        std::array<Entry, 8> snapshot;
        std::size_t size = 0;
        for (const Entry& entry : level.entries) {
            snapshot[size++] = entry;
        }
        callAll(snapshot, size);
    }
}

void snapshotPmrVector(benchmark::State& state) {
    const Level level(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        alignas(std::max_align_t) std::array<std::byte, 512> buffer;
        std::pmr::monotonic_buffer_resource resource(buffer.data(), buffer.size());
        std::pmr::vector<Entry> snapshot(&resource);
        snapshot.reserve(8);
        snapshot.insert(snapshot.end(), level.entries.begin(), level.entries.end());
        callAll(snapshot, snapshot.size());
    }
}

// No observer (a level with a link alone), one, and four.
BENCHMARK(snapshotInline)->Arg(0)->Arg(1)->Arg(4);
BENCHMARK(snapshotArray)->Arg(0)->Arg(1)->Arg(4);
BENCHMARK(snapshotPmrVector)->Arg(0)->Arg(1)->Arg(4);
BENCHMARK(snapshotVector)->Arg(0)->Arg(1)->Arg(4);

}  // namespace
}  // namespace Tavrin::Meridane::Foundation::Benchmarks

int main(int argc, char** argv) {
    // As in real use: libstdc++ counts references without atomic operations
    // until a process starts its first thread.
    std::thread([] {}).join();
    // A quick run, for CI: each benchmark briefly, once.
    using namespace Tavrin::Meridane::Foundation::Benchmarks;
    // Which branch of the lock the tables measured.
    benchmark::AddCustomContext("ObserverListLock waits with", ObserverListLock::waitMechanism());
    std::vector<std::string> defaults;
    // NOLINTNEXTLINE(concurrency-mt-unsafe): read before any thread starts
    if (std::getenv("TVRN_MX_FOUNDATION_BENCH_QUICK") != nullptr) {
        defaults.emplace_back(briefRunFlag);
    }
    return runWithDefaults(std::move(defaults), argc, argv);
}
