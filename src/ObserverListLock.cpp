#include "ObserverListLock.h"

#include <climits>
#include <thread>

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#elif defined(_WIN32)
// WaitOnAddress and WakeByAddressAll came with Windows 8.
#if !defined(_WIN32_WINNT) || _WIN32_WINNT < 0x0602
#undef _WIN32_WINNT
#define _WIN32_WINNT 0x0602
#endif
#include <windows.h>
// They live in a library of their own, named here so that every target
// that compiles this lock links it (MinGW builds add -lsynchronization).
#if defined(_MSC_VER)
#pragma comment(lib, "synchronization.lib")
#endif
#else
#include <chrono>
#endif

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace Tavrin::Meridane::Foundation::Detail {

void ObserverListLock::lockSharedSlow() {
    // Step back out of the count the fast path added to.
    leaveAsReader();
    for (int spins = 0;;) {
        std::uint32_t state = state_.load(std::memory_order_relaxed);
        if ((state & writerBits) == 0) {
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
        std::uint32_t state = state_.load(std::memory_order_relaxed);
        if ((state & (readerMask | writerHeld)) == 0) {
            // Free. Taking it clears the waiting flag: other waiting writers
            // set it again when they next look, keeping readers out for them.
            if (state_.compare_exchange_weak(state, (state & ~writerWaiting) | writerHeld,
                                             std::memory_order_acquire,
                                             std::memory_order_relaxed)) {
                return;
            }
            continue;
        }
        if ((state & writerWaiting) == 0) {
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
    if ((state & flag) == 0 &&
        !state_.compare_exchange_weak(state, state | flag, std::memory_order_relaxed)) {
        return;
    }
    sleep(state | flag, who);
}

#if defined(__linux__)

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

#elif defined(_WIN32)

void ObserverListLock::sleep(std::uint32_t expected, Sleeper /*who*/) {
    WaitOnAddress(&state_, &expected, sizeof expected, INFINITE);
}

void ObserverListLock::wake(Sleeper /*who*/) { WakeByAddressAll(&state_); }

#else

// No way to sleep on the word itself: sleep a little and look again, which
// still hands the processor to the holder.
void ObserverListLock::sleep(std::uint32_t expected, Sleeper /*who*/) {
    if (state_.load(std::memory_order_relaxed) == expected) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

void ObserverListLock::wake(Sleeper /*who*/) {}

#endif

void ObserverListLock::pause() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#else
    std::this_thread::yield();
#endif
}

}  // namespace Tavrin::Meridane::Foundation::Detail
