// SPDX-License-Identifier: Apache-2.0
// sha256tree's window (examples/sha256tree/Window.h: one std::mutex and
// three std::condition_variables) timed beside the ring with atomics of its
// own that it replaced, kept here as AtomicWindow. The workload is the one where the
// window's own cost shows, tiny files: one thread fills entries and
// publishes them a batch of 1024 at a time (as the program's walk does),
// N workers claim them and finish them after no work or after a microsecond
// of it (a tiny file's hash), and one thread takes them back in order, each
// run 65,536 entries through a ring of 4096 (the program's size). Reported
// as entries per second and the time per entry.
//
// With TVRN_MX_FOUNDATION_BENCH_QUICK set, each run is 4096 entries and
// runs once: a check that the program works, not a measurement.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "BenchmarkFlags.h"
#include "Window.h"

namespace Sha256Tree::Benchmarks {
namespace {

// --- The ring with its own atomics. ---------------------------------------

/// What Window was before it took one lock for everything: the positions
/// are atomics, and each side takes the lock only to wait, or to wake a side
/// it knows waits. Every wait follows one pattern: the waiter, holding the
/// lock, says it waits, then checks its condition; the other side changes a
/// position, then reads whether anyone waits, and only then takes the lock
/// to notify. The atomics are sequentially consistent, so at least one of
/// the two sees the other's write. An entry's `done` is an atomic of the
/// slot, beside the entry as it was in it.
class AtomicWindow {
public:
    explicit AtomicWindow(std::size_t capacity) : slots_(capacity), mask_(capacity - 1) {}

    bool hasRoom() const { return filled_ - released_.load() < slots_.size(); }
    void waitForRoom() {
        std::unique_lock guard(lock_);
        walkWaits_ = true;
        roomFreed_.wait(guard, [this] { return hasRoom(); });
        walkWaits_ = false;
    }
    Entry& fill() {
        Entry& entry = at(filled_);
        entry.sequence = filled_;
        ++filled_;
        return entry;
    }
    std::uint64_t filled() const { return filled_; }
    Entry& at(std::uint64_t sequence) { return slots_[sequence & mask_].entry; }
    void publish() {
        const std::uint64_t before = published_.exchange(filled_);
        if (before != filled_ && workersWaiting_.load() != 0) {
            const std::uint64_t count = filled_ - before;
            const std::lock_guard guard(lock_);
            if (count >= workersWaiting_.load()) {
                entriesPublished_.notify_all();
            } else {
                for (std::uint64_t i = 0; i < count; ++i) {
                    entriesPublished_.notify_one();
                }
            }
        }
    }
    void close() {
        publish();
        closed_ = true;
        const std::lock_guard guard(lock_);
        entriesPublished_.notify_all();
        entryDone_.notify_all();
    }

    Entry* tryClaim() {
        std::uint64_t claimed = claimed_.load();
        while (claimed < published_.load()) {
            if (claimed_.compare_exchange_weak(claimed, claimed + 1)) {
                return &at(claimed);
            }
        }
        return nullptr;
    }
    Entry* claim() {
        for (;;) {
            if (Entry* entry = tryClaim()) {
                return entry;
            }
            std::unique_lock guard(lock_);
            ++workersWaiting_;
            entriesPublished_.wait(
                guard, [this] { return claimed_.load() < published_.load() || closed_; });
            --workersWaiting_;
            if (claimed_.load() >= published_.load()) {
                return nullptr;
            }
        }
    }
    void finish(Entry& entry) {
        const std::uint64_t sequence = entry.sequence;
        slots_[sequence & mask_].done = true;
        if (outputWaitsFor_.load() == sequence + 1) {
            const std::lock_guard guard(lock_);
            entryDone_.notify_one();
        }
    }

    Entry* next() { return nextIsDone() ? &at(released_.load()) : nullptr; }
    void waitForNext() {
        std::unique_lock guard(lock_);
        outputWaitsFor_ = released_.load() + 1;
        entryDone_.wait(guard, [this] { return nextIsDone() || drained(); });
        outputWaitsFor_ = 0;
    }
    bool drained() const { return closed_ && released_.load() == published_.load(); }
    void release() {
        Slot& slot = slots_[released_.load() & mask_];
        slot.done = false;
        slot.entry.error = 0;
        slot.entry.size = 0;
        slot.entry.path.clear();
        slot.entry.progress.reset();
        slot.entry.units = 0.0f;
        slot.entry.ownProgress = false;
        released_.store(released_.load() + 1);
        if (walkWaits_.load()) {
            const std::lock_guard guard(lock_);
            roomFreed_.notify_one();
        }
    }

private:
    struct Slot {
        Entry entry;
        std::atomic<bool> done{false};
    };

    bool nextIsDone() const {
        const std::uint64_t released = released_.load();
        return released < published_.load() && slots_[released & mask_].done.load();
    }

    std::vector<Slot> slots_;
    const std::uint64_t mask_;
    std::uint64_t filled_ = 0;  // the walk's own
    std::atomic<std::uint64_t> published_{0};
    std::atomic<std::uint64_t> claimed_{0};
    std::atomic<std::uint64_t> released_{0};
    std::atomic<bool> closed_{false};

    // Who waits: set and cleared under `lock_`, read without it.
    std::atomic<bool> walkWaits_{false};
    std::atomic<unsigned> workersWaiting_{0};
    std::atomic<std::uint64_t> outputWaitsFor_{0};  // its sequence + 1, or 0

    std::mutex lock_;
    std::condition_variable roomFreed_;
    std::condition_variable entriesPublished_;
    std::condition_variable entryDone_;
};

// --- The workload. -----------------------------------------------------------

// Read once, before any run starts.
const bool quick =
    std::getenv("TVRN_MX_FOUNDATION_BENCH_QUICK") != nullptr;  // NOLINT(concurrency-mt-unsafe)

const std::uint64_t entriesPerRun = quick ? 4096 : 65536;
constexpr std::size_t capacity = 4096;
constexpr std::uint64_t batchEntries = 1024;

// A path of a usual length, into the capacity a previous one left.
const std::string path = "tree/directory-0042/file-000123.txt";

void spinFor(std::chrono::nanoseconds cost) {
    if (cost.count() == 0) {
        return;
    }
    const auto until = std::chrono::steady_clock::now() + cost;
    while (std::chrono::steady_clock::now() < until) {
    }
}

template <typename Ring>
void work(Ring& ring, std::chrono::nanoseconds cost) {
    for (;;) {
        Entry* entry = ring.tryClaim();
        if (entry == nullptr) {
            entry = ring.claim();
            if (entry == nullptr) {
                return;
            }
        }
        spinFor(cost);
        entry->digest[0] = static_cast<unsigned char>(entry->sequence);
        ring.finish(*entry);
    }
}

// Takes the entries back; returns how many came in order.
template <typename Ring>
std::uint64_t takeBack(Ring& ring) {
    std::uint64_t inOrder = 0;
    for (;;) {
        if (Entry* entry = ring.next()) {
            if (entry->sequence == inOrder &&
                entry->digest[0] == static_cast<unsigned char>(entry->sequence)) {
                ++inOrder;
            }
            ring.release();
            continue;
        }
        if (ring.drained()) {
            return inOrder;
        }
        ring.waitForNext();
    }
}

template <typename Ring>
void walk(Ring& ring) {
    std::uint64_t batchFirst = 0;
    for (std::uint64_t i = 0; i < entriesPerRun; ++i) {
        if (!ring.hasRoom()) {
            ring.publish();
            batchFirst = ring.filled();
            ring.waitForRoom();
        }
        Entry& entry = ring.fill();
        entry.path.assign(path);
        entry.size = 1;
        if (ring.filled() - batchFirst >= batchEntries) {
            ring.publish();
            batchFirst = ring.filled();
        }
    }
    ring.close();
}

// One run per iteration, its threads included (some tens of microseconds
// against milliseconds of entries).
template <typename Ring>
void flow(benchmark::State& state, unsigned workers, std::chrono::nanoseconds cost) {
    for (auto _ : state) {
        Ring ring(capacity);
        std::uint64_t inOrder = 0;
        std::thread output([&ring, &inOrder] { inOrder = takeBack(ring); });
        std::vector<std::thread> threads;
        threads.reserve(workers);
        for (unsigned i = 0; i < workers; ++i) {
            threads.emplace_back([&ring, cost] { work(ring, cost); });
        }
        walk(ring);
        for (std::thread& thread : threads) {
            thread.join();
        }
        output.join();
        if (inOrder != entriesPerRun) {
            state.SkipWithError("entries lost or out of order");
            break;
        }
    }
    const auto entries = static_cast<double>(entriesPerRun);
    state.counters["entries/s"] =
        benchmark::Counter(entries, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["per entry"] = benchmark::Counter(
        entries, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

unsigned availableCpus() {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    if (sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) > 0) {
        return static_cast<unsigned>(CPU_COUNT(&cpus));
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

template <typename Ring>
void registerFlows(const std::string& name, const std::vector<unsigned>& workerCounts) {
    for (const long costNs : {0L, 1000L}) {
        for (const unsigned workers : workerCounts) {
            const std::string label =
                name + "/hash_ns:" + std::to_string(costNs) + "/workers:" + std::to_string(workers);
            benchmark::RegisterBenchmark(label.c_str(),
                                         [workers, costNs](benchmark::State& state) {
                                             flow<Ring>(state, workers,
                                                        std::chrono::nanoseconds(costNs));
                                         })
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
        }
    }
}

}  // namespace
}  // namespace Sha256Tree::Benchmarks

int main(int argc, char** argv) {
    using namespace Sha256Tree;
    using namespace Sha256Tree::Benchmarks;
    std::vector<unsigned> workerCounts{1, 2, 4};
    const unsigned cpus = availableCpus();
    if (std::find(workerCounts.begin(), workerCounts.end(), cpus) == workerCounts.end()) {
        workerCounts.push_back(cpus);
    }
    registerFlows<Window>("Window", workerCounts);
    registerFlows<AtomicWindow>("atomics", workerCounts);

    // A quick run, for CI: each benchmark once.
    std::vector<std::string> defaults;
    if (quick) {
        defaults.emplace_back(Tavrin::Meridane::Foundation::Benchmarks::briefRunFlag);
    }
    return Tavrin::Meridane::Foundation::Benchmarks::runWithDefaults(std::move(defaults), argc,
                                                                     argv);
}
