// SPDX-License-Identifier: Apache-2.0
#include <TvrnMxFoundation/MxProgressReporting.h>

#include <utility>

#include "ObserverList.h"
#include "ProgressReport.h"

namespace Tavrin::Meridane::Foundation {

// Forwards registration and reporting to one shared observer list, which does its own locking, so
// nothing here takes a lock. Registration calls change that list, and broadcasts hand it to the
// report functions with the progress. The delegator adds only a layer that holds its own reference
// to the progress during a broadcast.
MxProgressReportingBroadcaster::MxProgressReportingBroadcaster()
    : list_(std::make_shared<Detail::ObserverList>()) {}

// The list must not be null: every method, and the destructor too, dereferences it unchecked.
MxProgressReportingBroadcaster::MxProgressReportingBroadcaster(
    std::shared_ptr<Detail::ObserverList> observerList)
    : list_(std::move(observerList)) {}

// Other holders of the shared list may outlive this object, so it is emptied here rather than left
// to the last reference.
MxProgressReportingBroadcaster::~MxProgressReportingBroadcaster() { removeAllObservers(); }

void MxProgressReportingBroadcaster::addObserver(
    const std::shared_ptr<MxProgressReporting>& observer) {
    if (observer) {
        list_->add(observer);
    }
}

void MxProgressReportingBroadcaster::removeAllObservers() {
    // This takes out the parent link as well, so a child progress cleared this way no longer
    // reports to its parent.
    const Detail::ObserverList::Removed removed = list_->removeAll();
}

void MxProgressReportingBroadcaster::removeExpiredObserver() {
    // Drops at most one entry: with two expired observers, it takes two calls.
    const Detail::ObserverList::Removed removed = list_->removeExpired();
}

std::size_t MxProgressReportingBroadcaster::removeObserver(
    const std::shared_ptr<MxProgressReporting>& observer) {
    // Adding does not check for duplicates, so an observer added twice gives 2 here; null gives 0.
    return observer ? list_->remove(observer) : 0;
}

void MxProgressReportingBroadcaster::broadcast(UpdateReport report,
                                               const std::shared_ptr<MxProgress>& progress,
                                               float completedUnitDelta) {
    Detail::broadcastUpdate(*list_, report, progress, completedUnitDelta);
}

void MxProgressReportingBroadcaster::broadcast(CompletionReport report,
                                               const std::shared_ptr<MxProgress>& progress) {
    Detail::broadcastCompletion(*list_, report, progress);
}

MxProgressReportingDelegator::MxProgressReportingDelegator() = default;

MxProgressReportingDelegator::MxProgressReportingDelegator(
    std::shared_ptr<Detail::ObserverList> observerList)
    : MxProgressReportingBroadcaster(std::move(observerList)) {}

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
