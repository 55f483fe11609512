// SPDX-License-Identifier: Apache-2.0
// A progress's observers: held by weak reference, so that one released, even
// by another observer during the report, is skipped and in time forgotten;
// added and removed while reports run; calling back into the progress; and
// throwing, which stops the report where it is, on any level, while every
// count has changed. Also the observer made of callables.
#include <TvrnMxFoundation/MxProgress.h>
#include <TvrnMxFoundation/MxProgressObserver.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <vector>

#include "Observed.h"
#include "RecordingObserver.h"
#include "Routes.h"
#include "Threads.h"
#include "TrackingAllocator.h"

namespace Tavrin::Meridane::Foundation {
namespace {

using Testing::AllocationLedger;
using Testing::Announcing;
using Testing::CallbackObserver;
using Testing::Observed;
using Testing::RecordingObserver;
using Testing::Report;
using Testing::runTogether;
using Testing::TrackingAllocator;

class OnEveryRoute : public Testing::RouteTest {};

// --- Adding and removing ------------------------------------------------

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

TEST(MxProgressObservers, RemovingOneLeavesAChildsLinkToItsParent) {
    const auto parent = std::make_shared<MxProgress>(10.0f);
    const auto child = std::make_shared<MxProgress>(4.0f);
    parent->addChildWithPendingCount(child, 10.0f);
    const auto watcher = std::make_shared<RecordingObserver>();
    child->addObserver(watcher);

    EXPECT_EQ(child->removeObserver(watcher), 1u);
    child->incrementCompletedUnitCount(1.0f);
    EXPECT_TRUE(watcher->reports().empty());
    EXPECT_EQ(parent->getCompletedUnitCount(), 2.5f) << "the parent still hears of the child";
}

TEST(MxProgressObservers, ChangingDuringReportsMissNothingThatStays) {
    // One observer stays registered throughout, at the front, while other
    // threads add and drop observers behind it: it must hear every tick.
    constexpr int tickers = 3;
    constexpr int ticks = 20000;
    const auto root = std::make_shared<MxProgress>(1.0e9f);
    const auto leaf = std::make_shared<MxProgress>(1.0e9f);
    root->addChildWithPendingCount(leaf, 1.0e9f);
    const auto steady = std::make_shared<RecordingObserver>();
    const auto steadyRoot = std::make_shared<RecordingObserver>();
    leaf->addObserver(steady);
    root->addObserver(steadyRoot);
    std::atomic<int> running{tickers};
    runTogether(tickers + 2, [&](int thread) {
        if (thread < tickers) {
            for (int i = 0; i < ticks; ++i) {
                ++*leaf;
            }
            --running;
            return;
        }
        const std::shared_ptr<MxProgress>& target = thread == tickers ? leaf : root;
        std::vector<std::shared_ptr<RecordingObserver>> passing;
        while (running > 0) {
            passing.push_back(std::make_shared<RecordingObserver>());
            target->addObserver(passing.back());
            if (passing.size() > 6) {
                passing.erase(passing.begin());  // expires: forgotten by reports
            }
            target->removeExpiredObserver();
        }
    });
    EXPECT_EQ(steady->updatedSum(), tickers * ticks);
    EXPECT_EQ(steadyRoot->updatedSum(), tickers * ticks);
    EXPECT_EQ(root->getCompletedUnitCount(), tickers * ticks);
}

// --- Released meanwhile -------------------------------------------------

TEST_P(OnEveryRoute, AnObserverThatTheParentsObserverReleasedIsSkipped) {
    // The parent's observers run before the child's, whether the child's
    // counts changed or the child broadcast a report of its own: one of them
    // drops the last owner of the child's observer, which must then not be
    // called.
    Observed parent(10.0f);
    const auto child = std::make_shared<Announcing>(10.0f);
    parent.progress->addChildWithPendingCount(child, 10.0f);
    bool released = false;
    bool called = false;
    auto childObserver =
        std::make_shared<CallbackObserver>([&called](auto&&, float) { called = true; });
    child->addObserver(childObserver);
    const auto releaser = std::make_shared<CallbackObserver>([&](auto&&, float) {
        childObserver.reset();
        released = true;
    });
    parent.progress->addObserver(releaser);

    Testing::advance(route(), *child, 2.0f);
    EXPECT_TRUE(released);
    EXPECT_EQ(childObserver, nullptr);
    EXPECT_FALSE(called);
    EXPECT_EQ(parent.progress->getCompletedUnitCount(), 2.0f);
    EXPECT_EQ(parent.reports(), (std::vector<Report>{parent.updated(2.0f)}));
}

// --- Re-entrant and throwing ---------------------------------------------

TEST(MxProgressObservers, MayCallBackIntoTheProgress) {
    const auto progress = std::make_shared<MxProgress>(100.0f);
    const auto other = std::make_shared<MxProgress>(100.0f);
    std::vector<float> seen;
    const auto reentrant = std::make_shared<CallbackObserver>(
        [&](const std::shared_ptr<MxProgress>& reporting, float delta) {
            seen.push_back(reporting->getCompletedUnitCount());
            reporting->setTotalUnitCount(reporting->getTotalUnitCount());
            *other += delta;
            if (delta > 1.0f) {
                *reporting += delta / 2.0f;  // a nested change of the same progress
            }
        });
    progress->addObserver(reentrant);

    *progress += 4.0f;
    EXPECT_EQ(seen, (std::vector<float>{4.0f, 6.0f, 7.0f}));
    EXPECT_EQ(other->getCompletedUnitCount(), 7.0f);
}

TEST(MxProgressObservers, AThrowingObserverLeavesTheNewCountAndSkipsTheCompletion) {
    Observed observed(1.0f);
    const auto thrower = std::make_shared<CallbackObserver>(
        [](auto&&, float) { throw std::runtime_error("observer failed"); });
    observed.progress->addObserver(thrower);

    EXPECT_THROW(*observed.progress += 1.0f, std::runtime_error);
    EXPECT_EQ(observed.progress->getCompletedUnitCount(), 1.0f);
    EXPECT_EQ(observed.reports(), (std::vector<Report>{observed.updated(1.0f)}));
    EXPECT_EQ(observed.progress.use_count(), 1);
}

TEST_P(OnEveryRoute, AThrowingObserverLeavesTheRestOfItsLevelAndTheLevelsBelowUnheard) {
    // A change's counts, up to the root, are all made before any observer
    // runs, and the levels hear from the top down, each its update and then
    // its completion. An observer that throws stops the report where it is:
    // the observers after it on its level, and every level below, miss the
    // change, the throwing level's completion too.
    constexpr std::size_t levels = 4;
    for (std::size_t throwing = 0; throwing < levels; ++throwing) {
        SCOPED_TRACE(testing::Message() << "throwing on level " << throwing << " of " << levels);
        // Level 0 is the root, the last the leaf whose change climbs. Totals
        // and pending counts of 10: every level moves by the leaf's delta.
        std::vector<std::shared_ptr<MxProgress>> chain;
        for (std::size_t level = 0; level + 1 < levels; ++level) {
            chain.push_back(std::make_shared<MxProgress>(10.0f));
        }
        const auto leaf = std::make_shared<Announcing>(10.0f);
        chain.push_back(leaf);
        for (std::size_t level = 1; level < levels; ++level) {
            chain[level - 1]->addChildWithPendingCount(chain[level], 10.0f);
        }
        // One log, twice on every level, with the thrower between its two
        // entries on the throwing level: the log shows who heard, in order.
        const auto heard = std::make_shared<RecordingObserver>();
        bool failing = true;
        int thrown = 0;
        const auto thrower = std::make_shared<CallbackObserver>([&](auto&&, float) {
            if (failing) {
                ++thrown;
                throw std::runtime_error("observer failed");
            }
        });
        for (std::size_t level = 0; level < levels; ++level) {
            chain[level]->addObserver(heard);
            if (level == throwing) {
                chain[level]->addObserver(thrower);
            }
            chain[level]->addObserver(heard);
        }
        // What the log hears of a level that hears all of a change: the
        // leaf hears no completion of a report it sent without a change.
        const auto whole = [&](std::vector<Report>& log, std::size_t level, float delta) {
            const MxProgress* progress = chain[level].get();
            log.push_back(Report::updated(progress, delta));
            log.push_back(Report::updated(progress, delta));
            if (level + 1 < levels || Testing::changesItsCounts(route())) {
                log.push_back(Report::completed(progress));
                log.push_back(Report::completed(progress));
            }
        };

        EXPECT_THROW(Testing::advance(route(), *leaf, 10.0f), std::runtime_error);
        EXPECT_EQ(thrown, 1);
        for (std::size_t level = 0; level + 1 < levels; ++level) {
            EXPECT_EQ(chain[level]->getCompletedUnitCount(), 10.0f) << "level " << level;
        }
        EXPECT_EQ(leaf->getCompletedUnitCount(), Testing::changesItsCounts(route()) ? 10.0f : 0.0f);
        std::vector<Report> expected;
        for (std::size_t level = 0; level < throwing; ++level) {
            whole(expected, level, 10.0f);
        }
        expected.push_back(Report::updated(chain[throwing].get(), 10.0f));
        EXPECT_EQ(heard->reports(), expected);

        // Nothing was left half sent: the next change reaches every level,
        // those that missed the first included.
        failing = false;
        heard->clear();
        Testing::advance(route(), *leaf, 1.0f);
        expected.clear();
        for (std::size_t level = 0; level < levels; ++level) {
            whole(expected, level, 1.0f);
        }
        EXPECT_EQ(heard->reports(), expected);
        EXPECT_EQ(chain.front()->getCompletedUnitCount(), 11.0f);
    }
}

INSTANTIATE_TEST_SUITE_P(MxProgressObservers, OnEveryRoute, Testing::everyRoute,
                         Testing::routeName);

// --- Made of callables ---------------------------------------------------

TEST(MxProgressObservers, AMadeObserverForwardsEachReportToItsCallable) {
    const auto progress = std::make_shared<MxProgress>(2.5f);
    std::vector<Report> reports;
    const auto observer = MxProgressObserver::make(
        [&](const std::shared_ptr<MxProgress>& reported, float delta) {
            reports.push_back(Report::updated(reported.get(), delta));
        },
        [&](const std::shared_ptr<MxProgress>& reported) {
            reports.push_back(Report::completed(reported.get()));
        });
    // Only an update callable: the completion is ignored, not a
    // std::bad_function_call.
    int updatesOnly = 0;
    const auto updateOnly = MxProgressObserver::make([&](auto&&, float) { ++updatesOnly; });
    progress->addObserver(observer);
    progress->addObserver(updateOnly);

    progress->incrementCompletedUnitCount(2.5f);
    EXPECT_EQ(reports, (std::vector<Report>{Report::updated(progress.get(), 2.5f),
                                            Report::completed(progress.get())}));
    EXPECT_EQ(updatesOnly, 1);
    EXPECT_EQ(observer.use_count(), 1) << "the list holds it weakly";
}

TEST(MxProgressObservers, WhatACallableThrowsPropagatesFromTheChange) {
    const auto progress = std::make_shared<MxProgress>(1.0f);
    const auto observer = MxProgressObserver::make(
        nullptr, [](auto&&) { throw std::runtime_error("completion failed"); });
    progress->addObserver(observer);

    progress->incrementCompletedUnitCount(0.5f);  // an update: no callable, nothing thrown
    EXPECT_THROW(progress->incrementCompletedUnitCount(0.5f), std::runtime_error);
    EXPECT_EQ(progress->getCompletedUnitCount(), 1.0f);
}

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

}  // namespace
}  // namespace Tavrin::Meridane::Foundation
