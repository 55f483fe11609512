// SPDX-License-Identifier: Apache-2.0
#include "Run.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <clocale>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <unistd.h>

#include "Check.h"
#include "Control.h"
#include "Display.h"
#include "Feed.h"
#include "Hashing.h"
#include "Output.h"
#include "ProgressTree.h"
#include "Tally.h"
#include "Terminal.h"
#include "Walk.h"
#include "Window.h"

namespace Sha256Tree {

namespace {

using Tavrin::Meridane::Foundation::MxProgress;

// Entries between the walk and the output. Enough for every worker to find
// work behind a big file that holds the output back (4096 files of 4 MiB
// are 16 GiB of work), small enough to cost a megabyte or so.
constexpr std::size_t windowEntries = 4096;

constexpr auto frameInterval = std::chrono::milliseconds(100);
// How long an interruption waits for a write under way before it ends the
// process anyway: a write can block on a stopped terminal or a full pipe.
constexpr auto interruptPatience = std::chrono::milliseconds(500);

// Streams are read one at a time, in the order they are named: "-" named
// twice reads standard input twice, as sha256sum does (the first time reads
// it all, the second finds it at its end), and two workers reading one FIFO
// would each get part of it. Workers claim entries in order, but the one
// with a later stream may reach it first.
class StreamTurns {
public:
    // Waits until the streams before `ordinal` are read; false if the run
    // was abandoned meanwhile, when the ones skipped never will be.
    bool await(std::uint64_t ordinal) {
        std::unique_lock guard(lock_);
        turned_.wait(guard, [&] { return next_ == ordinal || abandoned_; });
        return next_ == ordinal;
    }
    // Wakes every worker waiting for its turn, for good: the run is being
    // torn down, and the streams before theirs may never be read.
    void abandon() {
        {
            const std::lock_guard guard(lock_);
            abandoned_ = true;
        }
        turned_.notify_all();
    }
    // Passes the turn on when it ends.
    class Turn {
    public:
        explicit Turn(StreamTurns& turns) : turns_(turns) {}
        ~Turn() { turns_.pass(); }
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;

    private:
        StreamTurns& turns_;
    };

private:
    void pass() {
        {
            const std::lock_guard guard(lock_);
            ++next_;
        }
        turned_.notify_all();
    }

    std::mutex lock_;
    std::condition_variable turned_;
    std::uint64_t next_ = 0;
    bool abandoned_ = false;
};
StreamTurns streamTurns;

// What a worker does with the news of a file's hashing: count the bytes,
// and move a big file's own progress along. A file whose size the reader
// left unknown is counted here, once the worker has found its size: its
// bytes, and its units beyond the one the tree counts for it.
class WorkerProgress final : public HashProgress {
public:
    WorkerProgress(WorkerTally& tally, Entry& entry) : tally_(tally), entry_(entry) {}

    void sized(std::uint64_t size) override {
        late_ = true;
        size_ = size;
        const auto units = static_cast<std::uint64_t>(ProgressTree::unitsFor(size));
        lateUnits_ = units - 1;
        opened(size, units);
        if (size >= ProgressTree::bigFileBytes) {
            // A line of its own in the display, as the tree gives a big
            // file whose size was known: a progress of its own, shown only.
            bigProgress_ = std::make_shared<MxProgress>(ProgressTree::unitsFor(size));
            const std::lock_guard showLock(tally_.lock);
            tally_.bigPath = entry_.path;
            tally_.bigProgress = bigProgress_;
            tally_.bigSize = size;
            tally_.bigSequence = entry_.sequence;
            tally_.bigSince = std::chrono::steady_clock::now();
        }
    }

    void hashed(std::uint64_t bytesSoFar) override {
        if (bytesSoFar <= reported_) {
            return;  // a shrunk mapped file, read again from its start
        }
        WorkerTally::add(tally_.bytes, bytesSoFar - reported_);
        reported_ = bytesSoFar;
        if (entry_.ownProgress) {
            // Whole units read so far, so that the file reads complete only
            // once it is done, when the last one comes.
            entry_.progress->setCompletedUnitCount(
                std::min(ProgressTree::wholeUnitsIn(bytesSoFar), entry_.units));
        }
        if (late_) {
            // The same whole units, less the one the tree adds at the end.
            const auto whole = static_cast<std::uint64_t>(ProgressTree::wholeUnitsIn(bytesSoFar));
            countLate(std::min(whole == 0 ? 0 : whole - 1, lateUnits_));
            if (bigProgress_) {
                bigProgress_->setCompletedUnitCount(std::min(ProgressTree::wholeUnitsIn(bytesSoFar),
                                                             ProgressTree::unitsFor(size_)));
            }
        }
    }

    /// After the hashing, done or failed: a late size's counts in full.
    void finish() {
        if (!late_) {
            // Never sized: a stream, or a file that could not be opened.
            opened(0, 1);
            return;
        }
        countLate(lateUnits_);
        WorkerTally::add(tally_.bytesSized, size_);
        if (bigProgress_) {
            const std::lock_guard showLock(tally_.lock);
            tally_.bigPath.clear();
            tally_.bigProgress.reset();
        }
    }

private:
    void opened(std::uint64_t bytes, std::uint64_t units) {
        if (entry_.sampled) {
            return;  // in the lists' estimate at its size then
        }
        WorkerTally::add(tally_.bytesOpened, bytes);
        WorkerTally::add(tally_.unitsOpened, units);
        tally_.filesOpened.store(tally_.filesOpened.load(std::memory_order_relaxed) + 1,
                                 std::memory_order_release);
    }

    void countLate(std::uint64_t units) {
        if (units > lateCounted_) {
            WorkerTally::add(tally_.lateUnits, units - lateCounted_);
            lateCounted_ = units;
        }
    }

    WorkerTally& tally_;
    Entry& entry_;
    std::uint64_t reported_ = 0;
    bool late_ = false;
    std::uint64_t size_ = 0;
    std::uint64_t lateUnits_ = 0;    // its units beyond the tree's one
    std::uint64_t lateCounted_ = 0;  // of which counted so far
    std::shared_ptr<MxProgress> bigProgress_;
};

void hashEntry(Hasher& hasher, WorkerTally& tally, Entry& entry) {
    WorkerProgress progress(tally, entry);
    if (entry.kind == Entry::Kind::Stream) {
        if (!streamTurns.await(entry.streamOrdinal)) {
            return;
        }
        // The next stream's turn comes however this one ends.
        const StreamTurns::Turn turn(streamTurns);
        entry.error = hasher.hashStream(entry.path.c_str(), entry.digest, &progress);
        progress.finish();
        return;
    }
    if (entry.ownProgress) {
        const std::lock_guard showLock(tally.lock);
        tally.bigPath = entry.path;
        tally.bigProgress = entry.progress;
        tally.bigSize = entry.size;
        tally.bigSequence = entry.sequence;
        tally.bigSince = std::chrono::steady_clock::now();
    }
    entry.error = hasher.hashFile(entry.path.c_str(), entry.size, entry.digest, &progress);
    progress.finish();
    if (entry.ownProgress) {
        const std::lock_guard showLock(tally.lock);
        tally.bigPath.clear();
        tally.bigProgress.reset();
    }
}

// A worker's advances of its small files' batches, in lumps.
//
// Each advance of a batch climbs to the root and reaches the display's
// observer, and the workers of one batch contend for both counts: with an
// advance per file, a run of tiny files spent 6% more with the bar than
// without it. A lump is a batch's files until 64 of them, 20 ms, a file of
// another batch or a big file, or the worker finds nothing to do.
class BatchAdvance {
public:
    BatchAdvance(const BatchAdvance&) = delete;
    BatchAdvance& operator=(const BatchAdvance&) = delete;
    BatchAdvance() = default;
    ~BatchAdvance() { flush(); }

    void add(const std::shared_ptr<MxProgress>& batch, float units) {
        if (batch != batch_) {
            flush();
            // A reference of our own: the output may free the entry, and
            // with it the batch, before the lump is sent.
            batch_ = batch;
        }
        if (files_ == 0) {
            since_ = std::chrono::steady_clock::now();
        }
        units_ += units;
        if (++files_ == lumpFiles || std::chrono::steady_clock::now() - since_ >= lumpTime) {
            flush();
        }
    }

    void flush() {
        if (batch_ && units_ > 0.0f) {
            *batch_ += units_;
        }
        units_ = 0.0f;
        files_ = 0;
    }

private:
    static constexpr unsigned lumpFiles = 64;
    static constexpr auto lumpTime = std::chrono::milliseconds(20);

    std::shared_ptr<MxProgress> batch_;
    float units_ = 0.0f;  // whole units below 2^24: exact
    unsigned files_ = 0;
    std::chrono::steady_clock::time_point since_;
};

void work(Window& window, WorkerTally& tally) {
    Hasher hasher;
    BatchAdvance advance;
    for (;;) {
        std::uint64_t first = 0;
        std::size_t count = window.tryClaimRun(first);
        if (count == 0) {
            // About to wait: what is done must show meanwhile.
            advance.flush();
            count = window.claimRun(first);
            if (count == 0) {
                return;
            }
        }
        for (std::size_t i = 0; i < count; ++i) {
            Entry& entry = window.at(first + i);
            if (entry.ownProgress) {
                advance.flush();
            }
            if (entry.hashed() && !window.abandoned()) {
                hashEntry(hasher, tally, entry);
                WorkerTally::add(tally.files, 1);
            }
            // A file that could not be read, or changed size, is done all
            // the same: its units are its batch's share.
            if (entry.ownProgress) {
                entry.progress->setCompletedUnitCount(entry.units);
            } else if (entry.progress) {
                advance.add(entry.progress, entry.units);
            }
        }
        window.finishRun(first, count);
    }
}

// The writer and the workers, joined however run() leaves it. Should the
// walk throw (out of memory, say), a joinable std::thread's destructor
// would call std::terminate: instead the output stops writing (its lines
// would be digests never computed), the workers pass what is left on
// without hashing it, and every thread ends before the exception goes on.
class Threads {
public:
    Threads(Window& window, Output& output) : window_(window), output_(output) {}
    Threads(const Threads&) = delete;
    Threads& operator=(const Threads&) = delete;
    ~Threads() {
        if (!joined_) {
            output_.stopWriting(std::chrono::milliseconds(0));
            window_.abandon();
            streamTurns.abandon();
            window_.close();
            join();
        }
    }

    void join() {
        for (std::thread& worker : workers) {
            worker.join();
        }
        if (writer.joinable()) {
            writer.join();
        }
        joined_ = true;
    }

    std::thread writer;
    std::vector<std::thread> workers;

private:
    Window& window_;
    Output& output_;
    bool joined_ = false;
};

}  // namespace

int run(const Options& options) {
    // What a name's characters are, for quoting and for the display; the
    // rest of the locale (numbers above all) stays "C". No other thread yet.
    std::setlocale(LC_CTYPE, "");  // NOLINT(concurrency-mt-unsafe)
    // First, while this is the only thread: the others inherit its mask.
    Control control;

    Tally tally(options.jobs);
    // Check mode: the lists summed ahead on a thread of their own give the
    // display its totals from the start. With the bar, the sizes the reader
    // would find too are left to the workers, which open the files anyway:
    // the reader's stat of each file cost the bar a fifth of a run of tiny
    // files. The plain display keeps them: it prints on the tree's
    // advances, which a file sized late makes only at its end.
    const bool sumAhead =
        options.style.check && options.progress != ProgressMode::None && canSumLists(options.paths);
    if (sumAhead && options.progress == ProgressMode::Bar) {
        tally.sizeLate();
    }
    ProgressTree tree;
    const auto observer = std::make_shared<RootObserver>(options.progress, tally);
    if (options.progress != ProgressMode::None) {
        tree.root()->addObserver(observer);
    }
    std::unique_ptr<Terminal> terminal;
    std::unique_ptr<BarDisplay> bar;
    if (options.progress == ProgressMode::Bar) {
        terminal = std::make_unique<Terminal>(STDERR_FILENO);
        bar = std::make_unique<BarDisplay>(*terminal, tally, tree.root(), *observer);
    }
    Window window(windowEntries);
    Output output(window, terminal.get(), options.style);

    Control::Callbacks callbacks;
    if (bar) {
        callbacks.frame = [&bar] { bar->frame(); };
        callbacks.resize = [&terminal, &bar] {
            terminal->readSize();
            bar->redraw();
        };
        callbacks.suspend = [&terminal] { terminal->clear(interruptPatience); };
        callbacks.resume = [&terminal, &bar] {
            terminal->forget();
            terminal->readSize();
            bar->redraw();
        };
    }
    callbacks.beforeDeath = [&output, &terminal] {
        output.stopWriting(interruptPatience);
        if (terminal) {
            terminal->clearForGood(interruptPatience);
        }
    };
    control.start(std::move(callbacks), frameInterval);

    Threads threads(window, output);
    threads.writer = std::thread([&output] { output.run(); });
    threads.workers.reserve(options.jobs);
    for (unsigned i = 0; i < options.jobs; ++i) {
        threads.workers.emplace_back([&window, &tally, i] { work(window, tally.worker(i)); });
    }

    // Check mode's totals, summed ahead of the reader for the display.
    std::atomic<bool> stopSumming{false};
    std::thread summer;
    if (sumAhead) {
        summer = std::thread(
            [&options, &tally, &stopSumming] { sumLists(options.paths, tally, stopSumming); });
    }
    struct JoinSummer {
        std::thread& summer;
        std::atomic<bool>& stop;
        JoinSummer(const JoinSummer&) = delete;
        JoinSummer& operator=(const JoinSummer&) = delete;
        ~JoinSummer() {
            stop = true;
            if (summer.joinable()) {
                summer.join();
            }
        }
    } joinSummer{summer, stopSumming};

    Feed feed(window, tree, tally);
    if (options.style.check) {
        // The sizes only serve the display, at a stat a file.
        readLists(options.paths, options.style,
                  options.progress != ProgressMode::None && !tally.sizesLate(), feed);
    } else {
        for (const std::string& path : options.paths) {
            if (!feed.wantsMore()) {
                break;
            }
            walkPath(path, feed);
            feed.pathDone();
        }
    }
    feed.finish();

    threads.join();
    control.stop();
    if (bar) {
        // A resize may have come after the last frame.
        terminal->readSize();
        bar->finish();
    } else if (options.progress == ProgressMode::Plain) {
        observer->printPlainEnd(*tree.root());
    }
    if (options.standardInputClosed && standardInputRead()) {
        // sha256sum's last word when it closes a standard input that was
        // never open.
        static_cast<void>(writeAll(
            STDERR_FILENO, std::string(programName) + ": standard input: Bad file descriptor\n"));
        return 1;
    }
    return output.failed() ? 1 : 0;
}

}  // namespace Sha256Tree
