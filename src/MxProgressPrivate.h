// SPDX-License-Identifier: Apache-2.0
// A progress's private data: its counts, its observer list and, once it is a
// parent, its children. Kept apart from the progress so that a parent can
// keep its children's counts alive, and reports can climb through them even
// while a progress is being destroyed.
//
// The design as a whole, and how these pieces meet: docs/internals.md.
#pragma once

#include <TvrnMxFoundation/MxProgress.h>

#include <atomic>
#include <memory>
#include <optional>
#include <unordered_set>

#include "ExactFloatSum.h"
#include "ObserverList.h"
#include "ProgressAccess.h"
#include "ProgressCounts.h"
#include "ThreadSafety.h"

namespace Tavrin::Meridane::Foundation {

class TVRN_MX_FOUNDATION_NO_EXPORT MxProgress::MxProgressPrivate final
    : public MxProgressReporting {
public:
    // What a parent keeps of the children it was ever given.
    struct Children {
        // Lock order: taken before any observer list's lock.
        Detail::Mutex lock;
        // Each child's private data; a child moved to another parent keeps
        // its entry. The pending count lives in the child's link, where
        // reports read it.
        std::unordered_set<std::shared_ptr<MxProgressPrivate>> entries
            TVRN_MX_FOUNDATION_GUARDED_BY(lock);
        // The exact sum of the entries' pending counts.
        Detail::ExactFloatSum pendingSum TVRN_MX_FOUNDATION_GUARDED_BY(lock);
    };

    // Throws std::invalid_argument when `totalUnitCount` <= 0.
    MxProgressPrivate(float totalUnitCount, MxProgress* progress);
    ~MxProgressPrivate();
    MxProgressPrivate(const MxProgressPrivate&) = delete;
    MxProgressPrivate& operator=(const MxProgressPrivate&) = delete;

    // The parent side of a link, as a plain broadcast of `child` reaches it:
    // advances this progress by the child's share of its pending count, if
    // `child` is linked here, and reports that onward.
    void progressUpdated(const std::shared_ptr<MxProgress>& child,
                         float completedUnitDelta) override;

    // A parent hears of a child's completion through the increments alone.
    void progressCompleted(const std::shared_ptr<MxProgress>& /*child*/) override {}

    Detail::ProgressCounts& counts() { return counts_; }
    Detail::ObserverList& observers() { return observers_; }

    // This progress's children, made on first use: from then on it counts as
    // a parent, which the cycle check relies on (see isParent()).
    Children& children();
    // Whether children() was ever called; read without a lock. Both the
    // store that makes the children and this load must stay sequentially
    // consistent: two links made at once, each of a parent under the
    // other's descendant, each make their own children and then read the
    // other's flag, and only a single total order keeps both from reading
    // false and skipping the cycle check.
    bool isParent() const { return children_.load(std::memory_order_seq_cst) != nullptr; }

private:
    friend struct Detail::Layout;

    Detail::ObserverList observers_;
    // Right after the list's lock: an advance writes the counts, then takes
    // the lock to report, so the two share a cache line whenever they do not
    // straddle one, as in three objects of four from a 16-byte allocator.
    // Aligning the private data to make it every object cost 16 bytes and
    // measured slower, not faster (MxProgressBenchmark's fanin/N and
    // shared/N).
    Detail::ProgressCounts counts_;
    // Only parents pay for a map and a sum. Never replaced once made, and
    // freed with this object.
    std::atomic<Children*> children_{nullptr};
};

}  // namespace Tavrin::Meridane::Foundation
