// SPDX-License-Identifier: Apache-2.0
// What clang's thread-safety analysis (-Wthread-safety) is told about the
// library's locks: the attributes, as macros that expand to nothing on
// compilers without them, and the thin annotated wrappers and scoped holds
// that let the analysis see every lock the library takes.
//
// The standard library's std::mutex, std::shared_mutex and their scoped
// holds carry no attributes in libstdc++, so the analysis could not see them;
// Mutex and SharedMutex are the same locks under attributes, and ScopedLock
// and ScopedSharedLock the holds that std::unique_lock and std::shared_lock
// would be. They add nothing at run time.
//
// The design as a whole, and how these pieces meet: docs/internals.md.
#pragma once

#include <mutex>
#include <shared_mutex>

#if defined(__clang__) && defined(__has_attribute)
#if __has_attribute(capability)
#define TVRN_MX_FOUNDATION_THREAD_ANNOTATION(x) __attribute__((x))
#endif
#endif
#ifndef TVRN_MX_FOUNDATION_THREAD_ANNOTATION
#define TVRN_MX_FOUNDATION_THREAD_ANNOTATION(x)
#endif

// A type whose objects are locks.
#define TVRN_MX_FOUNDATION_CAPABILITY(name) TVRN_MX_FOUNDATION_THREAD_ANNOTATION(capability(name))
// A type whose objects hold a lock for their lifetime, or until let go.
#define TVRN_MX_FOUNDATION_SCOPED_CAPABILITY TVRN_MX_FOUNDATION_THREAD_ANNOTATION(scoped_lockable)
// A member read only with the lock held, shared or exclusively, and written
// only with it held exclusively.
#define TVRN_MX_FOUNDATION_GUARDED_BY(lock) TVRN_MX_FOUNDATION_THREAD_ANNOTATION(guarded_by(lock))
// A lock taken only after the locks named, when both are held: checked
// with -Wthread-safety-beta.
#define TVRN_MX_FOUNDATION_ACQUIRED_AFTER(...) \
    TVRN_MX_FOUNDATION_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
// Functions to call with the locks held exclusively, or shared.
#define TVRN_MX_FOUNDATION_REQUIRES(...) \
    TVRN_MX_FOUNDATION_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define TVRN_MX_FOUNDATION_REQUIRES_SHARED(...) \
    TVRN_MX_FOUNDATION_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// Functions to call without the locks held: they take them.
#define TVRN_MX_FOUNDATION_EXCLUDES(...) \
    TVRN_MX_FOUNDATION_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// Functions that take or let go of the locks (of the object itself if none
// are named).
#define TVRN_MX_FOUNDATION_ACQUIRE(...) \
    TVRN_MX_FOUNDATION_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define TVRN_MX_FOUNDATION_ACQUIRE_SHARED(...) \
    TVRN_MX_FOUNDATION_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define TVRN_MX_FOUNDATION_RELEASE(...) \
    TVRN_MX_FOUNDATION_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TVRN_MX_FOUNDATION_RELEASE_SHARED(...) \
    TVRN_MX_FOUNDATION_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
// Lets go of a hold, shared or exclusive: for the scoped holds.
#define TVRN_MX_FOUNDATION_RELEASE_GENERIC(...) \
    TVRN_MX_FOUNDATION_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
// Functions that take the lock if they return `result`.
#define TVRN_MX_FOUNDATION_TRY_ACQUIRE(result) \
    TVRN_MX_FOUNDATION_THREAD_ANNOTATION(try_acquire_capability(result))
#define TVRN_MX_FOUNDATION_TRY_ACQUIRE_SHARED(result) \
    TVRN_MX_FOUNDATION_THREAD_ANNOTATION(try_acquire_shared_capability(result))
// Functions after whose call the lock counts as held shared: for a hold the
// analysis cannot follow, such as one kept in an object across calls.
#define TVRN_MX_FOUNDATION_ASSERT_SHARED_CAPABILITY(lock) \
    TVRN_MX_FOUNDATION_THREAD_ANNOTATION(assert_shared_capability(lock))
// Accessors that return the lock named.
#define TVRN_MX_FOUNDATION_RETURN_CAPABILITY(lock) \
    TVRN_MX_FOUNDATION_THREAD_ANNOTATION(lock_returned(lock))
// A function the analysis leaves alone: only where it cannot express the
// rule, on one small function whose comment says why.
#define TVRN_MX_FOUNDATION_NO_THREAD_SAFETY_ANALYSIS \
    TVRN_MX_FOUNDATION_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace Tavrin::Meridane::Foundation::Detail {

// std::mutex, as the analysis sees it.
class TVRN_MX_FOUNDATION_CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() TVRN_MX_FOUNDATION_ACQUIRE() { mutex_.lock(); }
    void unlock() TVRN_MX_FOUNDATION_RELEASE() { mutex_.unlock(); }

private:
    std::mutex mutex_;
};

// std::shared_mutex, as the analysis sees it: the observer lists' lock in
// the build that measures the standard one against the library's own.
class TVRN_MX_FOUNDATION_CAPABILITY("mutex") SharedMutex {
public:
    SharedMutex() = default;
    SharedMutex(const SharedMutex&) = delete;
    SharedMutex& operator=(const SharedMutex&) = delete;

    void lock() TVRN_MX_FOUNDATION_ACQUIRE() { mutex_.lock(); }
    bool try_lock() TVRN_MX_FOUNDATION_TRY_ACQUIRE(true) { return mutex_.try_lock(); }
    void unlock() TVRN_MX_FOUNDATION_RELEASE() { mutex_.unlock(); }
    void lock_shared() TVRN_MX_FOUNDATION_ACQUIRE_SHARED() { mutex_.lock_shared(); }
    bool try_lock_shared() TVRN_MX_FOUNDATION_TRY_ACQUIRE_SHARED(true) {
        return mutex_.try_lock_shared();
    }
    void unlock_shared() TVRN_MX_FOUNDATION_RELEASE_SHARED() { mutex_.unlock_shared(); }

private:
    std::shared_mutex mutex_;
};

// An exclusive hold of `Lock` from construction to destruction, which may be
// let go of early and taken again, as std::unique_lock's.
template <typename Lock>
class TVRN_MX_FOUNDATION_SCOPED_CAPABILITY ScopedLock {
public:
    explicit ScopedLock(Lock& lock) TVRN_MX_FOUNDATION_ACQUIRE(lock) : lock_(lock) { lock_.lock(); }
    ~ScopedLock() TVRN_MX_FOUNDATION_RELEASE() {
        if (held_) {
            lock_.unlock();
        }
    }
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

    void unlock() TVRN_MX_FOUNDATION_RELEASE() {
        lock_.unlock();
        held_ = false;
    }

private:
    Lock& lock_;
    bool held_ = true;
};

// A shared hold of `Lock`, as std::shared_lock's.
template <typename Lock>
class TVRN_MX_FOUNDATION_SCOPED_CAPABILITY ScopedSharedLock {
public:
    explicit ScopedSharedLock(Lock& lock) TVRN_MX_FOUNDATION_ACQUIRE_SHARED(lock) : lock_(lock) {
        lock_.lock_shared();
    }
    ~ScopedSharedLock() TVRN_MX_FOUNDATION_RELEASE_GENERIC() { lock_.unlock_shared(); }
    ScopedSharedLock(const ScopedSharedLock&) = delete;
    ScopedSharedLock& operator=(const ScopedSharedLock&) = delete;

private:
    Lock& lock_;
};

}  // namespace Tavrin::Meridane::Foundation::Detail
