// SPDX-License-Identifier: Apache-2.0
// Counts that add up: what a progress starts with and accepts, how each
// change moves its count, no increment lost at any size or from any number
// of threads, a child's whole total worth exactly its pending count, and a
// tree whose units all went to its children completing exactly when they
// do, once.
#include <TvrnMxFoundation/MxProgress.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "Floats.h"
#include "Observed.h"
#include "RecordingObserver.h"
#include "Threads.h"

namespace Tavrin::Meridane::Foundation {
namespace {

using Testing::infinity;
using Testing::notANumber;
using Testing::Observed;
using Testing::RecordingObserver;
using Testing::Report;
using Testing::runTogether;

TEST(MxProgressCounts, RejectsATotalNotGreaterThanZero) {
    for (const float total : {0.0f, -0.0f, -1.0f, -infinity}) {
        SCOPED_TRACE(total);
        try {
            MxProgress progress(total);
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& error) {
            EXPECT_EQ(std::string(error.what()), "totalUnitCount must be greater than 0.0");
        }
    }
}

TEST(MxProgressCounts, StartsWithNothingCompleted) {
    MxProgress progress(8.0f);
    EXPECT_EQ(progress.getTotalUnitCount(), 8.0f);
    EXPECT_EQ(progress.getCompletedUnitCount(), 0.0f);
    EXPECT_EQ(progress.getFractionCompleted(), 0.0f);
    EXPECT_FALSE(progress.isComplete());
}

TEST(MxProgressCounts, AcceptsANaNTotalThatNothingCompletes) {
    Observed observed(notANumber);
    EXPECT_TRUE(std::isnan(observed.progress->getTotalUnitCount()));
    *observed.progress += 1.0e30f;
    EXPECT_FALSE(observed.progress->isComplete());
    EXPECT_EQ(observed.reports(), (std::vector<Report>{observed.updated(1.0e30f)}));
}

TEST(MxProgressCounts, OperatorsReturnTheirCountsAndReportEachChange) {
    Observed observed(4.0f);
    MxProgress& progress = *observed.progress;

    EXPECT_EQ(++progress, 1.0f);
    EXPECT_EQ(progress++, 1.0f);
    EXPECT_EQ(progress.getCompletedUnitCount(), 2.0f);
    EXPECT_EQ(progress += 2.5f, 4.5f);
    EXPECT_EQ(progress.getFractionCompleted(), 1.125f);
    EXPECT_TRUE(progress.isComplete());

    EXPECT_EQ(observed.reports(),
              (std::vector<Report>{observed.updated(1.0f), observed.updated(1.0f),
                                   observed.updated(2.5f), observed.completed()}));
}

TEST(MxProgressCounts, IncrementByNothingOrLessChangesAndSendsNothing) {
    Observed observed(10.0f);
    *observed.progress += 3.0f;
    for (const float delta : {0.0f, -0.0f, -3.0f}) {
        SCOPED_TRACE(delta);
        EXPECT_EQ(observed.progress->incrementCompletedUnitCount(delta), 3.0f);
    }
    EXPECT_EQ(observed.reports(), (std::vector<Report>{observed.updated(3.0f)}));
}

TEST(MxProgressCounts, SetCompletedMovesOnlyForward) {
    struct Case {
        float value;
        float expectedCount;
        std::vector<Report> expectedReports;  // with a null progress, filled in below
    };
    // Total 10, completed 5 to begin with; the cases run in order. A value
    // exactly at the total completes.
    const Case cases[] = {
        {3.0f, 5.0f, {}},
        {5.0f, 5.0f, {}},
        {7.5f, 7.5f, {Report::updated(nullptr, 2.5f)}},
        {10.0f, 10.0f, {Report::updated(nullptr, 2.5f), Report::completed(nullptr)}},
        {12.0f, 12.0f, {Report::updated(nullptr, 2.0f), Report::completed(nullptr)}},
    };
    Observed observed(10.0f);
    observed.progress->setCompletedUnitCount(5.0f);
    std::size_t seen = observed.reports().size();
    for (const Case& test : cases) {
        SCOPED_TRACE(test.value);
        observed.progress->setCompletedUnitCount(test.value);
        EXPECT_EQ(observed.progress->getCompletedUnitCount(), test.expectedCount);
        const std::vector<Report> all = observed.reports();
        const std::vector<Report> added(all.begin() + static_cast<long>(seen), all.end());
        seen = all.size();
        std::vector<Report> expected = test.expectedReports;
        for (Report& report : expected) {
            report.progress = observed.progress.get();
        }
        EXPECT_EQ(added, expected);
    }
}

TEST(MxProgressCounts, SetCompletedOnANaNCountStoresAnyValue) {
    Observed observed(10.0f);
    observed.progress->setCompletedUnitCount(notANumber);
    EXPECT_TRUE(std::isnan(observed.progress->getCompletedUnitCount()));
    observed.progress->setCompletedUnitCount(2.0f);
    EXPECT_EQ(observed.progress->getCompletedUnitCount(), 2.0f);
    const std::vector<Report> reports = observed.reports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_TRUE(std::isnan(reports[0].delta));
    EXPECT_TRUE(std::isnan(reports[1].delta));
}

TEST(MxProgressCounts, KeepsAnIncrementThatItsReadRoundsAway) {
    const float big = 16777216.0f;  // 2^24: the next float up is 2^24 + 2
    Observed observed(2.0f * big);
    observed.progress->setCompletedUnitCount(big);
    // 2^24 + 1 reads as 2^24, a tie rounded to even, but is kept.
    EXPECT_EQ(observed.progress->incrementCompletedUnitCount(1.0f), big);
    EXPECT_EQ(observed.reports().back(), observed.updated(1.0f));
    EXPECT_EQ(observed.progress->incrementCompletedUnitCount(1.0f), big + 2.0f);
}

// A caller that holds only a const reference reads as one that holds a
// mutable one.
TEST(MxProgressCounts, ConstReadsMatchTheMutableReads) {
    const auto progress = std::make_shared<MxProgress>(4.0f);
    const MxProgress& view = *progress;
    struct Case {
        float advance;
        float completed;
        float fraction;
        bool complete;
    };
    for (const Case& c : {Case{0.0f, 0.0f, 0.0f, false}, Case{1.0f, 1.0f, 0.25f, false},
                          Case{3.0f, 4.0f, 1.0f, true}, Case{2.0f, 6.0f, 1.5f, true}}) {
        SCOPED_TRACE(c.completed);
        progress->incrementCompletedUnitCount(c.advance);
        EXPECT_EQ(view.getCompletedUnitCount(), c.completed);
        EXPECT_EQ(view.getFractionCompleted(), c.fraction);
        EXPECT_EQ(view.isComplete(), c.complete);
        EXPECT_EQ(progress->getCompletedUnitCount(), c.completed);
        EXPECT_EQ(progress->getFractionCompleted(), c.fraction);
        EXPECT_EQ(progress->isComplete(), c.complete);
    }
}

TEST(MxProgressCounts, AShareThatRoundsToNothingChangesAndSendsNothing) {
    // 1e-30 of 1e30 is 1e-60 of the pending count: 0 in float. The parent
    // is complete already, so a share of 0 would also send a completion.
    const auto parent = std::make_shared<MxProgress>(1.0f);
    const auto child = std::make_shared<MxProgress>(1.0e30f);
    parent->addChildWithPendingCount(child, 1.0f);
    parent->setCompletedUnitCount(1.0f);
    const auto recorder = std::make_shared<RecordingObserver>();
    parent->addObserver(recorder);

    *child += 1.0e-30f;
    child->setCompletedUnitCount(2.0e-30f);
    EXPECT_EQ(parent->getCompletedUnitCount(), 1.0f);
    EXPECT_TRUE(recorder->reports().empty());
}

// --- Exact sums of a tree ------------------------------------------------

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

class Splits : public testing::TestWithParam<Split> {};

TEST_P(Splits, CompletesExactlyOnceWhenItsChildrenDo) {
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

INSTANTIATE_TEST_SUITE_P(MxProgressCounts, Splits, testing::ValuesIn(splits()),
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

// --- From several threads ------------------------------------------------

TEST(MxProgressCounts, ConcurrentIncrementsAreNeverLost) {
    constexpr int threads = 8;
    constexpr int perThread = 20000;
    Observed observed(static_cast<float>(threads * perThread));
    runTogether(threads, [&](int) {
        for (int i = 0; i < perThread; ++i) {
            if (i % 2 == 0) {
                ++*observed.progress;
            } else {
                (*observed.progress)++;
            }
        }
    });
    EXPECT_EQ(observed.progress->getCompletedUnitCount(), threads * perThread);
    EXPECT_EQ(observed.recorder->updatedSum(), threads * perThread);
    // Reports may arrive in another order than the changes; only the change
    // that reached the total sends a completion.
    const std::vector<Report> reports = observed.reports();
    EXPECT_EQ(std::count(reports.begin(), reports.end(), observed.completed()), 1);
    EXPECT_EQ(reports.size(), threads * perThread + 1u);
}

TEST(MxProgressCounts, ConcurrentSetsReportDeltasThatAddUpToTheCount) {
    // Each effective set reports its growth over the count it replaced; the
    // growths telescope to the final count only if no set read a stale count
    // or moved the count back.
    constexpr int threads = 4;
    constexpr int steps = 20000;
    Observed observed(1.0e9f);
    runTogether(threads, [&](int thread) {
        for (int i = 1; i <= steps; ++i) {
            if ((i + thread) % 3 == 0) {
                *observed.progress += 1.0f;
            } else {
                observed.progress->setCompletedUnitCount(static_cast<float>(i));
            }
        }
    });
    const float final = observed.progress->getCompletedUnitCount();
    EXPECT_GE(final, static_cast<float>(steps));
    EXPECT_EQ(observed.recorder->updatedSum(), final);
}

TEST(MxProgressCounts, AChildThatReadsAsItsTotalGivesExactlyItsPendingCount) {
    // The child's precise count, 1 + 2^-24 + 2^-30, sits just below its
    // total, 1 + 2^-23, and reads as it: the child is complete, so its
    // parent, which it stands for wholly, must be too. Worth the count's
    // share instead, the parent would fall short by nearly one unit in the
    // last place of its total.
    const float childTotal = 1.0f + 0x1p-23f;
    const float parentTotal = 2.0f - 0x1p-23f;
    const auto parent = std::make_shared<MxProgress>(parentTotal);
    const auto child = std::make_shared<MxProgress>(childTotal);
    parent->addChildWithPendingCount(child, parentTotal);
    child->incrementCompletedUnitCount(1.0f);
    child->incrementCompletedUnitCount(0x1p-24f + 0x1p-30f);
    ASSERT_EQ(child->getCompletedUnitCount(), childTotal);
    EXPECT_EQ(parent->getCompletedUnitCount(), parentTotal);
    EXPECT_TRUE(parent->isComplete());
}

TEST(MxProgressCounts, ASetReportsItsGrowthRoundedOnce) {
    // Past 2^24 the precise count, 2^24 + 1, reads as 2^24: a set to
    // 2^24 + 4 grows it by 3, which observers must hear, not the 4 between
    // the two counts as read.
    const float twoToThe24 = 16777216.0f;
    const auto progress = std::make_shared<MxProgress>(1e9f);
    progress->setCompletedUnitCount(twoToThe24);
    progress->incrementCompletedUnitCount(1.0f);
    const auto observer = std::make_shared<RecordingObserver>();
    progress->addObserver(observer);
    progress->setCompletedUnitCount(twoToThe24 + 4.0f);
    const std::vector<Report> expected = {Report::updated(progress.get(), 3.0f)};
    EXPECT_EQ(observer->reports(), expected);
}

}  // namespace
}  // namespace Tavrin::Meridane::Foundation
