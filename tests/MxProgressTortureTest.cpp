// SPDX-License-Identifier: Apache-2.0
// Several threads run random operations on one shared forest, then the
// invariants that hold whatever the interleaving are checked.
//
// Every total is 2^24 and every pending count 2^18, so each level passes on
// exactly 1/64 of its child's advance and no total ever grows (a parent never
// gets more than 64 entries): a leaf tick of 4096 adds 64 to its middle and 1
// to its root. All counts stay integers below 2^24, exact in any order.
#include <TvrnMxFoundation/MxProgress.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Watchdog.h"

namespace Tavrin::Meridane::Foundation {
namespace {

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

TEST(MxProgressTorture, RandomOperationsOnOneForestKeepEveryInvariant) {
    {
        Forest forest;
        std::atomic<long> operations{0};
        std::atomic<bool> wentBackward{false};
        {
            const Testing::Watchdog watchdog("the torture test's threads", std::chrono::seconds(60),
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

}  // namespace
}  // namespace Tavrin::Meridane::Foundation
