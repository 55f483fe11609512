// SPDX-License-Identifier: Apache-2.0
// The counts: a precise completed count beside its total, each changed by
// one compare-exchange.
#include "ProgressCounts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

namespace {

using Tavrin::Meridane::Foundation::Detail::ProgressCounts;

TEST(ProgressCounts, ChangesReportTheCountsBeforeAndAfterInOneStep) {
    ProgressCounts counts(10.0f);
    const ProgressCounts::Change added = counts.add(2.5);
    EXPECT_EQ(added.before, 0.0);
    EXPECT_EQ(added.after, 2.5);
    EXPECT_EQ(added.total, 10.0f);
    EXPECT_FALSE(counts.advanceTo(2.5));  // never back, nor to where it is
    const auto advanced = counts.advanceTo(12.0);
    ASSERT_TRUE(advanced);
    EXPECT_EQ(advanced->before, 2.5);
    EXPECT_TRUE(advanced->reached());
    counts.setTotal(0.0f);     // ignored
    counts.growTotalTo(9.0f);  // not above the total: ignored
    EXPECT_EQ(counts.total(), 10.0f);
    counts.growTotalTo(20.0f);
    EXPECT_EQ(counts.load().total, 20.0f);
    EXPECT_EQ(counts.completed(), 12.0);
}

TEST(ProgressCounts, ReachedComparesTheCountAsRead) {
    // 2^24 + 1 is no float; it reads as 2^24, which is its total.
    const ProgressCounts::Value value{16777217.0, 16777216.0f};
    EXPECT_EQ(value.completedAsRead(), 16777216.0f);
    EXPECT_TRUE(value.reached());
    EXPECT_FALSE((ProgressCounts::Value{16777215.0, 16777216.0f}.reached()));
}

TEST(ProgressCounts, ANaNCountIsReplacedByAnyValue) {
    ProgressCounts counts(1.0f);
    counts.add(std::numeric_limits<double>::quiet_NaN());
    const auto replaced = counts.advanceTo(-3.0);
    ASSERT_TRUE(replaced);
    EXPECT_TRUE(std::isnan(replaced->before));
    EXPECT_EQ(counts.completed(), -3.0);
}

// Every change, raced by others and by changes of the total, sees one count
// before it and leaves exactly its own addition after it, and every read of
// both counts sees a total that was set.
TEST(ProgressCounts, RacingChangesLoseNothingAndEachSeesOneValue) {
    constexpr int adders = 4;
    constexpr int each = 100000;
    ProgressCounts counts(1.0f);
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::thread totals([&] {
        for (float total = 1.0f; !stop.load(); total = total == 1.0f ? 2.0f : 1.0f) {
            counts.setTotal(total);
            const ProgressCounts::Value value = counts.load();
            torn += value.total == 1.0f || value.total == 2.0f ? 0 : 1;
        }
    });
    std::vector<std::thread> threads;
    threads.reserve(adders);
    for (int thread = 0; thread < adders; ++thread) {
        threads.emplace_back([&] {
            for (int i = 0; i < each; ++i) {
                const ProgressCounts::Change change = counts.add(1.0);
                const bool whole = change.after == change.before + 1.0 &&
                                   (change.total == 1.0f || change.total == 2.0f);
                torn += whole ? 0 : 1;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    stop = true;
    totals.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(counts.completed(), static_cast<double>(adders) * each);
}

}  // namespace
