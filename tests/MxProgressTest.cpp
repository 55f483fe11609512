#include <TvrnMxFoundation/MxProgress.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "RecordingObserver.h"

namespace Tavrin::Meridane::Foundation {
namespace {

using Testing::CallbackObserver;
using Testing::RecordingObserver;
using Testing::Report;

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

// A progress in shared ownership with a recording observer on it.
struct Observed {
    explicit Observed(float total) : progress(std::make_shared<MxProgress>(total)) {
        progress->addObserver(recorder);
    }
    std::vector<Report> reports() const { return recorder->reports(); }
    Report updated(float delta) const { return Report::updated(progress.get(), delta); }
    Report completed() const { return Report::completed(progress.get()); }

    std::shared_ptr<MxProgress> progress;
    std::shared_ptr<RecordingObserver> recorder = std::make_shared<RecordingObserver>();
};

// Runs `body(i)` on `count` threads released together.
template <typename Body>
void runTogether(int count, Body body) {
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
        threads.emplace_back([&, i] {
            while (!go.load()) {
                std::this_thread::yield();
            }
            body(i);
        });
    }
    go = true;
    for (std::thread& thread : threads) {
        thread.join();
    }
}

TEST(MxProgress, RejectsATotalNotGreaterThanZero) {
    for (const float total : {0.0f, -0.0f, -1.0f, -std::numeric_limits<float>::infinity()}) {
        SCOPED_TRACE(total);
        try {
            MxProgress progress(total);
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& error) {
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

TEST(MxProgress, AcceptsANaNTotalThatNothingCompletes) {
    Observed observed(NaN);
    EXPECT_TRUE(std::isnan(observed.progress->getTotalUnitCount()));
    *observed.progress += 1.0e30f;
    EXPECT_FALSE(observed.progress->isComplete());
    EXPECT_EQ(observed.reports(), (std::vector<Report>{observed.updated(1.0e30f)}));
}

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

TEST(MxProgress, IncrementByNothingOrLessChangesAndSendsNothing) {
    Observed observed(10.0f);
    *observed.progress += 3.0f;
    for (const float delta : {0.0f, -0.0f, -3.0f}) {
        SCOPED_TRACE(delta);
        EXPECT_EQ(observed.progress->incrementCompletedUnitCount(delta), 3.0f);
    }
    EXPECT_EQ(observed.reports(), (std::vector<Report>{observed.updated(3.0f)}));
}

TEST(MxProgress, SetCompletedMovesOnlyForward) {
    struct Case {
        float value;
        float expectedCount;
        std::vector<Report::Kind> expectedReports;
        float expectedDelta;
    };
    using Kind = Report::Kind;
    // Total 10, completed 5 to begin with; the cases run in order.
    const Case cases[] = {
        {3.0f, 5.0f, {}, 0.0f},
        {5.0f, 5.0f, {}, 0.0f},
        {7.5f, 7.5f, {Kind::Updated}, 2.5f},
        {12.0f, 12.0f, {Kind::Updated, Kind::Completed}, 4.5f},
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
        ASSERT_EQ(added.size(), test.expectedReports.size());
        for (std::size_t i = 0; i < added.size(); ++i) {
            EXPECT_EQ(added[i].kind, test.expectedReports[i]);
        }
        if (!added.empty()) {
            EXPECT_EQ(added.front().delta, test.expectedDelta);
        }
    }
}

TEST(MxProgress, SetCompletedOnANaNCountStoresAnyValue) {
    Observed observed(10.0f);
    observed.progress->setCompletedUnitCount(NaN);
    EXPECT_TRUE(std::isnan(observed.progress->getCompletedUnitCount()));
    observed.progress->setCompletedUnitCount(2.0f);
    EXPECT_EQ(observed.progress->getCompletedUnitCount(), 2.0f);
    const std::vector<Report> reports = observed.reports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_TRUE(std::isnan(reports[0].delta));
    EXPECT_TRUE(std::isnan(reports[1].delta));
}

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

TEST(MxProgress, ReportsCompletionAfterEveryChangeAtOrPastTheTotal) {
    Observed observed(2.0f);
    ++*observed.progress;
    ++*observed.progress;
    ++*observed.progress;
    observed.progress->setCompletedUnitCount(5.0f);
    EXPECT_EQ(observed.reports(),
              (std::vector<Report>{observed.updated(1.0f), observed.updated(1.0f),
                                   observed.completed(), observed.updated(1.0f),
                                   observed.completed(), observed.updated(2.0f),
                                   observed.completed()}));
}

TEST(MxProgress, ReportsTheIncrementEvenWhenRoundingAbsorbsIt) {
    const float big = 16777216.0f;  // 2^24: the next float up is 2^24 + 2
    Observed observed(2.0f * big);
    observed.progress->setCompletedUnitCount(big);
    EXPECT_EQ(observed.progress->incrementCompletedUnitCount(1.0f), big);
    EXPECT_EQ(observed.reports().back(), observed.updated(1.0f));
}

TEST(MxProgress, AnUnownedProgressCountsButSendsNothingAndIsNotAdopted) {
    auto* progress = new MxProgress(4.0f);
    const auto recorder = std::make_shared<RecordingObserver>();
    progress->addObserver(recorder);

    EXPECT_EQ(progress->incrementCompletedUnitCount(1.0f), 1.0f);
    progress->setCompletedUnitCount(4.0f);
    EXPECT_EQ(++*progress, 5.0f);
    EXPECT_TRUE(recorder->reports().empty());
    EXPECT_TRUE(progress->weak_from_this().expired()) << "not adopted";

    // Adopted explicitly, it reports like any other.
    const std::shared_ptr<MxProgress> owner = progress->shared_from_this();
    ++*owner;
    EXPECT_EQ(recorder->reports(), (std::vector<Report>{Report::updated(progress, 1.0f),
                                                        Report::completed(progress)}));
}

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
    EXPECT_EQ(raw->incrementCompletedUnitCount(1.0f), 1.0f);
    EXPECT_EQ(progress, nullptr);
    EXPECT_EQ(recorder->reports(), (std::vector<Report>{Report::updated(reported, 1.0f),
                                                        Report::completed(reported)}));
}

TEST(MxProgress, ObserversMayCallBackIntoTheProgress) {
    const auto progress = std::make_shared<MxProgress>(100.0f);
    const auto other = std::make_shared<MxProgress>(100.0f);
    std::vector<float> seen;
    const auto reentrant = std::make_shared<CallbackObserver>(
        [&](const std::shared_ptr<MxProgress>& reporting, float delta) {
            seen.push_back(reporting->getCompletedUnitCount());
            reporting->setTotalUnitCount(reporting->getTotalUnitCount());
            *other += delta;
            if (delta > 1.0f) {
                *reporting += delta / 2.0f;  // a nested change of the same progress
            }
        });
    progress->addObserver(reentrant);

    *progress += 4.0f;
    EXPECT_EQ(seen, (std::vector<float>{4.0f, 6.0f, 7.0f}));
    EXPECT_EQ(other->getCompletedUnitCount(), 7.0f);
}

TEST(MxProgress, AThrowingObserverLeavesTheNewCountAndSkipsTheCompletion) {
    Observed observed(1.0f);
    const auto thrower = std::make_shared<CallbackObserver>(
        [](auto&&, float) { throw std::runtime_error("observer failed"); });
    observed.progress->addObserver(thrower);

    EXPECT_THROW(*observed.progress += 1.0f, std::runtime_error);
    EXPECT_EQ(observed.progress->getCompletedUnitCount(), 1.0f);
    EXPECT_EQ(observed.reports(), (std::vector<Report>{observed.updated(1.0f)}));
    EXPECT_EQ(observed.progress.use_count(), 1);
}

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
    const std::vector<Report> reports = observed.reports();
    EXPECT_EQ(reports.back(), observed.completed()) << "only the last change reaches the total";
    EXPECT_EQ(reports.size(), threads * perThread + 1u);
}

}  // namespace
}  // namespace Tavrin::Meridane::Foundation
