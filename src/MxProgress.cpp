// The progress object's public operations: its counts, their changes and
// reports, its adoption and its destruction.
#include <TvrnMxFoundation/MxProgress.h>

#include <mutex>
#include <unordered_map>
#include <utility>

#include "MxProgressPrivate.h"
#include "ProgressReport.h"

namespace Tavrin::Meridane::Foundation {

MxProgress::MxProgress(float totalUnitCount)
    : MxProgress(std::make_shared<MxProgressPrivate>(totalUnitCount, this)) {}

// The observer list lives in the private data, which parents and children
// keep alive, so that a report can go through a progress that is being
// destroyed without touching it. The base shares it.
MxProgress::MxProgress(std::shared_ptr<MxProgressPrivate> data)
    : MxProgressReportingDelegator(std::shared_ptr<Detail::ObserverList>(data, &data->observers())),
      privateData(std::move(data)) {}

MxProgress::~MxProgress() {
    Detail::ObserverList& list = privateData->observers();
    // From here on, reports reaching our private data hand nothing out.
    list.forgetProgress();
    // Our children's links own our private data while our entries own
    // theirs: letting go of both leaves no cycle behind us. Taking our link
    // out of each child, under its lock, also waits out the reports that
    // climb from it and may still read our owner.
    std::unordered_map<std::shared_ptr<MxProgressPrivate>, float> children;
    if (privateData->isParent()) {
        MxProgressPrivate::Children& kids = privateData->children();
        std::lock_guard childrenLock(kids.lock);
        children.swap(kids.entries);
    }
    for (const auto& entry : children) {
        const Detail::ObserverList::Removed unlinked =
            entry.first->observers().unlinkFrom(privateData.get());
    }
    // Our private data may outlive us in a parent's children; it keeps our
    // counts then, and nothing else: no owner (whose memory it would pin),
    // no link, and, once the broadcaster base has gone, no observers.
    const Detail::ObserverList::Removed released = list.release();
}

void MxProgress::setTotalUnitCount(float totalUnitCount) {
    privateData->counts().setTotal(totalUnitCount);
}

float MxProgress::getTotalUnitCount() const { return privateData->counts().load().total; }

float MxProgress::getCompletedUnitCount() { return privateData->counts().load().completed; }

float MxProgress::getFractionCompleted() {
    const Detail::ProgressCounts::Value counts = privateData->counts().load();
    return counts.completed / counts.total;
}

bool MxProgress::isComplete() {
    const Detail::ProgressCounts::Value counts = privateData->counts().load();
    return counts.completed >= counts.total;
}

void MxProgress::setCompletedUnitCount(float completedUnitCount) {
    if (const auto advance = privateData->counts().advanceTo(completedUnitCount)) {
        Detail::report(*privateData, *advance);
    }
}

float MxProgress::incrementCompletedUnitCount(float completedUnitDelta) {
    if (completedUnitDelta <= 0.0f) {
        return getCompletedUnitCount();
    }
    const Detail::ProgressCounts::Sum sum = privateData->counts().add(completedUnitDelta);
    // Report what we were given, not the change in the stored count: near
    // 2^24 rounding can swallow the addition, and parents must still hear of
    // it.
    Detail::report(*privateData, {completedUnitDelta, sum.reached});
    return sum.completed;
}

float MxProgress::operator++() { return incrementCompletedUnitCount(1.0f); }

float MxProgress::operator++(int) {
    const float before = getCompletedUnitCount();
    incrementCompletedUnitCount(1.0f);
    return before;
}

float MxProgress::operator+=(float completedUnitDelta) {
    return incrementCompletedUnitCount(completedUnitDelta);
}

// The const reads share the others' bodies, which change nothing either: the
// counts live behind privateData. The others stay for the interface's sake.
float MxProgress::getCompletedUnitCount() const {
    return const_cast<MxProgress*>(this)->getCompletedUnitCount();
}

float MxProgress::getFractionCompleted() const {
    return const_cast<MxProgress*>(this)->getFractionCompleted();
}

bool MxProgress::isComplete() const { return const_cast<MxProgress*>(this)->isComplete(); }

}  // namespace Tavrin::Meridane::Foundation
