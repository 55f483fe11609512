#include "Window.h"

namespace Sha256Tree {

// Every wait below follows one pattern, so that no wake-up is lost without
// the active side taking the lock each time. The waiter, holding `lock_`,
// says it waits, then checks its condition; the other side changes a
// position, then reads whether anyone waits, and only then takes the lock
// to notify. The atomics are sequentially consistent, so at least one of
// the two sees the other's write: either the waiter sees the change, or the
// notifier sees the waiter, whose lock it cannot take before the waiter
// sleeps.

Window::Window(std::size_t capacity) : entries_(capacity), mask_(capacity - 1) {}

bool Window::hasRoom() const { return filled_ - released_.load() < entries_.size(); }

void Window::waitForRoom() {
    std::unique_lock waitLock(lock_);
    walkWaits_ = true;
    roomFreed_.wait(waitLock, [this] { return hasRoom(); });
    walkWaits_ = false;
}

Entry& Window::fill() {
    Entry& entry = at(filled_);
    entry.sequence = filled_;
    ++filled_;
    return entry;
}

void Window::publish() {
    const std::uint64_t before = published_.exchange(filled_);
    if (before != filled_ && workersWaiting_.load() != 0) {
        const std::uint64_t count = filled_ - before;
        const std::lock_guard notifyLock(lock_);
        if (count >= workersWaiting_.load()) {
            entriesPublished_.notify_all();
        } else {
            for (std::uint64_t i = 0; i < count; ++i) {
                entriesPublished_.notify_one();
            }
        }
    }
}

void Window::close() {
    publish();
    closed_ = true;
    const std::lock_guard notifyLock(lock_);
    entriesPublished_.notify_all();
    entryDone_.notify_all();
}

Entry* Window::tryClaim() {
    std::uint64_t claimed = claimed_.load();
    while (claimed < published_.load()) {
        if (claimed_.compare_exchange_weak(claimed, claimed + 1)) {
            return &at(claimed);
        }
    }
    return nullptr;
}

Entry* Window::claim() {
    for (;;) {
        if (Entry* entry = tryClaim()) {
            return entry;
        }
        std::unique_lock waitLock(lock_);
        ++workersWaiting_;
        entriesPublished_.wait(waitLock,
                               [this] { return claimed_.load() < published_.load() || closed_; });
        --workersWaiting_;
        if (claimed_.load() >= published_.load()) {
            return nullptr;  // closed, and nothing left to claim
        }
    }
}

void Window::finish(Entry& entry) {
    // Once done, the entry is the output's, then the walk's again: read
    // what is needed of it first.
    const std::uint64_t sequence = entry.sequence;
    entry.done = true;
    if (outputWaitsFor_.load() == sequence + 1) {
        const std::lock_guard notifyLock(lock_);
        entryDone_.notify_one();
    }
}

bool Window::nextIsDone() const {
    const std::uint64_t released = released_.load();
    return released < published_.load() && entries_[released & mask_].done.load();
}

Entry* Window::next() { return nextIsDone() ? &at(released_.load()) : nullptr; }

void Window::waitForNext() {
    std::unique_lock waitLock(lock_);
    outputWaitsFor_ = released_.load() + 1;
    entryDone_.wait(waitLock, [this] { return nextIsDone() || drained(); });
    outputWaitsFor_ = 0;
}

bool Window::waitForNextUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock waitLock(lock_);
    outputWaitsFor_ = released_.load() + 1;
    const bool done =
        entryDone_.wait_until(waitLock, deadline, [this] { return nextIsDone() || drained(); });
    outputWaitsFor_ = 0;
    return done;
}

bool Window::drained() const { return closed_ && released_.load() == published_.load(); }

void Window::release() {
    Entry& entry = at(released_.load());
    entry.done = false;
    entry.error = 0;
    entry.size = 0;
    entry.path.clear();  // keeps its capacity for the next name
    entry.progress.reset();
    entry.units = 0.0f;
    entry.ownProgress = false;
    released_.store(released_.load() + 1);
    if (walkWaits_.load()) {
        const std::lock_guard notifyLock(lock_);
        roomFreed_.notify_one();
    }
}

}  // namespace Sha256Tree
