// SPDX-License-Identifier: Apache-2.0
// The observer list's lock on its own: shared and exclusive holds exclude
// each other, and a waiting writer keeps new readers out, whether they try
// or wait.
#include "ObserverListLock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "Threads.h"

namespace Tavrin::Meridane::Foundation::Detail {
namespace {

TEST(ObserverListLock, SharedAndExclusiveHoldsExcludeEachOther) {
    ObserverListLock lock;
    {
        std::shared_lock reading(lock);
        std::shared_lock alsoReading(lock, std::try_to_lock);
        EXPECT_TRUE(alsoReading.owns_lock()) << "readers share";
        EXPECT_FALSE(lock.try_lock()) << "a writer waits for the readers";
    }
    {
        std::unique_lock writing(lock);
        EXPECT_FALSE(lock.try_lock_shared());
        EXPECT_FALSE(lock.try_lock());
    }
    EXPECT_TRUE(lock.try_lock());
    lock.unlock();
}

TEST(ObserverListLock, AWaitingWriterKeepsNewReadersOut) {
    ObserverListLock lock;
    lock.lock_shared();
    std::atomic<bool> written{false};
    std::thread writer([&] {
        std::unique_lock writing(lock);
        written = true;
    });
    // Once the writer waits, a reader arriving now stays out, though only
    // readers hold the lock.
    while (lock.try_lock_shared()) {
        lock.unlock_shared();
        std::this_thread::yield();
    }
    EXPECT_FALSE(written);
    lock.unlock_shared();
    writer.join();
    EXPECT_TRUE(written);
    EXPECT_TRUE(lock.try_lock_shared());
    lock.unlock_shared();
}

TEST(ObserverListLock, AWaitingWriterGoesBeforeAReaderThatBlocks) {
    // As above, with a reader that waits rather than tries: it gets in only
    // after the writer, though only readers held the lock when it came.
    ObserverListLock lock;
    lock.lock_shared();
    std::atomic<int> arrivals{0};
    int writerArrival = 0;
    int readerArrival = 0;
    std::thread writer([&] {
        std::unique_lock writing(lock);
        writerArrival = ++arrivals;
    });
    while (lock.try_lock_shared()) {
        lock.unlock_shared();
        std::this_thread::yield();
    }
    std::atomic<bool> readerStarted{false};
    std::thread reader([&] {
        readerStarted = true;
        std::shared_lock reading(lock);
        readerArrival = ++arrivals;
    });
    while (!readerStarted) {
        std::this_thread::yield();
    }
    // Room for a reader that wrongly walks past the writer to get in; a
    // reader that is slow to come only lets the test pass.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(arrivals.load(), 0);
    lock.unlock_shared();
    writer.join();
    reader.join();
    EXPECT_EQ(writerArrival, 1);
    EXPECT_EQ(readerArrival, 2);
}

TEST(ObserverListLock, GuardsWritesAgainstEveryReaderAndWriter) {
    // Writers keep two counts equal; readers must never see them differ,
    // whether they wait for their hold or only try for it, as the walk up a
    // tree does: a try that succeeds must acquire what the last writer
    // released, whoever else is trying or writing at the time.
    constexpr int threads = 8;
    constexpr int steps = 20000;
    for (const bool readersTry : {false, true}) {
        SCOPED_TRACE(readersTry ? "readers that try" : "readers that wait");
        ObserverListLock lock;
        long first = 0;
        long second = 0;
        std::atomic<long> held{0};
        std::atomic<bool> torn{false};
        const auto holdShared = [&] {
            if (readersTry) {
                return lock.try_lock_shared();
            }
            lock.lock_shared();
            return true;
        };
        Testing::runTogether(threads, [&](int thread) {
            for (int i = 0; i < steps; ++i) {
                if ((i + thread) % 4 == 0) {
                    std::unique_lock writing(lock);
                    ++first;
                    ++second;
                } else if (holdShared()) {
                    torn = torn || first != second;
                    lock.unlock_shared();
                    ++held;
                }
            }
        });
        EXPECT_FALSE(torn);
        EXPECT_GT(held.load(), 0);
        EXPECT_EQ(first, threads * steps / 4);
        EXPECT_EQ(second, first);
    }
}

}  // namespace
}  // namespace Tavrin::Meridane::Foundation::Detail
