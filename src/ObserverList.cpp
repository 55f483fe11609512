// SPDX-License-Identifier: Apache-2.0
#include "ObserverList.h"

#include <TvrnMxFoundation/MxProgress.h>

#include <algorithm>
#include <utility>

namespace Tavrin::Meridane::Foundation::Detail {

std::shared_ptr<MxProgress> ownerOf(MxProgress& progress) {
    const std::shared_ptr<MxSharedObjectInternal> owner = progress.weak_from_this().lock();
    if (!owner) {
        return nullptr;
    }
    return std::shared_ptr<MxProgress>(owner, &progress);
}

void ObserverList::add(const std::shared_ptr<MxProgressReporting>& observer) {
    const ScopedLock writeLock(lock_);
    if (!observers_) {
        observers_ = std::make_unique<Observers>();
    }
    observers_->emplace_back(observer);
    // Observers are what the owner is needed for; a progress made by
    // std::make_shared is owned by now.
    noteOwnerHeld();
    updateFlagsHeld();
}

ObserverList::Removed ObserverList::removeAll() {
    Removed removed;
    const ScopedLock writeLock(lock_);
    removed.link = takeLinkHeld();
    removed.observers = std::move(observers_);
    updateFlagsHeld();
    return removed;
}

ObserverList::Removed ObserverList::removeExpired() {
    Removed removed;
    const ScopedLock writeLock(lock_);
    if (!observers_) {
        return removed;
    }
    const auto expired = std::find_if(observers_->begin(), observers_->end(),
                                      [](const Observer& observer) { return observer.expired(); });
    if (expired != observers_->end()) {
        removed.observer = std::move(*expired);
        observers_->erase(expired);
        updateFlagsHeld();
    }
    return removed;
}

std::size_t ObserverList::remove(const std::shared_ptr<MxProgressReporting>& observer) {
    const auto isObserver = [&observer](const Observer& entry) {
        // The owner first: only an entry of the caller's own owner may be
        // locked under our lock, as the caller's reference keeps it from
        // being the last, so no observer's destructor runs here. Then the
        // object, since aliasing references give one owner several.
        return !entry.owner_before(observer) && !observer.owner_before(entry) &&
               entry.lock().get() == observer.get();
    };
    const ScopedLock writeLock(lock_);
    if (!observers_) {
        return 0;
    }
    // The entries dropped here share the caller's owner, so dropping them
    // under the lock frees nothing.
    const auto kept = std::remove_if(observers_->begin(), observers_->end(), isObserver);
    const auto removed = static_cast<std::size_t>(observers_->end() - kept);
    observers_->erase(kept, observers_->end());
    updateFlagsHeld();
    return removed;
}

ObserverList::Removed ObserverList::replaceLinkHeld(Link link) {
    Removed removed;
    removed.link.parent = std::exchange(linkParent_, std::move(link.parent));
    removed.link.pendingUnitCount = std::exchange(linkPendingUnitCount_, link.pendingUnitCount);
    removed.observers = std::move(observers_);
    updateFlagsHeld();
    return removed;
}

void ObserverList::forgetProgress() {
    const ScopedLock writeLock(lock_);
    progress_ = nullptr;
}

ObserverList::Removed ObserverList::unlinkFrom(const Private* parent) {
    Removed removed;
    const ScopedLock writeLock(lock_);
    if (linkParent_.get() == parent) {
        removed.link = takeLinkHeld();
        updateFlagsHeld();
    }
    return removed;
}

ObserverList::Removed ObserverList::release() {
    std::weak_ptr<MxProgress> owner;
    Removed removed;
    ScopedLock writeLock(lock_);
    // relaxed: the reports that read the flag without this lock climb from
    // children, which our destructor unlinked, each under the child's lock,
    // before this: none reads it any more.
    ownerKnown_.store(false, std::memory_order_relaxed);
    owner.swap(owner_);
    removed.link = takeLinkHeld();
    updateFlagsHeld();
    writeLock.unlock();
    return removed;
}

ObserverList::Link ObserverList::takeLinkHeld() {
    const ScopedLock linkWriteLock(linkLock_);
    return {std::exchange(linkParent_, nullptr), std::exchange(linkPendingUnitCount_, 0.0f)};
}

void ObserverList::noteOwnerHeld() {
    // relaxed: written only under the lock, which we hold.
    if (progress_ == nullptr || ownerKnown_.load(std::memory_order_relaxed)) {
        return;
    }
    if (const std::shared_ptr<MxProgress> owner = ownerOf(*progress_)) {
        owner_ = owner;
        // release: publishes owner_ to knownOwner(), which reads it under
        // another list's lock.
        ownerKnown_.store(true, std::memory_order_release);
    }
}

void ObserverList::updateFlagsHeld() {
    // relaxed: the flags publish nothing (see hasEntries()); what they say
    // is there is read under the lock, whose release orders it.
    hasLink_.store(linkParent_ != nullptr, std::memory_order_relaxed);
    hasObservers_.store(observers_ && !observers_->empty(), std::memory_order_relaxed);
}

std::shared_ptr<MxProgress> ObserverList::Reading::unnotedOwner() const {
    // Owned but not yet noted (its owner came from a std::shared_ptr made
    // after its observers were added), or not owned at all. Adoption writes
    // the self-reference under the lock held exclusively, so it is whole
    // here.
    held();
    return list_.progress_ != nullptr ? ownerOf(*list_.progress_) : nullptr;
}

}  // namespace Tavrin::Meridane::Foundation::Detail
