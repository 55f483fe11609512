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

// A tree of five levels, root first, that all complete with one increment
// of the leaf. On one level, the last observer, on its update, registers
// more observers than a copy has room for, and makes the next allocation
// fail: the copy for that level's completion. Only that level's observers
// may miss its completion: the levels above were delivered first, and the
// levels below were copied on the way up, so each hears its update and its
// completion.
TEST(MxProgressOutOfMemory, ACompletionThatCannotBeCopiedLeavesTheOtherLevelsTheirReports) {
    if (Testing::libraryAllocationsUnseen != nullptr) {
        GTEST_SKIP() << Testing::libraryAllocationsUnseen;
    }

    constexpr std::size_t levelCount = 5;
    constexpr std::size_t observersPerLevel = 3;
    // The root, a level in the middle (delivered from the waiting list), and
    // the leaf the report starts from.
    for (const std::size_t crowded : {std::size_t{0}, std::size_t{2}, levelCount - 1}) {
        SCOPED_TRACE(testing::Message() << "crowded level " << crowded);
        std::vector<std::shared_ptr<MxProgress>> levels;
        std::vector<std::vector<std::shared_ptr<RecordingObserver>>> observers(levelCount);
        for (std::size_t i = 0; i < levelCount; ++i) {
            levels.push_back(std::make_shared<MxProgress>(1.0f));
            if (i > 0) {
                levels[i - 1]->addChildWithPendingCount(levels[i], 1.0f);
            }
        }
        // Observers after the links, which replace a child's observers.
        for (std::size_t i = 0; i < levelCount; ++i) {
            for (std::size_t j = 0; j < observersPerLevel; ++j) {
                observers[i].push_back(std::make_shared<RecordingObserver>());
                levels[i]->addObserver(observers[i].back());
            }
        }
        std::vector<std::shared_ptr<RecordingObserver>> latecomers;
        const auto crowding = std::make_shared<CallbackObserver>([&](const auto&, float) {
            for (int i = 0; i < 64; ++i) {
                latecomers.push_back(std::make_shared<RecordingObserver>());
                levels[crowded]->addObserver(latecomers.back());
            }
            Testing::failNextAllocationOnThisThread();
        });
        levels[crowded]->addObserver(crowding);

        EXPECT_THROW(levels.back()->incrementCompletedUnitCount(1.0f), std::bad_alloc);

        EXPECT_EQ(latecomers.size(), 64u);
        for (const auto& latecomer : latecomers) {
            EXPECT_TRUE(latecomer->reports().empty());
        }
        for (std::size_t i = 0; i < levelCount; ++i) {
            EXPECT_TRUE(levels[i]->isComplete()) << "level " << i;
            std::vector<Report::Kind> expected{Report::Kind::Updated};
            if (i != crowded) {
                expected.push_back(Report::Kind::Completed);
            }
            for (const auto& observer : observers[i]) {
                std::vector<Report::Kind> heard;
                for (const Report& report : observer->reports()) {
                    heard.push_back(report.kind);
                }
                EXPECT_EQ(heard, expected) << "level " << i;
            }
        }
    }
}

}  // namespace
}  // namespace Tavrin::Meridane::Foundation
