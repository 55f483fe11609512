#include "ProgressReport.h"

#include <TvrnMxFoundation/MxProgress.h>

#include <array>
#include <cstddef>
#include <memory_resource>
#include <utility>
#include <vector>

#include "MxProgressPrivate.h"

namespace Tavrin::Meridane::Foundation::Detail {

namespace {

using Advance = ProgressCounts::Advance;
using Observer = ObserverList::Observer;

// Weak references copied out of lists, and the deliveries waiting for them,
// with room on the stack for a report to a few levels of a few observers, so
// that it allocates nothing. A deep report spills to the heap.
class Scratch {
public:
    Scratch() {
        observers.reserve(8);
        deliveries.reserve(3);
    }

    // What a level's observers are to hear once the levels above it have
    // heard: their update, and their completion if the level reached its
    // total. The owner is handed to them, and keeps the level alive.
    struct Delivery {
        std::shared_ptr<MxProgress> owner;
        Advance advance;
        std::shared_ptr<MxProgressReporting> first;
        std::size_t restBegin;  // this level's weak references in `observers`
    };

private:
    // Declared first: the containers below live in it.
    alignas(std::max_align_t) std::array<std::byte, 512> buffer_;
    std::pmr::monotonic_buffer_resource resource_{buffer_.data(), buffer_.size()};

public:
    std::pmr::vector<Observer> observers{&resource_};
    std::pmr::vector<Delivery> deliveries{&resource_};
};

// Calls `call` on `first`, if any, then on each of `rest` that still exists;
// each strong reference is let go right after its call.
template <typename Call>
void callEach(std::shared_ptr<MxProgressReporting> first, const Observer* rest,
              const Observer* restEnd, Call&& call) {
    if (first) {
        call(*first);
        first.reset();
    }
    for (; rest != restEnd; ++rest) {
        if (const std::shared_ptr<MxProgressReporting> observer = rest->lock()) {
            call(*observer);
        }
    }
}

// Copies the observers of `list` to `scratch` and calls `call` on each, as
// one broadcast does. The first is held strongly from the copy on: nothing
// runs between the two.
template <typename Call>
void broadcastTo(ObserverList& list, Scratch& scratch, Call&& call) {
    const std::size_t begin = scratch.observers.size();
    std::shared_ptr<MxProgressReporting> first;
    {
        const ObserverList::Reading reading(list);
        reading.copyObservers(true, first, scratch.observers);
    }
    callEach(std::move(first), scratch.observers.data() + begin,
             scratch.observers.data() + scratch.observers.size(), call);
    scratch.observers.resize(begin);
}

// One level of a report as it climbs: the private data whose count changed,
// how, and what keeps it alive.
struct Level {
    Private* data = nullptr;
    Advance advance{};
    // The owner of the level's progress, if it was at hand: it is handed to
    // the level's observers and keeps the progress, and so `data`, alive.
    std::shared_ptr<MxProgress> owner;
    // Keeps `data` alive when no owner is held.
    std::shared_ptr<Private> pin;
};

// Advances the parent of `level`, if it has one, and returns it as the next
// level if anything is left to do there: a link or observers of its own.
// Runs under `reading`, the level's shared hold, which keeps the link and so
// the parent's private data.
std::optional<Level> climbLink(const ObserverList::Reading& reading, const Level& level) {
    const ObserverList::Link* link = reading.link();
    if (link == nullptr) {
        return std::nullopt;
    }
    // The share uses this level's total as it is now.
    const std::optional<Advance> advance =
        advanceForChild(*link->parent, level.advance.delta, level.data->counts().load().total,
                        link->pendingUnitCount);
    const ObserverList& above = link->parent->observers();
    if (!advance || !above.hasEntries()) {
        return std::nullopt;
    }
    Level next{link->parent.get(), *advance, nullptr, nullptr};
    if (above.hasObservers()) {
        // Its observers need its owner, which also keeps it alive: one step.
        ObserverList::KnownOwner known = above.knownOwner();
        if (known.known) {
            if (!known.owner) {
                return std::nullopt;  // being destroyed
            }
            next.owner = std::move(known.owner);
            return next;
        }
    }
    next.pin = link->parent;
    return next;
}

// The climb from a level with observers: each level's observers are copied
// on the way up, before any observer runs, then called from the top down.
// Kept out of line, so that climbs through levels without observers, the
// common case, never set up the scratch space.
[[gnu::noinline]] void climbDelivering(Level level) {
    Scratch scratch;
    for (;;) {
        std::optional<Level> next;
        {
            const ObserverList::Reading reading(level.data->observers());
            next = climbLink(reading, level);
            if (reading.hasObservers()) {
                std::shared_ptr<MxProgress> owner =
                    level.owner ? std::move(level.owner) : reading.owner();
                // Nothing to hand to observers of a progress nobody owns.
                if (owner) {
                    Scratch::Delivery& delivery = scratch.deliveries.emplace_back(Scratch::Delivery{
                        std::move(owner), level.advance, nullptr, scratch.observers.size()});
                    // The top level's first observer is the next thing to run.
                    reading.copyObservers(!next, delivery.first, scratch.observers);
                }
            }
        }
        if (!next) {
            break;
        }
        // Lets go of this level, with no lock held.
        level = std::move(*next);
    }
    while (!scratch.deliveries.empty()) {
        Scratch::Delivery& delivery = scratch.deliveries.back();
        const float delta = delivery.advance.delta;
        const std::shared_ptr<MxProgress>& owner = delivery.owner;
        callEach(std::move(delivery.first), scratch.observers.data() + delivery.restBegin,
                 scratch.observers.data() + scratch.observers.size(),
                 [&](MxProgressReporting& observer) { observer.progressUpdated(owner, delta); });
        scratch.observers.resize(delivery.restBegin);
        // A second broadcast, with a snapshot of its own: observers added by
        // the update's observers hear of the completion.
        if (delivery.advance.reached) {
            broadcastTo(ProgressAccess::of(*owner).observers(), scratch,
                        [&](MxProgressReporting& observer) { observer.progressCompleted(owner); });
        }
        // Lets go of this level before the level below's observers run.
        scratch.deliveries.pop_back();
    }
}

// The climb through levels that have only a link, in a loop: such a level
// has nothing to send once its parent has advanced, not even a completion,
// which links ignore. An observer registered meanwhile is treated as
// registered just after this report, as it could have been.
void climb(Level level) {
    for (;;) {
        if (level.data->observers().hasObservers()) {
            climbDelivering(std::move(level));
            return;
        }
        std::optional<Level> next;
        {
            const ObserverList::Reading reading(level.data->observers());
            next = climbLink(reading, level);
        }
        if (!next) {
            return;
        }
        level = std::move(*next);
    }
}

}  // namespace

std::optional<ProgressCounts::Advance> advanceForChild(Private& parent, float delta,
                                                       float childTotal, float pendingUnitCount) {
    const float share = (delta / childTotal) * pendingUnitCount;
    if (share <= 0.0f) {
        return std::nullopt;
    }
    return Advance{share, parent.counts().add(share).reached};
}

void report(Private& data, ProgressCounts::Advance advance) {
    if (data.observers().hasEntries()) {
        climb(Level{&data, advance, nullptr, nullptr});
    }
}

namespace {

// A plain broadcast of `list`: its parent first, as an observer, then its
// observers, each through `call`.
template <typename Call>
void broadcastWithLink(ObserverList& list, Call&& call) {
    Scratch scratch;
    std::shared_ptr<Private> parent;
    std::shared_ptr<MxProgressReporting> first;
    {
        const ObserverList::Reading reading(list);
        if (const ObserverList::Link* link = reading.link()) {
            // Held strongly: it is called first, like an observer locked at
            // once.
            parent = link->parent;
        }
        reading.copyObservers(!parent, first, scratch.observers);
    }
    if (parent) {
        call(*parent);
        parent.reset();
    }
    callEach(std::move(first), scratch.observers.data(),
             scratch.observers.data() + scratch.observers.size(), call);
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
