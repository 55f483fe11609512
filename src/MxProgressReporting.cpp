#include <TvrnMxFoundation/MxProgressReporting.h>

#include <algorithm>
#include <mutex>

namespace Tavrin::Meridane::Foundation {

MxProgressReportingBroadcaster::MxProgressReportingBroadcaster() = default;

MxProgressReportingBroadcaster::~MxProgressReportingBroadcaster() { removeAllObservers(); }

void MxProgressReportingBroadcaster::addObserver(
    const std::shared_ptr<MxProgressReporting>& observer) {
    if (!observer) {
        return;
    }
    std::unique_lock writeLock(mutex);
    observers.emplace_back(observer);
}

void MxProgressReportingBroadcaster::removeAllObservers() {
    // Drop the entries after the lock is released: freeing an expired
    // observer's control block is foreign code we keep out of the lock.
    std::vector<std::weak_ptr<MxProgressReporting>> removed;
    {
        std::unique_lock writeLock(mutex);
        removed.swap(observers);
    }
}

void MxProgressReportingBroadcaster::removeExpiredObserver() {
    std::weak_ptr<MxProgressReporting> removed;
    std::unique_lock writeLock(mutex);
    const auto expired = std::find_if(observers.begin(), observers.end(),
                                      [](const auto& observer) { return observer.expired(); });
    if (expired != observers.end()) {
        removed = std::move(*expired);
        observers.erase(expired);
    }
}

void MxProgressReportingBroadcaster::replaceObservers(
    const std::shared_ptr<MxProgressReporting>& observer) {
    std::vector<std::weak_ptr<MxProgressReporting>> replacement{observer};
    {
        std::unique_lock writeLock(mutex);
        replacement.swap(observers);
    }
}

std::vector<std::weak_ptr<MxProgressReporting>> MxProgressReportingBroadcaster::snapshot() {
    removeExpiredObserver();
    std::shared_lock readLock(mutex);
    return observers;
}

void MxProgressReportingBroadcaster::broadcast(UpdateReport report,
                                               const std::shared_ptr<MxProgress>& progress,
                                               float completedUnitDelta) {
    // No lock held: an observer may add or remove observers.
    for (const auto& entry : snapshot()) {
        if (const std::shared_ptr<MxProgressReporting> observer = entry.lock()) {
            ((*observer).*report)(progress, completedUnitDelta);
        }
    }
}

void MxProgressReportingBroadcaster::broadcast(CompletionReport report,
                                               const std::shared_ptr<MxProgress>& progress) {
    for (const auto& entry : snapshot()) {
        if (const std::shared_ptr<MxProgressReporting> observer = entry.lock()) {
            ((*observer).*report)(progress);
        }
    }
}

void MxProgressReportingDelegator::delegate(UpdateReport report,
                                            std::shared_ptr<MxProgress> progress,
                                            float completedUnitDelta) {
    broadcast(report, progress, completedUnitDelta);
}

void MxProgressReportingDelegator::delegate(CompletionReport report,
                                            std::shared_ptr<MxProgress> progress) {
    broadcast(report, progress);
}

}  // namespace Tavrin::Meridane::Foundation
