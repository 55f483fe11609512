// SPDX-License-Identifier: Apache-2.0
// A report whose completion broadcast cannot copy its observers.
#include <TvrnMxFoundation/MxProgress.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <new>
#include <vector>

#include "AllocationProbe.h"
#include "RecordingObserver.h"

namespace Tavrin::Meridane::Foundation {
namespace {

using Testing::CallbackObserver;
using Testing::RecordingObserver;
using Testing::Report;

// A tree of five levels that all complete with one increment of the leaf.
// The root's one observer, on its update, registers more observers than a
// copy has room for, and makes the next allocation fail: the copy for the
// root's completion. Only the root's observers may miss that completion;
// every level below was copied on the way up, and hears its update and its
// completion.
TEST(MxProgressOutOfMemory, ACompletionThatCannotBeCopiedLeavesTheLevelsBelowTheirReports) {
    if (Testing::libraryAllocationsUnseen != nullptr) {
        GTEST_SKIP() << Testing::libraryAllocationsUnseen;
    }

    constexpr std::size_t levelCount = 5;
    constexpr std::size_t observersPerLevel = 3;
    std::vector<std::shared_ptr<MxProgress>> levels;
    for (std::size_t i = 0; i < levelCount; ++i) {
        levels.push_back(std::make_shared<MxProgress>(1.0f));
        if (i > 0) {
            levels[i - 1]->addChildWithPendingCount(levels[i], 1.0f);
        }
    }
    std::vector<std::vector<std::shared_ptr<RecordingObserver>>> observers(levelCount);
    for (std::size_t i = 1; i < levelCount; ++i) {
        for (std::size_t j = 0; j < observersPerLevel; ++j) {
            observers[i].push_back(std::make_shared<RecordingObserver>());
            levels[i]->addObserver(observers[i].back());
        }
    }
    std::vector<std::shared_ptr<RecordingObserver>> latecomers;
    bool rootUpdated = false;
    const auto crowding = std::make_shared<CallbackObserver>([&](const auto&, float) {
        rootUpdated = true;
        for (int i = 0; i < 12; ++i) {
            latecomers.push_back(std::make_shared<RecordingObserver>());
            levels[0]->addObserver(latecomers.back());
        }
        Testing::failNextAllocationOnThisThread();
    });
    levels[0]->addObserver(crowding);

    EXPECT_THROW(levels.back()->incrementCompletedUnitCount(1.0f), std::bad_alloc);

    EXPECT_TRUE(rootUpdated);
    for (const auto& latecomer : latecomers) {
        EXPECT_TRUE(latecomer->reports().empty());
    }
    for (std::size_t i = 1; i < levelCount; ++i) {
        for (const auto& observer : observers[i]) {
            const std::vector<Report> heard = observer->reports();
            ASSERT_EQ(heard.size(), 2u) << "level " << i;
            EXPECT_EQ(heard[0].kind, Report::Kind::Updated) << "level " << i;
            EXPECT_EQ(heard[1].kind, Report::Kind::Completed) << "level " << i;
        }
        EXPECT_TRUE(levels[i]->isComplete()) << "level " << i;
    }
    EXPECT_TRUE(levels[0]->isComplete());
}

}  // namespace
}  // namespace Tavrin::Meridane::Foundation
