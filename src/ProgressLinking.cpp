// SPDX-License-Identifier: Apache-2.0
// Linking a child progress under a parent, and the check that refuses a
// link along which reports would climb in a circle.
#include <TvrnMxFoundation/MxProgress.h>

#include <chrono>
#include <thread>
#include <utility>

#include "LinkRetry.h"
#include "MxProgressPrivate.h"

namespace Tavrin::Meridane::Foundation {

namespace {

using Detail::ObserverList;
using Detail::Private;

// What the walk up from a prospective parent found.
struct Ancestry {
    bool reachesChild = false;
    // A level whose lock could not be had: the walk did not finish.
    std::shared_ptr<Private> busy;
};

// Whether `child` is `parent` or one of its ancestors: the levels a report
// from `parent` climbs through. Runs with `child`'s link held exclusively,
// so that no link above can be made meanwhile through `child`. Reads each
// level's link under that link's own lock, which observers coming and going
// never take; a level whose link is being changed meanwhile is busy, and the
// caller starts over. Only tries the locks: they are taken child before
// parent here, against the usual order.
Ancestry ancestryOf(std::shared_ptr<Private> parent, const Private& child) {
    for (std::shared_ptr<Private> level = std::move(parent);;) {
        if (level.get() == &child) {
            return {true, nullptr};
        }
        // Tried and let go of by hand, which the analysis follows, as it does
        // not a scoped hold that may or may not own its lock. Nothing between
        // the two throws.
        const ObserverList& list = level->observers();
        if (!list.linkLock().try_lock_shared()) {
            return {false, std::move(level)};
        }
        std::shared_ptr<Private> above = list.linkedParentHeld();
        list.linkLock().unlock_shared();
        if (!above) {
            return {false, nullptr};
        }
        level = std::move(above);
    }
}

// After a walk met a busy level: waits for it without holding anything, and
// then, if this keeps happening, a little longer each time (LinkRetry.h).
void waitFor(Private& busy, const Private& child, unsigned attempt) {
    { const Detail::ScopedSharedLock waitLock(busy.observers().linkLock()); }
    const std::chrono::microseconds wait = Detail::linkRetryWait(attempt, &child);
    if (wait.count() > 0) {
        std::this_thread::sleep_for(wait);
    }
}

}  // namespace

// The child is taken by value, as declared, and so released only once the
// locks are: dropping a last reference may destroy it, which locks.
void MxProgress::addChildWithPendingCount(
    std::shared_ptr<MxProgress> child,  // NOLINT(performance-unnecessary-value-param)
    float pendingUnitCount) {
    if (!child || pendingUnitCount <= 0.0f) {
        return;
    }
    const std::shared_ptr<Private>& childData = Detail::ProgressAccess::shared(*child);
    if (childData == privateData) {
        return;  // its reports would climb back to itself
    }
    // From here on this progress counts as a parent: a link of it under one
    // of its descendants, made meanwhile, walks up and meets our link.
    Private::Children& children = privateData->children();
    // What the child reported to before: dropped once the locks are released.
    ObserverList::Removed replaced;
    for (unsigned attempt = 0;; ++attempt) {
        Detail::ScopedLock parentLock(children.lock);
        if (children.entries.count(childData) != 0) {
            return;  // the first pending count stays
        }
        ObserverList& childList = childData->observers();
        Detail::ScopedLock childLock(childList.lock());
        Detail::ScopedLock childLinkLock(childList.linkLock());
        // A child that has never been a parent is nobody's ancestor.
        if (childData->isParent()) {
            const Ancestry ancestry = ancestryOf(privateData, *childData);
            if (ancestry.reachesChild) {
                return;
            }
            if (ancestry.busy) {
                childLinkLock.unlock();
                childLock.unlock();
                parentLock.unlock();
                waitFor(*ancestry.busy, *childData, attempt);
                continue;
            }
        }
        children.entries.insert(childData);
        children.pendingSum.add(pendingUnitCount);
        privateData->counts().growTotalTo(children.pendingSum.value());
        // One exclusive hold on the child, so that two parents linking it at
        // once leave it reporting to exactly one of them.
        replaced = childList.replaceLinkHeld({privateData, pendingUnitCount});
        return;
    }
}

}  // namespace Tavrin::Meridane::Foundation
