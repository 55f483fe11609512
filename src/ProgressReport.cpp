// SPDX-License-Identifier: Apache-2.0
#include "ProgressReport.h"

#include <TvrnMxFoundation/MxProgress.h>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <new>
#include <utility>

#include "InlineVector.h"
#include "LinkShare.h"
#include "MxProgressPrivate.h"

namespace Tavrin::Meridane::Foundation::Detail {

namespace {

using Observer = ObserverList::Observer;

// What the observers of a level below the top are to hear once the levels
// above it have heard: their update, and their completion if the level
// reached its total. The owner is handed to them, and keeps the level alive
// until then.
struct Delivery {
    std::shared_ptr<MxProgress> owner;
    Advance advance{};
    std::size_t restBegin = 0;  // where its weak references start in the scratch
};

// Weak references copied out of lists, and the deliveries waiting for them:
// room on the stack for a report to a few levels of a few observers, so
// that it allocates nothing. A deep report spills to the heap.
struct Scratch {
    InlineVector<Observer, 8> observers;
    InlineVector<Delivery, 2> deliveries;
};

// Calls `call` on `first`, if any, then on each of the scratch's weak
// references from `begin` on that still exists, and drops those; each
// strong reference is let go right after its call.
template <typename Call>
void callEach(std::shared_ptr<MxProgressReporting> first, Scratch& scratch, std::size_t begin,
              Call&& call) {
    if (first) {
        call(*first);
        first.reset();
    }
    for (std::size_t i = begin; i < scratch.observers.size(); ++i) {
        if (const std::shared_ptr<MxProgressReporting> observer = scratch.observers[i].lock()) {
            call(*observer);
        }
    }
    scratch.observers.truncate(begin);
}

// Copies the observers of `list` to `scratch` and calls `call` on each, as
// one broadcast does. The first is held strongly from the copy on: nothing
// runs between the two. If the copy cannot grow, nobody is called, and the
// result is false.
template <typename Call>
bool broadcastTo(ObserverList& list, Scratch& scratch, Call&& call) {
    const std::size_t begin = scratch.observers.size();
    std::shared_ptr<MxProgressReporting> first;
    try {
        const ObserverList::Reading reading(list);
        reading.copyObservers(true, first, scratch.observers);
    } catch (const std::bad_alloc&) {
        first.reset();
        scratch.observers.truncate(begin);
        return false;
    }
    callEach(std::move(first), scratch, begin, call);
    return true;
}

// One level of a report as it climbs: the private data whose count changed,
// how, and what keeps it alive. That is one reference: the owner of the
// level's progress, when its observers are to be handed it, or else a pin,
// which shares the ownership of the private data and points at no progress.
// A report copies these about at every level, so one reference instead of
// two is worth the trick. The level a report starts from is kept by the
// caller, and holds neither.
struct Level {
    Private* data = nullptr;
    Advance advance{};
    std::shared_ptr<MxProgress> keeper;

    MxProgress* owner() const { return keeper.get(); }
};

// Advances the parent of `level`, if it has one, and describes it in `next`
// if anything is left to do there: a link or observers of its own. Runs
// under `reading`, the level's shared hold, which keeps the link and so the
// parent's private data.
[[gnu::always_inline]] inline bool climbLink(const ObserverList::Reading& reading,
                                             const Level& level, Level& next) {
    const std::shared_ptr<Private>& parent = reading.linkedParent();
    if (!parent) {
        return false;
    }
    // The share uses this level's total as its change saw it.
    const LinkShare share(reading.linkPendingUnitCount(), level.advance.total);
    if (!advanceForChild(*parent, share.of(level.advance.before, level.advance.after),
                         next.advance) ||
        !parent->observers().hasEntries()) {
        return false;
    }
    const ObserverList& above = parent->observers();
    next.data = parent.get();
    // Its observers need its owner, which keeps it alive too: one step.
    if (above.hasObservers() && above.knownOwner(next.keeper)) {
        return next.owner() != nullptr;  // if gone, it is being destroyed
    }
    next.keeper = std::shared_ptr<MxProgress>(parent, nullptr);
    return true;
}

// Calls the observers of one level that changed by `advance`: the update,
// on `first` and then on the scratch's weak references from `restBegin` on;
// then, in a second broadcast with a snapshot of its own, the completion if
// the level reached its total, so that observers added by the update's
// observers hear of it. False if that snapshot could not be copied: this
// level's observers then miss the completion, and the levels below, which
// were copied already, still hear.
bool deliver(const std::shared_ptr<MxProgress>& owner, const Advance& advance,
             std::shared_ptr<MxProgressReporting> first, std::size_t restBegin, Scratch& scratch) {
    callEach(std::move(first), scratch, restBegin, [&](MxProgressReporting& observer) {
        observer.progressUpdated(owner, advance.delta);
    });
    if (!advance.reached()) {
        return true;
    }
    return broadcastTo(ProgressAccess::of(*owner).observers(), scratch,
                       [&](MxProgressReporting& observer) { observer.progressCompleted(owner); });
}

// The climb from `level`, which has observers: each level's observers are
// copied on the way up, before any observer runs, then called from the top
// down. The top level's are called as soon as the climb ends there; the
// others wait in the scratch. `next` is spare room for the level above.
//
// If the scratch cannot grow, the climb goes on to the top all the same, so
// that every count above still changes; the observers from that level up
// hear nothing, those copied below it hear as usual, and std::bad_alloc is
// thrown at the end.
void climbDelivering(Level* level, Level* next) {
    Scratch scratch;
    bool outOfMemory = false;
    for (;;) {
        bool onward = false;
        std::shared_ptr<MxProgress> owner;
        std::shared_ptr<MxProgressReporting> first;
        const std::size_t restBegin = scratch.observers.size();
        {
            const ObserverList::Reading reading(level->data->observers());
            onward = climbLink(reading, *level, *next);
            if (!outOfMemory && reading.hasObservers()) {
                owner = level->owner() != nullptr ? std::move(level->keeper) : reading.owner();
                // Nothing to hand to observers of a progress nobody owns. At
                // the top, the first observer is the next thing to run.
                if (owner) {
                    try {
                        reading.copyObservers(!onward, first, scratch.observers);
                    } catch (const std::bad_alloc&) {
                        outOfMemory = true;
                    }
                }
            }
        }
        // Lets go of this level, with no lock held: the last owner or
        // observer let go may be destroyed, which takes that lock.
        level->keeper.reset();
        if (outOfMemory && owner) {  // this level's copy failed
            owner.reset();
            first.reset();
            scratch.observers.truncate(restBegin);
        }
        if (!onward) {
            if (owner && !deliver(owner, level->advance, std::move(first), restBegin, scratch)) {
                outOfMemory = true;
            }
            break;
        }
        if (owner) {
            try {
                scratch.deliveries.emplace_back(std::move(owner), level->advance, restBegin);
            } catch (const std::bad_alloc&) {
                outOfMemory = true;
                scratch.observers.truncate(restBegin);
            }
        }
        std::swap(level, next);
    }
    while (!scratch.deliveries.empty()) {
        Delivery& delivery = scratch.deliveries.back();
        const std::shared_ptr<MxProgress> owner = std::move(delivery.owner);
        const Advance advance = delivery.advance;
        const std::size_t restBegin = delivery.restBegin;
        scratch.deliveries.truncate(scratch.deliveries.size() - 1);
        if (!deliver(owner, advance, nullptr, restBegin, scratch)) {
            outOfMemory = true;
        }
        // `owner` lets go of this level before the level below's observers run.
    }
    if (outOfMemory) {
        throw std::bad_alloc();
    }
}

// The climb through levels that have only a link, in a loop: such a level
// has nothing to send once its parent has advanced, not even a completion,
// which links ignore. An observer registered meanwhile is treated as
// registered just after this report, as it could have been. The caller
// keeps `data` alive.
void climbFrom(Private* data, const Advance& advance) {
    // The level being visited and the one above, swapped as the report
    // climbs: filled in place, since copying a level's reference about
    // costs more than the rest of a step.
    Level first{data, advance, nullptr};
    Level second;
    Level* level = &first;
    Level* next = &second;
    for (;;) {
        if (level->data->observers().hasObservers()) {
            climbDelivering(level, next);
            return;
        }
        {
            const ObserverList::Reading reading(level->data->observers());
            if (!climbLink(reading, *level, *next)) {
                return;
            }
        }
        // Lets go of this level, with no lock held.
        level->keeper.reset();
        std::swap(level, next);
    }
}

}  // namespace

bool advanceForChild(Private& parent, double share, Advance& advance) {
    if (share <= 0.0) {
        return false;
    }
    // Heard rounded to float, but never as nothing: a share is always more
    // than 0.
    advance =
        Advance(parent.counts().add(share),
                std::max(static_cast<float>(share), std::numeric_limits<float>::denorm_min()));
    return true;
}

void climb(Private& data, const Advance& advance) { climbFrom(&data, advance); }

namespace {

// A plain broadcast of `list`: its parent first, as an observer, then its
// observers, each through `call`. If the copy of the observers cannot grow,
// the parent still hears, the observers do not, and std::bad_alloc follows.
template <typename Call>
void broadcastWithLink(ObserverList& list, Call&& call) {
    Scratch scratch;
    std::shared_ptr<Private> parent;
    std::shared_ptr<MxProgressReporting> first;
    bool outOfMemory = false;
    {
        const ObserverList::Reading reading(list);
        // Held strongly: it is called first, like an observer locked at once.
        parent = reading.linkedParent();
        try {
            reading.copyObservers(!parent, first, scratch.observers);
        } catch (const std::bad_alloc&) {
            outOfMemory = true;
        }
    }
    if (parent) {
        call(*parent);
        parent.reset();
    }
    if (outOfMemory) {
        throw std::bad_alloc();
    }
    callEach(std::move(first), scratch, 0, call);
}

}  // namespace

void broadcastUpdate(ObserverList& list, UpdateReport report,
                     const std::shared_ptr<MxProgress>& progress, float delta) {
    broadcastWithLink(list,
                      [&](MxProgressReporting& observer) { (observer.*report)(progress, delta); });
}

void broadcastCompletion(ObserverList& list, CompletionReport report,
                         const std::shared_ptr<MxProgress>& progress) {
    broadcastWithLink(list, [&](MxProgressReporting& observer) { (observer.*report)(progress); });
}

}  // namespace Tavrin::Meridane::Foundation::Detail
