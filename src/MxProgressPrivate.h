// Internal to the library: the storage behind an observer list and behind a
// progress, shared by the reporting and progress sources.
#pragma once

#include <TvrnMxFoundation/MxProgress.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <utility>
#include <vector>

namespace Tavrin::Meridane::Foundation {

namespace Detail {

// Lets the library's own code, and its tests, reach the private data.
struct ProgressAccess {
    using Private = MxProgress::MxProgressPrivate;

    // What orders a parent's children: the address of their private data.
    static const void* identity(const MxProgress& progress) { return progress.privateData.get(); }
};
using Private = ProgressAccess::Private;

// The parent a child progress reports to, ahead of its observers. A list
// holds at most one, always as its first entry: linking replaces every entry
// with it, and observers added later come after it.
//
// It owns the parent's private data, so that a report can climb through it
// without locking a weak reference on the parent's side, where every child of
// a busy parent would contend for the same count. Ownership never runs the
// other way for long: a progress breaks both directions when it is destroyed
// (its children entries, and its own link), so no cycle outlives its members.
struct ParentLink {
    std::shared_ptr<Private> parent;
    // The parent's units that the child's whole total stands for: the value of
    // the parent's children entry, which never changes once made.
    float pendingUnitCount = 0.0f;
};

// Weak references copied out of a list: a handful on the stack, so that a
// report to a few observers allocates nothing. Only the entries pushed are
// ever constructed: an empty snapshot costs next to nothing, which matters
// since one is made for every report.
class Snapshot {
public:
    using Entry = std::weak_ptr<MxProgressReporting>;

    Snapshot() = default;
    Snapshot(const Snapshot&) = delete;
    Snapshot& operator=(const Snapshot&) = delete;
    ~Snapshot() {
        for (std::size_t i = 0; i < std::min(size, inlineCapacity); ++i) {
            inlineEntry(i).~Entry();
        }
    }

    void push(const Entry& entry) {
        if (size < inlineCapacity) {
            new (&inlineStorage[size]) Entry(entry);
        } else {
            overflow.push_back(entry);
        }
        ++size;
    }
    bool empty() const { return size == 0; }

    template <typename Visit>
    void forEach(Visit&& visit) const {
        for (std::size_t i = 0; i < size; ++i) {
            visit(i < inlineCapacity ? inlineEntry(i) : overflow[i - inlineCapacity]);
        }
    }

private:
    static constexpr std::size_t inlineCapacity = 4;

    Entry& inlineEntry(std::size_t i) {
        return *std::launder(reinterpret_cast<Entry*>(&inlineStorage[i]));
    }
    const Entry& inlineEntry(std::size_t i) const {
        return *std::launder(reinterpret_cast<const Entry*>(&inlineStorage[i]));
    }

    struct alignas(Entry) Slot {
        unsigned char bytes[sizeof(Entry)];
    };
    Slot inlineStorage[inlineCapacity];
    std::vector<Entry> overflow;
    std::size_t size = 0;
};

// The lock of an observer list, which is read by every report and changed
// rarely. A shared hold is one atomic addition to take and one to release,
// where the system's reader-writer lock spends some hundred and fifty
// instructions a hold; on a report climbing a tree that was half its cost.
// A writer announces itself and waits for the readers inside to leave;
// readers arriving meanwhile step back until it is done, so writers are not
// starved. Nothing waits for anything while holding it, and holds are a few
// loads and stores long, so waiting is a yielding spin. Meets the standard
// SharedMutex requirements.
class ObserverListLock {
public:
    void lock_shared() {
        while (!try_lock_shared()) {
            while ((state.load() & writer) != 0) {
                std::this_thread::yield();
            }
        }
    }
    bool try_lock_shared() {
        if ((state.fetch_add(reader) & writer) == 0) {
            return true;
        }
        state.fetch_sub(reader);
        return false;
    }
    void unlock_shared() { state.fetch_sub(reader); }

    void lock() {
        // One writer at a time: claim the writer bit once nobody holds it.
        std::uint32_t current = state.load();
        for (;;) {
            if ((current & writer) != 0) {
                std::this_thread::yield();
                current = state.load();
            } else if (state.compare_exchange_weak(current, current | writer)) {
                break;
            }
        }
        // Readers that came in before us finish; later ones step back.
        while (state.load() != writer) {
            std::this_thread::yield();
        }
    }
    bool try_lock() {
        std::uint32_t expected = 0;
        return state.compare_exchange_strong(expected, writer);
    }
    void unlock() { state.fetch_sub(writer); }

private:
    static constexpr std::uint32_t writer = 1;
    static constexpr std::uint32_t reader = 2;
    std::atomic<std::uint32_t> state{0};
};

// The entries of one observer list; what a broadcaster, or a progress through
// its private data, keeps.
class ObserverList {
public:
    // What replace() and removeAll() took out, to be dropped by the caller
    // once its locks are released: dropping a link may destroy a parent's
    // private data, and dropping a weak entry may free an observer's memory.
    struct Removed {
        std::optional<ParentLink> parent;
        std::vector<std::weak_ptr<MxProgressReporting>> observers;
    };

    void add(const std::shared_ptr<MxProgressReporting>& observer);
    Removed removeAll();
    void removeExpired();
    Removed replace(ParentLink link);

    // Whether a broadcast would find nothing to call; read without the lock,
    // so a concurrent change may or may not be seen, as if it came before or
    // after this read.
    bool empty() const { return !hasEntries.load(); }
    // Whether there is an observer besides the link; read likewise.
    bool hasObservers() const { return hasObserverEntries.load(); }

    // Whether an entry is expired; call with `mutex` held.
    bool hasExpired() const;

    // Forgets at most one expired entry, the first, as a broadcast does
    // before its snapshot; `readLock` holds `mutex` shared before and after.
    // The scan runs under that shared hold, so the exclusive hold is taken
    // only when something expired.
    void forgetExpired(std::shared_lock<ObserverListLock>& readLock) {
        if (hasExpired()) {
            readLock.unlock();
            removeExpired();
            readLock.lock();
        }
    }

    // Lock order: the lock of a parent's private data before this lock of
    // any of its children. Held only to read or change the entries.
    mutable ObserverListLock mutex;
    std::optional<ParentLink> parent;                           // guarded by mutex
    std::vector<std::weak_ptr<MxProgressReporting>> observers;  // guarded by mutex
    // Whether there is a link or an observer; written under `mutex` held
    // exclusively, read without it to skip empty lists at the cost of a load.
    std::atomic<bool> hasEntries{false};
    std::atomic<bool> hasObserverEntries{false};

private:
    void updateHasEntries() {
        hasObserverEntries = !observers.empty();
        hasEntries = parent.has_value() || !observers.empty();
    }
};

}  // namespace Detail

// A progress's counts, children and observers, kept apart from the progress
// so that parents can keep them alive and read them, and reports can climb
// through them even while the progress itself is being destroyed; also the
// observer through which a parent hears of a child reached by a plain
// broadcast.
class TVRN_MX_FOUNDATION_NO_EXPORT MxProgress::MxProgressPrivate final
    : public MxProgressReporting {
public:
    MxProgressPrivate(float totalUnitCount, MxProgress* progress);

    void progressUpdated(const std::shared_ptr<MxProgress>& child,
                         float completedUnitDelta) override;

    // A parent hears of a child's completion through the increments alone.
    void progressCompleted(const std::shared_ptr<MxProgress>& /*child*/) override {}

    struct Counts {
        float completed;
        float total;
    };
    struct Change {
        float value;   // the completed count right after the change
        bool reached;  // whether it is at or past the total
    };

    Counts load() const { return unpack(counts.load()); }
    // Adds `delta` to the completed count, deciding completion against the
    // total read in the same atomic step.
    Change add(float delta);

    static std::uint64_t pack(Counts counts);
    static Counts unpack(std::uint64_t word);

    // The completed count and the total, in one word so that a change and
    // the completion it decides see one total, as they would under a lock.
    std::atomic<std::uint64_t> counts;

    // This progress's observers; its broadcaster base shares this list.
    Detail::ObserverList observers;

    // Not owning. Cleared, under `mutex`, when the progress begins to be
    // destroyed, since this object may outlive it in a parent's children or a
    // child's link. While `mutex` is held and it is not null, the progress is
    // intact.
    std::atomic<MxProgress*> progress;

    // The owner of the progress, locked from a typed weak reference kept once
    // the progress has been seen owned, which it then stays until destroyed:
    // one atomic step, where going through the progress's own weak
    // self-reference takes five (a copy, a lock, and a retyping copy, each
    // undone). Empty if the progress has never been seen owned, or if it is
    // being destroyed.
    std::shared_ptr<MxProgress> lockOwner() const {
        return ownerKnown.load() ? owner.lock() : nullptr;
    }
    // Whether lockOwner() can answer; false for a progress not yet seen owned.
    bool knowsOwner() const { return ownerKnown.load(); }
    // Whether the progress was owned and its last owner is gone.
    bool ownerGone() const { return ownerKnown.load() && owner.expired(); }
    // Keeps `progressOwner` as the owner, if none is kept yet.
    void rememberOwner(const std::shared_ptr<MxProgress>& progressOwner);

    // Lock order: a parent's mutex before any lock of its children.
    mutable std::shared_mutex mutex;
    // Children's private data, ordered by address, with the pending units
    // each child's whole total stands for here.
    std::map<std::shared_ptr<MxProgressPrivate>, float> children;  // guarded by mutex

    // The sum of the children's pending counts in the map's order, kept as a
    // running sum while that is provably the same number; see growTotal().
    struct PendingSum {
        float sum = 0.0f;
        int granularityExponent = 0;  // 2^this divides every pending count
        bool exact = true;            // every partial sum, in any order, is exact
        bool any = false;
    };
    PendingSum pendingSum;  // guarded by mutex

private:
    // Written once under `mutex`, before `ownerKnown` is set; read after it.
    std::weak_ptr<MxProgress> owner;
    std::atomic<bool> ownerKnown{false};
};

namespace Detail {

// Whether the parent of `link` has begun to be destroyed: the link is then an
// expired entry, and reports through it are dropped.
inline bool parentGone(const ParentLink& link) {
    const Private& parent = *link.parent;
    return parent.progress.load() == nullptr || parent.ownerGone();
}

inline bool ObserverList::hasExpired() const {
    if (parent && parentGone(*parent)) {
        return true;
    }
    for (const auto& observer : observers) {
        if (observer.expired()) {
            return true;
        }
    }
    return false;
}

}  // namespace Detail

}  // namespace Tavrin::Meridane::Foundation
