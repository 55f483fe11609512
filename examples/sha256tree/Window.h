// SPDX-License-Identifier: Apache-2.0
// The window: a bounded ring of the entries between the walk and the
// output, in output order. The walk fills and publishes entries, the workers
// claim and hash them in any order, and the output takes them back in order
// as they are done, so that memory is bounded by the ring whatever the
// number of files.
#pragma once

#include <TvrnMxFoundation/MxProgress.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Hashing.h"

namespace Sha256Tree {

/// One line of output to be: a file to hash, or a failure of the walk; in
/// check mode, also a list's messages in their place.
struct Entry {
    enum class Kind : std::uint8_t {
        File,     // a regular file, hashed by size
        Stream,   // standard input, or a special file named on the command line
        Failure,  // a name the walk could not read: only a message
        Note,     // a message of the list's reader, `path` its text
        ListEnd   // the end of a list: its closing warnings, `path` its name
    };

    /// Hashed, so that they need a worker.
    bool hashed() const { return kind == Kind::File || kind == Kind::Stream; }

    std::string path;
    std::uint64_t size = 0;  // as the walk found it
    Kind kind = Kind::File;
    int error = 0;  // the walk's, the hashing's, or the list's
    Digest digest{};
    // Check mode: the digest the list gives, to compare with `digest`.
    Digest expected{};
    bool verify = false;
    // Check mode: whether the lists' sample looked up its size, which the
    // lists' estimate then counts already.
    bool sampled = false;
    // A ListEnd's: the list's malformed lines, and whether any line was
    // well formed. A Note's `failure`: whether it makes the run fail.
    std::uint64_t malformed = 0;
    bool wellFormed = false;
    bool failure = false;
    // The progress this entry advances by `units` once hashed: its batch's,
    // or its own for a big file, which advances it as it goes.
    std::shared_ptr<Tavrin::Meridane::Foundation::MxProgress> progress;
    float units = 0.0f;
    bool ownProgress = false;
    std::uint64_t sequence = 0;       // its place in the output
    std::uint64_t streamOrdinal = 0;  // a Stream's place among the streams
    // Set by the worker that hashed it, for the output; under the window's
    // lock.
    bool done = false;
};

/// The ring, its three positions and the waits between them, all under one
/// std::mutex.
///
/// One thread fills and publishes (the walk), any number claim and finish
/// (the workers), one takes back (the output). The positions they share
/// change under the lock, and each waits on a condition variable of its own.
///
/// bench/Sha256TreeWindowBenchmark.cpp times this beside the ring with
/// atomics of its own that it replaced, which moved an entry in 105-185 ns
/// against this one's 340-585 ns but made `sha256tree -j N
/// --progress=none` over 200,000 tiny files only 0-8% faster on idle CPUs
/// (of about 550 ms a run at N = 4).
class Window {
public:
    /// A ring of `capacity` entries, a power of two.
    explicit Window(std::size_t capacity);

    /// A name longer than this is rare (a path the system opens whole is at
    /// most PATH_MAX, 4096 bytes), but a list can hold names of any length.
    /// The window frees a long name's memory when its entry is taken back,
    /// and holds at most longNamesBytes of long names at once (or a single
    /// one, however long), so that a list of names of megabytes each does
    /// not make it hold thousands of them: its memory stays bounded by the
    /// ring whatever the input.
    static constexpr std::size_t longNameBytes = 4096;
    static constexpr std::size_t longNamesBytes = std::size_t{16} * 1024 * 1024;

    // The walk's side.

    /// Whether an entry named by `nameBytes` bytes can be filled without
    /// waiting. Takes the lock only once the room it last saw is used up
    /// (the output only ever frees), or for a long name.
    bool hasRoom(std::size_t nameBytes = 0);
    /// Waits until an entry named by `nameBytes` bytes can be filled.
    void waitForRoom(std::size_t nameBytes = 0);
    /// Waits until every entry filled so far is published, done and taken
    /// back by the output.
    void waitForAllReleased();
    /// Returns the next entry to fill, named `name`; call only when
    /// hasRoom() for that name.
    Entry& fill(std::string_view name = {});
    /// The number of entries filled so far.
    std::uint64_t filled() const { return filled_; }
    /// The entry of sequence number `sequence`: for the walk, one filled
    /// and not published; for a worker, one of its run; for the output, one
    /// nextDone() counted.
    Entry& at(std::uint64_t sequence) { return entries_[sequence & mask_]; }
    /// Hands every entry filled so far to the workers.
    void publish();
    /// Says that nothing more will be filled.
    void close();

    // The workers' side.

    /// Returns a published entry that nobody has claimed, waiting for one;
    /// nullptr once the window is closed and every entry claimed.
    Entry* claim();
    /// Returns a published entry that nobody has claimed, or nullptr at once.
    Entry* tryClaim();
    /// As claim() and tryClaim(), for a run of entries that follow each
    /// other: returns how many (0 where those return nullptr), the first's
    /// sequence in `first`. A run is a sixteenth of the entries waiting, at
    /// most 16, at least one: one lock for a run of tiny files, and the last
    /// files of a run still shared among the workers.
    std::size_t claimRun(std::uint64_t& first);
    std::size_t tryClaimRun(std::uint64_t& first);

    /// Hands a claimed entry, hashed or failed, to the output; the caller
    /// must not touch it again.
    void finish(Entry& entry);
    /// Hands a claimed run back, as finish() does each of its entries.
    void finishRun(std::uint64_t first, std::size_t count);

    // The output's side.

    /// Returns the next entry in order if it is done, else nullptr.
    Entry* next();
    /// Waits until the next entry in order is done or the window drained.
    void waitForNext();
    /// While lines keep coming: waits until the entry `lump` places past the
    /// next is done, or an entry is done with none left to claim (the work
    /// runs out), or the window drained, or `deadline`. Returns whether the
    /// next entry is done. The workers wake the output once a lump rather
    /// than once a file: a wake is a system call, and files can be tiny.
    bool waitForLump(std::uint64_t lump, std::chrono::steady_clock::time_point deadline);
    /// Whether the window is closed and every entry taken back.
    bool drained() const;
    /// Frees the entry next() returned, for the walk to fill again.
    void release();
    /// The number of entries in order from the next that are done, at most
    /// `most`: the output's to take, at() each, and release in one go.
    std::size_t nextDone(std::size_t most);
    /// The sequence of the next entry in order, for the output.
    std::uint64_t released() const { return released_; }
    /// Frees `count` entries that nextDone() counted.
    void releaseRun(std::size_t count);

    /// Marks the run as not worth finishing (it is being torn down on an
    /// exception): the walk stops, and workers pass entries on without
    /// hashing them.
    void abandon() { abandoned_ = true; }
    bool abandoned() const { return abandoned_; }

private:
    // Each with `lock_` held.
    bool hasRoomLocked(std::size_t nameBytes) const {
        return filled_ - released_ < entries_.size() &&
               (nameBytes <= longNameBytes || longNames_ == 0 ||
                longNames_ + nameBytes <= longNamesBytes);
    }
    bool nextIsDoneLocked() const;
    bool drainedLocked() const { return closed_ && released_ == published_; }
    std::size_t claimRunLocked(std::uint64_t& first);
    // Returns the bytes of a long name it freed, else 0.
    std::size_t clear(Entry& entry);

    std::vector<Entry> entries_;
    const std::uint64_t mask_;

    std::uint64_t filled_ = 0;     // the walk's own
    std::uint64_t roomUntil_ = 0;  // the walk's own: where the room it saw ends
    // Under `lock_`; `released_` is the output's to change, which reads it
    // without the lock.
    std::uint64_t published_ = 0;
    std::uint64_t claimed_ = 0;
    std::uint64_t released_ = 0;
    std::size_t longNames_ = 0;  // the long names' bytes from fill() to release
    bool closed_ = false;
    // The output's lump wait: whether it waits, how far, and whether a
    // worker has found it ready.
    bool lumpWaiting_ = false;
    std::uint64_t lumpEnd_ = 0;
    bool lumpReady_ = false;
    // Read without the lock by the walk and the workers, which only need to
    // see it soon.
    std::atomic<bool> abandoned_{false};

    mutable std::mutex lock_;
    std::condition_variable roomFreed_;
    std::condition_variable entriesPublished_;
    std::condition_variable entryDone_;
};

}  // namespace Sha256Tree
