// SPDX-License-Identifier: Apache-2.0
// Trees torn down while another thread reports through them: the rounds, the
// reporting thread, and an observer that tells when reports have arrived.
// The races are for ThreadSanitizer to see; under the plain build the same
// tests check only what a report delivers.
#pragma once

#include <TvrnMxFoundation/MxProgress.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

namespace Tavrin::Meridane::Foundation::Testing {

// Rounds of building a small tree and tearing it down while another thread
// keeps reporting through it: enough for ThreadSanitizer to see a teardown
// overlap a climb many times, and a second or two under the plain build.
constexpr int teardownRounds = 10000;
// The trees' totals and pending counts: a level grows by a share its grid
// can hold at every step, and nothing completes for a million steps.
constexpr float teardownTotal = 1e6f;
constexpr float teardownPending = 1e3f;

// Runs `round(i)` `rounds` times on this thread while another thread keeps
// calling `report`, and stops that thread at the end.
inline void whileReporting(int rounds, const std::function<void()>& report,
                           const std::function<void(int)>& round) {
    std::atomic<bool> done{false};
    std::thread reporter([&] {
        while (!done.load()) {
            report();
        }
    });
    for (int i = 0; i < rounds; ++i) {
        round(i);
    }
    done = true;
    reporter.join();
}

// Counts the updates it hears, from any thread.
class CountingObserver final : public MxProgressReporting {
public:
    void progressUpdated(const std::shared_ptr<MxProgress>& /*progress*/,
                         float /*delta*/) override {
        ++updates_;
    }
    void progressCompleted(const std::shared_ptr<MxProgress>& /*progress*/) override {}

    long updates() const { return updates_.load(); }
    // Waits, for a while at most, until an update comes after the `seen`th:
    // a round tears its tree down once reports climb through it. Once a
    // wait comes to nothing, the later ones are skipped, so that a test
    // whose reports never arrive fails rather than crawls.
    void awaitUpdateAfter(long seen) {
        for (int i = 0; patient_ && updates_.load() <= seen; ++i) {
            patient_ = i < 100000;
            std::this_thread::yield();
        }
    }

private:
    std::atomic<long> updates_{0};
    bool patient_ = true;  // used by the tearing-down thread alone
};

}  // namespace Tavrin::Meridane::Foundation::Testing
