// SPDX-License-Identifier: Apache-2.0
// Two ways to show a progress in a user interface, as observers on the root
// of a progress tree.
//
// Reports arrive synchronously on the worker threads, as many as the workers
// make (millions a second), while a user interface draws at a few dozen
// frames a second on a thread of its own. Both observers here cost next to
// nothing per report and never make one worker wait for another:
//
// - ProgressRecorder only records that something changed, and whether the
//   progress completed. The user interface thread polls it at its frame rate
//   and reads the counts from the progress itself.
// - ThrottledForwarder forwards at most N updates a second to a callback
//   (which typically posts them to the user interface thread's queue), and
//   every completion, so the last state is never lost.
#pragma once

#include <TvrnMxFoundation/MxProgress.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

namespace UiProgress {

using Tavrin::Meridane::Foundation::MxProgress;
using Tavrin::Meridane::Foundation::MxProgressReporting;

/// Records that a progress changed and whether it completed, for a user
/// interface thread that polls at its frame rate.
///
/// A report costs one relaxed load, plus a store when the flag was clear:
/// between two frames only the first report writes, so the workers share the
/// flag's cache line instead of passing it around. Owned by a std::shared_ptr
/// that the user interface keeps; thread-safe.
class ProgressRecorder final : public MxProgressReporting {
public:
    /// Records a change.
    void progressUpdated(const std::shared_ptr<MxProgress>& /*progress*/,
                         float /*completedUnitDelta*/) override {
        if (!changed_.load(std::memory_order_relaxed)) {
            changed_.store(true, std::memory_order_relaxed);
        }
    }

    /// Records completion. Release: a poller that sees it also sees the
    /// progress's count as the report left it.
    void progressCompleted(const std::shared_ptr<MxProgress>& /*progress*/) override {
        completed_.store(true, std::memory_order_release);
    }

    /// Returns whether a report arrived since the last call, and clears the
    /// flag. For the one polling thread.
    bool takeChanged() { return changed_.exchange(false, std::memory_order_relaxed); }

    /// Returns whether the progress has reported completion.
    bool isCompleted() const { return completed_.load(std::memory_order_acquire); }

private:
    std::atomic<bool> changed_{false};
    std::atomic<bool> completed_{false};
};

/// Forwards a progress's updates to a callback at most `maxPerSecond` times a
/// second, and every completion.
///
/// A report reads the clock and compares; the one report per interval that
/// wins the slot (a compare-exchange, so two threads never both win) calls
/// the callback with the fraction completed. A completion always calls it,
/// so a final update that fell inside an interval is never lost. The callback
/// runs on the reporting worker thread, possibly on several at once, and must
/// be thread-safe and quick: post to the user interface thread's queue, draw
/// nothing there. Owned by a std::shared_ptr that its user keeps.
class ThrottledForwarder final : public MxProgressReporting {
public:
    /// What is forwarded: the fraction completed, and whether this is a
    /// completion (sent after every change that leaves the count at or past
    /// the total, so possibly more than once).
    using Forward = std::function<void(float fractionCompleted, bool completed)>;

    /// Forwards to `forward` at most `maxPerSecond` (> 0) updates a second.
    ThrottledForwarder(double maxPerSecond, Forward forward)
        : interval_(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
              std::chrono::duration<double>(1.0 / maxPerSecond))),
          forward_(std::move(forward)) {}

    /// Forwards the update if none was forwarded in the last interval.
    void progressUpdated(const std::shared_ptr<MxProgress>& progress,
                         float /*completedUnitDelta*/) override {
        const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
        std::int64_t due = nextDue_.load(std::memory_order_relaxed);
        if (now < due || !nextDue_.compare_exchange_strong(due, now + interval_.count(),
                                                           std::memory_order_relaxed)) {
            return;
        }
        forward_(progress->getFractionCompleted(), false);
    }

    /// Forwards the completion, always.
    void progressCompleted(const std::shared_ptr<MxProgress>& progress) override {
        forward_(progress->getFractionCompleted(), true);
    }

private:
    const std::chrono::steady_clock::duration interval_;
    const Forward forward_;
    // When the next update may be forwarded, in steady_clock ticks.
    std::atomic<std::int64_t> nextDue_{0};
};

}  // namespace UiProgress
