// SPDX-License-Identifier: Apache-2.0
// The observer list of one progress (or of a plain broadcaster): the parent
// link, the application observers held by weak reference, the owner of the
// progress that reports to them, and the lock over all of it.
//
// The design as a whole, and how these pieces meet: docs/internals.md.
#pragma once

#include <TvrnMxFoundation/MxProgressReporting.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include "ObserverListLock.h"
#include "ProgressAccess.h"
#include "ThreadSafety.h"

namespace Tavrin::Meridane::Foundation::Detail {

// The checks that the fields of a list and of a progress's private data lie
// where their comments say (MxProgressPrivate.cpp).
struct Layout;

// What guards an observer list. The benchmarks build the library a second
// time with std::shared_mutex here, to show what the lock of our own is
// worth on the same workloads.
#ifdef TVRN_MX_FOUNDATION_STD_OBSERVER_LOCK
using ObserverListGuard = SharedMutex;
#else
using ObserverListGuard = ObserverListLock;
#endif

class ObserverList {
public:
    using Observer = std::weak_ptr<MxProgressReporting>;
    using Observers = std::vector<Observer>;

    // The parent a child progress reports to, ahead of its observers: it
    // hears of every advance first, and of no completion. It owns the
    // parent's private data, so that a report can climb through it holding
    // only this list's lock; the parent, when destroyed, takes its link out
    // of every child, so ownership never runs in a circle for long.
    struct Link {
        std::shared_ptr<Private> parent;
        // The parent's units that the child's whole total stands for.
        float pendingUnitCount = 0.0f;
    };

    // What a change took out of the list, for the caller to drop once the
    // lock is released: dropping a link may destroy a parent's private data,
    // and dropping a weak reference may free an observer's memory.
    struct Removed {
        Link link;
        std::unique_ptr<Observers> observers;
        Observer observer;
    };

    class Reading;

    // The list of `progress`, or of a plain broadcaster if null.
    explicit ObserverList(MxProgress* progress = nullptr) : progress_(progress) {}
    ObserverList(const ObserverList&) = delete;
    ObserverList& operator=(const ObserverList&) = delete;
    ~ObserverList() = default;

    // Appends `observer` (not empty). If the list cannot grow, std::bad_alloc
    // propagates and the list is unchanged.
    void add(const std::shared_ptr<MxProgressReporting>& observer)
        TVRN_MX_FOUNDATION_EXCLUDES(lock_);
    // Takes out the link and every observer.
    Removed removeAll() TVRN_MX_FOUNDATION_EXCLUDES(lock_);
    // Takes out the first observer, in order of registration, that no longer
    // exists.
    Removed removeExpired() TVRN_MX_FOUNDATION_EXCLUDES(lock_);
    // Takes out every entry of `observer` (not empty); returns how many.
    std::size_t remove(const std::shared_ptr<MxProgressReporting>& observer)
        TVRN_MX_FOUNDATION_EXCLUDES(lock_);

    // Whether there is a link or an observer, and whether there is an
    // observer: read without the lock, so a concurrent change may or may not
    // be seen, as if it came before or after the read.
    //
    // relaxed: the flags publish nothing. A report that reads one set takes
    // the lock, whose acquire orders what it then reads; one that reads it
    // clear skips the list, as if the change came after. A change made
    // before the report in happens-before order is seen all the same.
    bool hasEntries() const {
        return hasLink_.load(std::memory_order_relaxed) ||
               hasObservers_.load(std::memory_order_relaxed);
    }
    bool hasObservers() const { return hasObservers_.load(std::memory_order_relaxed); }

    // Sets `owner` to the owner of the progress and returns true if it has
    // been noted; `owner` is then empty if the progress is being destroyed.
    // For a report climbing from a child that links here, while it holds
    // that child's list shared: the progress's destruction takes its link
    // out of every child, each under that child's lock, before it forgets
    // its owner.
    //
    // Not analysed: owner_ is read here under another list's lock, which the
    // analysis cannot relate to this one; the flag's acquire and the order
    // of destruction above are what make the read safe.
    bool knownOwner(std::shared_ptr<MxProgress>& owner) const
        TVRN_MX_FOUNDATION_NO_THREAD_SAFETY_ANALYSIS {
        // acquire: pairs with the release in noteOwnerHeld(), so that owner_
        // is whole once the flag reads set.
        if (!ownerKnown_.load(std::memory_order_acquire)) {
            return false;
        }
        owner = owner_.lock();
        return true;
    }

    // For linking, which holds the locks itself. The list's lock guards the
    // entries; the link's lock guards the link too, for the walk up from a
    // prospective parent, which thus never waits for observers coming and
    // going. Whatever changes the link holds both.
    ObserverListGuard& lock() const TVRN_MX_FOUNDATION_RETURN_CAPABILITY(lock_) { return lock_; }
    ObserverListLock& linkLock() const TVRN_MX_FOUNDATION_RETURN_CAPABILITY(linkLock_) {
        return linkLock_;
    }
    // The parent linked to, and the pending count the link stands for
    // there; call with the link's lock held. The list's own readers hold
    // the list's lock instead, through Reading.
    //
    // Not analysed inside: the link is guarded by the list's lock for the
    // analysis, and readable under either lock since whatever changes it
    // holds both, a rule the analysis cannot state. Callers are checked.
    const std::shared_ptr<Private>& linkedParentHeld() const
        TVRN_MX_FOUNDATION_REQUIRES_SHARED(linkLock_) TVRN_MX_FOUNDATION_NO_THREAD_SAFETY_ANALYSIS {
        return linkParent_;
    }
    float linkPendingUnitCountHeld() const
        TVRN_MX_FOUNDATION_REQUIRES_SHARED(linkLock_) TVRN_MX_FOUNDATION_NO_THREAD_SAFETY_ANALYSIS {
        return linkPendingUnitCount_;
    }
    // Makes `link` the only entry, as a child's observers are replaced by
    // its new parent. Call with both locks held exclusively.
    Removed replaceLinkHeld(Link link) TVRN_MX_FOUNDATION_REQUIRES(lock_, linkLock_);

    // Adopts the progress into shared ownership through `adopt`, with the
    // lock held exclusively, since reports read its self-reference under it.
    template <typename Adopt>
    auto adopt(Adopt&& adopt) TVRN_MX_FOUNDATION_EXCLUDES(lock_) {
        const ScopedLock writeLock(lock_);
        auto owner = adopt();
        noteOwnerHeld();
        return owner;
    }
    // The progress is being destroyed: from now on nothing reaches it.
    void forgetProgress() TVRN_MX_FOUNDATION_EXCLUDES(lock_);
    // Takes out the link if it leads to `parent`, which is being destroyed.
    Removed unlinkFrom(const Private* parent) TVRN_MX_FOUNDATION_EXCLUDES(lock_);
    // Forgets the owner and the link, once no child links here any more;
    // the observers go with the broadcaster, just after.
    Removed release() TVRN_MX_FOUNDATION_EXCLUDES(lock_);

private:
    friend struct Layout;

    // Remembers the owner, if the progress has one and it is not yet known,
    // so that reports find it in one step. Call with the lock held
    // exclusively.
    void noteOwnerHeld() TVRN_MX_FOUNDATION_REQUIRES(lock_);
    void updateFlagsHeld() TVRN_MX_FOUNDATION_REQUIRES(lock_);
    // Takes the link out, with the list's lock held exclusively; takes the
    // link's lock for the change.
    Link takeLinkHeld() TVRN_MX_FOUNDATION_REQUIRES(lock_) TVRN_MX_FOUNDATION_EXCLUDES(linkLock_);

    // Read before any lock is taken, by every report that passes: first, so
    // that they never share a cache line with the lock at the end, which
    // reports write. Written under the lock held exclusively.
    std::atomic<bool> hasLink_{false};
    std::atomic<bool> hasObservers_{false};
    // Written once, before it is set: owner_ may then be read under a
    // child's lock too (see knownOwner()).
    std::atomic<bool> ownerKnown_{false};
    // The link, in two fields: its pending count fills the room after the
    // flags. Lock order: the link's lock after the list's lock.
    float linkPendingUnitCount_ TVRN_MX_FOUNDATION_GUARDED_BY(lock_) = 0.0f;
    std::shared_ptr<Private> linkParent_ TVRN_MX_FOUNDATION_GUARDED_BY(lock_);
    // Null while there are none.
    std::unique_ptr<Observers> observers_ TVRN_MX_FOUNDATION_GUARDED_BY(lock_);
    std::weak_ptr<MxProgress> owner_ TVRN_MX_FOUNDATION_GUARDED_BY(lock_);
    // Not owning; null for a plain broadcaster, and once the progress is
    // being destroyed. While the lock is held and it is not null, the
    // progress is intact.
    MxProgress* progress_ TVRN_MX_FOUNDATION_GUARDED_BY(lock_);
    mutable ObserverListLock linkLock_ TVRN_MX_FOUNDATION_ACQUIRED_AFTER(lock_);
    // Guards everything above but the flags. Lock order: a parent's
    // children lock before any list's lock; never two lists' locks at once,
    // but for trying one while holding another. Last, beside the counts
    // that follow the list in a progress's private data: an advance writes
    // both, so they share a cache line unless the pair straddles one.
    mutable ObserverListGuard lock_;
};

// A shared hold of a list for one report: forgets at most one expired
// observer first, as a broadcast does, then reads the list.
class TVRN_MX_FOUNDATION_SCOPED_CAPABILITY ObserverList::Reading {
public:
    // Inline: a report makes one at every level it climbs.
    explicit Reading(ObserverList& list) TVRN_MX_FOUNDATION_ACQUIRE_SHARED(list.lock_)
        : list_(list) {
        list.lock_.lock_shared();
        // The scan runs under the shared hold; the exclusive one is taken
        // only when something has expired.
        if (const Observers* observers = list.observers_.get()) {
            // A plain loop: the standard algorithm's unrolled one is not
            // inlined, and a list holds a handful of entries.
            for (const Observer& observer : *observers) {
                if (observer.expired()) {
                    list.lock_.unlock_shared();
                    list.removeExpired();
                    list.lock_.lock_shared();
                    break;
                }
            }
        }
    }
    ~Reading() TVRN_MX_FOUNDATION_RELEASE_GENERIC() { list_.lock_.unlock_shared(); }
    Reading(const Reading&) = delete;
    Reading& operator=(const Reading&) = delete;

    // The parent linked to, empty if none, and the pending count the link
    // stands for there.
    const std::shared_ptr<Private>& linkedParent() const {
        held();
        return list_.linkParent_;
    }
    float linkPendingUnitCount() const {
        held();
        return list_.linkPendingUnitCount_;
    }
    bool hasObservers() const {
        held();
        return list_.observers_ && !list_.observers_->empty();
    }

    // The owner of the progress, to hand to its observers; empty for a
    // progress that nobody owns, that is being destroyed, or for a plain
    // broadcaster.
    std::shared_ptr<MxProgress> owner() const {
        held();
        // relaxed: the flag and owner_ are written under the lock held
        // exclusively, which this hold orders after.
        return list_.ownerKnown_.load(std::memory_order_relaxed) ? list_.owner_.lock()
                                                                 : unnotedOwner();
    }

    // Copies the observers: the first into `first` as a strong reference if
    // `lockFirst` (when nothing runs between this copy and its call), the
    // others appended to `rest` as weak ones.
    template <typename Rest>
    void copyObservers(bool lockFirst, std::shared_ptr<MxProgressReporting>& first,
                       Rest& rest) const {
        held();
        if (!list_.observers_) {
            return;
        }
        auto entry = list_.observers_->begin();
        const auto end = list_.observers_->end();
        if (lockFirst && entry != end) {
            first = entry->lock();
            ++entry;
        }
        for (; entry != end; ++entry) {
            rest.push_back(*entry);
        }
    }

private:
    // Tells the analysis that the list's lock is held shared, as it is from
    // construction to destruction: a hold kept in an object across calls is
    // one it cannot follow.
    void held() const TVRN_MX_FOUNDATION_ASSERT_SHARED_CAPABILITY(list_.lock_) {}

    std::shared_ptr<MxProgress> unnotedOwner() const;

    ObserverList& list_;
};

// The owner of `progress` as a typed reference, without adopting an unowned
// progress: only an explicit shared_from_this() may do that. Reads the
// self-reference, so call it where adoption cannot run meanwhile.
std::shared_ptr<MxProgress> ownerOf(MxProgress& progress);

}  // namespace Tavrin::Meridane::Foundation::Detail
