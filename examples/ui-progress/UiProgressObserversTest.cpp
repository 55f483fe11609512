// SPDX-License-Identifier: Apache-2.0
// The two user interface observers: what each passes on, and what it holds
// back, on one thread and from many at once.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "UiProgressObservers.h"

namespace UiProgress {
namespace {

struct Forwarded {
    int updates = 0;
    int completions = 0;
    float lastFraction = -1.0f;
};

TEST(ProgressRecorder, RecordsAChangeUntilTakenAndCompletionForGood) {
    const auto progress = std::make_shared<MxProgress>(4.0f);
    const auto recorder = std::make_shared<ProgressRecorder>();
    progress->addObserver(recorder);

    EXPECT_FALSE(recorder->takeChanged());
    *progress += 1.0f;
    *progress += 1.0f;
    EXPECT_TRUE(recorder->takeChanged());
    EXPECT_FALSE(recorder->takeChanged()) << "taking the change clears it";
    EXPECT_FALSE(recorder->isCompleted());

    progress->setCompletedUnitCount(4.0f);
    EXPECT_TRUE(recorder->isCompleted());
    EXPECT_TRUE(recorder->takeChanged());
    EXPECT_TRUE(recorder->isCompleted()) << "completion is not taken away by a frame";
}

// An interval of a thousand seconds: every update after the first falls
// inside it, however slow the machine.
TEST(ThrottledForwarder, ForwardsOneUpdatePerIntervalAndEveryCompletion) {
    Forwarded forwarded;
    const auto progress = std::make_shared<MxProgress>(8.0f);
    const auto forwarder =
        std::make_shared<ThrottledForwarder>(0.001, [&](float fraction, bool completed) {
            ++(completed ? forwarded.completions : forwarded.updates);
            forwarded.lastFraction = fraction;
        });
    progress->addObserver(forwarder);

    for (int step = 0; step < 6; ++step) {
        ++*progress;
    }
    EXPECT_EQ(forwarded.updates, 1);
    EXPECT_EQ(forwarded.lastFraction, 0.125f) << "the first update goes through";

    // The update that completes falls inside the interval too; the
    // completion carries its state all the same, and so does a later one.
    progress->setCompletedUnitCount(8.0f);
    EXPECT_EQ(forwarded.completions, 1);
    EXPECT_EQ(forwarded.lastFraction, 1.0f);
    *progress += 2.0f;
    EXPECT_EQ(forwarded.completions, 2);
    EXPECT_EQ(forwarded.lastFraction, 1.25f);
    EXPECT_EQ(forwarded.updates, 1);
}

TEST(ThrottledForwarder, LetsOneOfManyConcurrentReportsThrough) {
    constexpr int threads = 8;
    constexpr int reportsPerThread = 10000;
    std::atomic<int> updates{0};
    const auto root = std::make_shared<MxProgress>(1e6f);
    const auto forwarder = std::make_shared<ThrottledForwarder>(
        0.001, [&](float /*fraction*/, bool /*completed*/) { ++updates; });
    root->addObserver(forwarder);

    std::atomic<int> waiting{threads};
    std::vector<std::thread> workers;
    workers.reserve(threads);
    for (int thread = 0; thread < threads; ++thread) {
        workers.emplace_back([&] {
            --waiting;
            while (waiting.load() > 0) {
            }
            for (int report = 0; report < reportsPerThread; ++report) {
                ++*root;
            }
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }
    EXPECT_EQ(root->getCompletedUnitCount(), static_cast<float>(threads * reportsPerThread));
    EXPECT_EQ(updates.load(), 1);
}

}  // namespace
}  // namespace UiProgress
