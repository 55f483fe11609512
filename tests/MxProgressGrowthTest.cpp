// SPDX-License-Identifier: Apache-2.0
// A total that changes: a parent's grows to the exact sum of its children's
// pending counts, rounded once, whatever the order of the links and across
// the whole range of float; a NaN stops it; setTotalUnitCount replaces it,
// and a parent takes its child's share by the child's total of the moment.
#include <TvrnMxFoundation/MxProgress.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include "Floats.h"
#include "Observed.h"
#include "RecordingObserver.h"
#include "Threads.h"
#include "Watchdog.h"

namespace Tavrin::Meridane::Foundation {
namespace {

using Testing::infinity;
using Testing::largest;
using Testing::notANumber;
using Testing::Observed;
using Testing::RecordingObserver;
using Testing::Report;
using Testing::runTogether;
using Testing::smallestNormal;
using Testing::smallestSubnormal;
using Testing::stallLimit;
using Testing::Watchdog;

// The total of a parent of `total` after linking a child per pending count,
// in the order given; linking reports nothing, which it checks.
float totalAfterLinking(float total, const std::vector<float>& pending) {
    Observed parent(total);
    std::vector<std::shared_ptr<MxProgress>> children;
    for (const float count : pending) {
        children.push_back(std::make_shared<MxProgress>(1.0f));
        parent.progress->addChildWithPendingCount(children.back(), count);
    }
    EXPECT_TRUE(parent.reports().empty()) << "linking reports nothing";
    return parent.progress->getTotalUnitCount();
}

TEST(MxProgressGrowth, TheTotalGrowsToTheExactSumOfThePendingCountsInEveryOrder) {
    // Summed in float in linking order, most of these would round
    // differently in different orders; the total is their exact sum,
    // rounded once. A parent's own total, if larger, stays.
    const float big = 16777216.0f;  // 2^24: from here on floats step by 2
    struct Case {
        const char* label;
        float parentTotal;
        std::vector<float> pending;
        float expectedTotal;
    };
    const Case cases[] = {
        {"sum exceeds the total", 10.0f, {6.0f, 7.0f}, 13.0f},
        {"total already covers them", 20.0f, {6.0f, 7.0f}, 20.0f},
        {"large but exact in any order", 1.0f, {big, 2.0f, 2.0f}, big + 4.0f},
        {"exact past 2^24", 1.0e-6f, {big, 1.0f, 1.0f}, big + 2.0f},
        {"half way rounds to even, down", 1.0e-6f, {big, 1.0f}, big},
        {"half way rounds to even, up", 1.0e-6f, {big, 1.0f, 1.0f, 1.0f}, big + 4.0f},
        {"above half way rounds up", 1.0e-6f, {big, 0.5f, 0.75f}, big + 2.0f},
        {"tenths", 1.0e-6f, {0.1f, 0.1f, 0.1f, 0.2f}, static_cast<float>(3.0 * 0.1f + 0.2f)},
        {"granularity changes",
         1.0e-6f,
         {0.25f, 3.0f, 1.0f / 1024.0f, 1.0e6f},
         static_cast<float>(0.25 + 3.0 + 1.0 / 1024.0 + 1.0e6)},
        // The parent's own total is the smallest positive float from here
        // on, so that the sum shows. Half way between big and big + 2, and
        // a little more, 2^-149, far below: the sum is past half way and
        // rounds up.
        {"a sticky bit in the lowest word",
         smallestSubnormal,
         {big, 1.0f, smallestSubnormal},
         big + 2.0f},
        {"subnormals",
         smallestSubnormal,
         {smallestSubnormal, smallestSubnormal, smallestSubnormal},
         3.0f * smallestSubnormal},
        {"a subnormal and a normal",
         smallestSubnormal,
         {smallestNormal, smallestSubnormal},
         smallestNormal + smallestSubnormal},
        {"the largest float", smallestSubnormal, {largest}, largest},
        {"past the largest float", smallestSubnormal, {largest, largest}, infinity},
        {"an infinity", smallestSubnormal, {1.0f, infinity}, infinity},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.label);
        // Every order of the links, repeated values too.
        std::vector<std::size_t> order(test.pending.size());
        for (std::size_t i = 0; i < order.size(); ++i) {
            order[i] = i;
        }
        do {
            std::vector<float> pending;
            pending.reserve(order.size());
            for (const std::size_t i : order) {
                pending.push_back(test.pending[i]);
            }
            ASSERT_EQ(totalAfterLinking(test.parentTotal, pending), test.expectedTotal);
        } while (std::next_permutation(order.begin(), order.end()));
    }
    // Exact pending counts add up exactly, however many.
    EXPECT_EQ(totalAfterLinking(1.0f, std::vector<float>(1000, 0.25f)), 250.0f);
}

TEST(MxProgressGrowth, ANaNPendingCountStopsTheTotalGrowing) {
    // NaN plus anything, an infinity too, is NaN, which no total grows to.
    EXPECT_EQ(totalAfterLinking(10.0f, {notANumber, 100.0f}), 10.0f);
    EXPECT_EQ(totalAfterLinking(10.0f, {notANumber, infinity}), 10.0f);
    // Before the NaN the total grew as usual, and stays grown.
    EXPECT_EQ(totalAfterLinking(10.0f, {100.0f, notANumber, 1000.0f}), 100.0f);
}

TEST(MxProgressGrowth, InexactPendingCountsGrowTheTotalInConstantTime) {
    // 0.1 is no sum of powers of two: added in float, every partial sum
    // rounds. The total is the exact sum, rounded once.
    constexpr int children = 100'000;
    const float pending = 0.1f;
    const auto parent = std::make_shared<MxProgress>(1.0f);
    std::vector<std::shared_ptr<MxProgress>> made;
    made.reserve(children);
    {
        const Watchdog watchdog("linking children of inexact pending counts", stallLimit);
        for (int i = 0; i < children; ++i) {
            made.push_back(std::make_shared<MxProgress>(1.0f));
            parent->addChildWithPendingCount(made.back(), pending);
        }
    }
    // 100000 * 0.1f has 41 significant bits: exact in double.
    EXPECT_EQ(parent->getTotalUnitCount(),
              static_cast<float>(children * static_cast<double>(pending)));
}

TEST(MxProgressGrowth, SetTotalIgnoresNonPositiveValuesAndReportsNothing) {
    Observed observed(10.0f);
    *observed.progress += 3.0f;
    observed.progress->setTotalUnitCount(0.0f);
    observed.progress->setTotalUnitCount(-2.0f);
    EXPECT_EQ(observed.progress->getTotalUnitCount(), 10.0f);
    EXPECT_FALSE(observed.progress->isComplete());

    observed.progress->setTotalUnitCount(2.0f);
    EXPECT_TRUE(observed.progress->isComplete());
    EXPECT_EQ(observed.progress->getFractionCompleted(), 1.5f);
    EXPECT_EQ(observed.reports(), (std::vector<Report>{observed.updated(3.0f)}));
}

TEST(MxProgressGrowth, AParentUsesTheChildsTotalAtTheTimeOfEachAdvance) {
    Observed parent(100.0f);
    const auto child = std::make_shared<MxProgress>(10.0f);
    parent.progress->addChildWithPendingCount(child, 40.0f);
    *child += 5.0f;  // 5 / 10 * 40
    child->setTotalUnitCount(20.0f);
    *child += 5.0f;  // 5 / 20 * 40
    EXPECT_EQ(parent.progress->getCompletedUnitCount(), 30.0f);
    // The share is rounded once: in float, (1 / 3) * 7 would be one step
    // above 7 / 3.
    Observed other(1000.0f);
    const auto third = std::make_shared<MxProgress>(3.0f);
    other.progress->addChildWithPendingCount(third, 7.0f);
    *third += 1.0f;
    EXPECT_EQ(other.reports(), (std::vector<Report>{other.updated(7.0f / 3.0f)}));
}

TEST(MxProgressGrowth, SettingTheTotalWhileOthersIncrementLosesNoIncrement) {
    // The total and the count share one word: replacing the total must keep
    // every count written meanwhile.
    constexpr int incrementers = 4;
    constexpr int ticks = 20000;
    const auto progress = std::make_shared<MxProgress>(1.0e9f);
    std::atomic<int> running{incrementers};
    runTogether(incrementers + 1, [&](int thread) {
        if (thread == incrementers) {
            for (float total = 1.0e9f; running > 0; total = total == 1.0e9f ? 2.0e9f : 1.0e9f) {
                progress->setTotalUnitCount(total);
            }
            return;
        }
        for (int i = 0; i < ticks; ++i) {
            ++*progress;
        }
        --running;
    });
    EXPECT_EQ(progress->getCompletedUnitCount(), static_cast<float>(incrementers * ticks));
}

}  // namespace
}  // namespace Tavrin::Meridane::Foundation
