#include "MxProgressPrivate.h"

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
    if (!child || !isParent()) {
        return;
    }
    float pending = 0.0f;
    {
        Children& kids = children();
        std::lock_guard childrenLock(kids.lock);
        const auto entry = kids.entries.find(Detail::ProgressAccess::shared(*child));
        if (entry == kids.entries.end()) {
            return;
        }
        pending = entry->second;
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
