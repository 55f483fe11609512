// SPDX-License-Identifier: Apache-2.0
// Counts that add up: no increment is lost at any size, a child's whole total
// is worth exactly its pending count, and a tree whose units all went to its
// children completes exactly when they do, once.
#include <TvrnMxFoundation/MxProgress.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Threads.h"

namespace {

using Tavrin::Meridane::Foundation::MxProgress;
using Tavrin::Meridane::Foundation::MxProgressReporting;
using Tavrin::Meridane::Foundation::Testing::runTogether;

// Advances `progress` by one unit `units` times.
void tick(MxProgress& progress, std::int64_t units) {
    for (std::int64_t unit = 0; unit < units; ++unit) {
        ++progress;
    }
}

// Counts what it hears, rather than logging it: trees here send millions of
// reports. Each progress here is advanced from one thread at a time.
class Tally final : public MxProgressReporting {
public:
    void progressUpdated(const std::shared_ptr<MxProgress>& /*progress*/,
                         float /*delta*/) override {
        lastWasCompletion = false;
    }
    void progressCompleted(const std::shared_ptr<MxProgress>& /*progress*/) override {
        ++completions;
        lastWasCompletion = true;
    }

    std::size_t completions = 0;
    // Whether the change that completed it said so: no update came after.
    bool lastWasCompletion = false;
};

// A root of `rootTotal` split evenly among `split` children of `childTotal`
// units each, every child advanced to its total one unit at a time: the
// root reads exactly its total and hears of its completion once, from the
// change that completed it.
struct Split {
    float rootTotal;
    int split;
    float childTotal;
};

class MxProgressCountsSplit : public testing::TestWithParam<Split> {};

TEST_P(MxProgressCountsSplit, CompletesExactlyOnceWhenItsChildrenDo) {
    const Split split = GetParam();
    const auto root = std::make_shared<MxProgress>(split.rootTotal);
    const auto observer = std::make_shared<Tally>();
    std::vector<std::shared_ptr<MxProgress>> children;
    for (int i = 0; i < split.split; ++i) {
        children.push_back(std::make_shared<MxProgress>(split.childTotal));
        root->addChildWithPendingCount(children.back(),
                                       split.rootTotal / static_cast<float>(split.split));
    }
    root->addObserver(observer);
    for (const auto& child : children) {
        tick(*child, static_cast<std::int64_t>(split.childTotal));
    }
    EXPECT_EQ(root->getCompletedUnitCount(), root->getTotalUnitCount());
    EXPECT_EQ(root->getFractionCompleted(), 1.0f);
    EXPECT_TRUE(root->isComplete());
    EXPECT_EQ(observer->completions, 1u);
    EXPECT_TRUE(observer->lastWasCompletion);
}

std::vector<Split> splits() {
    std::vector<Split> cases;
    for (const float childTotal : {10.0f, 1000.0f, 100000.0f}) {
        for (const int split : {2, 3, 10, 31, 100}) {
            cases.push_back({1.0f, split, childTotal});
        }
    }
    for (const float rootTotal : {3.0f, 100.0f}) {
        for (const int split : {2, 3, 7, 10, 100}) {
            cases.push_back({rootTotal, split, 1000.0f});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Splits, MxProgressCountsSplit, testing::ValuesIn(splits()),
                         [](const testing::TestParamInfo<Split>& param) {
                             return "root" +
                                    std::to_string(static_cast<int>(param.param.rootTotal)) +
                                    "split" + std::to_string(param.param.split) + "of" +
                                    std::to_string(static_cast<int>(param.param.childTotal));
                         });

// Whatever the split, a root whose total grew to its children's pending
// counts completes exactly: its total is their sum rounded once, and its
// count is their sum.
TEST(MxProgressCounts, ARootGrownToItsChildrenCompletesExactlyAtAnySplit) {
    for (int split = 2; split <= 100; ++split) {
        SCOPED_TRACE(split);
        const auto root = std::make_shared<MxProgress>(1e-30f);
        const auto observer = std::make_shared<Tally>();
        root->addObserver(observer);
        std::vector<std::shared_ptr<MxProgress>> children;
        for (int i = 0; i < split; ++i) {
            children.push_back(std::make_shared<MxProgress>(7.0f));
            root->addChildWithPendingCount(children.back(), 1.0f / static_cast<float>(split));
        }
        for (const auto& child : children) {
            tick(*child, 7);
        }
        EXPECT_EQ(root->getCompletedUnitCount(), root->getTotalUnitCount());
        EXPECT_EQ(observer->completions, 1u);
    }
}

// A child of every size, advanced by any steps to its total, is worth its
// pending count to the unit, as a parent that had nothing else reads it.
TEST(MxProgressCounts, AChildsWholeTotalIsWorthExactlyItsPendingCount) {
    struct Case {
        const char* label;
        float childTotal;
        float pending;
        enum class Steps { units, randomWhole, randomFractions } steps;
    };
    const Case cases[] = {
        {"ten million units", 1e7f, 1.0f, Case::Steps::units},
        {"ten million units for a third", 1e7f, 1.0f / 3.0f, Case::Steps::units},
        {"a hundred thousand units for 1e30", 1e5f, 1e30f, Case::Steps::units},
        {"random whole steps", 999983.0f, 0.7f, Case::Steps::randomWhole},
        {"random fractions, then set", 12345.0f, 3.0f, Case::Steps::randomFractions},
        {"random fractions of a tiny total", 1e-20f, 5e-30f, Case::Steps::randomFractions},
    };
    std::mt19937 random(12345);
    for (const Case& test : cases) {
        SCOPED_TRACE(test.label);
        const auto parent = std::make_shared<MxProgress>(test.pending);
        const auto child = std::make_shared<MxProgress>(test.childTotal);
        parent->addChildWithPendingCount(child, test.pending);
        switch (test.steps) {
            case Case::Steps::units:
                tick(*child, static_cast<std::int64_t>(test.childTotal));
                break;
            case Case::Steps::randomWhole: {
                auto left = static_cast<std::int64_t>(test.childTotal);
                while (left > 0) {
                    const std::int64_t step = std::min<std::int64_t>(
                        left, std::uniform_int_distribution<>(1, 40)(random));
                    *child += static_cast<float>(step);
                    left -= step;
                }
                break;
            }
            case Case::Steps::randomFractions: {
                std::uniform_real_distribution<float> fraction(0.0f, test.childTotal / 500.0f);
                while (child->getCompletedUnitCount() < test.childTotal * 0.99f) {
                    *child += fraction(random);
                }
                child->setCompletedUnitCount(test.childTotal);
                break;
            }
        }
        EXPECT_EQ(child->getCompletedUnitCount(), test.childTotal);
        EXPECT_EQ(parent->getCompletedUnitCount(), test.pending);
        EXPECT_TRUE(parent->isComplete());
    }
}

// Three levels of odd splits: each level's units all go to its children.
TEST(MxProgressCounts, EveryLevelOfADeepTreeCompletesExactly) {
    const auto root = std::make_shared<MxProgress>(1.0f);
    const auto observer = std::make_shared<Tally>();
    root->addObserver(observer);
    std::vector<std::shared_ptr<MxProgress>> middles;
    std::vector<std::shared_ptr<MxProgress>> leaves;
    for (int i = 0; i < 3; ++i) {
        middles.push_back(std::make_shared<MxProgress>(7.0f));
        root->addChildWithPendingCount(middles.back(), 1.0f / 3.0f);
        for (int j = 0; j < 7; ++j) {
            leaves.push_back(std::make_shared<MxProgress>(999.0f));
            middles.back()->addChildWithPendingCount(leaves.back(), 1.0f);
        }
    }
    for (const auto& leaf : leaves) {
        tick(*leaf, 999);
    }
    for (const auto& middle : middles) {
        EXPECT_EQ(middle->getCompletedUnitCount(), 7.0f);
    }
    EXPECT_EQ(root->getCompletedUnitCount(), 1.0f);
    EXPECT_EQ(observer->completions, 1u);
}

// Shares that float arithmetic held exactly stay exact, down to 2^-20 of the
// pending count's float precision: here each change is worth 2^-43.
TEST(MxProgressCounts, TinySharesThatFloatsHoldStayExact) {
    const auto root = std::make_shared<MxProgress>(1.0f);
    const auto child = std::make_shared<MxProgress>(8388608.0f);  // 2^23
    root->addChildWithPendingCount(child, 1.0f);
    const float step = 1.0f / 1048576.0f;  // 2^-20
    for (int change = 1; change <= 40; ++change) {
        *child += step;
        ASSERT_EQ(root->getCompletedUnitCount(), static_cast<float>(change) / 8796093022208.0f)
            << "after " << change << " changes";  // change * 2^-43
    }
}

// A float would stop at 2^24: each further increment of 1 rounds away.
TEST(MxProgressCounts, NoIncrementIsLostPastTwoToThe24) {
    constexpr std::int64_t past = (std::int64_t{1} << 24) + 1000;
    const auto progress = std::make_shared<MxProgress>(static_cast<float>(past));
    tick(*progress, (std::int64_t{1} << 24) + 1);
    // Reads round the precise count to the nearest float, ties to even.
    EXPECT_EQ(progress->getCompletedUnitCount(), 16777216.0f);
    EXPECT_EQ(++*progress, 16777218.0f);
    EXPECT_EQ(++*progress, 16777220.0f);  // 2^24 + 3, a tie, rounds up to even
    tick(*progress, past - (std::int64_t{1} << 24) - 3);
    EXPECT_EQ(progress->getCompletedUnitCount(), static_cast<float>(past));
    EXPECT_TRUE(progress->isComplete());
}

TEST(MxProgressCounts, NoIncrementIsLostPastTwoToThe24FromManyThreads) {
    constexpr int threads = 4;
    constexpr std::int64_t each = ((std::int64_t{1} << 24) + 1000) / threads;
    const auto root = std::make_shared<MxProgress>(1.0f);
    const auto child = std::make_shared<MxProgress>(static_cast<float>(each * threads));
    root->addChildWithPendingCount(child, 1.0f);
    runTogether(threads, [&](int /*thread*/) { tick(*child, each); });
    EXPECT_EQ(child->getCompletedUnitCount(), static_cast<float>(each * threads));
    EXPECT_TRUE(child->isComplete());
    EXPECT_EQ(root->getCompletedUnitCount(), 1.0f);
}

// Rounding the precise count once, rather than adding in float, changes
// nothing where float sums were exact, and mends them where they were not.
TEST(MxProgressCounts, ReadsRoundThePreciseCountOnce) {
    MxProgress tenths(1.0f);
    for (int i = 0; i < 10; ++i) {
        tenths += 0.1f;
    }
    // Ten float tenths add up to 1.0000000149 exactly, which reads as 1.
    EXPECT_EQ(tenths.getCompletedUnitCount(), 1.0f);
    EXPECT_TRUE(tenths.isComplete());
    MxProgress third(3.0f);
    third += 1.0f;
    EXPECT_EQ(third.getFractionCompleted(), 1.0f / 3.0f);
}

}  // namespace
