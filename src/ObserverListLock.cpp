// SPDX-License-Identifier: Apache-2.0
#include "ObserverListLock.h"

#include <climits>
#include <thread>

// The word to sleep on: Linux's futex, Windows' WaitOnAddress, and elsewhere
// (or when the build forces it) C++20's std::atomic::wait, which the
// standard libraries map to the system's own address wait (a futex on Linux,
// __ulock_wait on Apple systems).
#if defined(TVRN_MX_FOUNDATION_GENERIC_LOCK)
#define TVRN_MX_FOUNDATION_LOCK_ATOMIC_WAIT 1
#elif defined(__linux__)
#define TVRN_MX_FOUNDATION_LOCK_FUTEX 1
#elif defined(_WIN32)
#define TVRN_MX_FOUNDATION_LOCK_WAIT_ON_ADDRESS 1
#else
#define TVRN_MX_FOUNDATION_LOCK_ATOMIC_WAIT 1
#endif

#if defined(TVRN_MX_FOUNDATION_LOCK_FUTEX)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#elif defined(TVRN_MX_FOUNDATION_LOCK_WAIT_ON_ADDRESS)
// WaitOnAddress and WakeByAddressAll came with Windows 8.
#if !defined(_WIN32_WINNT) || _WIN32_WINNT < 0x0602
#undef _WIN32_WINNT
#define _WIN32_WINNT 0x0602
#endif
#include <windows.h>
// They live in a library of their own, synchronization, which the build
// links; MSVC is also told here, for a project that compiles this file into
// its own target.
#if defined(_MSC_VER)
#pragma comment(lib, "synchronization.lib")
#endif
#elif !defined(__cpp_lib_atomic_wait)
// Sleeping a while and looking again would keep a real-time waiter off the
// processor its holder needs only by luck; no lock is better than that one.
#error "the observer lists' lock needs C++20's std::atomic::wait on this system"
#endif

#if defined(__x86_64__) || defined(__i386__) || defined(_M_X64) || defined(_M_IX86)
#define TVRN_MX_FOUNDATION_PAUSE_X86 1
#include <immintrin.h>
#elif defined(_M_ARM64)
#include <intrin.h>
#endif

namespace Tavrin::Meridane::Foundation::Detail {

void ObserverListLock::lockSharedSlow() {
    // Step back out of the count the fast path added to; nothing was read
    // under it, so nothing needs publishing.
    leave(std::memory_order_relaxed);
    for (int spins = 0;;) {
        // relaxed: a guess for the compare-exchange, which orders.
        std::uint32_t state = state_.load(std::memory_order_relaxed);
        if ((state & writerBits) == 0) {
            // acquire: pairs with the release of the last writer's unlock.
            if (state_.compare_exchange_weak(state, state + reader, std::memory_order_acquire,
                                             std::memory_order_relaxed)) {
                return;
            }
            continue;
        }
        wait(state, spins, Sleeper::reader);
    }
}

void ObserverListLock::lockSlow() {
    for (int spins = 0;;) {
        // relaxed: a guess for the compare-exchange, which orders.
        std::uint32_t state = state_.load(std::memory_order_relaxed);
        if ((state & (readerMask | writerHeld)) == 0) {
            // Free. Taking it clears the waiting flag: other waiting writers
            // set it again when they next look, keeping readers out for them.
            // acquire: pairs with the releases of the last writer's unlock
            // and of every reader's unlock_shared.
            if (state_.compare_exchange_weak(state, (state & ~writerWaiting) | writerHeld,
                                             std::memory_order_acquire,
                                             std::memory_order_relaxed)) {
                return;
            }
            continue;
        }
        if ((state & writerWaiting) == 0) {
            // relaxed: a flag that keeps readers out orders no data; the
            // word's single modification order is all it relies on.
            state_.compare_exchange_weak(state, state | writerWaiting, std::memory_order_relaxed);
            continue;
        }
        wait(state, spins, Sleeper::writer);
    }
}

void ObserverListLock::wait(std::uint32_t state, int& spins, Sleeper who) {
    if (spins < spinLimit) {
        ++spins;
        pause();
        return;
    }
    // Sleep only once the flag says so, or whoever frees the lock would not
    // know to wake us; if the word changed meanwhile, the caller looks again.
    const std::uint32_t flag = who == Sleeper::reader ? readersSleep : writersSleep;
    // relaxed: whoever frees the lock reads the flag in a read-modify-write
    // of the same word, after this one or before it (then this one fails).
    if ((state & flag) == 0 &&
        !state_.compare_exchange_weak(state, state | flag, std::memory_order_relaxed)) {
        return;
    }
    sleep(state | flag, who);
}

#if defined(TVRN_MX_FOUNDATION_LOCK_FUTEX)

const char* ObserverListLock::waitMechanism() { return "futex"; }

// Readers and writers sleep on the one word with bits of their own, so that a
// wake-up can pick them.
void ObserverListLock::sleep(std::uint32_t expected, Sleeper who) {
    // Returns at once if the word no longer holds `expected`; a wake-up may
    // also be spurious. Either way the caller looks again.
    syscall(SYS_futex, &state_, FUTEX_WAIT_BITSET_PRIVATE, expected, nullptr, nullptr,
            static_cast<std::uint32_t>(who));
}

void ObserverListLock::wake(Sleeper who) {
    syscall(SYS_futex, &state_, FUTEX_WAKE_BITSET_PRIVATE, INT_MAX, nullptr, nullptr,
            static_cast<std::uint32_t>(who));
}

#elif defined(TVRN_MX_FOUNDATION_LOCK_WAIT_ON_ADDRESS)

const char* ObserverListLock::waitMechanism() { return "WaitOnAddress"; }

void ObserverListLock::sleep(std::uint32_t expected, Sleeper /*who*/) {
    WaitOnAddress(&state_, &expected, sizeof expected, INFINITE);
}

void ObserverListLock::wake(Sleeper /*who*/) { WakeByAddressAll(&state_); }

#else

const char* ObserverListLock::waitMechanism() { return "std::atomic::wait"; }

// No bits to pick sleepers by: every wake-up wakes all, and those that must
// wait on sleep again.
void ObserverListLock::sleep(std::uint32_t expected, Sleeper /*who*/) {
    // relaxed: only the word's value matters here, and the caller's
    // acquiring compare-exchange orders what follows.
    state_.wait(expected, std::memory_order_relaxed);
}

void ObserverListLock::wake(Sleeper /*who*/) { state_.notify_all(); }

#endif

void ObserverListLock::pause() {
#if defined(TVRN_MX_FOUNDATION_PAUSE_X86)
    _mm_pause();
#elif defined(_M_ARM64)
    __yield();
#elif defined(__aarch64__)
    // GCC has no intrinsic for it (clang's arm_acle.h has __yield).
    asm volatile("yield");
#else
    std::this_thread::yield();
#endif
}

}  // namespace Tavrin::Meridane::Foundation::Detail
