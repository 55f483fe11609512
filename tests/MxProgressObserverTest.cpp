// SPDX-License-Identifier: Apache-2.0
#include <TvrnMxFoundation/MxProgress.h>
#include <TvrnMxFoundation/MxProgressObserver.h>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "RecordingObserver.h"

namespace Tavrin::Meridane::Foundation {
namespace {

using Testing::Report;

// Drives a progress through its count changes and checks what comes back: which callables of a
// made observer run and with which arguments, how an exception from one of them reaches the code
// that made the change, and what the getters read after each step. The progress holds its
// observers weakly, so a test keeps its observer in a named variable until the last change. Counts
// and totals are binary fractions, which lets floats be compared exactly.
TEST(MxProgressObserver, ForwardsEachReportToItsCallable) {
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

    // One step takes the count from 0 to the total of 2.5, so a single change yields an update and
    // then a completion.
    progress->incrementCompletedUnitCount(2.5f);
    EXPECT_EQ(reports, (std::vector<Report>{Report::updated(progress.get(), 2.5f),
                                            Report::completed(progress.get())}));
    EXPECT_EQ(updatesOnly, 1);
    EXPECT_EQ(observer.use_count(), 1) << "the list holds it weakly";
}

TEST(MxProgressObserver, WhatACallableThrowsPropagatesFromTheChange) {
    const auto progress = std::make_shared<MxProgress>(1.0f);
    const auto observer = MxProgressObserver::make(
        nullptr, [](auto&&) { throw std::runtime_error("completion failed"); });
    progress->addObserver(observer);

    progress->incrementCompletedUnitCount(0.5f);  // an update: no callable, nothing thrown
    // 0.5 + 0.5 reaches the total of 1.0, so this change also completes; the exception comes from
    // the completion callable, after the count has moved.
    EXPECT_THROW(progress->incrementCompletedUnitCount(0.5f), std::runtime_error);
    EXPECT_EQ(progress->getCompletedUnitCount(), 1.0f);
}

// A caller that holds only a const reference reads as one that holds a
// mutable one.
TEST(MxProgressConstReads, MatchTheMutableReads) {
    const auto progress = std::make_shared<MxProgress>(4.0f);
    // The same object seen through const, so each getter call on it has to compile and read as
    // const.
    const MxProgress& view = *progress;
    struct Case {
        float advance;
        float completed;
        float fraction;
        bool complete;
    };
    // The advances add up over the cases: 0, 1, 4, then 6 of 4. The last one shows that going past
    // the total is not clamped (6 / 4 = 1.5) and still counts as complete.
    for (const Case& c : {Case{0.0f, 0.0f, 0.0f, false}, Case{1.0f, 1.0f, 0.25f, false},
                          Case{3.0f, 4.0f, 1.0f, true}, Case{2.0f, 6.0f, 1.5f, true}}) {
        SCOPED_TRACE(c.completed);
        progress->incrementCompletedUnitCount(c.advance);
        EXPECT_EQ(view.getCompletedUnitCount(), c.completed);
        EXPECT_EQ(view.getFractionCompleted(), c.fraction);
        EXPECT_EQ(view.isComplete(), c.complete);
        EXPECT_EQ(progress->getCompletedUnitCount(), c.completed);
        EXPECT_EQ(progress->getFractionCompleted(), c.fraction);
        EXPECT_EQ(progress->isComplete(), c.complete);
    }
}

}  // namespace
}  // namespace Tavrin::Meridane::Foundation
