// SPDX-License-Identifier: Apache-2.0
#include "MxProgressPrivate.h"

#include <cstddef>
#include <shared_mutex>
#include <stdexcept>

#include "LinkShare.h"
#include "ProgressReport.h"

namespace Tavrin::Meridane::Foundation {

namespace Detail {

// Neither the private data (it has a virtual table) nor, with some standard
// libraries, the list (through std::unique_ptr) is standard-layout, which
// makes offsetof conditionally supported there; every compiler the project
// builds with supports it for a class without virtual bases.
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
#endif

// Where the comments of ObserverList and of the private data say their
// fields lie, checked wherever the library is built: x86-64 and aarch64
// Linux with libstdc++ or libc++, and 64-bit MinGW. A cache line is taken
// as 64 bytes, as on those machines' cores.
constexpr std::size_t cacheLine = 64;

// How many of the places within a cache line where an allocator may put an
// object (on alignof(std::max_align_t), 16 bytes here) put its bytes
// `first` and `last` on one line.
constexpr int placementsSharingALine(std::size_t first, std::size_t last) {
    int sharing = 0;
    for (std::size_t at = 0; at < cacheLine; at += alignof(std::max_align_t)) {
        sharing += (at + first) / cacheLine == (at + last) / cacheLine ? 1 : 0;
    }
    return sharing;
}

struct Layout {
    // The list: its flags first, its link's pending count in the room after
    // them, and its lock last.
    static_assert(offsetof(ObserverList, hasLink_) == 0 &&
                  offsetof(ObserverList, hasObservers_) == 1 &&
                  offsetof(ObserverList, ownerKnown_) == 2);
    static_assert(offsetof(ObserverList, linkPendingUnitCount_) + sizeof(float) ==
                  offsetof(ObserverList, linkParent_));
    static_assert(offsetof(ObserverList, lock_) + sizeof(ObserverListGuard) ==
                  sizeof(ObserverList));

    // In the private data, the counts right after the list, and so after its
    // lock.
    static constexpr std::size_t list = offsetof(Private, observers_);
    static constexpr std::size_t counts = offsetof(Private, counts_);
    static constexpr std::size_t flagsEnd = list + offsetof(ObserverList, ownerKnown_) + 1;
    static constexpr std::size_t lock = list + offsetof(ObserverList, lock_);
    static_assert(counts == list + sizeof(ObserverList));

#ifndef TVRN_MX_FOUNDATION_STD_OBSERVER_LOCK
    // The counts start where the lock ends, so the two share a line unless
    // the pair straddles one; the flags never share the lock's line, at any
    // place the allocator gives. (The build over std::shared_mutex, which
    // only measures that lock, spreads them.)
    static_assert(counts == lock + sizeof(ObserverListGuard));
    static_assert(placementsSharingALine(flagsEnd - 1, lock) == 0);
#endif

#if defined(__GLIBCXX__) && defined(__linux__) && (defined(__x86_64__) || defined(__aarch64__))
    // What the lock's comment says the standard one costs, where it says so.
    static_assert(sizeof(std::shared_mutex) == 56);
#endif
};

#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

}  // namespace Detail

MxProgress::MxProgressPrivate::MxProgressPrivate(float totalUnitCount, MxProgress* progress)
    : observers_(progress), counts_(totalUnitCount) {
    if (totalUnitCount <= 0.0f) {
        throw std::invalid_argument("totalUnitCount must be greater than 0.0");
    }
}

// relaxed: the last owner destroys us, after every other owner's release
// of its reference, which the reference count's acquire orders before this.
MxProgress::MxProgressPrivate::~MxProgressPrivate() {
    delete children_.load(std::memory_order_relaxed);
}

MxProgress::MxProgressPrivate::Children& MxProgress::MxProgressPrivate::children() {
    // acquire: pairs with the compare-exchange that made them, so that they
    // are whole here. It need not be sequentially consistent: the store it
    // reads is, and comes before it, which is all isParent() relies on.
    if (Children* made = children_.load(std::memory_order_acquire)) {
        return *made;
    }
    auto made = std::make_unique<Children>();
    Children* expected = nullptr;
    // seq_cst on success: the store of isParent()'s total order. acquire on
    // failure: another thread's children, to be used whole.
    if (children_.compare_exchange_strong(expected, made.get(), std::memory_order_seq_cst,
                                          std::memory_order_acquire)) {
        return *made.release();
    }
    return *expected;  // another thread made them first
}

void MxProgress::MxProgressPrivate::progressUpdated(const std::shared_ptr<MxProgress>& child,
                                                    float completedUnitDelta) {
    if (!child) {
        return;
    }
    const Detail::ObserverList& list = Detail::ProgressAccess::of(*child).observers();
    float pending = 0.0f;
    {
        const Detail::ScopedSharedLock linkReadLock(list.linkLock());
        if (list.linkedParentHeld().get() != this) {
            return;  // moved on, or never here
        }
        pending = list.linkPendingUnitCountHeld();
    }
    // A report that is not a change of the counts: worth what an advance
    // from nothing by the same amount would earn.
    const Detail::LinkShare share(pending, Detail::ProgressAccess::of(*child).counts().total());
    Detail::Advance advance;
    if (Detail::advanceForChild(*this, share.of(0.0, completedUnitDelta), advance)) {
        Detail::report(*this, advance);
    }
}

}  // namespace Tavrin::Meridane::Foundation
