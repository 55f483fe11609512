// SPDX-License-Identifier: Apache-2.0
// The waits of a link that keeps meeting a busy level.
#include "LinkRetry.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <vector>

namespace {

using std::chrono::microseconds;
using Tavrin::Meridane::Foundation::Detail::linkRetryJitter;
using Tavrin::Meridane::Foundation::Detail::linkRetryWait;

// Children as the library makes them: blocks of a progress's private data's
// size from the allocator, each on the same 16-byte boundary as the others.
TEST(LinkRetry, ChildrenWaitDifferentAmounts) {
    constexpr std::size_t children = 1000;
    std::vector<std::shared_ptr<std::array<std::byte, 200>>> blocks;
    std::map<long long, std::size_t> byJitter;
    for (std::size_t i = 0; i < children; ++i) {
        blocks.push_back(std::make_shared<std::array<std::byte, 200>>());
        const microseconds jitter = linkRetryJitter(blocks.back().get());
        ASSERT_GE(jitter.count(), 0);
        ASSERT_LT(jitter.count(), 16);
        ++byJitter[jitter.count()];
    }
    // Every amount is taken, and none by more than a quarter of the children
    // (a sixteenth each on average).
    EXPECT_EQ(byJitter.size(), 16u);
    for (const auto& [jitter, count] : byJitter) {
        EXPECT_LE(count, children / 4) << jitter << " us";
    }
}

TEST(LinkRetry, WaitsGrowOnlyAfterTheFirstAttemptsAndStayBounded) {
    const int child = 0;
    const microseconds jitter = linkRetryJitter(&child);
    for (unsigned attempt = 0; attempt <= 2; ++attempt) {
        EXPECT_EQ(linkRetryWait(attempt, &child), microseconds(0)) << attempt;
    }
    EXPECT_EQ(linkRetryWait(3, &child), microseconds(3) + jitter);
    EXPECT_EQ(linkRetryWait(16, &child), microseconds(16) + jitter);
    EXPECT_EQ(linkRetryWait(1000000, &child), microseconds(16) + jitter);
}

}  // namespace
