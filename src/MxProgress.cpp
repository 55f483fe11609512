// SPDX-License-Identifier: Apache-2.0
// The progress object's public operations: its counts, their changes and
// reports, its adoption and its destruction.
#include <TvrnMxFoundation/MxProgress.h>

#include <unordered_set>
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
    std::unordered_set<std::shared_ptr<MxProgressPrivate>> children;
    if (privateData->isParent()) {
        MxProgressPrivate::Children& kids = privateData->children();
        const Detail::ScopedLock childrenLock(kids.lock);
        children.swap(kids.entries);
    }
    for (const auto& child : children) {
        const Detail::ObserverList::Removed unlinked =
            child->observers().unlinkFrom(privateData.get());
    }
    // Our private data may outlive us in a parent's children; it keeps our
    // counts then, and nothing else: no owner (whose memory it would pin),
    // no link, and, once the broadcaster base has gone, no observers.
    const Detail::ObserverList::Removed released = list.release();
}

void MxProgress::setTotalUnitCount(float totalUnitCount) {
    privateData->counts().setTotal(totalUnitCount);
}

float MxProgress::getTotalUnitCount() const { return privateData->counts().total(); }

float MxProgress::getCompletedUnitCount() const {
    return static_cast<float>(privateData->counts().completed());
}

// The quotient of the count as read, so that a progress that reads as
// complete reads a fraction of at least 1.
float MxProgress::getFractionCompleted() const {
    const Detail::ProgressCounts::Value counts = privateData->counts().load();
    return counts.completedAsRead() / counts.total;
}

bool MxProgress::isComplete() const { return privateData->counts().load().reached(); }

void MxProgress::setCompletedUnitCount(float completedUnitCount) {
    if (const auto change = privateData->counts().advanceTo(completedUnitCount)) {
        // The growth, rounded once.
        const auto growth = static_cast<float>(change->after - change->before);
        Detail::report(*privateData, Detail::Advance(*change, growth));
    }
}

float MxProgress::incrementCompletedUnitCount(float completedUnitDelta) {
    if (completedUnitDelta <= 0.0f) {
        return getCompletedUnitCount();
    }
    const Detail::ProgressCounts::Change change = privateData->counts().add(completedUnitDelta);
    // Observers hear what they were given; the parent's share follows the
    // count itself.
    Detail::report(*privateData, Detail::Advance(change, completedUnitDelta));
    return change.afterAsRead();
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

// The non-const reads stay for the interface's sake; they are the const ones.
float MxProgress::getCompletedUnitCount() { return std::as_const(*this).getCompletedUnitCount(); }

float MxProgress::getFractionCompleted() { return std::as_const(*this).getFractionCompleted(); }

bool MxProgress::isComplete() { return std::as_const(*this).isComplete(); }

}  // namespace Tavrin::Meridane::Foundation
