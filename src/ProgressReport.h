// SPDX-License-Identifier: Apache-2.0
// How a report climbs a tree of progress objects: each level's parent, and
// everything above it, hears of a change before that level's own observers
// do, as if the parent were the level's first observer. The climb is a loop,
// so a report reaches any depth in constant stack.
//
// The design as a whole, and how these pieces meet: docs/internals.md.
#pragma once

#include <TvrnMxFoundation/MxProgressReporting.h>

#include <memory>
#include <type_traits>

#include "MxProgressPrivate.h"
#include "ObserverList.h"
#include "ProgressAccess.h"
#include "ProgressCounts.h"

namespace Tavrin::Meridane::Foundation::Detail {

using UpdateReport = void (MxProgressReporting::*)(const std::shared_ptr<MxProgress>&, float);
using CompletionReport = void (MxProgressReporting::*)(const std::shared_ptr<MxProgress>&);

// An effective change of one level, as a report carries it: the level's
// count before and after, its total, and what its observers hear of it.
// Flat and without padding, since a report copies one at every level.
struct Advance {
    double before = 0.0;
    double after = 0.0;
    float total = 0.0f;
    float delta = 0.0f;

    Advance() = default;
    Advance(const ProgressCounts::Change& change, float heard)
        : before(change.before), after(change.after), total(change.total), delta(heard) {}

    // Whether the level now reads at or past its total.
    bool reached() const { return ProgressCounts::reached(after, total); }
};

static_assert(std::is_trivially_copyable_v<Advance> &&
                  sizeof(Advance) == 2 * sizeof(double) + 2 * sizeof(float),
              "an advance is flat and without padding");

// What a parent does with a share of its child's change: grows by it, and
// describes its own change in `advance`. Nothing, and false, if the share is
// <= 0; a NaN share is added.
bool advanceForChild(Private& parent, double share, Advance& advance);

// The climb of report(), for a progress that has a link or observers.
void climb(Private& data, const Advance& advance);

// Sends the reports of an effective change of the progress whose private
// data is `data`: progressUpdated with `advance.delta` up the tree and to
// every level's observers, then progressCompleted wherever a level reached
// its total. The caller keeps `data` alive for the call. Observers run on
// this thread with no lock held; an exception from one propagates, and what
// had not been sent by then is not. If the observers cannot be copied, the
// counts still change up to the root, and std::bad_alloc follows.
//
// Inline, so that an advance of a progress that reports to nobody costs its
// caller one check and nothing more.
inline void report(Private& data, const Advance& advance) {
    if (data.observers().hasEntries()) {
        climb(data, advance);
    }
}

// A plain broadcast on `list`: its parent first, if it has a link, then its
// observers, each called with `report`, `progress` and `delta`. The parent
// is called as an observer, through its private data, and reports onward
// from there.
void broadcastUpdate(ObserverList& list, UpdateReport report,
                     const std::shared_ptr<MxProgress>& progress, float delta);
void broadcastCompletion(ObserverList& list, CompletionReport report,
                         const std::shared_ptr<MxProgress>& progress);

}  // namespace Tavrin::Meridane::Foundation::Detail
