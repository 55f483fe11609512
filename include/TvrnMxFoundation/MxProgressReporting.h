// SPDX-License-Identifier: Apache-2.0
// Progress reports: the observer interface, the weak-reference observer list
// that delivers reports, and the base through which a progress sends them.
//
// Observers are held by weak reference: a list never keeps an observer
// alive, skips one that has gone away and, in time, forgets it. Reports are
// delivered synchronously on the thread that made the change, with no lock of
// the list held while an observer runs.
/// \file
/// The observer interface, the observer list and the base that sends reports.
#pragma once

#include <TvrnMxFoundation/MxFoundationExport.h>

#include <cstddef>
#include <memory>

namespace Tavrin::Meridane::Foundation {

class MxProgress;

namespace Detail {
class ObserverList;
}  // namespace Detail

/// Receives the reports of the progress objects it is registered with.
///
/// Implementations are owned through their own type by a std::shared_ptr that
/// their owner keeps; a list holds only a weak reference. The destructor is
/// protected and not virtual, so nobody deletes an observer through this
/// interface. Reports may arrive on any thread, and on several at once.
class TVRN_MX_FOUNDATION_EXPORT MxProgressReporting {
public:
    /// Reports that the completed units of `progress` have just grown by
    /// `completedUnitDelta`.
    ///
    /// `completedUnitDelta` is greater than 0, or a NaN once a NaN has
    /// reached the counts (given as an amount, a pending count or a total).
    /// A parent's share is rounded to `float`, and never to 0.
    ///
    /// `progress` owns a share of the progress; an observer may keep a copy.
    virtual void progressUpdated(const std::shared_ptr<MxProgress>& progress,
                                 float completedUnitDelta) = 0;

    /// Reports that, after a change, the completed units of `progress` are at
    /// or past its total. Sent after every such change, not only the first.
    virtual void progressCompleted(const std::shared_ptr<MxProgress>& progress) = 0;

protected:
    /// @name For derived classes
    /// The special members an implementation inherits.
    /// @{

    /// Constructs an observer; only a derived class can.
    MxProgressReporting() = default;
    /// Copies an observer: the interface holds no state.
    MxProgressReporting(const MxProgressReporting&) = default;
    /// Assigns an observer: the interface holds no state.
    MxProgressReporting& operator=(const MxProgressReporting&) = default;
    /// Does nothing; protected, so nobody deletes through this interface.
    ~MxProgressReporting() = default;

    /// @}
};

/// A list of observers, held by weak reference in order of registration,
/// and the broadcast that calls them.
///
/// Thread-safe: every operation may be called from any thread, and several
/// broadcasts may run at once, each delivering its own snapshot of the list.
/// No lock is held while an observer runs, so an observer may register or
/// remove observers, or cause further broadcasts, on this list or others.
class TVRN_MX_FOUNDATION_EXPORT MxProgressReportingBroadcaster {
public:
    /// Creates an empty list, of its own.
    MxProgressReportingBroadcaster();

    /// Forgets every observer.
    virtual ~MxProgressReportingBroadcaster();

    /// Not copyable: a list's observers are registered with it alone.
    MxProgressReportingBroadcaster(const MxProgressReportingBroadcaster&) = delete;
    /// Not assignable: a list's observers are registered with it alone.
    MxProgressReportingBroadcaster& operator=(const MxProgressReportingBroadcaster&) = delete;

    /// Appends a weak reference to `observer` to the end of the list.
    ///
    /// The caller keeps ownership; the list never extends the observer's
    /// life. The same observer added twice is called twice per report. An
    /// empty `observer` is ignored. If the list cannot grow, std::bad_alloc
    /// propagates and the list is unchanged. Thread-safe.
    ///
    /// On a progress, linking it as a child later (addChildWithPendingCount)
    /// drops the observers added before. The way out: link first, then add
    /// the child's observers.
    void addObserver(const std::shared_ptr<MxProgressReporting>& observer);

    /// Forgets every observer. A broadcast already under way still calls the
    /// observers of its snapshot. Thread-safe.
    ///
    /// On a progress that is another's child, this forgets its parent too:
    /// the child reports to nobody from then on, and linking it to that
    /// parent again is ignored, since the parent keeps its entry. The way
    /// out: to stop a child's own observers and keep its link, remove each
    /// with removeObserver().
    void removeAllObservers();

    /// Forgets the first observer, in order of registration, that no longer
    /// exists, if there is one; at most one per call. Thread-safe.
    void removeExpiredObserver();

    /// Forgets every registration of `observer`; returns how many there
    /// were, 0 if it was not registered here or is empty.
    ///
    /// An observer added twice goes at once. Another observer sharing its
    /// owner (through an aliasing std::shared_ptr) is a different observer
    /// and stays; so do the entries of observers that no longer exist,
    /// which broadcasts forget in time, and the others keep their order. A
    /// broadcast already under way still calls `observer` if its snapshot
    /// holds it; broadcasts that start after the call do not. On a progress
    /// that is another's child, the link to its parent is not an observer:
    /// it stays, and the parent keeps hearing of the child.
    ///
    /// The caller keeps its ownership of `observer`. Thread-safe, and may be
    /// called from an observer during a broadcast.
    std::size_t removeObserver(const std::shared_ptr<MxProgressReporting>& observer);

protected:
    /// @name For derived classes
    /// How a class that owns the list sends its reports; MxProgress does.
    /// @{

    /// The observer operation that reports an update, for broadcast().
    using UpdateReport = void (MxProgressReporting::*)(const std::shared_ptr<MxProgress>&, float);
    /// The observer operation that reports completion, for broadcast().
    using CompletionReport = void (MxProgressReporting::*)(const std::shared_ptr<MxProgress>&);

    /// Keeps its observers in `observerList`, which the derived class shares.
    explicit MxProgressReportingBroadcaster(std::shared_ptr<Detail::ObserverList> observerList);

    /// Calls `report` with `progress` and `completedUnitDelta` on every
    /// observer that still exists, in order of registration.
    ///
    /// First forgets at most one expired observer, then calls the observers
    /// of a snapshot taken once, with no lock held: an observer added meanwhile
    /// is not called, one removed meanwhile still is if it still exists.
    /// On the list of a progress that is another's child, the parent is
    /// called first, as an observer: it takes its share if `progress` is one
    /// of its children, and reports onward, before this list's observers
    /// hear. An exception from an observer propagates; the observers after it
    /// are not called. If the snapshot cannot be allocated, the parent still
    /// hears, the observers do not, and std::bad_alloc propagates.
    /// `progress` must stay alive for the call.
    void broadcast(UpdateReport report, const std::shared_ptr<MxProgress>& progress,
                   float completedUnitDelta);

    /// Calls `report` with `progress` on every observer that still exists;
    /// otherwise as the update form.
    void broadcast(CompletionReport report, const std::shared_ptr<MxProgress>& progress);

    /// @}

private:
    std::shared_ptr<Detail::ObserverList> list_;
};

/// Gives a class an observer list together with `delegate`, which sends a
/// report to it.
class TVRN_MX_FOUNDATION_EXPORT MxProgressReportingDelegator
    : public MxProgressReportingBroadcaster {
public:
    /// Creates an empty list, of its own.
    MxProgressReportingDelegator();

protected:
    /// @name For derived classes
    /// How a class that owns the list sends its reports; MxProgress does.
    /// @{

    /// Keeps its observers in `observerList`, which the derived class shares.
    explicit MxProgressReportingDelegator(std::shared_ptr<Detail::ObserverList> observerList);

    /// Broadcasts `report` with `progress` and `completedUnitDelta`. Holds its
    /// own reference to `progress`, so the progress outlives every observer
    /// call even if the observers release its other owners.
    void delegate(UpdateReport report, std::shared_ptr<MxProgress> progress,
                  float completedUnitDelta);

    /// Broadcasts `report` with `progress`; otherwise as the update form.
    void delegate(CompletionReport report, std::shared_ptr<MxProgress> progress);

    /// @}
};

}  // namespace Tavrin::Meridane::Foundation
