#include <TvrnMxFoundation/MxProgress.h>

#include <map>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <unordered_set>
#include <vector>

namespace Tavrin::Meridane::Foundation {

// A progress's counts and children, kept apart from the progress so that a
// parent can keep them alive and read them; also the observer through which a
// parent hears of its children's advances.
class TVRN_MX_FOUNDATION_NO_EXPORT MxProgress::MxProgressPrivate final
    : public MxProgressReporting {
public:
    MxProgressPrivate(float total, MxProgress* owner)
        : totalUnitCount(total), progress(owner) {
        if (totalUnitCount <= 0.0f) {
            throw std::invalid_argument("totalUnitCount must be greater than 0.0");
        }
    }

    void progressUpdated(const std::shared_ptr<MxProgress>& child,
                         float completedUnitDelta) override;

    // A parent hears of a child's completion through the increments alone.
    void progressCompleted(const std::shared_ptr<MxProgress>& /*child*/) override {}

    // What a search below a prospective child found.
    struct Search {
        bool reachesTarget = false;
        // A node whose lock was taken; the search could not finish.
        std::shared_ptr<MxProgressPrivate> busy;
    };

    // Whether `target` is `root` or lies below it in the children entries.
    // Only tries the locks, since the caller holds `target` exclusively and
    // nodes below `root` may lie above `target`.
    static Search search(const std::shared_ptr<MxProgressPrivate>& root,
                         const MxProgressPrivate* target);

    // Children's private data, ordered by address, with the pending units
    // each child's whole total stands for here.
    std::map<std::shared_ptr<MxProgressPrivate>, float> children;  // guarded by mutex
    float totalUnitCount;                                           // guarded by mutex
    float completedUnitCount = 0.0f;                                // guarded by mutex
    // Lock order: a parent's mutex before any lock of its children.
    mutable std::shared_mutex mutex;
    // Not owning. Cleared when the progress starts being destroyed, since
    // this object may outlive it in a parent's children.
    MxProgress* progress;  // guarded by mutex
};

namespace {

// The owner of `progress` as a typed reference, without adopting an unowned
// progress: only an explicit shared_from_this() may do that.
std::shared_ptr<MxProgress> ownerOf(MxProgress& progress) {
    const std::shared_ptr<MxSharedObjectInternal> owner = progress.weak_from_this().lock();
    if (!owner) {
        return nullptr;
    }
    return std::shared_ptr<MxProgress>(owner, &progress);
}

}  // namespace

MxProgress::MxProgress(float totalUnitCount)
    : privateData(std::make_shared<MxProgressPrivate>(totalUnitCount, this)) {}

MxProgress::~MxProgress() {
    // From here on, children still reporting to us find nothing to advance.
    std::unique_lock writeLock(privateData->mutex);
    privateData->progress = nullptr;
}

void MxProgress::setTotalUnitCount(float totalUnitCount) {
    if (totalUnitCount <= 0.0f) {
        return;
    }
    std::unique_lock writeLock(privateData->mutex);
    privateData->totalUnitCount = totalUnitCount;
}

float MxProgress::getTotalUnitCount() const {
    std::shared_lock readLock(privateData->mutex);
    return privateData->totalUnitCount;
}

float MxProgress::getCompletedUnitCount() {
    std::shared_lock readLock(privateData->mutex);
    return privateData->completedUnitCount;
}

float MxProgress::getFractionCompleted() {
    std::shared_lock readLock(privateData->mutex);
    return privateData->completedUnitCount / privateData->totalUnitCount;
}

bool MxProgress::isComplete() {
    std::shared_lock readLock(privateData->mutex);
    return privateData->completedUnitCount >= privateData->totalUnitCount;
}

void MxProgress::setCompletedUnitCount(float completedUnitCount) {
    float delta = 0.0f;
    bool reached = false;
    {
        std::unique_lock writeLock(privateData->mutex);
        const float old = privateData->completedUnitCount;
        if (old >= completedUnitCount) {
            return;
        }
        privateData->completedUnitCount = completedUnitCount;
        delta = completedUnitCount - old;
        reached = privateData->completedUnitCount >= privateData->totalUnitCount;
    }
    // One owner held across both reports: an observer of the first may
    // release every other owner, and the second must not find us gone.
    if (const std::shared_ptr<MxProgress> owner = ownerOf(*this)) {
        delegate(&MxProgressReporting::progressUpdated, owner, delta);
        if (reached) {
            delegate(&MxProgressReporting::progressCompleted, owner);
        }
    }
}

float MxProgress::incrementCompletedUnitCount(float completedUnitDelta) {
    if (completedUnitDelta <= 0.0f) {
        return getCompletedUnitCount();
    }
    float value = 0.0f;
    bool reached = false;
    {
        std::unique_lock writeLock(privateData->mutex);
        privateData->completedUnitCount += completedUnitDelta;
        value = privateData->completedUnitCount;
        reached = value >= privateData->totalUnitCount;
    }
    // Report what we were given, not the change in the stored count: near
    // 2^24 rounding can swallow the addition, and parents must still hear of
    // it. One owner is held across both reports, as in setCompletedUnitCount.
    if (const std::shared_ptr<MxProgress> owner = ownerOf(*this)) {
        delegate(&MxProgressReporting::progressUpdated, owner, completedUnitDelta);
        if (reached) {
            delegate(&MxProgressReporting::progressCompleted, owner);
        }
    }
    return value;
}

float MxProgress::operator++() { return incrementCompletedUnitCount(1.0f); }

float MxProgress::operator++(int) {
    const float before = getCompletedUnitCount();
    incrementCompletedUnitCount(1.0f);
    return before;
}

float MxProgress::operator+=(float completedUnitDelta) {
    return incrementCompletedUnitCount(completedUnitDelta);
}

MxProgress::MxProgressPrivate::Search MxProgress::MxProgressPrivate::search(
    const std::shared_ptr<MxProgressPrivate>& root, const MxProgressPrivate* target) {
    std::vector<std::shared_ptr<MxProgressPrivate>> toVisit{root};
    std::unordered_set<const MxProgressPrivate*> visited;
    while (!toVisit.empty()) {
        std::shared_ptr<MxProgressPrivate> node = std::move(toVisit.back());
        toVisit.pop_back();
        if (node.get() == target) {
            return {true, nullptr};
        }
        if (!visited.insert(node.get()).second) {
            continue;
        }
        std::shared_lock readLock(node->mutex, std::try_to_lock);
        if (!readLock.owns_lock()) {
            return {false, std::move(node)};
        }
        for (const auto& entry : node->children) {
            toVisit.push_back(entry.first);
        }
    }
    return {false, nullptr};
}

void MxProgress::addChildWithPendingCount(std::shared_ptr<MxProgress> child,
                                          float pendingUnitCount) {
    if (!child || pendingUnitCount <= 0.0f) {
        return;
    }
    for (;;) {
        std::unique_lock parentLock(privateData->mutex);
        auto& children = privateData->children;
        if (children.count(child->privateData) != 0) {
            return;
        }
        // Refuse a child that is this progress or lies above it: its reports
        // would climb back here for ever, and the children entries of the
        // cycle would keep each other alive. The search runs under our lock,
        // so that a concurrent link cannot close a cycle behind it.
        const MxProgressPrivate::Search found =
            MxProgressPrivate::search(child->privateData, privateData.get());
        if (found.reachesTarget) {
            return;
        }
        if (found.busy) {
            // Someone holds a node below the child, maybe while searching
            // through us: let go, wait for that node without holding
            // anything, and start over.
            parentLock.unlock();
            std::shared_lock waitLock(found.busy->mutex);
            continue;
        }
        children.emplace(child->privateData, pendingUnitCount);
        // The sum in the children's order, so that it does not depend on the
        // order in which they were added.
        float pendingSum = 0.0f;
        for (const auto& entry : children) {
            pendingSum += entry.second;
        }
        if (pendingSum > privateData->totalUnitCount && pendingSum > 0.0f) {
            privateData->totalUnitCount = pendingSum;
        }
        // Parent lock held: parent before child. One exclusive hold on the
        // child, so that two parents linking it at once leave it reporting to
        // exactly one of them.
        child->replaceObservers(privateData);
        return;
    }
}

void MxProgress::MxProgressPrivate::progressUpdated(const std::shared_ptr<MxProgress>& child,
                                                    float completedUnitDelta) {
    if (!child) {
        return;
    }
    MxProgress* parent = nullptr;
    std::shared_ptr<MxProgress> parentOwner;  // released after the lock
    float share = 0.0f;
    {
        std::shared_lock parentLock(mutex);
        if (progress == nullptr) {
            return;
        }
        const auto entry = children.find(child->privateData);
        if (entry == children.end()) {
            return;
        }
        float childTotal = 0.0f;
        {
            std::shared_lock childLock(child->privateData->mutex);
            childTotal = child->privateData->totalUnitCount;
        }
        share = (completedUnitDelta / childTotal) * entry->second;
        parent = progress;
        // Keep the parent alive past the lock. An unowned parent has no owner
        // to hold; one whose last owner is gone is being destroyed.
        parentOwner = ownerOf(*parent);
        if (!parentOwner && !parent->isUnowned()) {
            return;
        }
    }
    parent->incrementCompletedUnitCount(share);
}

}  // namespace Tavrin::Meridane::Foundation
