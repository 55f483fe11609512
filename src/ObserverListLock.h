// SPDX-License-Identifier: Apache-2.0
// The reader-writer lock of an observer list: four bytes, one atomic addition
// to take and one to release a shared hold.
//
// Most users want std::shared_mutex. This lock exists because every report
// takes a shared hold on the list of each level it passes, and every progress
// carries one: std::shared_mutex costs 56 bytes per object (with libstdc++
// on Linux; more with libc++) and some hundred and fifty instructions per
// hold. bench/MxFoundationPartsBenchmark.cpp
// measures the two side by side (uncontended holds, many readers, a writer
// among readers), and MxProgressBenchmark's table shows the same workloads
// with the library built over std::shared_mutex.
//
// Writers are preferred: once a writer waits, new readers stay out, so a
// writer gets in while readers keep arriving. A waiter spins for a bounded
// few hundred nanoseconds, then sleeps in the kernel until the holder lets
// go, so a real-time thread never spins against a holder that shares its
// CPU. Meets the standard SharedMutex requirements; ThreadSanitizer sees it
// as a mutex, lock order included.
//
// Memory orders: taking the lock acquires, letting go releases, and nothing
// else orders: the flags (a writer waits, someone sleeps) guard no data, and
// every change of the word is a read-modify-write, so the word's one
// modification order alone decides who sees a flag, whatever the ordering.
// ARM and other weak machines run this lock as x86 does only if those
// orders are right, and qemu, running ARM code on x86's stronger model,
// cannot show a missing one: ThreadSanitizer's run of the lock unannotated
// (tests/internal/ObserverListLockTest.cpp) is the check.
//
// The design as a whole, and how these pieces meet: docs/internals.md.
#pragma once

#include <atomic>
#include <cstdint>

#include "ThreadSafety.h"

// Annotated, ThreadSanitizer trusts the lock as a mutex and checks lock
// order through it, but no longer its memory orders; the tests build it once
// more without the annotations (TVRN_MX_FOUNDATION_NO_TSAN_ANNOTATIONS) to
// check those too.
#if defined(TVRN_MX_FOUNDATION_NO_TSAN_ANNOTATIONS)
#elif defined(__SANITIZE_THREAD__)
#define TVRN_MX_FOUNDATION_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TVRN_MX_FOUNDATION_TSAN 1
#endif
#endif

#ifdef TVRN_MX_FOUNDATION_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace Tavrin::Meridane::Foundation::Detail {

class TVRN_MX_FOUNDATION_CAPABILITY("mutex") ObserverListLock {
public:
    ObserverListLock() { annotate(Event::create, 0); }
    ~ObserverListLock() { annotate(Event::destroy, 0); }
    ObserverListLock(const ObserverListLock&) = delete;
    ObserverListLock& operator=(const ObserverListLock&) = delete;

    void lock_shared() TVRN_MX_FOUNDATION_ACQUIRE_SHARED() {
        annotate(Event::preLock, readFlag);
        // Optimistic: count ourselves in, and step back if a writer is there.
        // acquire: pairs with the release of the last writer's unlock.
        if ((state_.fetch_add(reader, std::memory_order_acquire) & writerBits) != 0) {
            lockSharedSlow();
        }
        annotate(Event::postLock, readFlag);
    }

    bool try_lock_shared() TVRN_MX_FOUNDATION_TRY_ACQUIRE_SHARED(true) {
        annotate(Event::preLock, readFlag | tryFlag);
        // relaxed: a guess for the compare-exchange, which orders.
        std::uint32_t state = state_.load(std::memory_order_relaxed);
        bool locked = false;
        while ((state & writerBits) == 0 && !locked) {
            // acquire: pairs with the release of the last writer's unlock.
            locked = state_.compare_exchange_weak(state, state + reader, std::memory_order_acquire,
                                                  std::memory_order_relaxed);
        }
        annotate(Event::postLock, readFlag | tryFlag | (locked ? 0 : tryFailedFlag));
        return locked;
    }

    void unlock_shared() TVRN_MX_FOUNDATION_RELEASE_SHARED() {
        annotate(Event::preUnlock, readFlag);
        // release: publishes nothing a reader wrote, but orders its reads
        // before the next writer's writes (pairs with the writer's acquire).
        leave(std::memory_order_release);
        annotate(Event::postUnlock, readFlag);
    }

    void lock() TVRN_MX_FOUNDATION_ACQUIRE() {
        annotate(Event::preLock, 0);
        std::uint32_t expected = 0;
        // acquire: pairs with the releases of the last unlock and unlock_shared.
        if (!state_.compare_exchange_strong(expected, writerHeld, std::memory_order_acquire,
                                            std::memory_order_relaxed)) {
            lockSlow();
        }
        annotate(Event::postLock, 0);
    }

    bool try_lock() TVRN_MX_FOUNDATION_TRY_ACQUIRE(true) {
        annotate(Event::preLock, tryFlag);
        std::uint32_t expected = 0;
        // acquire: pairs with the releases of the last unlock and unlock_shared.
        const bool locked = state_.compare_exchange_strong(
            expected, writerHeld, std::memory_order_acquire, std::memory_order_relaxed);
        annotate(Event::postLock, tryFlag | (locked ? 0 : tryFailedFlag));
        return locked;
    }

    void unlock() TVRN_MX_FOUNDATION_RELEASE() {
        annotate(Event::preUnlock, 0);
        // release: publishes the writer's writes to the next holder's acquire.
        const std::uint32_t before =
            state_.fetch_and(~(writerHeld | sleepers), std::memory_order_release);
        if ((before & sleepers) != 0) {
            wake(Sleeper::any);
        }
        annotate(Event::postUnlock, 0);
    }

    // What a waiter sleeps on in this build ("futex", "WaitOnAddress" or
    // "std::atomic::wait"), for the benchmarks to say which they measured.
    static const char* waitMechanism();

private:
    // The state word: the number of readers inside (or stepping in and out)
    // in the low bits, and four flags above them.
    static constexpr std::uint32_t reader = 1;
    static constexpr std::uint32_t readerMask = (1u << 28) - 1;
    // A reader may sleep on the word: the writer that lets go must wake it.
    static constexpr std::uint32_t readersSleep = 1u << 28;
    static constexpr std::uint32_t writerHeld = 1u << 29;
    // A writer waits for the lock; readers stay out meanwhile.
    static constexpr std::uint32_t writerWaiting = 1u << 30;
    // A writer may sleep on the word: the last reader out, or the writer that
    // lets go, must wake it.
    static constexpr std::uint32_t writersSleep = 1u << 31;
    static constexpr std::uint32_t sleepers = readersSleep | writersSleep;
    static constexpr std::uint32_t writerBits = writerHeld | writerWaiting;

    // Who sleeps, so that the last reader out wakes the writers alone, not
    // every reader kept out meanwhile, which would only go back to sleep.
    enum class Sleeper : std::uint32_t { reader = 1, writer = 2, any = 3 };

    // A few hundred nanoseconds of spinning before sleeping (an x86 pause
    // takes some 25 to 40 ns on current cores): holds are a few loads and
    // stores long, so a waiter that spins that long is waiting for a holder
    // that is not running. With a writer among readers on two CPUs, 16
    // spins also measured three times faster than 64
    // (bench/MxFoundationPartsBenchmark.cpp).
    static constexpr int spinLimit = 16;

    void lockSharedSlow();
    void lockSlow();
    // Counts a reader out, with `order` (release from unlock_shared), and
    // wakes a sleeping writer if it was the last.
    void leave(std::memory_order order) {
        const std::uint32_t before = state_.fetch_sub(reader, order);
        // The last reader out lets a sleeping writer in.
        if ((before & readerMask) == reader && (before & writersSleep) != 0) {
            // relaxed: the flag guards no data; the writer's acquire pairs
            // with the fetch_sub above, which a read-modify-write continues.
            state_.fetch_and(~writersSleep, std::memory_order_relaxed);
            wake(Sleeper::writer);
        }
    }
    // Waits a little for the word to leave `state`: spins the first
    // `spinLimit` times it is called in one acquisition, then sleeps as
    // `who`.
    void wait(std::uint32_t state, int& spins, Sleeper who);
    // Sleeps as `who` while the word still holds `expected`.
    void sleep(std::uint32_t expected, Sleeper who);
    // Wakes the sleepers that are `who`; each looks again and sleeps again
    // if it must.
    void wake(Sleeper who);
    static void pause();

    enum class Event { create, destroy, preLock, postLock, preUnlock, postUnlock };
#ifdef TVRN_MX_FOUNDATION_TSAN
    static constexpr unsigned readFlag = __tsan_mutex_read_lock;
    static constexpr unsigned tryFlag = __tsan_mutex_try_lock;
    static constexpr unsigned tryFailedFlag = __tsan_mutex_try_lock_failed;
    void annotate(Event event, unsigned flags) {
        void* const self = this;
        switch (event) {
            case Event::create:
                __tsan_mutex_create(self, __tsan_mutex_not_static);
                break;
            case Event::destroy:
                __tsan_mutex_destroy(self, __tsan_mutex_not_static);
                break;
            case Event::preLock:
                __tsan_mutex_pre_lock(self, flags);
                break;
            case Event::postLock:
                __tsan_mutex_post_lock(self, flags, 0);
                break;
            case Event::preUnlock:
                __tsan_mutex_pre_unlock(self, flags);
                break;
            case Event::postUnlock:
                __tsan_mutex_post_unlock(self, flags);
                break;
        }
    }
#else
    static constexpr unsigned readFlag = 0;
    static constexpr unsigned tryFlag = 0;
    static constexpr unsigned tryFailedFlag = 0;
    void annotate(Event /*event*/, unsigned /*flags*/) {}
#endif

    std::atomic<std::uint32_t> state_{0};
};

static_assert(sizeof(ObserverListLock) == 4 && std::atomic<std::uint32_t>::is_always_lock_free,
              "the lock is one lock-free word of four bytes");

}  // namespace Tavrin::Meridane::Foundation::Detail
