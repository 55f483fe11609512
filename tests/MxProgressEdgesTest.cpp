// SPDX-License-Identifier: Apache-2.0
// Behaviours at the edges of the progress object that its other tests leave
// open: the exact pending sum at the ends of float's range and with a NaN in
// it, a share that rounds to nothing, links that a former parent's death, a
// removal of all observers, racing first links or a busy cycle check must
// keep or drop, an empty observer, a broadcast from a derived class whose
// parent's observers run first, and reports that run out of memory.
#include <TvrnMxFoundation/MxProgress.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "AllocationProbe.h"
#include "RecordingObserver.h"
#include "Threads.h"
#include "TrackingAllocator.h"

namespace Tavrin::Meridane::Foundation {
namespace {

using Testing::AllocationLedger;
using Testing::CallbackObserver;
using Testing::RecordingObserver;
using Testing::TrackingAllocator;

constexpr float infinity = std::numeric_limits<float>::infinity();
constexpr float notANumber = std::numeric_limits<float>::quiet_NaN();
constexpr float largest = std::numeric_limits<float>::max();
constexpr float smallestNormal = std::numeric_limits<float>::min();
constexpr float smallestSubnormal = std::numeric_limits<float>::denorm_min();

// The total of a parent of `total` after linking a child per pending count,
// in the order given.
float totalAfterLinking(float total, const std::vector<float>& pending) {
    const auto parent = std::make_shared<MxProgress>(total);
    std::vector<std::shared_ptr<MxProgress>> children;
    for (const float count : pending) {
        children.push_back(std::make_shared<MxProgress>(1.0f));
        parent->addChildWithPendingCount(children.back(), count);
    }
    return parent->getTotalUnitCount();
}

TEST(MxProgressPendingSum, IsRoundedOnceAcrossTheWholeRangeOfFloat) {
    // The parent's own total is the smallest positive float, so that the sum
    // shows.
    const float big = 16777216.0f;  // 2^24: from here on floats step by 2
    struct Case {
        const char* label;
        std::vector<float> pending;
        float expectedTotal;
    };
    const Case cases[] = {
        // Half way between big and big + 2, and a little more, 2^-149, far
        // below: the sum is past half way and rounds up.
        {"a sticky bit in the lowest word", {big, 1.0f, smallestSubnormal}, big + 2.0f},
        {"subnormals",
         {smallestSubnormal, smallestSubnormal, smallestSubnormal},
         3.0f * smallestSubnormal},
        {"a subnormal and a normal",
         {smallestNormal, smallestSubnormal},
         smallestNormal + smallestSubnormal},
        {"the largest float", {largest}, largest},
        {"past the largest float", {largest, largest}, infinity},
        {"an infinity", {1.0f, infinity}, infinity},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.label);
        std::vector<float> order = test.pending;
        std::sort(order.begin(), order.end());
        do {
            EXPECT_EQ(totalAfterLinking(smallestSubnormal, order), test.expectedTotal);
        } while (std::next_permutation(order.begin(), order.end()));
    }
}

TEST(MxProgressPendingSum, StopsGrowingTheTotalOnceANaNIsIn) {
    // NaN plus anything, an infinity too, is NaN, which no total grows to.
    EXPECT_EQ(totalAfterLinking(10.0f, {notANumber, 100.0f}), 10.0f);
    EXPECT_EQ(totalAfterLinking(10.0f, {notANumber, infinity}), 10.0f);
    // Before the NaN the total grew as usual, and stays grown.
    EXPECT_EQ(totalAfterLinking(10.0f, {100.0f, notANumber, 1000.0f}), 100.0f);
}

TEST(MxProgressShares, AShareThatRoundsToNothingChangesAndSendsNothing) {
    // 1e-30 of 1e30 is 1e-60 of the pending count: 0 in float. The parent
    // is complete already, so a share of 0 would also send a completion.
    const auto parent = std::make_shared<MxProgress>(1.0f);
    const auto child = std::make_shared<MxProgress>(1.0e30f);
    parent->addChildWithPendingCount(child, 1.0f);
    parent->setCompletedUnitCount(1.0f);
    const auto recorder = std::make_shared<RecordingObserver>();
    parent->addObserver(recorder);

    *child += 1.0e-30f;
    child->setCompletedUnitCount(2.0e-30f);
    EXPECT_EQ(parent->getCompletedUnitCount(), 1.0f);
    EXPECT_TRUE(recorder->reports().empty());
}

TEST(MxProgressLinks, ADestroyedFormerParentLeavesTheChildWithItsNewOne) {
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

TEST(MxProgressLinks, RemovingAllObserversOfAChildTakesOutItsParent) {
    // The parent is the child's first observer, and goes with the others.
    const auto parent = std::make_shared<MxProgress>(10.0f);
    const auto child = std::make_shared<MxProgress>(10.0f);
    parent->addChildWithPendingCount(child, 10.0f);
    *child += 1.0f;
    ASSERT_EQ(parent->getCompletedUnitCount(), 1.0f);

    child->removeAllObservers();
    *child += 1.0f;
    EXPECT_EQ(parent->getCompletedUnitCount(), 1.0f);
    EXPECT_EQ(child->getCompletedUnitCount(), 2.0f);
}

TEST(MxProgressLinks, ChildrenLinkedAtOnceIntoANewParentAllCount) {
    // The first links into a parent make its children's record: made by
    // several threads at once, exactly one record must win, holding all.
    constexpr int linkers = 8;
    for (int round = 0; round < 200; ++round) {
        const auto parent = std::make_shared<MxProgress>(1.0f);
        std::vector<std::shared_ptr<MxProgress>> children(linkers);
        for (auto& child : children) {
            child = std::make_shared<MxProgress>(1.0f);
        }
        Testing::runTogether(linkers, [&](int thread) {
            parent->addChildWithPendingCount(children[static_cast<std::size_t>(thread)], 1.0f);
        });
        ASSERT_EQ(parent->getTotalUnitCount(), static_cast<float>(linkers));
        for (const auto& child : children) {
            *child += 1.0f;
        }
        ASSERT_EQ(parent->getCompletedUnitCount(), static_cast<float>(linkers));
    }
}

TEST(MxProgressLinks, EveryLinkIsMadeWhileTheLevelsAboveAreBusy) {
    // Linking a child that is itself a parent walks up the levels above the
    // new parent, and meets a level whose own link other threads keep
    // moving: such a walk waits and starts over, and never drops the link.
    constexpr int links = 256;  // a power of two, so that the shares add up exactly
    constexpr int movers = 2;
    const auto root = std::make_shared<MxProgress>(1.0f);
    const auto moved = std::make_shared<MxProgress>(1.0f);
    const auto bottom = std::make_shared<MxProgress>(1.0f);
    root->addChildWithPendingCount(std::make_shared<MxProgress>(1.0f), 1.0f);
    moved->addChildWithPendingCount(bottom, 1.0f);
    std::atomic<bool> linked{false};
    std::vector<std::shared_ptr<MxProgress>> children(links);
    Testing::runTogether(movers + 1, [&](int thread) {
        if (thread < movers) {
            while (!linked) {
                // A fresh parent each time, since a parent ignores a child
                // it already had; the move holds the moved level's link.
                const auto parent = std::make_shared<MxProgress>(1.0f);
                root->addChildWithPendingCount(parent, 1.0f);
                parent->addChildWithPendingCount(moved, 1.0f);
            }
            return;
        }
        for (auto& child : children) {
            child = std::make_shared<MxProgress>(1.0f);
            child->addChildWithPendingCount(std::make_shared<MxProgress>(1.0f), 1.0f);
            bottom->addChildWithPendingCount(child, 1.0f);
        }
        linked = true;
    });
    EXPECT_EQ(bottom->getTotalUnitCount(), static_cast<float>(links));
    for (const auto& child : children) {
        *child += 1.0f;
    }
    EXPECT_EQ(bottom->getCompletedUnitCount(), static_cast<float>(links));
    EXPECT_EQ(moved->getCompletedUnitCount(), 1.0f) << "the moved level heard of it";
}

TEST(MxProgressObservers, AnEmptyObserverTakesNoPlaceInTheList) {
    // A report forgets one expired observer: the real one, since the empty
    // one was never added.
    AllocationLedger ledger;
    const auto progress = std::make_shared<MxProgress>(10.0f);
    progress->addObserver(nullptr);
    progress->addObserver(
        std::allocate_shared<RecordingObserver>(TrackingAllocator<RecordingObserver>(ledger)));
    ASSERT_EQ(ledger.live.size(), 1u);

    *progress += 1.0f;
    EXPECT_TRUE(ledger.live.empty());
}

// Sends reports of its own through the broadcaster, as a class derived from
// MxProgress may.
class Announcing : public MxProgress {
public:
    using MxProgress::MxProgress;

    void announce(float delta) {
        delegate(&MxProgressReporting::progressUpdated, shared_from_this(), delta);
    }
};

TEST(MxProgressDelegation, SkipsAnObserverThatTheParentsObserverReleased) {
    // A broadcast calls the parent first, and the parent's observers before
    // the child's: one of them drops the child's only observer, which must
    // then not be called.
    const auto parent = std::make_shared<MxProgress>(10.0f);
    const auto child = std::make_shared<Announcing>(10.0f);
    parent->addChildWithPendingCount(child, 10.0f);
    bool called = false;
    auto childObserver =
        std::make_shared<CallbackObserver>([&called](auto&&, float) { called = true; });
    child->addObserver(childObserver);
    const auto releaser =
        std::make_shared<CallbackObserver>([&](auto&&, float) { childObserver.reset(); });
    parent->addObserver(releaser);

    child->announce(2.0f);
    EXPECT_EQ(childObserver, nullptr);
    EXPECT_FALSE(called);
    EXPECT_EQ(parent->getCompletedUnitCount(), 2.0f);
}

// A report whose copies of the observers cannot grow still changes every
// count up to the root, throws std::bad_alloc once it has, and leaves no
// lock held. The inline room for a report holds a few levels of a few
// observers, so the first allocation is where it spills: past a few
// observed levels, or past a few observers on one level.
TEST(MxProgressOutOfMemory, AReportThatCannotCopyItsObserversStillClimbsToTheRoot) {
    if (Testing::libraryAllocationsUnseen != nullptr) {
        GTEST_SKIP() << Testing::libraryAllocationsUnseen;
    }

    struct Shape {
        int observedLevels;
        int observersPerLevel;
    };
    for (const Shape shape : {Shape{6, 1}, Shape{2, 10}}) {
        SCOPED_TRACE(testing::Message() << shape.observedLevels << " levels of "
                                        << shape.observersPerLevel << " observers");
        const auto root = std::make_shared<MxProgress>(1.0f);
        std::vector<std::shared_ptr<MxProgress>> levels{root};
        std::vector<std::shared_ptr<RecordingObserver>> observers;
        for (int i = 0; i < shape.observedLevels; ++i) {
            levels.push_back(std::make_shared<MxProgress>(1.0f));
            levels[levels.size() - 2]->addChildWithPendingCount(levels.back(), 1.0f);
            for (int j = 0; j < shape.observersPerLevel; ++j) {
                observers.push_back(std::make_shared<RecordingObserver>());
                levels.back()->addObserver(observers.back());
            }
        }

        Testing::failNextAllocationOnThisThread();
        EXPECT_THROW(levels.back()->incrementCompletedUnitCount(0.5f), std::bad_alloc);
        for (const auto& level : levels) {
            EXPECT_EQ(level->getCompletedUnitCount(), 0.5f);
        }
        std::vector<std::size_t> heard;
        for (const auto& observer : observers) {
            heard.push_back(observer->reports().size());
            EXPECT_LE(heard.back(), 1u);
        }

        // Nothing was left locked or half-copied: the next report reaches all.
        levels.back()->incrementCompletedUnitCount(0.5f);
        EXPECT_TRUE(root->isComplete());
        for (std::size_t i = 0; i < observers.size(); ++i) {
            EXPECT_EQ(observers[i]->reports().size(), heard[i] + 2) << "observer " << i;
        }
    }
}

TEST(MxProgressOutOfMemory, ABroadcastThatCannotCopyItsObserversStillReachesTheParent) {
    if (Testing::libraryAllocationsUnseen != nullptr) {
        GTEST_SKIP() << Testing::libraryAllocationsUnseen;
    }

    const auto parent = std::make_shared<MxProgress>(10.0f);
    const auto child = std::make_shared<Announcing>(10.0f);
    parent->addChildWithPendingCount(child, 10.0f);
    std::vector<std::shared_ptr<RecordingObserver>> observers(9);
    for (auto& observer : observers) {
        observer = std::make_shared<RecordingObserver>();
        child->addObserver(observer);
    }

    Testing::failNextAllocationOnThisThread();
    EXPECT_THROW(child->announce(2.0f), std::bad_alloc);
    EXPECT_EQ(parent->getCompletedUnitCount(), 2.0f);

    child->announce(1.0f);
    EXPECT_EQ(parent->getCompletedUnitCount(), 3.0f);
    for (const auto& observer : observers) {
        EXPECT_EQ(observer->reports().size(), 1u);
    }
}

}  // namespace
}  // namespace Tavrin::Meridane::Foundation
