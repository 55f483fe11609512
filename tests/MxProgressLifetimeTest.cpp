// SPDX-License-Identifier: Apache-2.0
// Who keeps whom alive: a progress that nothing owns counts but reports to
// no observer until it is adopted, and adoption may race its reports; a
// report keeps its progress alive whoever lets go of it meanwhile; a
// destroyed parent lets go of its children and of everything it held, at
// once, even while they report; a destroyed child leaves only its counts
// behind.
#include <TvrnMxFoundation/MxProgress.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "AllocationProbe.h"
#include "Observed.h"
#include "RecordingObserver.h"
#include "Teardown.h"
#include "Threads.h"
#include "TrackingAllocator.h"

namespace Tavrin::Meridane::Foundation {
namespace {

using Testing::CallbackObserver;
using Testing::CountingObserver;
using Testing::Observed;
using Testing::RecordingObserver;
using Testing::Report;
using Testing::runTogether;
using Testing::teardownPending;
using Testing::teardownRounds;
using Testing::teardownTotal;
using Testing::whileReporting;

// --- Ownership and adoption ---------------------------------------------

TEST(MxProgressLifetime, AnUnownedProgressCountsButSendsNothingAndIsNotAdopted) {
    auto* progress = new MxProgress(4.0f);
    const auto recorder = std::make_shared<RecordingObserver>();
    progress->addObserver(recorder);

    EXPECT_EQ(progress->incrementCompletedUnitCount(1.0f), 1.0f);
    progress->setCompletedUnitCount(4.0f);
    EXPECT_EQ(++*progress, 5.0f);
    EXPECT_TRUE(recorder->reports().empty());
    EXPECT_TRUE(progress->weak_from_this().expired()) << "not adopted";

    // Adopted explicitly, it reports like any other.
    const std::shared_ptr<MxProgress> owner = progress->shared_from_this();
    ++*owner;
    EXPECT_EQ(recorder->reports(),
              (std::vector<Report>{Report::updated(progress, 1.0f), Report::completed(progress)}));
}

TEST(MxProgressLifetime, AChildAdvancesAnUnownedParentWithoutAdoptingIt) {
    auto* parent = new MxProgress(10.0f);
    const auto recorder = std::make_shared<RecordingObserver>();
    parent->addObserver(recorder);
    const auto child = std::make_shared<MxProgress>(10.0f);
    parent->addChildWithPendingCount(child, 10.0f);

    *child += 3.0f;
    EXPECT_EQ(parent->getCompletedUnitCount(), 3.0f);
    EXPECT_TRUE(recorder->reports().empty()) << "nothing to hand to observers";
    EXPECT_TRUE(parent->weak_from_this().expired()) << "not adopted";

    delete parent;
    // The destroyed parent let go of the child: this reaches nothing.
    EXPECT_EQ(*child += 3.0f, 6.0f);
    EXPECT_TRUE(recorder->reports().empty());
}

TEST(MxProgressLifetime, AParentAdoptedAfterItsLinkStartsReporting) {
    auto* parent = new MxProgress(10.0f);
    const auto child = std::make_shared<MxProgress>(10.0f);
    parent->addChildWithPendingCount(child, 10.0f);
    const auto recorder = std::make_shared<RecordingObserver>();
    parent->addObserver(recorder);

    *child += 1.0f;
    EXPECT_TRUE(recorder->reports().empty());
    const std::shared_ptr<MxProgress> owner = parent->shared_from_this();
    *child += 2.0f;
    EXPECT_EQ(recorder->reports(), (std::vector<Report>{Report::updated(parent, 2.0f)}));
    EXPECT_EQ(owner->getCompletedUnitCount(), 3.0f);
}

TEST(MxProgressLifetime, AdoptionWhileOthersAdvanceRacesNothingAndLosesNothing) {
    // Reports read the self-reference that adoption writes; they see the
    // progress either owned (and hand it out) or not yet (and hand nothing).
    constexpr int advancers = 4;
    constexpr int ticks = 5000;
    for (int round = 0; round < 20; ++round) {
        auto* progress = new MxProgress(1.0e9f);
        const auto child = std::make_shared<MxProgress>(1.0e9f);
        progress->addChildWithPendingCount(child, 1.0e9f);
        const auto recorder = std::make_shared<RecordingObserver>();
        progress->addObserver(recorder);
        std::shared_ptr<MxProgress> owner;
        runTogether(advancers + 1, [&](int thread) {
            if (thread == advancers) {
                owner = progress->shared_from_this();
                return;
            }
            for (int i = 0; i < ticks; ++i) {
                if (thread % 2 == 0) {
                    ++*progress;
                } else {
                    ++*child;
                }
            }
        });
        ASSERT_EQ(owner.get(), progress);
        EXPECT_EQ(owner->getCompletedUnitCount(), static_cast<float>(advancers * ticks));
        EXPECT_LE(recorder->updatedSum(), static_cast<float>(advancers * ticks));
        const float heard = recorder->updatedSum();
        ++*child;
        EXPECT_EQ(recorder->updatedSum(), heard + 1.0f) << "owned from now on";
    }
}

TEST(MxProgressLifetime, AnObserverAddedWhileChildrenReportIsHandedTheParent) {
    // Adding the first observer notes the parent's owner, which children's
    // reports then read without the parent's lock: the publication must
    // order the two (ThreadSanitizer checks it).
    constexpr int reporters = 4;
    constexpr int ticks = 3000;
    for (int round = 0; round < 20; ++round) {
        const auto parent = std::make_shared<MxProgress>(1.0e9f);
        std::vector<std::shared_ptr<MxProgress>> children;
        for (int i = 0; i < reporters; ++i) {
            children.push_back(std::make_shared<MxProgress>(1.0e9f));
            parent->addChildWithPendingCount(children.back(), 1.0e9f);
        }
        const auto recorder = std::make_shared<RecordingObserver>();
        runTogether(reporters + 1, [&](int thread) {
            if (thread == reporters) {
                parent->addObserver(recorder);
                return;
            }
            for (int i = 0; i < ticks; ++i) {
                ++*children[static_cast<std::size_t>(thread)];
            }
        });
        for (const Report& report : recorder->reports()) {
            ASSERT_EQ(report.progress, parent.get());
        }
        EXPECT_LE(recorder->updatedSum(), static_cast<float>(reporters * ticks));
    }
}

// --- Released while reporting ------------------------------------------

TEST(MxProgressLifetime, StaysAliveForBothReportsWhenAnObserverReleasesIt) {
    auto progress = std::make_shared<MxProgress>(1.0f);
    const MxProgress* reported = progress.get();
    const auto releaser =
        std::make_shared<CallbackObserver>([&](auto&&, float) { progress.reset(); });
    const auto recorder = std::make_shared<RecordingObserver>();
    progress->addObserver(releaser);
    progress->addObserver(recorder);

    // Called through a raw pointer, as a caller without its own reference would.
    MxProgress* raw = progress.get();
    EXPECT_EQ(raw->incrementCompletedUnitCount(1.0f), 1.0f);
    EXPECT_EQ(progress, nullptr);
    EXPECT_EQ(recorder->reports(),
              (std::vector<Report>{Report::updated(reported, 1.0f), Report::completed(reported)}));
}

TEST(MxProgressLifetime, AChildWithoutObserversMayBeDestroyedByItsParentsObserver) {
    // The parent's observer drops the child's last owner while the child's
    // change is still being reported: the report must not touch it after.
    const auto parent = std::make_shared<MxProgress>(10.0f);
    auto child = std::make_shared<MxProgress>(10.0f);
    parent->addChildWithPendingCount(child, 10.0f);
    const std::weak_ptr<MxProgress> watch = child;
    const auto dropper = std::make_shared<CallbackObserver>([&](auto&&, float) { child.reset(); });
    parent->addObserver(dropper);

    MxProgress* raw = child.get();
    EXPECT_EQ(raw->incrementCompletedUnitCount(4.0f), 4.0f);
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(parent->getCompletedUnitCount(), 4.0f);
}

// --- Destruction --------------------------------------------------------

TEST(MxProgressLifetime, ObserversThatOwnTheirProgressesCloseNoCycleOfOwnership) {
    // A list holds its observers weakly and a child holds its parent not at
    // all: observers may own the progresses they watch, both levels each,
    // and once the observers' own owners let go, everything goes.
    auto parent = std::make_shared<MxProgress>(10.0f);
    auto child = std::make_shared<MxProgress>(10.0f);
    parent->addChildWithPendingCount(child, 10.0f);
    const std::weak_ptr<MxProgress> parentWatch = parent;
    const std::weak_ptr<MxProgress> childWatch = child;
    int heard = 0;
    const auto owning = [&heard](std::vector<std::shared_ptr<MxProgress>> kept) {
        return std::make_shared<CallbackObserver>(
            [&heard, kept = std::move(kept)](auto&&, float) { ++heard; });
    };
    auto onParent = owning({parent, child});
    auto onChild = owning({child, parent});
    parent->addObserver(onParent);
    child->addObserver(onChild);
    parent.reset();
    child.reset();

    // Owned by the observers alone, they still work together.
    ASSERT_FALSE(childWatch.expired());
    *childWatch.lock() += 5.0f;
    EXPECT_EQ(heard, 2);
    EXPECT_EQ(parentWatch.lock()->getCompletedUnitCount(), 5.0f);

    onParent.reset();
    onChild.reset();
    EXPECT_TRUE(parentWatch.expired());
    EXPECT_TRUE(childWatch.expired());
}

TEST(MxProgressLifetime, ChildrenReportToNothingOnceTheirParentIsDestroyed) {
    Observed root(100.0f);
    auto middle = std::make_shared<MxProgress>(10.0f);
    const auto leaf = std::make_shared<MxProgress>(10.0f);
    root.progress->addChildWithPendingCount(middle, 50.0f);
    middle->addChildWithPendingCount(leaf, 10.0f);
    *leaf += 2.0f;
    ASSERT_EQ(root.progress->getCompletedUnitCount(), 10.0f);

    middle.reset();  // its counts live on in the root's children
    *leaf += 2.0f;
    leaf->setCompletedUnitCount(10.0f);
    EXPECT_EQ(root.progress->getCompletedUnitCount(), 10.0f);
    EXPECT_EQ(root.reports().size(), 1u);
}

TEST(MxProgressLifetime, ChildrenAreLetGoOfByTheirParentAsItIsDestroyed) {
    // The parent takes its link out of the child at once, so the child's
    // first report forgets the expired observer behind it.
    Testing::AllocationLedger ledger;
    auto parent = std::make_shared<MxProgress>(10.0f);
    const auto child = std::make_shared<MxProgress>(10.0f);
    parent->addChildWithPendingCount(child, 10.0f);
    auto expired = std::allocate_shared<RecordingObserver>(
        Testing::TrackingAllocator<RecordingObserver>(ledger));
    child->addObserver(expired);
    expired.reset();
    parent.reset();
    ASSERT_EQ(ledger.live.size(), 1u);

    *child += 1.0f;
    EXPECT_TRUE(ledger.live.empty());
}

TEST(MxProgressLifetime, ADestroyedFormerParentLeavesTheChildWithItsNewOne) {
    // `first` keeps its entry for the child, but the child's link leads to
    // `second`: destroying `first` must take out only links that lead to it.
    auto first = std::make_shared<MxProgress>(10.0f);
    const auto second = std::make_shared<MxProgress>(10.0f);
    const auto child = std::make_shared<MxProgress>(10.0f);
    first->addChildWithPendingCount(child, 10.0f);
    second->addChildWithPendingCount(child, 10.0f);

    first.reset();
    *child += 4.0f;
    EXPECT_EQ(second->getCompletedUnitCount(), 4.0f);
}

TEST(MxProgressLifetime, ADestroyedParentLetsGoOfEverythingItHeld) {
    if (Testing::libraryAllocationsUnseen != nullptr) {
        GTEST_SKIP() << Testing::libraryAllocationsUnseen;
    }

    // Its children entries, their links back to it, and its observers: once
    // it is gone, the heap is as it was before it came, although its
    // children live on.
    std::vector<std::shared_ptr<MxProgress>> children(100);
    for (auto& child : children) {
        child = std::make_shared<MxProgress>(1.0f);
    }
    int heard = 0;
    const auto counter = std::make_shared<CallbackObserver>([&heard](auto&&, float) { ++heard; });
    const long long before = Testing::liveHeapBytes();
    auto parent = std::make_shared<MxProgress>(1.0f);
    for (const auto& child : children) {
        parent->addChildWithPendingCount(child, 1.0f);
    }
    parent->addObserver(counter);
    ++*children.front();
    ASSERT_EQ(heard, 1);

    parent.reset();
    EXPECT_EQ(Testing::liveHeapBytes(), before);
    ++*children.front();
    EXPECT_EQ(heard, 1);
}

TEST(MxProgressLifetime, ADestroyedChildLeavesOnlyItsCountsInItsParent) {
    // The child's own allocation, object and control block, is freed once
    // its last owner goes, although its parent keeps its entry.
    Testing::AllocationLedger ledger;
    const auto parent = std::make_shared<MxProgress>(10.0f);
    auto child =
        std::allocate_shared<MxProgress>(Testing::TrackingAllocator<MxProgress>(ledger), 10.0f);
    parent->addChildWithPendingCount(child, 10.0f);
    child->addObserver(std::make_shared<RecordingObserver>());
    *child += 1.0f;
    ASSERT_EQ(ledger.live.size(), 1u);

    child.reset();
    EXPECT_TRUE(ledger.live.empty());
    EXPECT_EQ(parent->getCompletedUnitCount(), 1.0f);
}

TEST(MxProgressLifetime, ChildrenSurviveTheirParentBeingDestroyedMeanwhile) {
    for (int round = 0; round < 20; ++round) {
        const auto root = std::make_shared<MxProgress>(1.0e6f);
        auto middle = std::make_shared<MxProgress>(1.0e6f);
        const auto leaf = std::make_shared<MxProgress>(1.0e6f);
        root->addChildWithPendingCount(middle, 1.0e6f);
        middle->addChildWithPendingCount(leaf, 1.0e6f);
        std::atomic<bool> released{false};
        runTogether(2, [&](int thread) {
            if (thread == 0) {
                for (int i = 0; i < 2000; ++i) {
                    ++*leaf;
                }
            } else {
                middle.reset();
                released = true;
            }
        });
        ASSERT_TRUE(released);
        const float rootCount = root->getCompletedUnitCount();
        EXPECT_LE(rootCount, 2000.0f);
        ++*leaf;
        EXPECT_EQ(root->getCompletedUnitCount(), rootCount);
    }
}

TEST(MxProgressLifetime, AReportStopsAtAnObservedParentBeingDestroyed) {
    // The parent is the root, so nothing else keeps its private data once
    // it is gone: a report that climbed on into it would use freed memory.
    // Once with a parent made owned, once with one owned only after its
    // observers were added: a report reaching that one reads its owner
    // through the progress itself, which its destruction must first take
    // away under the list's lock.
    for (const bool ownedLate : {false, true}) {
        SCOPED_TRACE(ownedLate ? "owned after its observers" : "made owned");
        const auto child = std::make_shared<MxProgress>(teardownTotal);
        const auto observer = std::make_shared<CountingObserver>();
        whileReporting(
            teardownRounds, [&] { child->incrementCompletedUnitCount(1.0f); },
            [&](int) {
                std::shared_ptr<MxProgress> parent;
                if (ownedLate) {
                    auto* const raw = new MxProgress(teardownTotal);
                    raw->addObserver(observer);
                    parent.reset(raw);
                } else {
                    parent = std::make_shared<MxProgress>(teardownTotal);
                    parent->addObserver(observer);
                }
                const long seen = observer->updates();
                parent->addChildWithPendingCount(child, teardownPending);
                observer->awaitUpdateAfter(seen);
                parent.reset();
            });
        // The climbs did reach living parents.
        EXPECT_GT(observer->updates(), 0);
    }
}

TEST(MxProgressLifetime, AClimbThroughAMiddleLevelDyingWithItsParentFreesNothingItHolds) {
    // leaf -> middle -> top, the middle without observers; the middle and
    // the top go while the leaf reports. The report's pin on the middle may
    // be the last reference to the middle's private data: it must be let go
    // after the middle's lock. Once with an observed leaf, whose climb
    // delivers, once with a plain one.
    for (const bool observedLeaf : {false, true}) {
        SCOPED_TRACE(observedLeaf ? "observed leaf" : "plain leaf");
        const auto leaf = std::make_shared<MxProgress>(teardownTotal);
        const auto observer = std::make_shared<RecordingObserver>();
        if (observedLeaf) {
            leaf->addObserver(observer);
        }
        const auto topObserver = std::make_shared<CountingObserver>();
        whileReporting(
            teardownRounds, [&] { leaf->incrementCompletedUnitCount(1.0f); },
            [&](int round) {
                auto top = std::make_shared<MxProgress>(teardownTotal);
                top->addObserver(topObserver);
                auto middle = std::make_shared<MxProgress>(teardownTotal);
                top->addChildWithPendingCount(middle, teardownPending);
                const long seen = topObserver->updates();
                middle->addChildWithPendingCount(leaf, teardownPending);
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

}  // namespace
}  // namespace Tavrin::Meridane::Foundation
