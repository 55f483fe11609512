// SPDX-License-Identifier: Apache-2.0
#include "MxProgressPrivate.h"

#include <shared_mutex>
#include <stdexcept>

#include "LinkShare.h"
#include "ProgressReport.h"

namespace Tavrin::Meridane::Foundation {

MxProgress::MxProgressPrivate::MxProgressPrivate(float totalUnitCount, MxProgress* progress)
    : observers_(progress), counts_(totalUnitCount) {
    if (totalUnitCount <= 0.0f) {
        throw std::invalid_argument("totalUnitCount must be greater than 0.0");
    }
}

MxProgress::MxProgressPrivate::~MxProgressPrivate() { delete children_.load(); }

MxProgress::MxProgressPrivate::Children& MxProgress::MxProgressPrivate::children() {
    if (Children* made = children_.load()) {
        return *made;
    }
    auto made = std::make_unique<Children>();
    Children* expected = nullptr;
    if (children_.compare_exchange_strong(expected, made.get())) {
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
        const std::shared_lock linkReadLock(list.linkLock());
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
