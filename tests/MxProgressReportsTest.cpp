// SPDX-License-Identifier: Apache-2.0
// What observers hear of a change, and in what order: an update for every
// effective change and a completion after each one at or past the total, a
// report that climbs to the root before the observers of the level it
// started from, every observer of a level in order of registration, and a
// derived class's own report, which its parent hears as any other.
#include <TvrnMxFoundation/MxProgress.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "AllocationProbe.h"
#include "Observed.h"
#include "RecordingObserver.h"
#include "Routes.h"

namespace Tavrin::Meridane::Foundation {
namespace {

using Testing::Announcing;
using Testing::CallbackObserver;
using Testing::LevelRecorder;
using Testing::Observed;
using Testing::RecordingObserver;
using Testing::Report;
using Testing::Route;

TEST(MxProgressReports, CompletionFollowsEveryChangeAtOrPastTheTotal) {
    Observed observed(2.0f);
    ++*observed.progress;
    ++*observed.progress;
    ++*observed.progress;
    observed.progress->setCompletedUnitCount(5.0f);
    EXPECT_EQ(
        observed.reports(),
        (std::vector<Report>{observed.updated(1.0f), observed.updated(1.0f), observed.completed(),
                             observed.updated(1.0f), observed.completed(), observed.updated(2.0f),
                             observed.completed()}));
}

TEST(MxProgressReports, ReachEveryObserverWhateverTheirNumber) {
    for (const bool linked : {false, true}) {
        for (std::size_t count = 1; count <= 7; ++count) {
            SCOPED_TRACE(::testing::Message() << count << " observers, linked " << linked);
            const auto parent = std::make_shared<MxProgress>(100.0f);
            const auto progress = std::make_shared<MxProgress>(2.0f);
            if (linked) {
                parent->addChildWithPendingCount(progress, 100.0f);
            }
            std::vector<int> calls;
            std::vector<std::shared_ptr<CallbackObserver>> observers;
            for (std::size_t i = 0; i < count; ++i) {
                observers.push_back(std::make_shared<CallbackObserver>(
                    [&calls, i](auto&&, float) { calls.push_back(static_cast<int>(i)); },
                    [&calls, i](auto&&, float) { calls.push_back(100 + static_cast<int>(i)); }));
                progress->addObserver(observers.back());
            }
            *progress += 2.0f;
            std::vector<int> expected;
            for (std::size_t i = 0; i < count; ++i) {
                expected.push_back(static_cast<int>(i));
            }
            for (std::size_t i = 0; i < count; ++i) {
                expected.push_back(100 + static_cast<int>(i));
            }
            EXPECT_EQ(calls, expected);
            EXPECT_EQ(parent->getCompletedUnitCount(), linked ? 100.0f : 0.0f);
        }
    }
}

TEST(MxProgressReports, ClimbInOrderWithCompletionsBetween) {
    // Each level's update and completion come before the level below hears:
    // the parent, and everything above it, is told first.
    std::vector<std::shared_ptr<MxProgress>> chain;
    for (int level = 0; level < 3; ++level) {
        chain.push_back(std::make_shared<MxProgress>(static_cast<float>(level + 1)));
        if (level > 0) {
            chain[static_cast<std::size_t>(level) - 1]->addChildWithPendingCount(
                chain.back(), static_cast<float>(level));
        }
    }
    std::vector<std::string> heard;
    const auto observer = std::make_shared<CallbackObserver>(
        [&](const std::shared_ptr<MxProgress>& p, float) {
            heard.push_back("updated " + std::to_string(LevelRecorder::levelOf(*p)));
        },
        [&](const std::shared_ptr<MxProgress>& p, float) {
            heard.push_back("completed " + std::to_string(LevelRecorder::levelOf(*p)));
        });
    for (const auto& level : chain) {
        level->addObserver(observer);
    }
    chain.back()->setCompletedUnitCount(3.0f);
    EXPECT_EQ(heard, (std::vector<std::string>{"updated 0", "completed 0", "updated 1",
                                               "completed 1", "updated 2", "completed 2"}));
}

TEST(MxProgressReports, ClimbThroughLevelsWithAndWithoutObservers) {
    // Five levels, each tick worth exactly 1 everywhere; observers on the
    // middle and the root only. The root hears first: a parent is reported
    // to before the observers of the child that advanced it.
    std::vector<std::shared_ptr<MxProgress>> chain;
    for (std::size_t level = 0; level < 5; ++level) {
        chain.push_back(std::make_shared<MxProgress>(8.0f));
        if (level > 0) {
            chain[level]->addChildWithPendingCount(chain[level - 1], 8.0f);
        }
    }
    std::vector<Report> order;
    const auto middle =
        std::make_shared<CallbackObserver>([&order](const std::shared_ptr<MxProgress>& p, float d) {
            order.push_back(Report::updated(p.get(), d));
        });
    const auto root = std::make_shared<CallbackObserver>(
        [&order](const std::shared_ptr<MxProgress>& p, float d) {
            order.push_back(Report::updated(p.get(), d));
        },
        [&order](const std::shared_ptr<MxProgress>& p, float) {
            order.push_back(Report::completed(p.get()));
        });
    chain[2]->addObserver(middle);
    chain[4]->addObserver(root);

    for (int tick = 0; tick < 8; ++tick) {
        ++*chain[0];
    }
    for (const auto& level : chain) {
        EXPECT_EQ(level->getCompletedUnitCount(), 8.0f);
    }
    ASSERT_EQ(order.size(), 17u);
    EXPECT_EQ(order[0], Report::updated(chain[4].get(), 1.0f));
    EXPECT_EQ(order[1], Report::updated(chain[2].get(), 1.0f));
    EXPECT_EQ(order[15], Report::completed(chain[4].get()));
    EXPECT_EQ(order[16], Report::updated(chain[2].get(), 1.0f));
}

TEST(MxProgressReports, ToAFewObserversPerLevelAllocateNothing) {
    if (Testing::libraryAllocationsUnseen != nullptr) {
        GTEST_SKIP() << Testing::libraryAllocationsUnseen;
    }

    const auto root = std::make_shared<MxProgress>(1.0e6f);
    const auto leaf = std::make_shared<MxProgress>(1.0e6f);
    root->addChildWithPendingCount(leaf, 1.0e6f);
    std::vector<std::shared_ptr<CallbackObserver>> observers;
    for (const auto& level : {root, leaf}) {
        for (int i = 0; i < 4; ++i) {
            observers.push_back(std::make_shared<CallbackObserver>([](auto&&, float) {}));
            level->addObserver(observers.back());
        }
    }
    ++*leaf;  // the first report may look up and remember the owners

    const std::size_t before = Testing::allocationsOnThisThread();
    for (int i = 0; i < 100; ++i) {
        ++*leaf;
        leaf->setCompletedUnitCount(leaf->getCompletedUnitCount() + 0.5f);
    }
    EXPECT_EQ(Testing::allocationsOnThisThread(), before);
    EXPECT_EQ(root->getCompletedUnitCount(), 151.0f);
}

// The child's report reaches its parent as any report does, whether sent
// through the delegator or the plain broadcast: the parent takes its share,
// and everything above hears before the child's own observers. The child's
// counts do not change.
class OnAnnouncingRoutes : public Testing::RouteTest {
protected:
    void send(Announcing& child, const std::shared_ptr<MxProgress>& about, float delta) const {
        if (route() == Route::delegate) {
            child.announce(about, delta);
        } else {
            child.broadcastAbout(about, delta);
        }
    }
    void sendCompletion(Announcing& child) const {
        if (route() == Route::delegate) {
            child.announceCompletion();
        } else {
            child.broadcastCompletion();
        }
    }
};

TEST_P(OnAnnouncingRoutes, AParentHearsOfAChildThatReportsItsOwnChange) {
    Observed root(100.0f);
    Observed parent(40.0f);
    const auto child = std::make_shared<Announcing>(10.0f);
    const auto sibling = std::make_shared<MxProgress>(4.0f);
    root.progress->addChildWithPendingCount(parent.progress, 50.0f);
    parent.progress->addChildWithPendingCount(child, 10.0f);
    parent.progress->addChildWithPendingCount(sibling, 20.0f);
    // One log on all three levels, so that it shows the order among them.
    const auto heard = std::make_shared<RecordingObserver>();
    root.progress->addObserver(heard);
    parent.progress->addObserver(heard);
    child->addObserver(heard);

    send(*child, child, 5.0f);
    EXPECT_EQ(child->getCompletedUnitCount(), 0.0f);
    EXPECT_EQ(parent.progress->getCompletedUnitCount(), 5.0f);
    EXPECT_EQ(root.progress->getCompletedUnitCount(), 6.25f);
    EXPECT_EQ(heard->reports(), (std::vector<Report>{Report::updated(root.progress.get(), 6.25f),
                                                     Report::updated(parent.progress.get(), 5.0f),
                                                     Report::updated(child.get(), 5.0f)}));

    // About another child of the parent: its share, by that child's total.
    heard->clear();
    send(*child, sibling, 2.0f);
    EXPECT_EQ(parent.progress->getCompletedUnitCount(), 15.0f);
    EXPECT_EQ(heard->reports().back(), Report::updated(sibling.get(), 2.0f));
    // About a progress that is none of the parent's children: the parent
    // ignores it, the child's observers still hear it.
    heard->clear();
    const auto stranger = std::make_shared<MxProgress>(1.0f);
    send(*child, stranger, 1.0f);
    EXPECT_EQ(parent.progress->getCompletedUnitCount(), 15.0f);
    EXPECT_EQ(heard->reports(), (std::vector<Report>{Report::updated(stranger.get(), 1.0f)}));
    // A completion goes to the child's observers alone.
    heard->clear();
    sendCompletion(*child);
    EXPECT_EQ(heard->reports(), (std::vector<Report>{Report::completed(child.get())}));
}

INSTANTIATE_TEST_SUITE_P(MxProgressReports, OnAnnouncingRoutes, Testing::announcingRoutes,
                         Testing::routeName);

}  // namespace
}  // namespace Tavrin::Meridane::Foundation
