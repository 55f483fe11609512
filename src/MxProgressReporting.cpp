#include <TvrnMxFoundation/MxProgressReporting.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "MxProgressPrivate.h"

namespace Tavrin::Meridane::Foundation {

namespace Detail {

void ObserverList::add(const std::shared_ptr<MxProgressReporting>& observer) {
    std::unique_lock writeLock(mutex);
    observers.emplace_back(observer);
    updateHasEntries();
}

ObserverList::Removed ObserverList::removeAll() {
    Removed removed;
    std::unique_lock writeLock(mutex);
    removed.parent.swap(parent);
    removed.observers.swap(observers);
    updateHasEntries();
    return removed;
}

void ObserverList::removeExpired() {
    // Dropped after the lock is released, being declared first.
    std::optional<ParentLink> removedParent;
    std::weak_ptr<MxProgressReporting> removedObserver;
    std::unique_lock writeLock(mutex);
    if (parent && parentGone(*parent)) {
        removedParent.swap(parent);
    } else {
        const auto expired = std::find_if(observers.begin(), observers.end(),
                                          [](const auto& observer) { return observer.expired(); });
        if (expired == observers.end()) {
            return;
        }
        removedObserver = std::move(*expired);
        observers.erase(expired);
    }
    updateHasEntries();
}

ObserverList::Removed ObserverList::replace(ParentLink link) {
    Removed removed;
    std::unique_lock writeLock(mutex);
    removed.observers.swap(observers);
    removed.parent = std::exchange(parent, std::move(link));
    updateHasEntries();
    return removed;
}

}  // namespace Detail

namespace {

// The plain broadcast: forget at most one expired entry, snapshot the list,
// then call `report` on each entry still alive, the parent first if there is
// one. No lock is held while an observer runs.
template <typename Report>
void broadcastTo(Detail::ObserverList& list, Report&& report) {
    std::shared_ptr<Detail::Private> parent;
    Detail::Snapshot snapshot;
    {
        std::shared_lock readLock(list.mutex);
        list.forgetExpired(readLock);
        if (list.parent) {
            // Held strongly at once: it is called first, so nothing can
            // happen between the snapshot and its call.
            parent = list.parent->parent;
        }
        for (const auto& observer : list.observers) {
            snapshot.push(observer);
        }
    }
    if (parent) {
        report(*parent);
    }
    snapshot.forEach([&](const std::weak_ptr<MxProgressReporting>& entry) {
        if (const std::shared_ptr<MxProgressReporting> observer = entry.lock()) {
            report(*observer);
        }
    });
}

}  // namespace

MxProgressReportingBroadcaster::MxProgressReportingBroadcaster()
    : list(std::make_shared<Detail::ObserverList>()) {}

MxProgressReportingBroadcaster::MxProgressReportingBroadcaster(
    std::shared_ptr<Detail::ObserverList> list)
    : list(std::move(list)) {}

MxProgressReportingBroadcaster::~MxProgressReportingBroadcaster() { removeAllObservers(); }

void MxProgressReportingBroadcaster::addObserver(
    const std::shared_ptr<MxProgressReporting>& observer) {
    if (observer) {
        list->add(observer);
    }
}

void MxProgressReportingBroadcaster::removeAllObservers() { list->removeAll(); }

void MxProgressReportingBroadcaster::removeExpiredObserver() { list->removeExpired(); }

void MxProgressReportingBroadcaster::broadcast(UpdateReport report,
                                               const std::shared_ptr<MxProgress>& progress,
                                               float completedUnitDelta) {
    broadcastTo(*list, [&](MxProgressReporting& observer) {
        (observer.*report)(progress, completedUnitDelta);
    });
}

void MxProgressReportingBroadcaster::broadcast(CompletionReport report,
                                               const std::shared_ptr<MxProgress>& progress) {
    broadcastTo(*list, [&](MxProgressReporting& observer) { (observer.*report)(progress); });
}

MxProgressReportingDelegator::MxProgressReportingDelegator() = default;

MxProgressReportingDelegator::MxProgressReportingDelegator(
    std::shared_ptr<Detail::ObserverList> list)
    : MxProgressReportingBroadcaster(std::move(list)) {}

// The progress is taken by value on purpose: this copy is what keeps it alive
// while its observers run, whatever they do to its other owners.
void MxProgressReportingDelegator::delegate(
    UpdateReport report,
    std::shared_ptr<MxProgress> progress,  // NOLINT(performance-unnecessary-value-param)
    float completedUnitDelta) {
    broadcast(report, progress, completedUnitDelta);
}

void MxProgressReportingDelegator::delegate(
    CompletionReport report,
    std::shared_ptr<MxProgress> progress) {  // NOLINT(performance-unnecessary-value-param)
    broadcast(report, progress);
}

}  // namespace Tavrin::Meridane::Foundation
