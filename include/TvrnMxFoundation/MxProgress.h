// SPDX-License-Identifier: Apache-2.0
// The progress object: a thread-safe, hierarchical counter of work done out
// of a total, whose every advance is reported to its observers and rolls up
// into its parent.
/// \file
/// MxProgress, the thread-safe, hierarchical progress object.
#pragma once

#include <TvrnMxFoundation/MxFoundationExport.h>
#include <TvrnMxFoundation/MxProgressReporting.h>
#include <TvrnMxFoundation/MxSharedObject.h>

#include <memory>

namespace Tavrin::Meridane::Foundation {

class MxProgress;

namespace Detail {
struct ProgressAccess;
}  // namespace Detail

/// The shared-object base of MxProgress, instantiated once inside the library.
///
/// So every user shares its code, virtual table and type information.
extern template class TVRN_MX_FOUNDATION_EXPORT MxSharedObject<MxProgress>;

/// Counts units of work done out of a total, for one long-running operation.
///
/// Own it through std::shared_ptr (std::make_shared<MxProgress>(total)):
/// every report hands observers a shared reference to it. A progress made
/// with plain `new` counts, and its parent hears of it, but its observers
/// hear nothing until a std::shared_ptr owns it. shared_from_this() adopts
/// it safely while other threads advance it or its children. The way out:
/// make it with std::make_shared, or call shared_from_this() once, keeping
/// the result, before its first change. A std::shared_ptr constructor over
/// it makes it owned too, but it writes the self-reference with no lock, so
/// it must not run while other threads use the progress.
///
/// Counts are `float` where callers see them, and held precisely inside: no
/// increment is lost at any size (whole units add up exactly to 2^53), and
/// every read rounds the precise count once to the nearest `float`, so
/// counts above 2^24 read in steps of the float's precision. A progress is
/// complete when its count, as read, is at or past its total.
///
/// A progress may be the child of another: the parent sets aside a pending
/// number of its own units for the child's whole total, and each advance of
/// the child advances the parent by the same share of them. The parent keeps
/// its children's counts alive; a child never keeps its parent alive and
/// reports to one parent at a time. A destroyed parent lets go of its
/// children at once: they report to nobody from then on.
///
/// A report climbs to the root before the observers of the level it started
/// from are called. So the parent's observers may drop the last owner of a
/// child that has no observers of its own while that child's change is
/// still being reported: the change completes safely, but a caller that
/// reaches the child only through a plain pointer must not use it after.
///
/// Thread-safe: every operation may be called from any thread. Reports run
/// synchronously on the thread that made the change, after the object's lock
/// is released, so observers may call back into it. Concurrent changes are
/// never lost, but their reports may reach observers in another order.
/// A read that sees a change of the counts also sees everything the thread
/// that made it did before it, as if a lock guarded them: waiting until
/// isComplete() and then using what the work produced needs nothing more.
///
/// A change's counts, up to the root, are all made before any observer is
/// called. An exception from an observer propagates from the call that made
/// the change; the observers not yet called, at that level and the levels
/// below it, miss that change. A report to more than a few levels or
/// observers copies them to the heap; if that fails, every count still
/// changes, the observers from that level up miss the change, and
/// std::bad_alloc propagates.
class TVRN_MX_FOUNDATION_EXPORT MxProgress : public MxSharedObject<MxProgress>,
                                             public MxProgressReportingDelegator {
public:
    /// Creates an unowned progress of `totalUnitCount` units, none completed.
    ///
    /// Throws std::invalid_argument ("totalUnitCount must be greater than
    /// 0.0") when `totalUnitCount` <= 0; a NaN total is accepted.
    explicit MxProgress(float totalUnitCount);

    /// Destroys the progress. Its children stay alive as their owners decide,
    /// and are unlinked at once: they report to nobody from then on. A report
    /// already climbing through a child finishes first.
    ~MxProgress() override;

    /// Not copyable: a progress is one operation, shared by reference.
    MxProgress(const MxProgress&) = delete;
    /// Not assignable: a progress is one operation, shared by reference.
    MxProgress& operator=(const MxProgress&) = delete;

    /// Replaces the total. Values <= 0 are ignored; a NaN is stored.
    ///
    /// Sends nothing and does not re-evaluate completion, even when the new
    /// total is at or below the completed count. Thread-safe: a change of the
    /// completed count made meanwhile on another thread may be judged
    /// against the old total (whether it completes, and its share in a
    /// parent), as if this came just after it.
    void setTotalUnitCount(float totalUnitCount);

    /// Returns the total. Thread-safe.
    float getTotalUnitCount() const;

    /// Moves the completed count forward to `completedUnitCount`, never back.
    ///
    /// Reports progressUpdated with the growth, rounded once to `float`, then
    /// progressCompleted if the count, as read, is now at or past the total.
    /// A value at or below the current count changes and sends nothing. A
    /// NaN is stored, and the next value set replaces it.
    ///
    /// Thread-safe; reports run on the calling thread once the lock is
    /// released. On a progress that no std::shared_ptr owns, the count still
    /// moves and its parent hears of it, but its own observers hear nothing:
    /// there is no owner to hand them, and the object is not adopted (see
    /// the class for the way out).
    void setCompletedUnitCount(float completedUnitCount);

    /// Adds `completedUnitDelta` units to the completed count; returns the
    /// count right after.
    ///
    /// The count returned is the one right after this change, whatever
    /// happened since, rounded once to `float`.
    ///
    /// Reports progressUpdated with `completedUnitDelta`, then
    /// progressCompleted if the count, as read, is now at or past the total. A
    /// `completedUnitDelta` <= 0 changes and sends nothing, and returns the
    /// current count.
    ///
    /// Thread-safe; reports run on the calling thread once the lock is
    /// released, so observers may call back into this object. On a progress
    /// that no std::shared_ptr owns, the count still grows and its parent
    /// hears of it, but its own observers hear nothing, and the object is not
    /// adopted (see the class for the way out).
    float incrementCompletedUnitCount(float completedUnitDelta);

    /// Adds 1 unit; returns the count right after. As
    /// incrementCompletedUnitCount.
    float operator++();

    /// Adds 1 unit; returns the count read just before, in a separate step,
    /// so a concurrent change may fall between the two. As
    /// incrementCompletedUnitCount.
    float operator++(int);

    /// Adds `completedUnitDelta` units; returns the count right after. As
    /// incrementCompletedUnitCount.
    float operator+=(float completedUnitDelta);

    /// Returns the completed count, rounded once to `float`. Thread-safe.
    float getCompletedUnitCount();

    /// Returns the completed count, rounded once to `float`, through a const
    /// reference. Thread-safe.
    float getCompletedUnitCount() const;

    /// Returns completed / total, read together, of the count as read.
    ///
    /// Not clamped, so it exceeds 1 when more units were completed than the
    /// total holds, and exactly 1 when the count reads as the total.
    /// Thread-safe.
    float getFractionCompleted();

    /// Returns completed / total, through a const reference; as the other
    /// form. Thread-safe.
    float getFractionCompleted() const;

    /// Returns whether completed >= total, read together, comparing the
    /// count as read. Thread-safe.
    bool isComplete();

    /// Returns whether completed >= total, through a const reference; as the
    /// other form. Thread-safe.
    bool isComplete() const;

    /// Makes `child` part of this progress, standing for `pendingUnitCount`
    /// of its units.
    ///
    /// From then on each advance of the child advances this progress by its
    /// share of `pendingUnitCount`: the child's position (count / childTotal,
    /// with the total as the advance found it) times `pendingUnitCount`,
    /// after the advance less before it, held precisely and reported rounded
    /// to `float`. The shares of a child's advances add up exactly: a child
    /// that goes from 0 to its total, by any steps, gives this progress
    /// exactly `pendingUnitCount`, and one whose count reads as its total
    /// has given exactly that much. A child that completes more than its
    /// total gives more. The total grows, if needed, to
    /// the exact sum of all children's pending counts, rounded once to
    /// `float`, so it does not depend on the order of the links. The child's
    /// observers are
    /// replaced by this progress: a child reports to one parent at a time,
    /// and a former parent keeps its share but hears nothing more. Work the
    /// child did before the call is not counted, and nothing is reported.
    /// The way out for the child's observers: add them after this call; and
    /// to stop them later without cutting the link, use removeObserver(),
    /// not removeAllObservers().
    ///
    /// Ignored, leaving the child's observers untouched: an empty `child`, a
    /// child already added here (its first pending count stays), a
    /// `pendingUnitCount` <= 0, and a `child` that is this progress or one of
    /// the progress objects its reports climb through (its parent, that
    /// parent's parent, and so on), since reports would then climb in a
    /// circle. If the children cannot grow, std::bad_alloc propagates and
    /// nothing has changed.
    ///
    /// Thread-safe; costs the number of levels above this progress, and a
    /// link never waits for reports to finish. While another thread changes
    /// a link above this progress, it waits for that change, a few
    /// microseconds at a time. This progress keeps the
    /// children's counts, not the children, alive.
    void addChildWithPendingCount(std::shared_ptr<MxProgress> child, float pendingUnitCount);

private:
    // How the library's own sources reach the private data.
    friend struct Detail::ProgressAccess;
    class MxProgressPrivate;

    explicit MxProgress(std::shared_ptr<MxProgressPrivate> privateData);

    std::shared_ptr<MxProgressPrivate> privateData;
};

}  // namespace Tavrin::Meridane::Foundation
