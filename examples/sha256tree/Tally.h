// SPDX-License-Identifier: Apache-2.0
// The tally: what the run has found and hashed so far, and which big files
// are being hashed now. Each count is written by the one thread that owns it
// and summed by the display when it draws, so that counting costs the
// workers no shared write.
#pragma once

#include <TvrnMxFoundation/MxProgress.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Sha256Tree {

/// One worker's share of the tally, on a cache line of its own.
struct alignas(64) WorkerTally {
    /// Adds to a count that only this worker writes: a plain load and store,
    /// not a read-modify-write, since nobody else writes it.
    static void add(std::atomic<std::uint64_t>& count, std::uint64_t amount) {
        count.store(count.load(std::memory_order_relaxed) + amount, std::memory_order_relaxed);
    }

    std::atomic<std::uint64_t> files{0};
    std::atomic<std::uint64_t> bytes{0};
    // Check mode, with the lists summed ahead: the reader leaves the files'
    // sizes unknown, each counted as one unit, and the worker that opens a
    // file counts its size and the units it holds beyond that one.
    std::atomic<std::uint64_t> bytesSized{0};
    std::atomic<std::uint64_t> lateUnits{0};
    // The files whose sizes are known by now and that the lists' sample
    // left out, counted as they are opened, with their bytes and their
    // units in full (one that cannot be opened is one unit, as in the
    // tree), for the lists' estimate. The units and bytes are added before
    // the file is counted, with a release store.
    std::atomic<std::uint64_t> filesOpened{0};
    std::atomic<std::uint64_t> bytesOpened{0};
    std::atomic<std::uint64_t> unitsOpened{0};

    // The big file this worker is hashing, if any, for its line in the
    // display. The worker takes `lock` when it starts and ends one, the
    // display once a frame: never for a piece of a file.
    std::mutex lock;
    std::string bigPath;  // guarded by lock; empty when none
    std::shared_ptr<Tavrin::Meridane::Foundation::MxProgress> bigProgress;  // guarded by lock
    std::uint64_t bigSize = 0;                                              // guarded by lock
    std::uint64_t bigSequence = 0;                                          // guarded by lock
    std::chrono::steady_clock::time_point bigSince;                         // guarded by lock
};

/// A big file being hashed, as the display shows it.
struct BigFile {
    std::string path;
    std::shared_ptr<Tavrin::Meridane::Foundation::MxProgress> progress;
    std::uint64_t size = 0;
    double seconds = 0.0;        // since its hashing began
    std::uint64_t sequence = 0;  // its place in the output
};

class Tally {
public:
    explicit Tally(unsigned workers);

    WorkerTally& worker(unsigned index) { return workers_[index]; }

    /// Counts a file the walk found. Called by the walking thread only.
    void found(std::uint64_t bytes) {
        WorkerTally::add(filesFound_, 1);
        WorkerTally::add(bytesFound_, bytes);
    }
    /// Says the walk is over: the totals found are final.
    void walkDone() { walking_ = false; }
    bool walking() const { return walking_; }

    struct Totals {
        std::uint64_t filesFound = 0;
        std::uint64_t bytesFound = 0;
        std::uint64_t filesHashed = 0;
        std::uint64_t bytesHashed = 0;
        bool walking = true;
    };
    /// Sums the counts, each read on its own: a snapshot good for a display.
    Totals totals() const;

    /// The big files being hashed now, in output order: the order of their
    /// names, as they will be listed, not of the workers that took them.
    std::vector<BigFile> bigFiles();

    /// Check mode: the work the lists hold, summed ahead of the reader by a
    /// thread of its own, so that the display has a percent and a time left
    /// long before the reader reaches the lists' end.
    ///
    /// When the sizes come late, the summing thread looks up one file in
    /// sampleEvery only (isSampled()): a lookup per file cost the bar a sixth
    /// of a run of tiny files, and one in 32 was still the largest part of
    /// that thread's time (3,125 files of 200,000 are sample enough). The
    /// work is then an estimate, which
    /// converges: the files sampled count at their sizes then, the others
    /// that the workers have opened at theirs, and the rest at the mean of
    /// the sampled files below ProgressTree::bigFileBytes (a big one stands
    /// for itself alone), so that by the end it is exact. A big file the
    /// sample missed moves it up, and the percent down, when it is opened.
    struct Listed {
        bool known = false;  // summed to the end
        std::uint64_t files = 0;
        std::uint64_t bytes = 0;
        double units = 0.0;  // as ProgressTree counts them
    };
    static constexpr std::uint64_t sampleEvery = 64;
    /// Whether the summing thread looks up the size of the `index`th file
    /// of the lists (from 0, well-formed lines only).
    bool isSampled(std::uint64_t index) const { return !sizesLate_ || index % sampleEvery == 0; }
    /// Counts a listed file; called by the summing thread only.
    void listedFile() { WorkerTally::add(listedFiles_, 1); }
    /// Counts the size of a listed file looked up; by the summing thread.
    void listedSize(std::uint64_t bytes, std::uint64_t units);
    /// Says that every list was summed to its end.
    void listedDone() { listedKnown_ = true; }
    Listed listedTotals() const;

    /// Says, before any thread reads the tally, that the files' sizes are
    /// left to the workers: the lists' totals stand for the run's to the
    /// end, and the units the workers found beyond the tree's count too.
    void sizeLate() { sizesLate_ = true; }
    bool sizesLate() const { return sizesLate_; }
    /// The units the workers found beyond the tree's one a file.
    std::uint64_t lateUnits() const;

    /// When the run began, which "done in" counts from.
    std::chrono::steady_clock::time_point start() const { return start_; }

private:
    const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::vector<WorkerTally> workers_;
    std::atomic<std::uint64_t> filesFound_{0};
    std::atomic<std::uint64_t> bytesFound_{0};
    std::atomic<bool> walking_{true};
    std::atomic<std::uint64_t> listedFiles_{0};
    std::atomic<std::uint64_t> listedBytes_{0};
    std::atomic<std::uint64_t> listedUnits_{0};
    std::atomic<std::uint64_t> sampledFiles_{0};
    // Of those, the ones below ProgressTree::bigFileBytes.
    std::atomic<std::uint64_t> sampledSmallFiles_{0};
    std::atomic<std::uint64_t> sampledSmallBytes_{0};
    std::atomic<std::uint64_t> sampledSmallUnits_{0};
    std::atomic<bool> listedKnown_{false};
    bool sizesLate_ = false;
};

}  // namespace Sha256Tree
