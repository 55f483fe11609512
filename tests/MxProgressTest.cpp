// SPDX-License-Identifier: Apache-2.0
#include <TvrnMxFoundation/MxProgress.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "AllocationProbe.h"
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

// A NaN answers false to every ordered comparison and to equality with itself. A guard written as
// "reject if not above zero" and one written as "reject if at or below zero" therefore treat it
// differently, and results that may hold it are checked below with std::isnan instead of
// EXPECT_EQ.
constexpr float notANumber = std::numeric_limits<float>::quiet_NaN();

// A progress in shared ownership with a recording observer on it.
struct Observed {
    // The body may use the recorder although it is declared after the progress: both members are
    // initialized before the body runs. The progress already has its shared owner when the
    // observer is added, and without an owner it would have nothing to hand to observers.
    explicit Observed(float total) : progress(std::make_shared<MxProgress>(total)) {
        progress->addObserver(recorder);
    }
    // Hands back a vector of its own on each call, so two calls can be compared as snapshots taken
    // before and after a step.
    std::vector<Report> reports() const { return recorder->reports(); }
    // The expected report names this very progress by address, so an equal delta from some other
    // progress does not match.
    Report updated(float delta) const { return Report::updated(progress.get(), delta); }
    Report completed() const { return Report::completed(progress.get()); }

    std::shared_ptr<MxProgress> progress;
    // This reference keeps the observer alive. A progress does not own its observers: once their
    // last outside owner lets go, they are no longer called.
    std::shared_ptr<RecordingObserver> recorder = std::make_shared<RecordingObserver>();
};

// The negative zero matters because it compares equal to 0.0f and must be refused like it. NaN is
// left out of the list on purpose: the constructor takes it, as
// AcceptsANaNTotalThatNothingCompletes shows.
TEST(MxProgress, RejectsATotalNotGreaterThanZero) {
    for (const float total : {0.0f, -0.0f, -1.0f, -std::numeric_limits<float>::infinity()}) {
        SCOPED_TRACE(total);
        try {
            MxProgress progress(total);
            // Reached only if the constructor returned. ADD_FAILURE does not end the test, so the
            // remaining totals are still tried.
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& error) {
            // Wrapping the message in std::string makes this a comparison of characters; two plain
            // C strings would be compared by address.
            EXPECT_EQ(std::string(error.what()), "totalUnitCount must be greater than 0.0");
        }
    }
}

TEST(MxProgress, StartsWithNothingCompleted) {
    MxProgress progress(8.0f);
    EXPECT_EQ(progress.getTotalUnitCount(), 8.0f);
    EXPECT_EQ(progress.getCompletedUnitCount(), 0.0f);
    EXPECT_EQ(progress.getFractionCompleted(), 0.0f);
    EXPECT_FALSE(progress.isComplete());
}

// Completion asks whether the count has reached the total, and no count compares as at or past
// NaN. Even 1e30 therefore sends its update alone, with no completion after it.
TEST(MxProgress, AcceptsANaNTotalThatNothingCompletes) {
    Observed observed(notANumber);
    EXPECT_TRUE(std::isnan(observed.progress->getTotalUnitCount()));
    *observed.progress += 1.0e30f;
    EXPECT_FALSE(observed.progress->isComplete());
    EXPECT_EQ(observed.reports(), (std::vector<Report>{observed.updated(1.0e30f)}));
}

// Traced on a total of 4: the prefix form gives the new count 1, the postfix form gives the old
// count 1 and leaves 2, and += 2.5 gives 4.5. The fraction is 4.5 / 4 = 1.125, so it is not capped
// at 1. Only the last change reaches the total, hence one completion at the end.
TEST(MxProgress, OperatorsReturnTheirCountsAndReportEachChange) {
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

// An increment at or below zero returns the count as it stands, here 3, and does not move it back.
// The single report is the one from the += 3 that set the scene.
TEST(MxProgress, IncrementByNothingOrLessChangesAndSendsNothing) {
    Observed observed(10.0f);
    *observed.progress += 3.0f;
    for (const float delta : {0.0f, -0.0f, -3.0f}) {
        SCOPED_TRACE(delta);
        EXPECT_EQ(observed.progress->incrementCompletedUnitCount(delta), 3.0f);
    }
    EXPECT_EQ(observed.reports(), (std::vector<Report>{observed.updated(3.0f)}));
}

// A set below or equal to the count is dropped without a report; a higher one reports its growth,
// not the value set. From 5, a set to 7.5 reports 2.5, then 10 reports 2.5 and completes, and 12
// reports 2 and completes once more, since completion follows each change past the total too.
TEST(MxProgress, SetCompletedMovesOnlyForward) {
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
    // The opening set to 5 has already left a report in the log. Remembering the length lets each
    // case look only at what it added itself.
    std::size_t seen = observed.reports().size();
    for (const Case& test : cases) {
        SCOPED_TRACE(test.value);
        observed.progress->setCompletedUnitCount(test.value);
        EXPECT_EQ(observed.progress->getCompletedUnitCount(), test.expectedCount);
        const std::vector<Report> all = observed.reports();
        const std::vector<Report> added(all.begin() + static_cast<long>(seen), all.end());
        seen = all.size();
        std::vector<Report> expected = test.expectedReports;
        // The table was written before the progress existed, so its reports carry null. The
        // address is filled in on a copy, since the table is const.
        for (Report& report : expected) {
            report.progress = observed.progress.get();
        }
        EXPECT_EQ(added, expected);
    }
}

// A NaN count would block every later set if the "only forward" rule required the new value to
// compare greater; here 2 still replaces it. Both deltas are NaN, because NaN - 0 and 2 - NaN are.
// No completion comes, as neither NaN nor 2 is at or past 10.
TEST(MxProgress, SetCompletedOnANaNCountStoresAnyValue) {
    Observed observed(10.0f);
    observed.progress->setCompletedUnitCount(notANumber);
    EXPECT_TRUE(std::isnan(observed.progress->getCompletedUnitCount()));
    observed.progress->setCompletedUnitCount(2.0f);
    EXPECT_EQ(observed.progress->getCompletedUnitCount(), 2.0f);
    const std::vector<Report> reports = observed.reports();
    // Must hold before the two lines below index into the vector, so it is an ASSERT that ends the
    // test on failure.
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_TRUE(std::isnan(reports[0].delta));
    EXPECT_TRUE(std::isnan(reports[1].delta));
}

// Changing the total never speaks to observers, even when it makes the progress complete. With a
// count of 3, lowering the total from 10 to 2 turns isComplete true and the fraction into 3 / 2 =
// 1.5, yet the log holds only the earlier update.
TEST(MxProgress, SetTotalIgnoresNonPositiveValuesAndReportsNothing) {
    Observed observed(10.0f);
    *observed.progress += 3.0f;
    observed.progress->setTotalUnitCount(0.0f);
    observed.progress->setTotalUnitCount(-2.0f);
    EXPECT_EQ(observed.progress->getTotalUnitCount(), 10.0f);
    EXPECT_FALSE(observed.progress->isComplete());

    observed.progress->setTotalUnitCount(2.0f);
    EXPECT_TRUE(observed.progress->isComplete());
    EXPECT_EQ(observed.progress->getFractionCompleted(), 1.5f);
    EXPECT_EQ(observed.reports(), (std::vector<Report>{observed.updated(3.0f)}));
}

// Counts run 1, 2, 3, 5 on a total of 2. The first is below it and sends an update alone; the
// other three each send an update and then a completion. Code that acts on completion must
// therefore expect to hear it more than once.
TEST(MxProgress, ReportsCompletionAfterEveryChangeAtOrPastTheTotal) {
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

// The second increment gives the proof. Were the count held as a float, 2^24 + 1 would fall back
// to 2^24 every time and the progress would stand still for ever; reading 2^24 + 2 after two steps
// means that the first was stored. The report carries the step asked for, 1, and not the change in
// the count as read, which is 0.
TEST(MxProgress, KeepsAnIncrementThatItsReadRoundsAway) {
    const float big = 16777216.0f;  // 2^24: the next float up is 2^24 + 2
    Observed observed(2.0f * big);
    observed.progress->setCompletedUnitCount(big);
    // 2^24 + 1 reads as 2^24, a tie rounded to even, but is kept.
    EXPECT_EQ(observed.progress->incrementCompletedUnitCount(1.0f), big);
    EXPECT_EQ(observed.reports().back(), observed.updated(1.0f));
    EXPECT_EQ(observed.progress->incrementCompletedUnitCount(1.0f), big + 2.0f);
}

// Observers are handed a std::shared_ptr to the progress, and here none exists. The counts still
// move, to 1, 4 and then 5, but no report is sent, not even when the total of 4 is reached, and
// nothing is saved up for later.
TEST(MxProgress, AnUnownedProgressCountsButSendsNothingAndIsNotAdopted) {
    auto* progress = new MxProgress(4.0f);
    const auto recorder = std::make_shared<RecordingObserver>();
    progress->addObserver(recorder);

    EXPECT_EQ(progress->incrementCompletedUnitCount(1.0f), 1.0f);
    progress->setCompletedUnitCount(4.0f);
    EXPECT_EQ(++*progress, 5.0f);
    EXPECT_TRUE(recorder->reports().empty());
    // Looks at ownership without creating it. Calling shared_from_this here instead would adopt
    // the progress and spoil the check.
    EXPECT_TRUE(progress->weak_from_this().expired()) << "not adopted";

    // Adopted explicitly, it reports like any other.
    const std::shared_ptr<MxProgress> owner = progress->shared_from_this();
    ++*owner;
    EXPECT_EQ(recorder->reports(),
              (std::vector<Report>{Report::updated(progress, 1.0f), Report::completed(progress)}));
}

// The releaser drops the only outside owner in the middle of the update. The recorder comes after
// it in the list and the completion comes later still, so both arrive only if the running call
// holds a reference of its own until the last delivery is over.
TEST(MxProgress, StaysAliveForBothReportsWhenAnObserverReleasesIt) {
    auto progress = std::make_shared<MxProgress>(1.0f);
    const MxProgress* reported = progress.get();
    const auto releaser =
        std::make_shared<CallbackObserver>([&](auto&&, float) { progress.reset(); });
    const auto recorder = std::make_shared<RecordingObserver>();
    progress->addObserver(releaser);
    progress->addObserver(recorder);

    // Called through a raw pointer, as a caller without its own reference would.
    MxProgress* raw = progress.get();
    // The progress is gone once this call returns, so neither raw pointer may be followed
    // afterwards; `reported` serves only as an address to compare with.
    EXPECT_EQ(raw->incrementCompletedUnitCount(1.0f), 1.0f);
    EXPECT_EQ(progress, nullptr);
    EXPECT_EQ(recorder->reports(),
              (std::vector<Report>{Report::updated(reported, 1.0f), Report::completed(reported)}));
}

// Traced: += 4 is heard at a count of 4 and adds 2, which is heard at 6 and adds 1, which is heard
// at 7 and adds nothing. The other progress collects 4 + 2 + 1 = 7. A non-recursive lock held
// while observers run would hang here on the first call back.
TEST(MxProgress, ObserversMayCallBackIntoTheProgress) {
    const auto progress = std::make_shared<MxProgress>(100.0f);
    const auto other = std::make_shared<MxProgress>(100.0f);
    std::vector<float> seen;
    const auto reentrant = std::make_shared<CallbackObserver>(
        [&](const std::shared_ptr<MxProgress>& reporting, float delta) {
            seen.push_back(reporting->getCompletedUnitCount());
            reporting->setTotalUnitCount(reporting->getTotalUnitCount());
            *other += delta;
            // Ends the recursion: the delta halves from 4 to 2 to 1, and at 1 no further change is
            // made.
            if (delta > 1.0f) {
                *reporting += delta / 2.0f;  // a nested change of the same progress
            }
        });
    progress->addObserver(reentrant);

    *progress += 4.0f;
    EXPECT_EQ(seen, (std::vector<float>{4.0f, 6.0f, 7.0f}));
    EXPECT_EQ(other->getCompletedUnitCount(), 7.0f);
}

// Observers are called in the order they were added, so the recorder hears the update before the
// thrower ends the delivery. The count is stored before anyone is told, which is why it stays at
// 1, and the completion due at that count is never sent.
TEST(MxProgress, AThrowingObserverLeavesTheNewCountAndSkipsTheCompletion) {
    Observed observed(1.0f);
    const auto thrower = std::make_shared<CallbackObserver>(
        [](auto&&, float) { throw std::runtime_error("observer failed"); });
    observed.progress->addObserver(thrower);

    EXPECT_THROW(*observed.progress += 1.0f, std::runtime_error);
    EXPECT_EQ(observed.progress->getCompletedUnitCount(), 1.0f);
    EXPECT_EQ(observed.reports(), (std::vector<Report>{observed.updated(1.0f)}));
    // A delivery holds a reference of its own to the progress; a count of one shows that unwinding
    // gave it back.
    EXPECT_EQ(observed.progress.use_count(), 1);
}

// The total is exactly the number of increments, 8 * 20000 = 160000, far enough below 2^24 for a
// float to hold each step. A lost increment would show in the count, in the sum of the reports and
// in the missing completion.
TEST(MxProgress, ConcurrentIncrementsAreNeverLost) {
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
    // One update for each increment, and the one completion.
    EXPECT_EQ(reports.size(), threads * perThread + 1u);
}

// --- Children -------------------------------------------------------------

TEST(MxProgressChildren, AdvanceTheParentByTheirShareOfThePendingCount) {
    // Each advance of the child is worth delta / child total * pending count. The += 5 gives 5 /
    // 10 * 30 = 15, and the set to 10 grows the child by 5 more and gives another 15.
    Observed parent(100.0f);
    Observed child(10.0f);
    // Linking replaces the child's observers with the link, so the child's own recorder hears
    // nothing from here on. The pending count of 30 fits into the total of 100, which therefore
    // stays.
    parent.progress->addChildWithPendingCount(child.progress, 30.0f);
    EXPECT_EQ(parent.progress->getTotalUnitCount(), 100.0f);
    EXPECT_TRUE(parent.reports().empty()) << "linking reports nothing";

    *child.progress += 5.0f;
    EXPECT_EQ(parent.progress->getCompletedUnitCount(), 15.0f);
    EXPECT_EQ(parent.reports(), (std::vector<Report>{parent.updated(15.0f)}));

    child.progress->setCompletedUnitCount(10.0f);
    EXPECT_EQ(parent.progress->getCompletedUnitCount(), 30.0f);
    EXPECT_EQ(parent.reports().back(), parent.updated(15.0f)) << "no completion: 30 of 100";
}

// The total is raised only when the pending counts add up to more than it: 6 + 7 = 13 replaces 10
// but leaves 20 alone. Just above 2^24 floats step by 2, so the last case adds up without rounding
// in whichever order it is summed.
TEST(MxProgressChildren, GrowTheTotalToTheSumOfTheirPendingCounts) {
    struct Case {
        const char* label;
        float parentTotal;
        std::vector<float> pending;
        float expectedTotal;
    };
    const Case cases[] = {
        {"sum exceeds the total", 10.0f, {6.0f, 7.0f}, 13.0f},
        {"total already covers them", 20.0f, {6.0f, 7.0f}, 20.0f},
        {"large but exact in any order", 1.0f, {16777216.0f, 2.0f, 2.0f}, 16777220.0f},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.label);
        Observed parent(test.parentTotal);
        std::vector<std::shared_ptr<MxProgress>> children;
        for (const float pending : test.pending) {
            children.push_back(std::make_shared<MxProgress>(1.0f));
            parent.progress->addChildWithPendingCount(children.back(), pending);
        }
        EXPECT_EQ(parent.progress->getTotalUnitCount(), test.expectedTotal);
        EXPECT_TRUE(parent.reports().empty());
    }
}

// A refused link must leave no trace on either side. The parent's count of 0 shows that no link
// was made, and the child's recorder still hears its update, which it would not after a real link.
TEST(MxProgressChildren, IgnoreAnEmptyChildARepeatAndANonPositivePendingCount) {
    Observed parent(10.0f);
    Observed child(10.0f);
    parent.progress->addChildWithPendingCount(nullptr, 5.0f);
    for (const float pending : {0.0f, -0.0f, -4.0f}) {
        parent.progress->addChildWithPendingCount(child.progress, pending);
    }
    *child.progress += 1.0f;
    EXPECT_EQ(parent.progress->getCompletedUnitCount(), 0.0f);
    EXPECT_EQ(child.reports(), (std::vector<Report>{child.updated(1.0f)}))
        << "the child's own observer was kept";

    // This first real link raises the total from 10 to 20. The repeat with 50 is dropped whole: it
    // neither replaces the pending count nor adds to it, so the next tick is worth 1 / 10 * 20 =
    // 2.
    parent.progress->addChildWithPendingCount(child.progress, 20.0f);
    parent.progress->addChildWithPendingCount(child.progress, 50.0f);
    EXPECT_EQ(parent.progress->getTotalUnitCount(), 20.0f) << "the first pending count stays";
    *child.progress += 1.0f;
    EXPECT_EQ(parent.progress->getCompletedUnitCount(), 2.0f);
    EXPECT_EQ(child.reports().size(), 1u) << "linking replaced the child's observers";
}

TEST(MxProgressChildren, LoseTheirParentToRemoveAllObservers) {
    // The link is the first of a child's observers: dropping every observer
    // drops it too, and linking the child there again is ignored, since the
    // parent keeps its entry.
    Observed parent(10.0f);
    const auto child = std::make_shared<MxProgress>(10.0f);
    parent.progress->addChildWithPendingCount(child, 10.0f);
    *child += 1.0f;
    child->removeAllObservers();
    *child += 1.0f;
    parent.progress->addChildWithPendingCount(child, 10.0f);
    *child += 1.0f;
    // Of three ticks only the first arrived, worth 1 / 10 * 10 = 1. The count would be 2 if the
    // repeated link had been accepted, and 3 if dropping the observers had left the link in place.
    EXPECT_EQ(parent.progress->getCompletedUnitCount(), 1.0f);
}

// The parent is fed by changes, not by the child's standing count. The 4 units done earlier are
// never credited: the set to 10 grows the child by 6, worth 6 / 10 * 10, so the parent ends at 6
// although its child is complete.
TEST(MxProgressChildren, CountOnlyWorkDoneAfterTheLink) {
    Observed parent(10.0f);
    const auto child = std::make_shared<MxProgress>(10.0f);
    *child += 4.0f;
    parent.progress->addChildWithPendingCount(child, 10.0f);
    EXPECT_EQ(parent.progress->getCompletedUnitCount(), 0.0f);
    child->setCompletedUnitCount(10.0f);
    EXPECT_EQ(parent.progress->getCompletedUnitCount(), 6.0f);
}

// A child has one parent link, and a new link takes the place of the old one. The third call does
// not win the child back, because the first parent still has its entry for it. The advance is
// therefore worth 5 / 10 * 10 = 5 to the second parent and nothing to the first, whose total stays
// raised to 20.
TEST(MxProgressChildren, ReportToTheirLatestParentOnly) {
    Observed first(10.0f);
    Observed second(10.0f);
    const auto child = std::make_shared<MxProgress>(10.0f);
    first.progress->addChildWithPendingCount(child, 20.0f);
    second.progress->addChildWithPendingCount(child, 10.0f);
    first.progress->addChildWithPendingCount(child, 10.0f);  // still has its entry: no change

    *child += 5.0f;
    EXPECT_EQ(first.progress->getTotalUnitCount(), 20.0f) << "the old parent keeps its share";
    EXPECT_TRUE(first.reports().empty());
    EXPECT_EQ(second.reports(), (std::vector<Report>{second.updated(5.0f)}));
}

// The leaf's 10 is worth 10 / 10 * 10 = 10 to the middle, which completes, and that in turn is
// worth 10 / 10 * 50 = 50 to the root. The root stands at 50 of 100 and so sends no completion.
TEST(MxProgressChildren, RollUpThroughThreeLevels) {
    Observed root(100.0f);
    const auto middle = std::make_shared<MxProgress>(10.0f);
    const auto leaf = std::make_shared<MxProgress>(10.0f);
    root.progress->addChildWithPendingCount(middle, 50.0f);
    middle->addChildWithPendingCount(leaf, 10.0f);
    // Registered after the link, which replaces the child's observers.
    const auto middleRecorder = std::make_shared<RecordingObserver>();
    middle->addObserver(middleRecorder);

    *leaf += 10.0f;
    EXPECT_TRUE(middle->isComplete());
    EXPECT_EQ(root.progress->getCompletedUnitCount(), 50.0f);
    EXPECT_EQ(middleRecorder->reports(), (std::vector<Report>{Report::updated(middle.get(), 10.0f),
                                                              Report::completed(middle.get())}));
    EXPECT_EQ(root.reports(), (std::vector<Report>{root.updated(50.0f)}));
}

// Shares already given are not worked out again when the child's total changes: 20 from the first
// half stays and 10 is added. The child then reads 10 of 20, which by its fraction alone would be
// worth 20, so a parent's count can differ from its children's fractions.
TEST(MxProgressChildren, UseTheChildsTotalAtTheTimeOfEachAdvance) {
    Observed parent(100.0f);
    const auto child = std::make_shared<MxProgress>(10.0f);
    parent.progress->addChildWithPendingCount(child, 40.0f);
    *child += 5.0f;  // 5 / 10 * 40
    child->setTotalUnitCount(20.0f);
    *child += 5.0f;  // 5 / 20 * 40
    EXPECT_EQ(parent.progress->getCompletedUnitCount(), 30.0f);
    // The share is rounded once: in float, (1 / 3) * 7 would be one step
    // above 7 / 3.
    Observed other(1000.0f);
    const auto third = std::make_shared<MxProgress>(3.0f);
    other.progress->addChildWithPendingCount(third, 7.0f);
    *third += 1.0f;
    EXPECT_EQ(other.reports(), (std::vector<Report>{other.updated(7.0f / 3.0f)}));
}

// NaN slips past the check that drops pending counts at or below zero, and it leaves the total at
// 10. The first advance is worth 1 / 10 * NaN, and a count that has become NaN stays so under any
// further increment.
TEST(MxProgressChildren, AcceptANaNPendingCountThatPoisonsTheParent) {
    Observed parent(10.0f);
    const auto child = std::make_shared<MxProgress>(10.0f);
    parent.progress->addChildWithPendingCount(child, notANumber);
    EXPECT_EQ(parent.progress->getTotalUnitCount(), 10.0f);
    *child += 1.0f;
    EXPECT_TRUE(std::isnan(parent.progress->getCompletedUnitCount()));
}

// Four refusals: the root into itself, the leaf into itself, then the leaf's parent and its
// grandparent into the leaf. Pending counts of 20 and 30 are above every total here, so a link
// made in part would show as a raised total.
TEST(MxProgressChildren, RefuseThemselvesAndTheirAncestors) {
    Observed root(10.0f);
    Observed middle(10.0f);
    Observed leaf(10.0f);
    root.progress->addChildWithPendingCount(middle.progress, 10.0f);
    middle.progress->addChildWithPendingCount(leaf.progress, 10.0f);
    const auto rootRecorder = std::make_shared<RecordingObserver>();
    root.progress->addObserver(rootRecorder);

    root.progress->addChildWithPendingCount(root.progress, 20.0f);
    leaf.progress->addChildWithPendingCount(leaf.progress, 20.0f);
    leaf.progress->addChildWithPendingCount(middle.progress, 20.0f);
    leaf.progress->addChildWithPendingCount(root.progress, 30.0f);
    EXPECT_EQ(leaf.progress->getTotalUnitCount(), 10.0f);
    EXPECT_EQ(root.progress->getTotalUnitCount(), 10.0f);

    // Had any link been made, this advance would climb for ever.
    *leaf.progress += 1.0f;
    // The tick climbs once, worth 1 / 10 * 10 = 1 at the middle and again at the root.
    EXPECT_EQ(root.progress->getCompletedUnitCount(), 1.0f);
    EXPECT_EQ(rootRecorder->reports(), (std::vector<Report>{root.updated(1.0f)}))
        << "the refused child kept its observers";
}

TEST(MxProgressChildren, ReportToNothingOnceTheirParentIsDestroyed) {
    Observed root(100.0f);
    auto middle = std::make_shared<MxProgress>(10.0f);
    const auto leaf = std::make_shared<MxProgress>(10.0f);
    root.progress->addChildWithPendingCount(middle, 50.0f);
    middle->addChildWithPendingCount(leaf, 10.0f);
    *leaf += 2.0f;
    // Shows that the chain carries reports before it is broken: 2 / 10 * 10 = 2 at the middle,
    // then 2 / 10 * 50 = 10 at the root. Without this the later checks could pass on a link that
    // never worked.
    ASSERT_EQ(root.progress->getCompletedUnitCount(), 10.0f);

    middle.reset();  // its counts live on in the root's children
    *leaf += 2.0f;
    leaf->setCompletedUnitCount(10.0f);
    EXPECT_EQ(root.progress->getCompletedUnitCount(), 10.0f);
    EXPECT_EQ(root.reports().size(), 1u);
}

TEST(MxProgressChildren, AreLetGoOfByTheirParentAsItIsDestroyed) {
    // The parent takes its link out of the child at once, so the child's
    // first report forgets the expired observer behind it.
    Testing::AllocationLedger ledger;
    auto parent = std::make_shared<MxProgress>(10.0f);
    const auto child = std::make_shared<MxProgress>(10.0f);
    parent->addChildWithPendingCount(child, 10.0f);
    // std::allocate_shared puts the object and its reference counts into one block taken from this
    // allocator. The block stays allocated while even a weak reference remains, so the ledger
    // shows whether the child's list still remembers the dead observer.
    auto expired = std::allocate_shared<RecordingObserver>(
        Testing::TrackingAllocator<RecordingObserver>(ledger));
    child->addObserver(expired);
    expired.reset();
    parent.reset();
    // The observer itself is already destroyed; the one live block is held by the child's list. It
    // must still be there, or the check after the report would prove nothing.
    ASSERT_EQ(ledger.live.size(), 1u);

    *child += 1.0f;
    EXPECT_TRUE(ledger.live.empty());
}

// An advance climbs by the link, which needs no owner: 3 / 10 * 10 = 3 arrives in the parent's
// count. Only the parent's reports need one, and since the climb must not adopt the parent, the
// test has to delete it by hand.
TEST(MxProgressChildren, AdvanceAnUnownedParentWithoutAdoptingIt) {
    auto* parent = new MxProgress(10.0f);
    const auto recorder = std::make_shared<RecordingObserver>();
    parent->addObserver(recorder);
    const auto child = std::make_shared<MxProgress>(10.0f);
    parent->addChildWithPendingCount(child, 10.0f);

    *child += 3.0f;
    EXPECT_EQ(parent->getCompletedUnitCount(), 3.0f);
    EXPECT_TRUE(recorder->reports().empty()) << "nothing to hand to observers";
    EXPECT_TRUE(parent->weak_from_this().expired()) << "not adopted";

    delete parent;
    // The destroyed parent let go of the child: this reaches nothing.
    EXPECT_EQ(*child += 3.0f, 6.0f);
    EXPECT_TRUE(recorder->reports().empty());
}

// A progress that sends reports of its own through its broadcaster, as a
// class derived from MxProgress may.
class Announcing : public MxProgress {
public:
    using MxProgress::MxProgress;

    // Sends a report without touching the child's counts. The progress it is about may be another
    // one, which lets the test below see how the parent picks the pending count and the total to
    // use.
    void announce(const std::shared_ptr<MxProgress>& about, float delta) {
        delegate(&MxProgressReporting::progressUpdated, about, delta);
    }
    void announceCompletion() {
        delegate(&MxProgressReporting::progressCompleted, shared_from_this());
    }
};

TEST(MxProgressChildren, HearOfAChildThatBroadcastsItsOwnReport) {
    // The child's report reaches its parent as any report does: the parent
    // takes its share, and everything above hears before the child's own
    // observers. The child's counts do not change.
    Observed root(100.0f);
    // Worked through for the first report: 5 / 10 * 10 = 5 reaches the parent, and 5 / 40 * 50 =
    // 6.25 reaches the root. The report about the sibling uses the sibling's own figures, 2 / 4 *
    // 20 = 10, and takes the parent to 15.
    Observed parent(40.0f);
    const auto child = std::make_shared<Announcing>(10.0f);
    const auto sibling = std::make_shared<MxProgress>(4.0f);
    root.progress->addChildWithPendingCount(parent.progress, 50.0f);
    parent.progress->addChildWithPendingCount(child, 10.0f);
    parent.progress->addChildWithPendingCount(sibling, 20.0f);
    std::vector<Report> heard;
    // Every call makes a separate observer, yet all of them write into the one vector, so the
    // order among the three levels can be read from it. The results are kept in locals below
    // because the levels would not keep them alive.
    const auto log = [&heard] {
        return std::make_shared<CallbackObserver>(
            [&heard](const std::shared_ptr<MxProgress>& p, float d) {
                heard.push_back(Report::updated(p.get(), d));
            },
            [&heard](const std::shared_ptr<MxProgress>& p, float) {
                heard.push_back(Report::completed(p.get()));
            });
    };
    const auto rootLog = log();
    const auto parentLog = log();
    const auto childLog = log();
    root.progress->addObserver(rootLog);
    parent.progress->addObserver(parentLog);
    // Comes after the child was linked, since linking would have thrown this observer out.
    child->addObserver(childLog);

    child->announce(child, 5.0f);
    EXPECT_EQ(child->getCompletedUnitCount(), 0.0f);
    EXPECT_EQ(parent.progress->getCompletedUnitCount(), 5.0f);
    EXPECT_EQ(root.progress->getCompletedUnitCount(), 6.25f);
    EXPECT_EQ(heard, (std::vector<Report>{Report::updated(root.progress.get(), 6.25f),
                                          Report::updated(parent.progress.get(), 5.0f),
                                          Report::updated(child.get(), 5.0f)}));

    // About another child of the parent: its share, by that child's total.
    heard.clear();
    child->announce(sibling, 2.0f);
    EXPECT_EQ(parent.progress->getCompletedUnitCount(), 15.0f);
    EXPECT_EQ(heard.back(), Report::updated(sibling.get(), 2.0f));
    // About a progress that is none of the parent's children: the parent
    // ignores it, the child's observers still hear it.
    heard.clear();
    const auto stranger = std::make_shared<MxProgress>(1.0f);
    child->announce(stranger, 1.0f);
    EXPECT_EQ(parent.progress->getCompletedUnitCount(), 15.0f);
    EXPECT_EQ(heard, (std::vector<Report>{Report::updated(stranger.get(), 1.0f)}));
    // A completion goes to the child's observers alone.
    heard.clear();
    child->announceCompletion();
    EXPECT_EQ(heard, (std::vector<Report>{Report::completed(child.get())}));
}

TEST(MxProgressChildren, SkipAnObserverThatTheParentsObserverReleased) {
    // The parent's observers run before the child's: one of them drops the
    // last owner of the child's observer, which must then not be called.
    Observed parent(10.0f);
    const auto child = std::make_shared<MxProgress>(10.0f);
    parent.progress->addChildWithPendingCount(child, 10.0f);
    bool released = false;
    bool called = false;
    auto childObserver =
        std::make_shared<CallbackObserver>([&called](auto&&, float) { called = true; });
    child->addObserver(childObserver);
    // Captures the test's own pointer by reference, so the reset drops the last owner and not
    // merely a copy.
    const auto releaser = std::make_shared<CallbackObserver>([&](auto&&, float) {
        childObserver.reset();
        released = true;
    });
    parent.progress->addObserver(releaser);

    *child += 1.0f;
    // Makes the next check mean something: the observer went uncalled because it was released, not
    // because no report reached the parent.
    EXPECT_TRUE(released);
    EXPECT_FALSE(called);
    EXPECT_EQ(parent.reports(), (std::vector<Report>{parent.updated(1.0f)}));
}

TEST(MxProgressChildren, ADestroyedParentLetsGoOfEverythingItHeld) {
    // A null pointer means that the probe can count; otherwise it points to the reason for
    // skipping, since figures that leave out the library's allocations would prove nothing.
    if (Testing::libraryAllocationsUnseen != nullptr) {
        GTEST_SKIP() << Testing::libraryAllocationsUnseen;
    }

    // Its children entries, their links back to it, and its observers: once
    // it is gone, the heap is as it was before it came, although its
    // children live on.
    std::vector<std::shared_ptr<MxProgress>> children(100);
    for (auto& child : children) {
        child = std::make_shared<MxProgress>(1.0f);
    }
    int heard = 0;
    const auto counter = std::make_shared<CallbackObserver>([&heard](auto&&, float) { ++heard; });
    // Taken after the children and the counter exist, so that only the parent and what linking and
    // observing add to the heap can make a difference.
    const long long before = Testing::liveHeapBytes();
    auto parent = std::make_shared<MxProgress>(1.0f);
    for (const auto& child : children) {
        parent->addChildWithPendingCount(child, 1.0f);
    }
    parent->addObserver(counter);
    // Sends one report before the teardown, so that anything a delivery sets aside is part of what
    // must be given back.
    ++*children.front();
    ASSERT_EQ(heard, 1);

    parent.reset();
    EXPECT_EQ(Testing::liveHeapBytes(), before);
    ++*children.front();
    EXPECT_EQ(heard, 1);
}

// Every tick is worth exactly 1 at each level, since totals and pending counts are equal. How many
// of the 2000 get through before the middle goes depends on timing, so only the upper bound is
// checked; the tick after the join must then change nothing.
TEST(MxProgressChildren, SurviveTheirParentBeingDestroyedMeanwhile) {
    for (int round = 0; round < 20; ++round) {
        const auto root = std::make_shared<MxProgress>(1.0e6f);
        auto middle = std::make_shared<MxProgress>(1.0e6f);
        const auto leaf = std::make_shared<MxProgress>(1.0e6f);
        root->addChildWithPendingCount(middle, 1.0e6f);
        middle->addChildWithPendingCount(leaf, 1.0e6f);
        std::atomic<bool> released{false};
        runTogether(2, [&](int thread) {
            if (thread == 0) {
                for (int i = 0; i < 2000; ++i) {
                    ++*leaf;
                }
            } else {
                middle.reset();
                released = true;
            }
        });
        ASSERT_TRUE(released);
        const float rootCount = root->getCompletedUnitCount();
        EXPECT_LE(rootCount, 2000.0f);
        ++*leaf;
        EXPECT_EQ(root->getCompletedUnitCount(), rootCount);
    }
}

// Either parent may win, so only the sum is fixed: 10 / 10 * 10 = 10 goes to one of them. A sum of
// 20 would mean that the child reports to both, and 0 that the two links undid each other.
TEST(MxProgressChildren, ReportToExactlyOneOfTwoParentsLinkingAtOnce) {
    for (int round = 0; round < 200; ++round) {
        const auto first = std::make_shared<MxProgress>(10.0f);
        const auto second = std::make_shared<MxProgress>(10.0f);
        const auto child = std::make_shared<MxProgress>(10.0f);
        runTogether(2, [&](int thread) {
            (thread == 0 ? first : second)->addChildWithPendingCount(child, 10.0f);
        });
        *child += 10.0f;
        EXPECT_EQ(first->getCompletedUnitCount() + second->getCompletedUnitCount(), 10.0f);
    }
}

TEST(MxProgressChildren, LinkingBothWaysAtOnceNeitherDeadlocksNorCycles) {
    // With both links made, the advances below would climb for ever.
    const Testing::Watchdog watchdog("linking both ways at once", std::chrono::seconds(120));
    for (int round = 0; round < 200; ++round) {
        const auto a = std::make_shared<MxProgress>(10.0f);
        const auto b = std::make_shared<MxProgress>(10.0f);
        runTogether(2, [&](int thread) {
            if (thread == 0) {
                a->addChildWithPendingCount(b, 10.0f);
            } else {
                b->addChildWithPendingCount(a, 10.0f);
            }
        });
        // Exactly one link was made; with both, this would never return.
        *a += 1.0f;
        *b += 1.0f;
        // Each progress counts its own tick, which makes 2, and the one that became the parent
        // gets 1 / 10 * 10 = 1 from the other. A sum of 2 would mean that both links were refused.
        EXPECT_EQ(a->getCompletedUnitCount() + b->getCompletedUnitCount(), 3.0f);
    }
}

TEST(MxProgressChildren, RollUpExactlyUnderConcurrentAdvancesLinksAndReads) {
    // Every leaf has total 64 and pending 64, so each tick is worth exactly
    // 1 at every level; all counts stay far below 2^24.
    constexpr int advancers = 4;
    constexpr int linkers = 2;
    constexpr int readers = 2;
    constexpr int ticks = 5000;
    constexpr int linkedLeaves = 200;
    constexpr float leafTotal = 64.0f;
    Observed root(1.0f);
    std::vector<std::shared_ptr<MxProgress>> middles;
    for (int i = 0; i < advancers; ++i) {
        // A middle starts with a total of 1, at which a tick would be worth 64 to the root.
        // Linking its leaf raises the total to 64 before the first tick, and from then on each
        // tick is worth 1 * 64 / 64 = 1.
        middles.push_back(std::make_shared<MxProgress>(1.0f));
        root.progress->addChildWithPendingCount(middles.back(), leafTotal);
    }
    // Counts the threads that write; the readers keep polling until it falls to zero, so each
    // writer must lower it once when it is done.
    std::atomic<int> running{advancers + linkers};
    std::atomic<bool> wentBackward{false};
    runTogether(advancers + linkers + readers, [&](int thread) {
        // Roles go by thread number: 0 to 3 advance, 4 and 5 link, 6 and 7 read.
        if (thread < advancers) {
            const auto leaf = std::make_shared<MxProgress>(leafTotal);
            middles[static_cast<std::size_t>(thread)]->addChildWithPendingCount(leaf, leafTotal);
            for (int i = 0; i < ticks; ++i) {
                ++*leaf;
            }
            --running;
        } else if (thread < advancers + linkers) {
            for (int i = 0; i < linkedLeaves; ++i) {
                const auto leaf = std::make_shared<MxProgress>(leafTotal);
                root.progress->addChildWithPendingCount(leaf, leafTotal);
                *leaf += 1.0f;
            }
            --running;
        } else {
            float last = 0.0f;
            while (running > 0) {
                const float now = root.progress->getCompletedUnitCount();
                // Once set, the flag stays set, so a single step back seen by either reader fails
                // the test.
                wentBackward = wentBackward || now < last;
                last = now;
                root.progress->getFractionCompleted();
            }
        }
    });
    // 4 * 5000 + 2 * 200 = 20400. The ticks run far past the leaves' total of 64, and the shares
    // go on being counted in full.
    const float expected = advancers * ticks + linkers * linkedLeaves;
    EXPECT_FALSE(wentBackward);
    EXPECT_EQ(root.progress->getCompletedUnitCount(), expected);
    EXPECT_EQ(root.recorder->updatedSum(), expected);
    // The four middles and the 400 linked leaves bring 64 each, 404 * 64 = 25856. The leaves are
    // gone by now, but their pending counts remain in the total.
    EXPECT_EQ(root.progress->getTotalUnitCount(), (advancers + linkers * linkedLeaves) * leafTotal);
}

// --- Under load -----------------------------------------------------------

TEST(MxProgressUnderLoad, ConcurrentSetsReportDeltasThatAddUpToTheCount) {
    // Each effective set reports its growth over the count it replaced; the
    // growths telescope to the final count only if no set read a stale count
    // or moved the count back.
    constexpr int threads = 4;
    constexpr int steps = 20000;
    Observed observed(1.0e9f);
    runTogether(threads, [&](int thread) {
        for (int i = 1; i <= steps; ++i) {
            // Adding the thread number shifts the pattern, so that at the same step some threads
            // increment while others set, and the two kinds of change meet on one count.
            if ((i + thread) % 3 == 0) {
                *observed.progress += 1.0f;
            } else {
                observed.progress->setCompletedUnitCount(static_cast<float>(i));
            }
        }
    });
    const float final = observed.progress->getCompletedUnitCount();
    // On the last step thread 1 increments, as 20001 divides by 3, while the others set the count
    // to 20000. Since sets never move it back, it cannot end lower.
    EXPECT_GE(final, static_cast<float>(steps));
    EXPECT_EQ(observed.recorder->updatedSum(), final);
}

// Updates are logged as i and completions as 100 + i, so the expected list says that all observers
// hear the update, in the order they were added, before any hears the completion. With three
// observers it is 0, 1, 2, 100, 101, 102. The link shares the list with them and must neither take
// a turn from them nor lose its own, worth 2 / 2 * 100 = 100.
TEST(MxProgressUnderLoad, ReportsReachEveryObserverWhateverTheirNumber) {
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

TEST(MxProgressUnderLoad, ReportsClimbThroughLevelsWithAndWithoutObservers) {
    // Five levels, each tick worth exactly 1 everywhere; observers on the
    // middle and the root only. The root hears first: a parent is reported
    // to before the observers of the child that advanced it.
    std::vector<std::shared_ptr<MxProgress>> chain;
    for (std::size_t level = 0; level < 5; ++level) {
        chain.push_back(std::make_shared<MxProgress>(8.0f));
        if (level > 0) {
            // The chain is built upwards: chain[0] is the leaf and chain[4] the root. Linking
            // replaces the observers of the level below, which is why both observers are added
            // only after the loop.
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
    // Eight ticks give two updates each, 16 in all, and the root's one completion. The last tick
    // fills places 14 to 16: the root's update, its completion, then the middle's update. The
    // middle's observer was given no callback for completions, so its own is not logged.
    ASSERT_EQ(order.size(), 17u);
    EXPECT_EQ(order[0], Report::updated(chain[4].get(), 1.0f));
    EXPECT_EQ(order[1], Report::updated(chain[2].get(), 1.0f));
    EXPECT_EQ(order[15], Report::completed(chain[4].get()));
    EXPECT_EQ(order[16], Report::updated(chain[2].get(), 1.0f));
}

TEST(MxProgressUnderLoad, ReportsToAFewObserversPerLevelAllocateNothing) {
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

    // Read after the observers, the links and the first report have done their allocating, so the
    // loop must add nothing at all. It changes the count in both ways, by increment and by set.
    const std::size_t before = Testing::allocationsOnThisThread();
    for (int i = 0; i < 100; ++i) {
        ++*leaf;
        leaf->setCompletedUnitCount(leaf->getCompletedUnitCount() + 0.5f);
    }
    EXPECT_EQ(Testing::allocationsOnThisThread(), before);
    // The first tick and 100 rounds of 1 + 0.5 make 151, which shows that the reports did climb
    // while nothing was allocated.
    EXPECT_EQ(root->getCompletedUnitCount(), 151.0f);
}

// For 2^24, 1, 1 a running float sum in that order loses both ones, while 1, 1, 2^24 keeps them.
// The exact sum 2^24 + 1 lies half way and goes to the even neighbour 2^24; 2^24 + 3 goes to 2^24
// + 4 in the same way; and 2^24 + 1.25 is past half way and goes up to 2^24 + 2.
TEST(MxProgressUnderLoad, GrowsTheTotalToTheExactSumInEveryLinkingOrder) {
    // Summed in float in linking order, these would round differently in
    // different orders; the total is their exact sum, rounded once.
    const float big = 16777216.0f;  // 2^24: from here on floats step by 2
    struct Case {
        const char* label;
        std::vector<float> pending;
        float expectedTotal;
    };
    const Case cases[] = {
        {"exact past 2^24", {big, 1.0f, 1.0f}, big + 2.0f},
        {"half way rounds to even, down", {big, 1.0f}, big},
        {"half way rounds to even, up", {big, 1.0f, 1.0f, 1.0f}, big + 4.0f},
        {"above half way rounds up", {big, 0.5f, 0.75f}, big + 2.0f},
        {"tenths", {0.1f, 0.1f, 0.1f, 0.2f}, static_cast<float>(3.0 * 0.1f + 0.2f)},
        {"granularity changes",
         {0.25f, 3.0f, 1.0f / 1024.0f, 1.0e6f},
         static_cast<float>(0.25 + 3.0 + 1.0 / 1024.0 + 1.0e6)},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.label);
        std::vector<std::size_t> order(test.pending.size());
        // std::next_permutation visits every order only when it starts from the sorted one.
        // Permuting positions and not the values also keeps equal pending counts apart.
        for (std::size_t i = 0; i < order.size(); ++i) {
            order[i] = i;
        }
        do {
            // Smaller than every pending count in the table, so the total comes from the sum from
            // the first link on and the starting value has no part in it.
            const auto parent = std::make_shared<MxProgress>(1.0e-6f);
            std::vector<std::shared_ptr<MxProgress>> children;
            for (const std::size_t i : order) {
                children.push_back(std::make_shared<MxProgress>(1.0f));
                parent->addChildWithPendingCount(children.back(), test.pending[i]);
            }
            ASSERT_EQ(parent->getTotalUnitCount(), test.expectedTotal);
        } while (std::next_permutation(order.begin(), order.end()));
    }
    // Exact pending counts add up exactly, however many.
    const auto exact = std::make_shared<MxProgress>(1.0f);
    std::vector<std::shared_ptr<MxProgress>> quarters;
    for (int i = 0; i < 1000; ++i) {
        quarters.push_back(std::make_shared<MxProgress>(1.0f));
        exact->addChildWithPendingCount(quarters.back(), 0.25f);
    }
    // The total of 1 covers the first four quarters; from the fifth on it grows, to 1000 * 0.25 =
    // 250.
    EXPECT_EQ(exact->getTotalUnitCount(), 250.0f);
}

TEST(MxProgressUnderLoad, SettingTheTotalWhileOthersIncrementLosesNoIncrement) {
    // The total and the count share one word: replacing the total must keep
    // every count written meanwhile.
    constexpr int incrementers = 4;
    constexpr int ticks = 20000;
    const auto progress = std::make_shared<MxProgress>(1.0e9f);
    std::atomic<int> running{incrementers};
    runTogether(incrementers + 1, [&](int thread) {
        if (thread == incrementers) {
            // Switches between two totals as long as anyone increments, so that nearly every call
            // really replaces the value. Both lie far above the 80000 ticks to come.
            for (float total = 1.0e9f; running > 0; total = total == 1.0e9f ? 2.0e9f : 1.0e9f) {
                progress->setTotalUnitCount(total);
            }
            return;
        }
        for (int i = 0; i < ticks; ++i) {
            ++*progress;
        }
        --running;
    });
    EXPECT_EQ(progress->getCompletedUnitCount(), static_cast<float>(incrementers * ticks));
}

// The advance made before the adoption is counted but not sent afterwards. The recorder hears only
// 2 / 10 * 10 = 2, while the count holds both, 1 + 2 = 3.
TEST(MxProgressUnderLoad, AParentAdoptedAfterItsLinkStartsReporting) {
    auto* parent = new MxProgress(10.0f);
    const auto child = std::make_shared<MxProgress>(10.0f);
    parent->addChildWithPendingCount(child, 10.0f);
    const auto recorder = std::make_shared<RecordingObserver>();
    parent->addObserver(recorder);

    *child += 1.0f;
    EXPECT_TRUE(recorder->reports().empty());
    const std::shared_ptr<MxProgress> owner = parent->shared_from_this();
    *child += 2.0f;
    EXPECT_EQ(recorder->reports(), (std::vector<Report>{Report::updated(parent, 2.0f)}));
    EXPECT_EQ(owner->getCompletedUnitCount(), 3.0f);
}

TEST(MxProgressUnderLoad, ObserversChangingDuringReportsMissNothingThatStays) {
    // One observer stays registered throughout, at the front, while other
    // threads add and drop observers behind it: it must hear every tick.
    constexpr int tickers = 3;
    constexpr int ticks = 20000;
    const auto root = std::make_shared<MxProgress>(1.0e9f);
    const auto leaf = std::make_shared<MxProgress>(1.0e9f);
    root->addChildWithPendingCount(leaf, 1.0e9f);
    const auto steady = std::make_shared<RecordingObserver>();
    const auto steadyRoot = std::make_shared<RecordingObserver>();
    // Added after the link, which would have replaced it, and before the threads start, so every
    // passing observer lands behind it.
    leaf->addObserver(steady);
    root->addObserver(steadyRoot);
    std::atomic<int> running{tickers};
    runTogether(tickers + 2, [&](int thread) {
        if (thread < tickers) {
            for (int i = 0; i < ticks; ++i) {
                ++*leaf;
            }
            --running;
            return;
        }
        // The two extra threads take one level each, so the lists of the leaf and of the root both
        // change while reports pass through them.
        const std::shared_ptr<MxProgress>& target = thread == tickers ? leaf : root;
        std::vector<std::shared_ptr<RecordingObserver>> passing;
        while (running > 0) {
            passing.push_back(std::make_shared<RecordingObserver>());
            target->addObserver(passing.back());
            // Letting go of the oldest keeps about six alive and makes a steady supply of expired
            // entries. These are removed both by the call below and by the reports themselves, at
            // the same time as new ones are added.
            if (passing.size() > 6) {
                passing.erase(passing.begin());  // expires: forgotten by reports
            }
            target->removeExpiredObserver();
        }
    });
    // All 3 * 20000 = 60000 ticks must be heard on both levels. An entry skipped or moved while
    // the list changed would leave one of the sums short.
    EXPECT_EQ(steady->updatedSum(), tickers * ticks);
    EXPECT_EQ(steadyRoot->updatedSum(), tickers * ticks);
    EXPECT_EQ(root->getCompletedUnitCount(), tickers * ticks);
}

}  // namespace
}  // namespace Tavrin::Meridane::Foundation
