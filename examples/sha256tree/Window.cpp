// SPDX-License-Identifier: Apache-2.0
#include "Window.h"

#include <algorithm>

namespace Sha256Tree {

// An entry belongs to one side at a time: to the walk from fill() to
// publish(), to one worker from claim() to finish(), to the output from
// next() to release(). Each hand-over goes through the lock, so that the
// entry's fields need none.

Window::Window(std::size_t capacity) : entries_(capacity), mask_(capacity - 1) {}

// roomUntil_ caches how far the walk may fill, and can only be too low, since released_ never goes
// back. With 8 slots and released_ at 3 it becomes 11, so sequences 3 to 10 are filled without the
// lock. A long name skips the shortcut because its room also depends on longNames_.
bool Window::hasRoom(std::size_t nameBytes) {
    if (filled_ < roomUntil_ && nameBytes <= longNameBytes) {
        return true;
    }
    const std::lock_guard guard(lock_);
    roomUntil_ = released_ + entries_.size();
    return hasRoomLocked(nameBytes);
}

void Window::waitForRoom(std::size_t nameBytes) {
    std::unique_lock guard(lock_);
    roomFreed_.wait(guard, [this, nameBytes] { return hasRoomLocked(nameBytes); });
}

void Window::waitForAllReleased() {
    // Published first: workers cannot claim an unpublished entry, so the wait for it would never
    // end.
    publish();
    std::unique_lock guard(lock_);
    roomFreed_.wait(guard, [this] { return released_ == filled_; });
}

Entry& Window::fill(std::string_view name) {
    Entry& entry = at(filled_);
    entry.sequence = filled_;
    entry.path.assign(name);  // into the capacity a previous name left
    // Counts the capacity, which can exceed the name's length, because clear() gives back the
    // capacity; the two must match or longNames_ drifts.
    if (entry.path.capacity() > longNameBytes) {
        const std::lock_guard guard(lock_);
        longNames_ += entry.path.capacity();
    }
    ++filled_;
    return entry;
}

void Window::publish() {
    {
        const std::lock_guard guard(lock_);
        if (published_ == filled_) {
            return;
        }
        published_ = filled_;
    }
    entriesPublished_.notify_all();
}

void Window::close() {
    {
        const std::lock_guard guard(lock_);
        published_ = filled_;
        closed_ = true;
    }
    // Both sides may be asleep: workers with nothing left to claim, and the output, whose drained
    // condition depends on closed_.
    entriesPublished_.notify_all();
    entryDone_.notify_all();
}

Entry* Window::tryClaim() {
    const std::lock_guard guard(lock_);
    return claimed_ < published_ ? &at(claimed_++) : nullptr;
}

Entry* Window::claim() {
    std::unique_lock guard(lock_);
    entriesPublished_.wait(guard, [this] { return claimed_ < published_ || closed_; });
    // Entries published before the close are still handed out; nullptr comes only when none is
    // left.
    return claimed_ < published_ ? &at(claimed_++) : nullptr;
}

std::size_t Window::claimRunLocked(std::uint64_t& first) {
    constexpr std::uint64_t longestRun = 16;
    const std::uint64_t waiting = published_ - claimed_;
    if (waiting == 0) {
        return 0;
    }
    // 100 waiting give a run of 6, 10 give 1, and 400 give 25, cut to 16. The count never exceeds
    // what is waiting.
    std::uint64_t count = std::min(longestRun, std::max<std::uint64_t>(1, waiting / 16));
    // A big file ends a run: the files before it must not wait for it to
    // reach the output, nor those after it for a worker.
    for (std::uint64_t i = 0; i < count; ++i) {
        // A big file at i = 3 leaves a run of 3 and starts the next one; at i = 0 it is a run of
        // its own.
        if (at(claimed_ + i).ownProgress) {
            count = std::max<std::uint64_t>(i, 1);
            break;
        }
    }
    first = claimed_;
    claimed_ += count;
    return static_cast<std::size_t>(count);
}

std::size_t Window::tryClaimRun(std::uint64_t& first) {
    const std::lock_guard guard(lock_);
    return claimRunLocked(first);
}

std::size_t Window::claimRun(std::uint64_t& first) {
    std::unique_lock guard(lock_);
    entriesPublished_.wait(guard, [this] { return claimed_ < published_ || closed_; });
    return claimRunLocked(first);
}

void Window::finishRun(std::uint64_t first, std::size_t count) {
    bool wake = false;
    {
        const std::lock_guard guard(lock_);
        for (std::size_t i = 0; i < count; ++i) {
            at(first + i).done = true;
        }
        if (lumpWaiting_) {
            // The run's last sequence is first + count - 1, so this asks whether it reaches
            // lumpEnd_. Once lumpReady_ is set, later finishes skip the wake for the same wait.
            wake = !lumpReady_ && (first + count > lumpEnd_ || claimed_ == published_);
            lumpReady_ = lumpReady_ || wake;
        } else {
            // Any other entry leaves the output still blocked on the one at released_.
            wake = first == released_;
        }
    }
    if (wake) {
        entryDone_.notify_one();
    }
}

void Window::finish(Entry& entry) {
    bool wake = false;
    {
        // The wake is decided under the lock, as the output may release the entry for reuse once
        // it is let go.
        const std::lock_guard guard(lock_);
        entry.done = true;
        if (lumpWaiting_) {
            wake = !lumpReady_ && (entry.sequence >= lumpEnd_ || claimed_ == published_);
            lumpReady_ = lumpReady_ || wake;
        } else {
            wake = entry.sequence == released_;
        }
    }
    if (wake) {
        entryDone_.notify_one();
    }
}

bool Window::waitForLump(std::uint64_t lump, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock guard(lock_);
    lumpWaiting_ = true;
    lumpReady_ = false;
    // With released_ at 100 and a lump of 32, finishing 132 ends the wait even if 100 is still
    // being hashed, so the result is checked afresh on return.
    lumpEnd_ = released_ + lump;
    entryDone_.wait_until(guard, deadline, [this] { return lumpReady_ || drainedLocked(); });
    lumpWaiting_ = false;
    return nextIsDoneLocked();
}

bool Window::nextIsDoneLocked() const {
    return released_ < published_ && entries_[released_ & mask_].done;
}

Entry* Window::next() {
    const std::lock_guard guard(lock_);
    return nextIsDoneLocked() ? &at(released_) : nullptr;
}

void Window::waitForNext() {
    std::unique_lock guard(lock_);
    entryDone_.wait(guard, [this] { return nextIsDoneLocked() || drainedLocked(); });
}

bool Window::drained() const {
    const std::lock_guard guard(lock_);
    return drainedLocked();
}

// The kind, digests and streamOrdinal keep their old values, so whoever fills the slot next must
// set those it uses.
std::size_t Window::clear(Entry& entry) {
    std::size_t freed = 0;
    if (entry.path.capacity() > longNameBytes) {
        freed = entry.path.capacity();
        std::string().swap(entry.path);
    } else {
        entry.path.clear();  // keeps its capacity for the next name
    }
    entry.done = false;
    entry.error = 0;
    entry.size = 0;
    entry.progress.reset();
    entry.units = 0.0f;
    entry.ownProgress = false;
    entry.verify = false;
    entry.sampled = false;
    entry.malformed = 0;
    entry.wellFormed = false;
    entry.failure = false;
    return freed;
}

// The slot is cleared before released_ moves, since from then on the walk may refill it.
void Window::release() {
    // The output's own until released: only the position needs the lock.
    const std::size_t freed = clear(at(released_));
    {
        const std::lock_guard guard(lock_);
        ++released_;
        longNames_ -= freed;
    }
    roomFreed_.notify_one();
}

std::size_t Window::nextDone(std::size_t most) {
    const std::lock_guard guard(lock_);
    std::size_t count = 0;
    // Stops at the first gap: with 5, 6 and 8 done and 5 next, the count is 2.
    while (count < most && released_ + count < published_ && at(released_ + count).done) {
        ++count;
    }
    return count;
}

// released_ stays put until the whole run is cleared, then moves once, so a run costs one lock and
// one wake.
void Window::releaseRun(std::size_t count) {
    std::size_t freed = 0;
    for (std::size_t i = 0; i < count; ++i) {
        freed += clear(at(released_ + i));
    }
    {
        const std::lock_guard guard(lock_);
        released_ += count;
        longNames_ -= freed;
    }
    roomFreed_.notify_one();
}

}  // namespace Sha256Tree
