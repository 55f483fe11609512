// SPDX-License-Identifier: Apache-2.0
// The paths a user can take that ordinary tests do not draw: any depth, any
// scheduling priority, any contention, any size. Each stall fails through a
// watchdog with a message instead of hanging the run.
#include <TvrnMxFoundation/MxProgress.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <pthread.h>
#include <sched.h>
#endif

#include "RecordingObserver.h"
#include "Threads.h"
#include "TrackingAllocator.h"
#include "Watchdog.h"

namespace Tavrin::Meridane::Foundation {
namespace {

using Testing::CallbackObserver;
using Testing::RecordingObserver;
using Testing::Report;
using Testing::runTogether;
using Testing::Watchdog;

// Far above what any of these takes even under a sanitizer on a slow
// machine; only a stall reaches it.
constexpr std::chrono::seconds stallLimit{120};

// Records which level each report came from, by the progress's total, which
// each level's is made to tell: total 1 + its depth below the root.
class LevelRecorder final : public MxProgressReporting {
public:
    void progressUpdated(const std::shared_ptr<MxProgress>& progress, float /*delta*/) override {
        updates.push_back(levelOf(*progress));
    }
    void progressCompleted(const std::shared_ptr<MxProgress>& progress) override {
        completions.push_back(levelOf(*progress));
    }
    static int levelOf(MxProgress& progress) {
        return static_cast<int>(progress.getTotalUnitCount()) - 1;
    }

    std::vector<int> updates;
    std::vector<int> completions;
};

TEST(MxProgressDepth, AReportClimbsAMillionObservedLevelsOnASmallStack) {
    // Built bottom up: each new level is a fresh parent of the one before.
    // Level k (0 at the root) has total and pending count k + 1, so that an
    // advance of the whole leaf is the whole of every level above it.
    constexpr int depth = 1'000'000;
    const auto recorder = std::make_shared<LevelRecorder>();
    std::vector<std::shared_ptr<MxProgress>> chain(depth);  // chain[k] is level k
    {
        const Watchdog watchdog("linking a chain bottom up", stallLimit);
        for (int level = depth - 1; level >= 0; --level) {
            const auto size = static_cast<float>(level + 1);
            auto& made = chain[static_cast<std::size_t>(level)];
            made = std::make_shared<MxProgress>(size);
            if (level + 1 < depth) {
                made->addChildWithPendingCount(chain[static_cast<std::size_t>(level) + 1], size);
            }
        }
    }
    for (const auto& level : chain) {
        level->addObserver(recorder);
    }
    const Watchdog watchdog("a report up a million levels", stallLimit);
    Testing::runOnStackOf(std::size_t{256} * 1024,
                          [&] { chain.back()->setCompletedUnitCount(depth); });

    ASSERT_EQ(recorder->updates.size(), static_cast<std::size_t>(depth));
    ASSERT_EQ(recorder->completions.size(), static_cast<std::size_t>(depth));
    // The root hears first, then each level below it in turn.
    for (int level = 0; level < depth; ++level) {
        ASSERT_EQ(recorder->updates[static_cast<std::size_t>(level)], level);
        ASSERT_EQ(recorder->completions[static_cast<std::size_t>(level)], level);
    }
    EXPECT_TRUE(chain.front()->isComplete());
}

TEST(MxProgressDepth, ReportsClimbInOrderWithCompletionsBetween) {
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

TEST(MxProgressLinking, InexactPendingCountsGrowTheTotalInConstantTime) {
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

TEST(MxProgressLinking, AcceptsALinkThatAStaleEntryWouldSeemToCloseIntoACircle) {
    // The child moves from `first` to `second`; `first` keeps its entry but
    // hears nothing from it. Reports follow links, so `first` may now become
    // the child's own child.
    const auto first = std::make_shared<MxProgress>(10.0f);
    const auto second = std::make_shared<MxProgress>(10.0f);
    const auto child = std::make_shared<MxProgress>(10.0f);
    first->addChildWithPendingCount(child, 10.0f);
    second->addChildWithPendingCount(child, 10.0f);

    child->addChildWithPendingCount(first, 10.0f);
    *first += 1.0f;
    EXPECT_EQ(child->getCompletedUnitCount(), 1.0f);
    EXPECT_EQ(second->getCompletedUnitCount(), 1.0f);
    EXPECT_EQ(first->getCompletedUnitCount(), 1.0f) << "no report came back around";

    // This one would close a circle: first reports to child, child to second.
    second->addChildWithPendingCount(first, 10.0f);
    first->addChildWithPendingCount(second, 10.0f);
    *first += 1.0f;
    EXPECT_EQ(second->getCompletedUnitCount(), 2.0f);
}

TEST(MxProgressLinking, AttachingASubtreeFinishesWhileOthersLinkInsideIt) {
    // A subtree of 2,000 nodes, its root linked under a new parent while
    // eight threads keep linking new leaves into it, with pending counts
    // whose sums round, which once made each of those links slow.
    constexpr std::size_t nodes = 2000;
    constexpr int linkers = 8;
    std::vector<std::shared_ptr<MxProgress>> subtree;
    subtree.push_back(std::make_shared<MxProgress>(1.0f));
    for (std::size_t i = 1; i < nodes; ++i) {
        subtree.push_back(std::make_shared<MxProgress>(1.0f));
        subtree[(i - 1) / 4]->addChildWithPendingCount(subtree.back(), 1.0f);
    }
    const auto parent = std::make_shared<MxProgress>(1.0f);
    std::atomic<bool> attached{false};
    std::atomic<long> links{0};
    const Watchdog watchdog("attaching a subtree among busy linkers", stallLimit);
    runTogether(linkers + 1, [&](int thread) {
        if (thread == linkers) {
            // Let the linkers get going first.
            while (links.load() < 20000) {
                std::this_thread::yield();
            }
            parent->addChildWithPendingCount(subtree.front(), 1.0f);
            attached = true;
            return;
        }
        // Into the nodes a search of the subtree meets first, and into all.
        for (std::size_t i = static_cast<std::size_t>(thread); !attached; i += linkers) {
            subtree[i % (i % 2 == 0 ? 5 : nodes)]->addChildWithPendingCount(
                std::make_shared<MxProgress>(1.0f), 0.1f);
            ++links;
        }
    });
    subtree.back()->setCompletedUnitCount(1.0f);
    EXPECT_GT(parent->getCompletedUnitCount(), 0.0f) << "the subtree reports to the parent";
}

TEST(MxProgressLinking, LinksFinishWhileObserversComeAndGoAbove) {
    // The cycle check reads the links above the new parent; threads adding
    // and dropping observers there change the lists, not the links, and
    // must not hold the check up. Each linked child is itself a parent, so
    // that every link walks up the chain.
    constexpr int churners = 4;
    constexpr int links = 10000;
    std::vector<std::shared_ptr<MxProgress>> chain;
    for (int level = 0; level < 3; ++level) {
        chain.push_back(std::make_shared<MxProgress>(1.0f));
        if (level > 0) {
            chain[static_cast<std::size_t>(level) - 1]->addChildWithPendingCount(chain.back(),
                                                                                 1.0f);
        }
    }
    std::atomic<bool> linked{false};
    std::vector<std::shared_ptr<MxProgress>> subtrees;
    subtrees.reserve(links);
    const Watchdog watchdog("linking while observers come and go above", stallLimit);
    runTogether(churners + 1, [&](int thread) {
        if (thread < churners) {
            for (std::size_t i = static_cast<std::size_t>(thread); !linked; ++i) {
                MxProgress& level = *chain[i % chain.size()];
                level.addObserver(std::make_shared<RecordingObserver>());  // expires at once
                level.removeExpiredObserver();
            }
            return;
        }
        for (int i = 0; i < links; ++i) {
            subtrees.push_back(std::make_shared<MxProgress>(1.0f));
            subtrees.back()->addChildWithPendingCount(std::make_shared<MxProgress>(1.0f), 1.0f);
            chain.back()->addChildWithPendingCount(subtrees.back(), 1.0f);
        }
        linked = true;
    });
    EXPECT_EQ(chain.back()->getTotalUnitCount(), static_cast<float>(links));
    subtrees.back()->setCompletedUnitCount(1.0f);
    EXPECT_EQ(chain.back()->getCompletedUnitCount(), 1.0f);
}

TEST(MxProgressLinking, LinksFinishUnderAParentWhoseChildrenAreBusyReporting) {
    // Thirty-two children report without pause to a parent with an observer,
    // owned or never owned, while another thread links new children to it.
    constexpr int reporters = 32;
    constexpr int newChildren = 200;
    for (const bool owned : {true, false}) {
        SCOPED_TRACE(owned ? "owned parent" : "never-owned parent");
        std::shared_ptr<MxProgress> owner;
        auto* parent = new MxProgress(1.0e9f);
        if (owned) {
            owner = parent->shared_from_this();
        }
        const auto recorder = std::make_shared<RecordingObserver>();
        parent->addObserver(recorder);
        std::vector<std::shared_ptr<MxProgress>> children;
        for (int i = 0; i < reporters; ++i) {
            children.push_back(std::make_shared<MxProgress>(1.0e9f));
            parent->addChildWithPendingCount(children.back(), 1.0e9f);
        }
        std::atomic<bool> linked{false};
        std::atomic<long> madeLinks{0};
        {
            const Watchdog watchdog("linking under a parent busy with reports", stallLimit,
                                    &madeLinks);
            runTogether(reporters + 1, [&](int thread) {
                if (thread < reporters) {
                    while (!linked) {
                        ++*children[static_cast<std::size_t>(thread)];
                    }
                    return;
                }
                for (int i = 0; i < newChildren; ++i) {
                    parent->addChildWithPendingCount(std::make_shared<MxProgress>(1.0f), 1.0f);
                    ++madeLinks;
                }
                linked = true;
            });
        }
        EXPECT_EQ(madeLinks.load(), newChildren);
        if (!owned) {
            delete parent;
        }
    }
}

#if defined(__linux__)
// Pins the calling thread to `processor`, and makes it real-time if
// `realTime`; false if the system refuses either.
bool runOn(std::size_t processor, bool realTime) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(processor, &set);
    if (pthread_setaffinity_np(pthread_self(), sizeof set, &set) != 0) {
        return false;
    }
    if (!realTime) {
        return true;
    }
    sched_param parameters{};
    parameters.sched_priority = sched_get_priority_min(SCHED_FIFO);
    return pthread_setschedparam(pthread_self(), SCHED_FIFO, &parameters) == 0;
}

#endif

TEST(MxProgressPriority, NeitherRoleStallsARealTimeThreadSharingItsProcessor) {
    // A real-time thread runs until it blocks. It naps after each operation,
    // so the normal thread on its processor runs, takes the list's lock, and
    // is often holding it when the real-time thread wakes and preempts it.
    // A waiter that spun or yielded would then keep the holder from ever
    // running again, until the kernel's real-time throttling stepped in
    // about once a second.
#if !defined(__linux__)
    GTEST_SKIP() << "needs Linux's sched_setaffinity and SCHED_FIFO";
#else
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
        GTEST_SKIP() << "cannot read the processors this process may use";
    }
    std::size_t processor = 0;
    while (!CPU_ISSET(processor, &allowed)) {
        ++processor;
    }
    constexpr int operations = 2000;
    for (const bool realTimeReports : {true, false}) {
        SCOPED_TRACE(realTimeReports ? "real-time reporter" : "real-time observer adder");
        const auto progress = std::make_shared<MxProgress>(1.0e9f);
        const auto steady = std::make_shared<RecordingObserver>();
        progress->addObserver(steady);
        std::atomic<bool> refused{false};
        std::atomic<bool> realTimeDone{false};
        {
            const Watchdog watchdog("a real-time thread and a normal one on one processor",
                                    stallLimit);
            runTogether(2, [&](int thread) {
                const bool realTime = thread == 0;
                if (!runOn(processor, realTime)) {
                    refused = true;
                    realTimeDone = true;
                    return;
                }
                const bool reports = realTime == realTimeReports;
                std::vector<std::shared_ptr<RecordingObserver>> passing;
                for (int i = 0; realTime ? i < operations : !realTimeDone; ++i) {
                    if (reports) {
                        ++*progress;
                    } else {
                        passing.push_back(std::make_shared<RecordingObserver>());
                        progress->addObserver(passing.back());
                        if (passing.size() > 4) {
                            passing.erase(passing.begin());
                        }
                        // Keeps the list short: the adder outruns the reports.
                        progress->removeExpiredObserver();
                    }
                    if (realTime) {
                        std::this_thread::sleep_for(std::chrono::microseconds(20));
                    }
                }
                if (realTime) {
                    realTimeDone = true;
                }
            });
        }
        if (refused) {
            GTEST_SKIP() << "real-time scheduling or processor affinity is not permitted here";
        }
        EXPECT_EQ(progress->getCompletedUnitCount(), steady->updatedSum());
        EXPECT_GT(progress->getCompletedUnitCount(), 0.0f);
    }
#endif
}

TEST(MxProgressContention, AWriterGetsInWhileReadersKeepArriving) {
    // Reports take the list's lock shared, without pause, from several
    // threads; adding an observer takes it exclusively and must not starve.
    constexpr int reporters = 8;
    constexpr int additions = 2000;
    const auto progress = std::make_shared<MxProgress>(1.0e9f);
    progress->addObserver(std::make_shared<RecordingObserver>());  // expires at once
    std::vector<std::shared_ptr<RecordingObserver>> added;
    std::atomic<bool> finished{false};
    std::atomic<long> madeAdditions{0};
    const Watchdog watchdog("adding observers among busy reporters", stallLimit, &madeAdditions);
    runTogether(reporters + 1, [&](int thread) {
        if (thread < reporters) {
            while (!finished) {
                ++*progress;
            }
            return;
        }
        for (int i = 0; i < additions; ++i) {
            added.push_back(std::make_shared<RecordingObserver>());
            progress->addObserver(added.back());
            ++madeAdditions;
        }
        finished = true;
    });
    EXPECT_EQ(madeAdditions.load(), additions);
    ++*progress;
    for (const auto& observer : added) {
        ASSERT_FALSE(observer->reports().empty());
    }
}

TEST(MxProgressOwnership, AdoptionWhileOthersAdvanceRacesNothingAndLosesNothing) {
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

TEST(MxProgressOwnership, ADestroyedChildLeavesOnlyItsCountsInItsParent) {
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

TEST(MxProgressOwnership, AChildWithoutObserversMayBeDestroyedByItsParentsObserver) {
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

TEST(MxProgressOwnership, AnObserverAddedWhileChildrenReportIsHandedTheParent) {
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

}  // namespace
}  // namespace Tavrin::Meridane::Foundation
