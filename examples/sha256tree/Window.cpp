// SPDX-License-Identifier: Apache-2.0
#include "Window.h"

namespace Sha256Tree {

// An entry belongs to one side at a time: to the walk from fill() to
// publish(), to one worker from claim() to finish(), to the output from
// next() to release(). Each hand-over goes through the lock, so that the
// entry's fields need none.

Window::Window(std::size_t capacity) : entries_(capacity), mask_(capacity - 1) {}

bool Window::hasRoom() const {
    const std::lock_guard guard(lock_);
    return hasRoomLocked();
}

void Window::waitForRoom() {
    std::unique_lock guard(lock_);
    roomFreed_.wait(guard, [this] { return hasRoomLocked(); });
}

void Window::waitForAllReleased() {
    publish();
    std::unique_lock guard(lock_);
    roomFreed_.wait(guard, [this] { return released_ == filled_; });
}

Entry& Window::fill() {
    Entry& entry = at(filled_);
    entry.sequence = filled_;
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
    return claimed_ < published_ ? &at(claimed_++) : nullptr;
}

void Window::finish(Entry& entry) {
    bool wake = false;
    {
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

bool Window::waitForNextUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock guard(lock_);
    return entryDone_.wait_until(guard, deadline,
                                 [this] { return nextIsDoneLocked() || drainedLocked(); });
}

bool Window::drained() const {
    const std::lock_guard guard(lock_);
    return drainedLocked();
}

void Window::release() {
    // The output's own until released: only the position needs the lock.
    Entry& entry = at(released_);
    entry.done = false;
    entry.error = 0;
    entry.size = 0;
    entry.path.clear();  // keeps its capacity for the next name
    entry.progress.reset();
    entry.units = 0.0f;
    entry.ownProgress = false;
    entry.verify = false;
    entry.malformed = 0;
    entry.wellFormed = false;
    entry.failure = false;
    {
        const std::lock_guard guard(lock_);
        ++released_;
    }
    roomFreed_.notify_one();
}

}  // namespace Sha256Tree
