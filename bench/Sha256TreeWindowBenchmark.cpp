// sha256tree's window (examples/sha256tree/Window.h), timed beside the
// plain standard alternative: the same interface over one std::mutex and
// three std::condition_variables, built here. The workload is the one where
// the window's own cost shows, tiny files: one thread fills entries and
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
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Window.h"

namespace Sha256Tree::Benchmarks {
namespace {

// --- The standard alternative. ----------------------------------------------

/// Window's interface and behaviour, each call under one lock.
class StdWindow {
public:
    explicit StdWindow(std::size_t capacity) : entries_(capacity), mask_(capacity - 1) {}

    bool hasRoom() const {
        const std::lock_guard guard(lock_);
        return hasRoomLocked();
    }
    void waitForRoom() {
        std::unique_lock guard(lock_);
        roomFreed_.wait(guard, [this] { return hasRoomLocked(); });
    }
    Entry& fill() {
        Entry& entry = at(filled_);
        entry.sequence = filled_;
        ++filled_;
        return entry;
    }
    std::uint64_t filled() const { return filled_; }
    Entry& at(std::uint64_t sequence) { return entries_[sequence & mask_]; }
    void publish() {
        {
            const std::lock_guard guard(lock_);
            if (published_ == filled_) {
                return;
            }
            published_ = filled_;
        }
        entriesPublished_.notify_all();
    }
    void close() {
        {
            const std::lock_guard guard(lock_);
            published_ = filled_;
            closed_ = true;
        }
        entriesPublished_.notify_all();
        entryDone_.notify_all();
    }

    Entry* claim() {
        std::unique_lock guard(lock_);
        entriesPublished_.wait(guard, [this] { return claimed_ < published_ || closed_; });
        return claimed_ < published_ ? &at(claimed_++) : nullptr;
    }
    Entry* tryClaim() {
        const std::lock_guard guard(lock_);
        return claimed_ < published_ ? &at(claimed_++) : nullptr;
    }
    void finish(Entry& entry) {
        bool next = false;
        {
            const std::lock_guard guard(lock_);
            entry.done = true;
            next = entry.sequence == released_;
        }
        if (next) {
            entryDone_.notify_one();
        }
    }

    Entry* next() {
        const std::lock_guard guard(lock_);
        return nextIsDoneLocked() ? &at(released_) : nullptr;
    }
    void waitForNext() {
        std::unique_lock guard(lock_);
        entryDone_.wait(guard, [this] { return nextIsDoneLocked() || drainedLocked(); });
    }
    bool waitForNextUntil(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock guard(lock_);
        return entryDone_.wait_until(guard, deadline,
                                     [this] { return nextIsDoneLocked() || drainedLocked(); });
    }
    bool drained() const {
        const std::lock_guard guard(lock_);
        return drainedLocked();
    }
    void release() {
        // The output's own until released: only the position needs the lock.
        Entry& entry = at(released_);
        entry.done = false;
        entry.error = 0;
        entry.size = 0;
        entry.path.clear();
        entry.progress.reset();
        entry.units = 0.0f;
        entry.ownProgress = false;
        {
            const std::lock_guard guard(lock_);
            ++released_;
        }
        roomFreed_.notify_one();
    }

private:
    bool hasRoomLocked() const { return filled_ - released_ < entries_.size(); }
    bool nextIsDoneLocked() const {
        return released_ < published_ && entries_[released_ & mask_].done;
    }
    bool drainedLocked() const { return closed_ && released_ == published_; }

    std::vector<Entry> entries_;
    const std::uint64_t mask_;
    std::uint64_t filled_ = 0;  // the walk's own
    std::uint64_t published_ = 0;
    std::uint64_t claimed_ = 0;
    std::uint64_t released_ = 0;
    bool closed_ = false;

    mutable std::mutex lock_;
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
    registerFlows<StdWindow>("std::mutex", workerCounts);

    // A quick run, for CI: each benchmark once.
    std::vector<char*> arguments{argv[0]};
    std::string quickFlag = "--benchmark_min_time=0.001";
    if (quick) {
        arguments.push_back(quickFlag.data());
    }
    arguments.insert(arguments.end(), argv + 1, argv + argc);
    int count = static_cast<int>(arguments.size());
    benchmark::Initialize(&count, arguments.data());
    if (benchmark::ReportUnrecognizedArguments(count, arguments.data())) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
