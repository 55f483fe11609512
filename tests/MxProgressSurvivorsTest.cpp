// SPDX-License-Identifier: Apache-2.0
// Behaviours that planted faults once got past every other test: an owner
// that came after the observers, counts that read rounded, reports climbing
// into levels that are being destroyed, a derived class's broadcast racing
// with links, and what a reader of the counts may rely on. Grouped by
// behaviour, to join the files of those behaviours. The races are for
// ThreadSanitizer to see; under the plain build the same tests check only
// what a report delivers.
#include <TvrnMxFoundation/MxProgress.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "RecordingObserver.h"
#include "Threads.h"

namespace Tavrin::Meridane::Foundation {
namespace {

using Testing::RecordingObserver;
using Testing::Report;

// Rounds of building a small tree and tearing it down while another thread
// keeps reporting through it: enough for ThreadSanitizer to see a teardown
// overlap a climb many times, and a second or two under the plain build.
constexpr int teardownRounds = 10000;
// The trees' totals and pending counts: a level grows by a share its grid
// can hold at every step, and nothing completes for a million steps.
constexpr float total = 1e6f;
constexpr float pending = 1e3f;

// Runs `round(i)` `rounds` times on this thread while another thread keeps
// calling `report`, and stops that thread at the end.
void whileReporting(int rounds, const std::function<void()>& report,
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

TEST(MxProgressObservers, AProgressOwnedAfterItsObserversWereAddedHandsThemItsOwner) {
    // Its owner came from a std::shared_ptr made after addObserver, so the
    // list never noted it; reports must still find it, on the progress that
    // changed and on a parent that a child's report climbs into.
    const auto observer = std::make_shared<RecordingObserver>();
    auto* const rawParent = new MxProgress(10.0f);
    rawParent->addObserver(observer);
    const std::shared_ptr<MxProgress> parent(rawParent);
    const auto child = std::make_shared<MxProgress>(2.0f);
    parent->addChildWithPendingCount(child, 4.0f);

    parent->incrementCompletedUnitCount(1.0f);
    child->incrementCompletedUnitCount(1.0f);

    const std::vector<Report> expected = {Report::updated(rawParent, 1.0f),
                                          Report::updated(rawParent, 2.0f)};
    EXPECT_EQ(observer->reports(), expected);
}

TEST(MxProgressCounts, AChildThatReadsAsItsTotalGivesExactlyItsPendingCount) {
    // The child's precise count, 1 + 2^-24 + 2^-30, sits just below its
    // total, 1 + 2^-23, and reads as it: the child is complete, so its
    // parent, which it stands for wholly, must be too. Worth the count's
    // share instead, the parent would fall short by nearly one unit in the
    // last place of its total.
    const float childTotal = 1.0f + 0x1p-23f;
    const float parentTotal = 2.0f - 0x1p-23f;
    const auto parent = std::make_shared<MxProgress>(parentTotal);
    const auto child = std::make_shared<MxProgress>(childTotal);
    parent->addChildWithPendingCount(child, parentTotal);
    child->incrementCompletedUnitCount(1.0f);
    child->incrementCompletedUnitCount(0x1p-24f + 0x1p-30f);
    ASSERT_EQ(child->getCompletedUnitCount(), childTotal);
    EXPECT_EQ(parent->getCompletedUnitCount(), parentTotal);
    EXPECT_TRUE(parent->isComplete());
}

TEST(MxProgressCounts, ASetReportsItsGrowthRoundedOnce) {
    // Past 2^24 the precise count, 2^24 + 1, reads as 2^24: a set to
    // 2^24 + 4 grows it by 3, which observers must hear, not the 4 between
    // the two counts as read.
    const float twoToThe24 = 16777216.0f;
    const auto progress = std::make_shared<MxProgress>(1e9f);
    progress->setCompletedUnitCount(twoToThe24);
    progress->incrementCompletedUnitCount(1.0f);
    const auto observer = std::make_shared<RecordingObserver>();
    progress->addObserver(observer);
    progress->setCompletedUnitCount(twoToThe24 + 4.0f);
    const std::vector<Report> expected = {Report::updated(progress.get(), 3.0f)};
    EXPECT_EQ(observer->reports(), expected);
}

TEST(MxProgressLifetime, AReportStopsAtAnObservedParentBeingDestroyed) {
    // The parent is the root, so nothing else keeps its private data once
    // it is gone: a report that climbed on into it would use freed memory.
    const auto child = std::make_shared<MxProgress>(total);
    const auto observer = std::make_shared<CountingObserver>();
    whileReporting(
        teardownRounds, [&] { child->incrementCompletedUnitCount(1.0f); },
        [&](int) {
            auto parent = std::make_shared<MxProgress>(total);
            parent->addObserver(observer);
            const long seen = observer->updates();
            parent->addChildWithPendingCount(child, pending);
            observer->awaitUpdateAfter(seen);
            parent.reset();
        });
    // The climbs did reach living parents.
    EXPECT_GT(observer->updates(), 0);
}

TEST(MxProgressLifetime, AClimbThroughAMiddleLevelDyingWithItsParentFreesNothingItHolds) {
    // leaf -> middle -> top, the middle without observers; the middle and
    // the top go while the leaf reports. The report's pin on the middle may
    // be the last reference to the middle's private data: it must be let go
    // after the middle's lock. Once with an observed leaf, whose climb
    // delivers, once with a plain one.
    for (const bool observedLeaf : {false, true}) {
        SCOPED_TRACE(observedLeaf ? "observed leaf" : "plain leaf");
        const auto leaf = std::make_shared<MxProgress>(total);
        const auto observer = std::make_shared<RecordingObserver>();
        if (observedLeaf) {
            leaf->addObserver(observer);
        }
        const auto topObserver = std::make_shared<CountingObserver>();
        whileReporting(
            teardownRounds, [&] { leaf->incrementCompletedUnitCount(1.0f); },
            [&](int round) {
                auto top = std::make_shared<MxProgress>(total);
                top->addObserver(topObserver);
                auto middle = std::make_shared<MxProgress>(total);
                top->addChildWithPendingCount(middle, pending);
                const long seen = topObserver->updates();
                middle->addChildWithPendingCount(leaf, pending);
                topObserver->awaitUpdateAfter(seen);
                // Either may go first.
                if (round % 2 == 0) {
                    middle.reset();
                    top.reset();
                } else {
                    top.reset();
                    middle.reset();
                }
            });
        EXPECT_GT(topObserver->updates(), 0);
    }
}

TEST(MxProgressLifetime, AParentWhoseOwnerWasNeverNotedRacesWithNoReportWhenDestroyed) {
    // Owned after its observers were added: a report reaching it reads its
    // owner through the progress itself, which its destruction must first
    // take away under the list's lock.
    const auto child = std::make_shared<MxProgress>(total);
    const auto observer = std::make_shared<CountingObserver>();
    whileReporting(
        teardownRounds, [&] { child->incrementCompletedUnitCount(1.0f); },
        [&](int) {
            auto* const raw = new MxProgress(total);
            raw->addObserver(observer);
            std::shared_ptr<MxProgress> parent(raw);
            const long seen = observer->updates();
            parent->addChildWithPendingCount(child, pending);
            observer->awaitUpdateAfter(seen);
            parent.reset();
        });
    EXPECT_GT(observer->updates(), 0);
}

// A progress that broadcasts an update of its own through delegate(), as a
// derived class may.
class Announcing : public MxProgress {
public:
    using MxProgress::MxProgress;

    void announce(float delta) {
        delegate(&MxProgressReporting::progressUpdated, shared_from_this(), delta);
    }
};

TEST(MxProgressConcurrency, ABroadcastThroughDelegateRacesWithNothing) {
    // The parent reads the broadcasting child's link, which other threads
    // change: by destroying the parent, or by linking the child elsewhere;
    // and other children are linked into the parent meanwhile.
    struct Case {
        const char* label;
        std::function<void(std::shared_ptr<MxProgress>&, const std::shared_ptr<MxProgress>&)>
            meanwhile;
    };
    const Case cases[] = {
        {"the parent is destroyed", [](std::shared_ptr<MxProgress>& parent,
                                       const std::shared_ptr<MxProgress>&) { parent.reset(); }},
        {"other children are linked into the parent",
         [](std::shared_ptr<MxProgress>& parent, const std::shared_ptr<MxProgress>&) {
             for (int i = 0; i < 4; ++i) {
                 parent->addChildWithPendingCount(std::make_shared<MxProgress>(1.0f), 1.0f);
             }
         }},
        {"the child is linked into another parent",
         [](std::shared_ptr<MxProgress>&, const std::shared_ptr<MxProgress>& child) {
             std::make_shared<MxProgress>(total)->addChildWithPendingCount(child, 1.0f);
         }},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.label);
        const auto child = std::make_shared<Announcing>(1.0f);
        std::shared_ptr<MxProgress> parent;
        whileReporting(
            teardownRounds / 3, [&] { child->announce(1.0f); },
            [&](int) {
                parent = std::make_shared<MxProgress>(total);
                parent->addChildWithPendingCount(child, 1.0f);
                test.meanwhile(parent, child);
            });
    }
}

TEST(MxProgressConcurrency, AReaderThatSeesACountSeesTheWorkDoneBeforeIt) {
    // The usual way to wait for work on another thread: poll the progress,
    // then use what the work made. Each read must publish what the thread
    // that changed the count did before the change.
    struct Case {
        const char* label;
        std::function<void(MxProgress&)> change;
        std::function<bool(const MxProgress&)> seen;
    };
    const Case cases[] = {
        {"isComplete after an increment",
         [](MxProgress& progress) { progress.incrementCompletedUnitCount(2.0f); },
         [](const MxProgress& progress) { return progress.isComplete(); }},
        {"getFractionCompleted after a set",
         [](MxProgress& progress) { progress.setCompletedUnitCount(1.0f); },
         [](const MxProgress& progress) { return progress.getFractionCompleted() > 0.0f; }},
        {"getCompletedUnitCount after an increment",
         [](MxProgress& progress) { progress.incrementCompletedUnitCount(1.0f); },
         [](const MxProgress& progress) { return progress.getCompletedUnitCount() > 0.0f; }},
        {"getTotalUnitCount after a change of the total",
         [](MxProgress& progress) { progress.setTotalUnitCount(3.0f); },
         [](const MxProgress& progress) { return progress.getTotalUnitCount() == 3.0f; }},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.label);
        for (int round = 0; round < 50; ++round) {
            MxProgress progress(2.0f);
            std::vector<int> made;
            std::thread worker([&] {
                made.assign(64, round);
                test.change(progress);
            });
            while (!test.seen(std::as_const(progress))) {
                std::this_thread::yield();
            }
            EXPECT_EQ(made.size(), 64u);
            worker.join();
        }
    }
}

}  // namespace
}  // namespace Tavrin::Meridane::Foundation
