// SPDX-License-Identifier: Apache-2.0
// The paths a user can take that ordinary tests do not draw: any depth, any
// scheduling priority, any contention, no memory left, and random operations
// from several threads on one forest. Each stall fails through a watchdog
// with a message instead of hanging the run.
#include <TvrnMxFoundation/MxProgress.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <pthread.h>
#include <sched.h>
#endif

#include "AllocationProbe.h"
#include "RecordingObserver.h"
#include "Routes.h"
#include "Teardown.h"
#include "Threads.h"
#include "Watchdog.h"

namespace Tavrin::Meridane::Foundation {
namespace {

using Testing::Announcing;
using Testing::CallbackObserver;
using Testing::LevelRecorder;
using Testing::RecordingObserver;
using Testing::Report;
using Testing::runTogether;
using Testing::stallLimit;
using Testing::teardownRounds;
using Testing::teardownTotal;
using Testing::Watchdog;
using Testing::whileReporting;

// --- Depth --------------------------------------------------------------

TEST(MxProgressLimits, AReportClimbsAMillionObservedLevelsOnASmallStack) {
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

// --- Priority and contention ---------------------------------------------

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

TEST(MxProgressLimits, NeitherRoleStallsARealTimeThreadSharingItsProcessor) {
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

TEST(MxProgressLimits, AWriterGetsInWhileReadersKeepArriving) {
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

// --- Out of memory -------------------------------------------------------

// A report whose copies of the observers cannot grow still changes every
// count up to the root, throws std::bad_alloc once it has, and leaves no
// lock held; so does a report a derived class sends of its own, whose
// parents change. The inline room for a report holds a few levels of a few
// observers, so the first allocation is where it spills: past a few
// observed levels, or past a few observers on one level.
class OnEveryRoute : public Testing::RouteTest {};

TEST_P(OnEveryRoute, AReportThatCannotCopyItsObserversStillClimbsToTheRoot) {
    if (Testing::libraryAllocationsUnseen != nullptr) {
        GTEST_SKIP() << Testing::libraryAllocationsUnseen;
    }

    struct Shape {
        int observedLevels;
        int observersPerLevel;
    };
    for (const Shape shape : {Shape{6, 1}, Shape{2, 10}, Shape{1, 9}}) {
        SCOPED_TRACE(testing::Message() << shape.observedLevels << " levels of "
                                        << shape.observersPerLevel << " observers");
        const auto root = std::make_shared<MxProgress>(1.0f);
        const auto leaf = std::make_shared<Announcing>(1.0f);
        std::vector<std::shared_ptr<MxProgress>> levels{root};
        std::vector<std::shared_ptr<RecordingObserver>> observers;
        for (int i = 0; i < shape.observedLevels; ++i) {
            levels.push_back(i + 1 == shape.observedLevels ? leaf
                                                           : std::make_shared<MxProgress>(1.0f));
            levels[levels.size() - 2]->addChildWithPendingCount(levels.back(), 1.0f);
            for (int j = 0; j < shape.observersPerLevel; ++j) {
                observers.push_back(std::make_shared<RecordingObserver>());
                levels.back()->addObserver(observers.back());
            }
        }
        // The leaf's own counts move on the routes that change them only,
        // and its observers then hear a completion too.
        const bool leafChanges = Testing::changesItsCounts(route());
        const std::size_t firstOfLeaf =
            observers.size() - static_cast<std::size_t>(shape.observersPerLevel);

        Testing::failNextAllocationOnThisThread();
        EXPECT_THROW(Testing::advance(route(), *leaf, 0.5f), std::bad_alloc);
        for (const auto& level : levels) {
            EXPECT_EQ(level->getCompletedUnitCount(), level != leaf || leafChanges ? 0.5f : 0.0f);
        }
        std::vector<std::size_t> heard;
        for (const auto& observer : observers) {
            heard.push_back(observer->reports().size());
            EXPECT_LE(heard.back(), 1u);
        }

        // Nothing was left locked or half-copied: the next report reaches all.
        Testing::advance(route(), *leaf, 0.5f);
        EXPECT_TRUE(root->isComplete());
        for (std::size_t i = 0; i < observers.size(); ++i) {
            const std::size_t more = i >= firstOfLeaf && !leafChanges ? 1 : 2;
            EXPECT_EQ(observers[i]->reports().size(), heard[i] + more) << "observer " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(MxProgressLimits, OnEveryRoute, Testing::everyRoute, Testing::routeName);

// A tree of five levels, root first, that all complete with one increment
// of the leaf. On one level, the last observer, on its update, registers
// more observers than a copy has room for, and makes the next allocation
// fail: the copy for that level's completion. Only that level's observers
// may miss its completion: the levels above were delivered first, and the
// levels below were copied on the way up, so each hears its update and its
// completion.
TEST(MxProgressLimits, ACompletionThatCannotBeCopiedLeavesTheOtherLevelsTheirReports) {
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

// --- Torture ------------------------------------------------------------

// Several threads run random operations on one shared forest, then the
// invariants that hold whatever the interleaving are checked.
//
// Every total is 2^24 and every pending count 2^18, so each level passes on
// exactly 1/64 of its child's advance and no total ever grows (a parent never
// gets more than 64 entries): a leaf tick of 4096 adds 64 to its middle and 1
// to its root. All counts stay integers below 2^24, exact in any order.
namespace Torture {

constexpr float total = 16777216.0f;  // 2^24
constexpr float pending = 262144.0f;  // 2^18: a share is 1/64 of a child's advance
constexpr float leafTick = 4096.0f;
constexpr float middleTick = 64.0f;
constexpr int leafTicksMax = 4000;  // keeps a leaf below 2^24
constexpr int leavesPerMiddleMax = 56;
constexpr std::size_t roots = 3;
constexpr std::size_t middles = 6;
constexpr int threadCount = 4;
constexpr int steps = 20000;

std::atomic<int> liveProgresses{0};
std::atomic<int> liveObservers{0};

// Counts itself, so that the test can tell that nothing outlives it.
class CountedProgress : public MxProgress {
public:
    explicit CountedProgress(float totalUnitCount) : MxProgress(totalUnitCount) {
        ++liveProgresses;
    }
    ~CountedProgress() override { --liveProgresses; }
    CountedProgress(const CountedProgress&) = delete;
    CountedProgress& operator=(const CountedProgress&) = delete;
};

// Sums the deltas it hears of; counts itself too.
class SummingObserver final : public MxProgressReporting {
public:
    SummingObserver() { ++liveObservers; }
    ~SummingObserver() { --liveObservers; }
    SummingObserver(const SummingObserver&) = delete;
    SummingObserver& operator=(const SummingObserver&) = delete;

    void progressUpdated(const std::shared_ptr<MxProgress>& /*progress*/, float delta) override {
        std::lock_guard guard(mutex_);
        sum_ += static_cast<double>(delta);
    }
    void progressCompleted(const std::shared_ptr<MxProgress>& /*progress*/) override {}

    double total() {
        std::lock_guard guard(mutex_);
        return sum_;
    }

private:
    std::mutex mutex_;
    double sum_ = 0.0;
};

std::shared_ptr<MxProgress> makeProgress() { return std::make_shared<CountedProgress>(total); }

struct Forest {
    Forest() {
        for (std::size_t i = 0; i < roots; ++i) {
            rootNodes.push_back(makeProgress());
            rootObservers.push_back(std::make_shared<SummingObserver>());
            rootNodes.back()->addObserver(rootObservers.back());
        }
        for (std::size_t i = 0; i < middles; ++i) {
            middleNodes.push_back(makeProgress());
            rootNodes[i % roots]->addChildWithPendingCount(middleNodes.back(), pending);
        }
    }

    std::vector<std::shared_ptr<MxProgress>> rootNodes;
    std::vector<std::shared_ptr<SummingObserver>> rootObservers;
    std::vector<std::shared_ptr<MxProgress>> middleNodes;
    std::array<std::atomic<int>, roots> rootTicks{};
    std::array<std::atomic<int>, middles> middleTicks{};
    // The leaf ticks that reached each middle, and its leaves so far.
    std::array<std::atomic<long>, middles> middleLeafTicks{};
    std::array<std::atomic<int>, middles> leavesLinked{};

    // Roots made to move a middle to: a middle already linked to every root
    // would otherwise stay put, since a parent ignores a child it has.
    std::mutex extraMutex;
    std::vector<std::shared_ptr<MxProgress>> extraRoots;           // guarded by extraMutex
    std::vector<std::shared_ptr<SummingObserver>> extraObservers;  // guarded by extraMutex

    // A tree whose middles are dropped while their leaves still tick: no
    // value is checked there, only that nothing crashes or leaks.
    std::shared_ptr<MxProgress> victimRoot = makeProgress();
    std::mutex victimMutex;
    std::vector<std::shared_ptr<MxProgress>> victimMiddles;  // guarded by victimMutex
};

struct OwnLeaf {
    std::shared_ptr<MxProgress> progress;
    std::size_t middle;
    int ticks = 0;
};

void runThread(Forest& forest, int thread, std::atomic<long>& operations,
               std::atomic<bool>& wentBackward) {
    std::mt19937 random(static_cast<unsigned>(thread) * 7919u + 1u);
    const auto pick = [&random](std::size_t count) { return std::size_t{random()} % count; };
    std::vector<OwnLeaf> leaves;
    std::vector<std::shared_ptr<SummingObserver>> passing;
    std::vector<std::shared_ptr<MxProgress>> victimLeaves;
    std::array<float, roots> lastRootCount{};

    for (int step = 0; step < steps; ++step) {
        switch (pick(12)) {
            case 0:
            case 1: {  // a new leaf under a middle with room for it
                const std::size_t middle = pick(middles);
                if (forest.leavesLinked[middle]++ < leavesPerMiddleMax) {
                    leaves.push_back({makeProgress(), middle});
                    forest.middleNodes[middle]->addChildWithPendingCount(leaves.back().progress,
                                                                         pending);
                }
                break;
            }
            case 2:
            case 3:
            case 4: {  // tick or set one of our leaves
                if (leaves.empty()) {
                    break;
                }
                OwnLeaf& leaf = leaves[pick(leaves.size())];
                if (leaf.ticks >= leafTicksMax) {
                    break;
                }
                if (pick(2) == 0) {
                    *leaf.progress += leafTick;
                } else {
                    // We are this leaf's only writer, so this is a tick too.
                    leaf.progress->setCompletedUnitCount(leaf.progress->getCompletedUnitCount() +
                                                         leafTick);
                }
                ++leaf.ticks;
                ++forest.middleLeafTicks[leaf.middle];
                break;
            }
            case 5: {  // drop a leaf we are done with
                if (!leaves.empty()) {
                    leaves.erase(leaves.begin() + static_cast<std::ptrdiff_t>(pick(leaves.size())));
                }
                break;
            }
            case 6: {  // tick a middle or a root
                if (pick(2) == 0) {
                    const std::size_t middle = pick(middles);
                    *forest.middleNodes[middle] += middleTick;
                    ++forest.middleTicks[middle];
                } else {
                    const std::size_t root = pick(roots);
                    (*forest.rootNodes[root])++;
                    ++forest.rootTicks[root];
                }
                break;
            }
            case 7: {  // move a middle to another root, maybe a new one
                const std::shared_ptr<MxProgress>& middle = forest.middleNodes[pick(middles)];
                if (pick(2) == 0) {
                    // Ignored if the root has had this middle before.
                    forest.rootNodes[pick(roots)]->addChildWithPendingCount(middle, pending);
                    break;
                }
                const auto root = makeProgress();
                const auto observer = std::make_shared<SummingObserver>();
                root->addObserver(observer);
                {
                    std::lock_guard guard(forest.extraMutex);
                    forest.extraRoots.push_back(root);
                    forest.extraObservers.push_back(observer);
                }
                root->addChildWithPendingCount(middle, pending);
                break;
            }
            case 8: {  // read: counts only grow
                const std::size_t root = pick(roots);
                const float now = forest.rootNodes[root]->getCompletedUnitCount();
                if (now < lastRootCount[root]) {
                    wentBackward = true;
                }
                lastRootCount[root] = now;
                forest.middleNodes[pick(middles)]->getFractionCompleted();
                forest.middleNodes[pick(middles)]->isComplete();
                break;
            }
            case 9: {  // observers come and go on middles and leaves
                const std::shared_ptr<MxProgress>& target =
                    leaves.empty() || pick(2) == 0 ? forest.middleNodes[pick(middles)]
                                                   : leaves[pick(leaves.size())].progress;
                passing.push_back(std::make_shared<SummingObserver>());
                target->addObserver(passing.back());
                if (passing.size() > 5) {
                    passing.erase(passing.begin());
                }
                if (pick(4) == 0) {
                    target->removeExpiredObserver();
                }
                break;
            }
            case 10: {  // the victim tree: link a middle with a leaf, tick it
                const auto middle = makeProgress();
                const auto leaf = makeProgress();
                forest.victimRoot->addChildWithPendingCount(middle, pending);
                middle->addChildWithPendingCount(leaf, pending);
                {
                    std::lock_guard guard(forest.victimMutex);
                    forest.victimMiddles.push_back(middle);
                }
                victimLeaves.push_back(leaf);
                if (victimLeaves.size() > 8) {
                    victimLeaves.erase(victimLeaves.begin());
                }
                break;
            }
            default: {  // the victim tree: drop a middle while leaves tick
                std::shared_ptr<MxProgress> dropped;
                {
                    std::lock_guard guard(forest.victimMutex);
                    if (!forest.victimMiddles.empty()) {
                        dropped = std::move(forest.victimMiddles.front());
                        forest.victimMiddles.erase(forest.victimMiddles.begin());
                    }
                }
                dropped.reset();  // outside our lock: it may be the last owner
                for (const auto& leaf : victimLeaves) {
                    ++*leaf;
                }
                break;
            }
        }
        ++operations;
    }
}

TEST(MxProgressLimits, RandomOperationsOnOneForestKeepEveryInvariant) {
    {
        Forest forest;
        std::atomic<long> operations{0};
        std::atomic<bool> wentBackward{false};
        {
            const Watchdog watchdog("the torture test's threads", std::chrono::seconds(60),
                                    &operations);
            std::vector<std::thread> threads;
            threads.reserve(threadCount);
            for (int thread = 0; thread < threadCount; ++thread) {
                threads.emplace_back(runThread, std::ref(forest), thread, std::ref(operations),
                                     std::ref(wentBackward));
            }
            for (std::thread& thread : threads) {
                thread.join();
            }
        }
        EXPECT_FALSE(wentBackward);

        // Each middle: its own ticks, and 1/64 of each of its leaves' ticks.
        double middlesTotal = 0.0;
        for (std::size_t middle = 0; middle < middles; ++middle) {
            SCOPED_TRACE(middle);
            const double expected =
                middleTick * static_cast<double>(forest.middleTicks[middle]) +
                leafTick / 64.0 * static_cast<double>(forest.middleLeafTicks[middle]);
            EXPECT_EQ(forest.middleNodes[middle]->getCompletedUnitCount(), expected);
            middlesTotal += forest.middleNodes[middle]->getCompletedUnitCount();
        }
        // Every middle reported each advance to exactly one root at a time,
        // and each root's observer heard of exactly what its root counted.
        double rootsTotal = 0.0;
        double directRootTicks = 0.0;
        for (std::size_t root = 0; root < roots; ++root) {
            SCOPED_TRACE(root);
            const double count = forest.rootNodes[root]->getCompletedUnitCount();
            EXPECT_EQ(forest.rootObservers[root]->total(), count);
            rootsTotal += count;
            directRootTicks += forest.rootTicks[root];
        }
        for (std::size_t root = 0; root < forest.extraRoots.size(); ++root) {
            const double count = forest.extraRoots[root]->getCompletedUnitCount();
            EXPECT_EQ(forest.extraObservers[root]->total(), count);
            rootsTotal += count;
        }
        EXPECT_EQ(rootsTotal, directRootTicks + middlesTotal / 64.0);
        EXPECT_GT(operations.load(), 0);
    }
    EXPECT_EQ(liveProgresses.load(), 0) << "a progress outlived every owner";
    EXPECT_EQ(liveObservers.load(), 0) << "an observer outlived every owner";
}

}  // namespace Torture

TEST(MxProgressLimits, ABroadcastThroughDelegateRacesWithNothing) {
    // The parent reads the broadcasting child's link, which other threads
    // change: by destroying the parent, or by linking the child elsewhere;
    // and other children are linked into the parent meanwhile.
    struct Case {
        const char* label;
        std::function<void(std::shared_ptr<MxProgress>&, const std::shared_ptr<MxProgress>&)>
            meanwhile;
    };
    const Case cases[] = {
        {"the parent is destroyed", [](std::shared_ptr<MxProgress>& parent,
                                       const std::shared_ptr<MxProgress>&) { parent.reset(); }},
        {"other children are linked into the parent",
         [](std::shared_ptr<MxProgress>& parent, const std::shared_ptr<MxProgress>&) {
             for (int i = 0; i < 4; ++i) {
                 parent->addChildWithPendingCount(std::make_shared<MxProgress>(1.0f), 1.0f);
             }
         }},
        {"the child is linked into another parent",
         [](std::shared_ptr<MxProgress>&, const std::shared_ptr<MxProgress>& child) {
             std::make_shared<MxProgress>(teardownTotal)->addChildWithPendingCount(child, 1.0f);
         }},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.label);
        const auto child = std::make_shared<Announcing>(1.0f);
        std::shared_ptr<MxProgress> parent;
        whileReporting(
            teardownRounds / 3, [&] { child->announce(child, 1.0f); },
            [&](int) {
                parent = std::make_shared<MxProgress>(teardownTotal);
                parent->addChildWithPendingCount(child, 1.0f);
                test.meanwhile(parent, child);
            });
    }
}

TEST(MxProgressLimits, AReaderThatSeesACountSeesTheWorkDoneBeforeIt) {
    // The usual way to wait for work on another thread: poll the progress,
    // then use what the work made. Each read must publish what the thread
    // that changed the count did before the change.
    struct Case {
        const char* label;
        std::function<void(MxProgress&)> change;
        std::function<bool(const MxProgress&)> seen;
    };
    const Case cases[] = {
        {"isComplete after an increment",
         [](MxProgress& progress) { progress.incrementCompletedUnitCount(2.0f); },
         [](const MxProgress& progress) { return progress.isComplete(); }},
        {"getFractionCompleted after a set",
         [](MxProgress& progress) { progress.setCompletedUnitCount(1.0f); },
         [](const MxProgress& progress) { return progress.getFractionCompleted() > 0.0f; }},
        {"getCompletedUnitCount after an increment",
         [](MxProgress& progress) { progress.incrementCompletedUnitCount(1.0f); },
         [](const MxProgress& progress) { return progress.getCompletedUnitCount() > 0.0f; }},
        {"getTotalUnitCount after a change of the total",
         [](MxProgress& progress) { progress.setTotalUnitCount(3.0f); },
         [](const MxProgress& progress) { return progress.getTotalUnitCount() == 3.0f; }},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.label);
        for (int round = 0; round < 50; ++round) {
            MxProgress progress(2.0f);
            std::vector<int> made;
            std::thread worker([&] {
                made.assign(64, round);
                test.change(progress);
            });
            while (!test.seen(std::as_const(progress))) {
                std::this_thread::yield();
            }
            EXPECT_EQ(made.size(), 64u);
            worker.join();
        }
    }
}

}  // namespace
}  // namespace Tavrin::Meridane::Foundation
