#include <TvrnMxFoundation/MxProgress.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <unordered_set>
#include <utility>
#include <vector>

#include "MxProgressPrivate.h"

namespace Tavrin::Meridane::Foundation {

using Detail::Private;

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

// One level of a report as it climbs a tree: the private data whose count
// changed, and what keeps it alive until the report is done.
struct Level {
    Level() = default;
    Level(Private* data, MxProgress* progress) : data(data), progress(progress) {}

    Private* data = nullptr;
    MxProgress* progress = nullptr;
    // The reference handed to this level's observers; it also keeps the
    // progress, and so `data`, alive.
    std::shared_ptr<MxProgress> owner;
    // Keeps `data` alive when no owner was at hand on arrival.
    std::shared_ptr<Private> pin;
    bool ownerResolved = false;
};

// The owner of the level's progress, looked up once and kept: one reference
// serves both reports of a change, and the progress cannot vanish between
// them even if an observer drops every other owner.
const std::shared_ptr<MxProgress>& resolveOwner(Level& level) {
    if (level.ownerResolved) {
        return level.owner;
    }
    level.ownerResolved = true;
    if (level.data->knowsOwner()) {
        level.owner = level.data->lockOwner();
        return level.owner;
    }
    // Never seen owned: ask the progress itself, which may have been adopted
    // since, and remember the answer.
    if (level.pin) {
        // Reached through a link made while this parent had no owner: it may
        // be gone, which only its lock tells.
        std::shared_lock readLock(level.data->mutex);
        if (MxProgress* progress = level.data->progress.load()) {
            level.owner = ownerOf(*progress);
        }
    } else {
        level.owner = ownerOf(*level.progress);
    }
    if (level.owner) {
        level.data->rememberOwner(level.owner);
    }
    return level.owner;
}

// Makes `parent` the level above `link`'s child, keeping it alive past the
// child's lock. False if the parent is being destroyed.
bool climbTo(const Detail::ParentLink& link, Level& parent) {
    parent.data = link.parent.get();
    if (link.parent->knowsOwner()) {
        parent.owner = link.parent->lockOwner();
        parent.ownerResolved = true;
        return parent.owner != nullptr;
    }
    // A parent never seen owned: keep its private data, and find out about
    // the progress only if its observers need it.
    parent.pin = link.parent;
    return true;
}

// Calls `report` on the level's observers: `first`, locked while the list
// was, then the weak entries of `rest` still alive. Nothing is sent when no
// one owns the progress, since there is no reference to hand out.
template <typename Report>
void deliver(Level& level, std::shared_ptr<MxProgressReporting> first, const Detail::Snapshot& rest,
             Report&& report) {
    if (!first && rest.empty()) {
        return;
    }
    const std::shared_ptr<MxProgress>& owner = resolveOwner(level);
    if (!owner) {
        return;
    }
    if (first) {
        report(*first, owner);
        first.reset();
    }
    rest.forEach([&](const std::weak_ptr<MxProgressReporting>& entry) {
        if (const std::shared_ptr<MxProgressReporting> observer = entry.lock()) {
            report(*observer, owner);
        }
    });
}

// The part of a child's advance of `delta` that its parent receives, `pending`
// being what the child's whole `childTotal` stands for: divided first, then
// multiplied, in single precision.
float shareOf(float delta, float childTotal, float pending) {
    return (delta / childTotal) * pending;
}

// Takes a broadcast's snapshot of the observers, `first` locked at once when
// nothing runs between the snapshot and its call, the rest as weak copies.
// Call with the list's lock held.
void takeObservers(const Detail::ObserverList& list, bool lockFirst,
                   std::shared_ptr<MxProgressReporting>& first, Detail::Snapshot& rest) {
    auto entry = list.observers.begin();
    if (lockFirst && entry != list.observers.end()) {
        first = entry->lock();
        ++entry;
    }
    for (; entry != list.observers.end(); ++entry) {
        rest.push(*entry);
    }
}

void report(Level& level, float delta, bool reached);

// Reports a change of a level whose only entry is its parent link, and of
// each such level above it, in a loop. Such a level has nothing left to send
// once its parent has advanced, not even a completion (its link ignores
// those), so it lets go of itself as soon as it has the next level pinned.
// An observer registered meanwhile is treated as registered just after this
// report, as it could have been.
void climbLinks(Private* data, float delta) {
    Level current;
    for (;;) {
        Detail::ObserverList& list = data->observers;
        Level parent;
        float share = 0.0f;
        bool parentReached = false;
        bool onward = false;
        bool parentHasObservers = false;
        {
            std::shared_lock readLock(list.mutex);
            list.forgetExpired(readLock);
            if (list.parent) {
                const Detail::ParentLink& link = *list.parent;
                share = shareOf(delta, data->load().total, link.pendingUnitCount);
                if (!(share <= 0.0f)) {
                    parentReached = link.parent->add(share).reached;
                    const Detail::ObserverList& above = link.parent->observers;
                    parentHasObservers = above.hasObservers();
                    if (parentHasObservers) {
                        onward = climbTo(link, parent);
                    } else if (!above.empty()) {
                        // Only a link above as well: its private data is all
                        // the loop needs, and keeping it costs what locking
                        // the owner would.
                        parent.data = link.parent.get();
                        parent.pin = link.parent;
                        onward = true;
                    }
                }
            }
        }
        if (!onward) {
            return;
        }
        if (parentHasObservers) {
            report(parent, share, parentReached);
            return;
        }
        current = std::move(parent);
        data = current.data;
        delta = share;
    }
}

// The progressUpdated broadcast of one level. A parent link is entry 0: the
// parent advances, and reports onward, before this level's observers hear of
// the change, as if the parent's private data were called first.
void reportUpdate(Level& level, float delta, bool reached) {
    Detail::ObserverList& list = level.data->observers;
    Level parent;
    bool climb = false;
    float share = 0.0f;
    bool parentReached = false;
    std::shared_ptr<MxProgressReporting> first;
    Detail::Snapshot rest;
    {
        std::shared_lock readLock(list.mutex);
        list.forgetExpired(readLock);
        // A link still here was not gone when the scan looked: an expired
        // link is the first expired entry, which the scan forgets.
        if (list.parent) {
            const Detail::ParentLink& link = *list.parent;
            // The link owns the parent's private data and our lock keeps the
            // link: the parent's count can be advanced without holding
            // anything of the parent's. Its share uses our total as it is now.
            share = shareOf(delta, level.data->load().total, link.pendingUnitCount);
            if (!(share <= 0.0f)) {
                parentReached = link.parent->add(share).reached;
                // Only a parent with a link or observers of its own needs to
                // be kept alive and visited once our lock is released.
                climb = !link.parent->observers.empty() && climbTo(link, parent);
            }
        }
        // With a link, the parent is called first: the observers are copied.
        takeObservers(list, !list.parent, first, rest);
    }
    if (climb) {
        // The parent's observers may drop every owner of this progress,
        // which must survive to send what it still has to send.
        if (first || !rest.empty() || reached) {
            resolveOwner(level);
        }
        report(parent, share, parentReached);
        // Let go of the parent before our own observers run, as a
        // broadcast lets go of each observer once it has been called.
        parent.owner.reset();
        parent.pin.reset();
    }
    deliver(level, std::move(first), rest,
            [delta](MxProgressReporting& observer, const std::shared_ptr<MxProgress>& owner) {
                observer.progressUpdated(owner, delta);
            });
}

// The progressCompleted broadcast of one level. A parent ignores its
// children's completions, so the link needs no call.
void reportCompletion(Level& level) {
    Detail::ObserverList& list = level.data->observers;
    if (list.empty()) {
        return;
    }
    std::shared_ptr<MxProgressReporting> first;
    Detail::Snapshot rest;
    {
        std::shared_lock readLock(list.mutex);
        list.forgetExpired(readLock);
        takeObservers(list, true, first, rest);
    }
    deliver(level, std::move(first), rest,
            [](MxProgressReporting& observer, const std::shared_ptr<MxProgress>& owner) {
                observer.progressCompleted(owner);
            });
}

// Sends the reports of one effective change of the level: progressUpdated
// with `delta`, then progressCompleted if the count reached the total.
void report(Level& level, float delta, bool reached) {
    const Detail::ObserverList& list = level.data->observers;
    if (list.empty()) {
        return;
    }
    if (!list.hasObservers()) {
        climbLinks(level.data, delta);
        return;
    }
    reportUpdate(level, delta, reached);
    if (reached) {
        reportCompletion(level);
    }
}

// The lowest power of two in `value`'s binary expansion, as an exponent.
int lowestBitExponent(float value) {
    int exponent = 0;
    const float mantissa = std::frexp(value, &exponent);  // in [0.5, 1)
    auto bits = static_cast<std::uint32_t>(std::ldexp(mantissa, 24));
    exponent -= 24;
    while ((bits & 1u) == 0u) {
        bits >>= 1u;
        ++exponent;
    }
    return exponent;
}

// Adds `pending` to the running sum if every partial sum, in any order,
// stays exact: then the sum in the map's order is the running sum. That
// holds while all pending counts are multiples of one power of two g and the
// sum stays below 2^24 g. False, leaving `sum` as it was, otherwise.
bool addExactly(Private::PendingSum& sum, float pending) {
    if (!std::isfinite(pending)) {
        return false;
    }
    const int granularity = sum.any ? std::min(sum.granularityExponent, lowestBitExponent(pending))
                                    : lowestBitExponent(pending);
    // Both terms are multiples of 2^granularity; if their true sum is below
    // 2^24 of those, the double addition is exact, and if it is not, the
    // rounded result cannot fall below that bound either.
    const double total = static_cast<double>(sum.sum) + static_cast<double>(pending);
    if (!(total < std::ldexp(1.0, 24 + granularity))) {
        return false;
    }
    sum.sum = static_cast<float>(total);
    sum.granularityExponent = granularity;
    sum.any = true;
    return true;
}

}  // namespace

void Private::rememberOwner(const std::shared_ptr<MxProgress>& progressOwner) {
    std::unique_lock writeLock(mutex);
    if (!ownerKnown.load()) {
        owner = progressOwner;
        ownerKnown = true;
    }
}

Private::MxProgressPrivate(float totalUnitCount, MxProgress* progress)
    : counts(pack({0.0f, totalUnitCount})), progress(progress) {
    if (totalUnitCount <= 0.0f) {
        throw std::invalid_argument("totalUnitCount must be greater than 0.0");
    }
}

std::uint64_t Private::pack(Counts counts) {
    std::uint64_t word = 0;
    static_assert(sizeof(Counts) == sizeof(word));
    std::memcpy(&word, &counts, sizeof(word));
    return word;
}

Private::Counts Private::unpack(std::uint64_t word) {
    Counts counts{};
    std::memcpy(&counts, &word, sizeof(word));
    return counts;
}

Private::Change Private::add(float delta) {
    std::uint64_t word = counts.load();
    for (;;) {
        const Counts old = unpack(word);
        const float value = old.completed + delta;
        // On failure `word` is reloaded and the addition redone from it, so
        // a concurrent change is never lost.
        if (counts.compare_exchange_weak(word, pack({value, old.total}))) {
            return {value, value >= old.total};
        }
    }
}

void Private::progressUpdated(const std::shared_ptr<MxProgress>& child, float completedUnitDelta) {
    if (!child) {
        return;
    }
    // Reached by a plain broadcast of the child rather than by a report
    // climbing a link: look the child up as a parent would.
    Level level;
    float share = 0.0f;
    {
        std::shared_lock parentLock(mutex);
        MxProgress* parent = progress.load();
        if (parent == nullptr) {
            return;
        }
        const auto entry = children.find(child->privateData);
        if (entry == children.end()) {
            return;
        }
        share = shareOf(completedUnitDelta, child->privateData->load().total, entry->second);
        level.data = this;
        level.progress = parent;
        level.owner = ownerOf(*parent);
        level.ownerResolved = true;
        // An unowned parent still counts; one whose last owner is gone is
        // being destroyed.
        if (!level.owner && !parent->isUnowned()) {
            return;
        }
    }
    if (share <= 0.0f) {
        return;
    }
    report(level, share, add(share).reached);
}

MxProgress::MxProgress(float totalUnitCount)
    : MxProgress(std::make_shared<MxProgressPrivate>(totalUnitCount, this)) {}

// The observer list lives in the private data, which parents and children
// keep alive, so that a report can go through a progress that is being
// destroyed without touching it. The base shares it.
MxProgress::MxProgress(std::shared_ptr<MxProgressPrivate> data)
    : MxProgressReportingDelegator(std::shared_ptr<Detail::ObserverList>(data, &data->observers)),
      privateData(std::move(data)) {}

MxProgress::~MxProgress() {
    std::map<std::shared_ptr<MxProgressPrivate>, float> children;
    {
        std::unique_lock writeLock(privateData->mutex);
        // From here on, reports reaching our private data are dropped.
        privateData->progress = nullptr;
        // Our children's links own our private data while our entries own
        // theirs: letting go of the entries leaves no cycle behind us. The
        // base's destructor lets go of our own link.
        children.swap(privateData->children);
    }
}

void MxProgress::setTotalUnitCount(float totalUnitCount) {
    if (totalUnitCount <= 0.0f) {
        return;
    }
    std::uint64_t word = privateData->counts.load();
    while (!privateData->counts.compare_exchange_weak(
        word,
        MxProgressPrivate::pack({MxProgressPrivate::unpack(word).completed, totalUnitCount}))) {
    }
}

float MxProgress::getTotalUnitCount() const { return privateData->load().total; }

float MxProgress::getCompletedUnitCount() { return privateData->load().completed; }

float MxProgress::getFractionCompleted() {
    const MxProgressPrivate::Counts counts = privateData->load();
    return counts.completed / counts.total;
}

bool MxProgress::isComplete() {
    const MxProgressPrivate::Counts counts = privateData->load();
    return counts.completed >= counts.total;
}

void MxProgress::setCompletedUnitCount(float completedUnitCount) {
    std::uint64_t word = privateData->counts.load();
    MxProgressPrivate::Counts old{};
    do {
        old = MxProgressPrivate::unpack(word);
        if (old.completed >= completedUnitCount) {
            return;
        }
    } while (!privateData->counts.compare_exchange_weak(
        word, MxProgressPrivate::pack({completedUnitCount, old.total})));
    Level level{privateData.get(), this};
    report(level, completedUnitCount - old.completed, completedUnitCount >= old.total);
}

float MxProgress::incrementCompletedUnitCount(float completedUnitDelta) {
    if (completedUnitDelta <= 0.0f) {
        return getCompletedUnitCount();
    }
    const MxProgressPrivate::Change change = privateData->add(completedUnitDelta);
    // Report what we were given, not the change in the stored count: near
    // 2^24 rounding can swallow the addition, and parents must still hear of
    // it.
    Level level{privateData.get(), this};
    report(level, completedUnitDelta, change.reached);
    return change.value;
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

namespace {

// What a search below a prospective child found.
struct Search {
    bool reachesTarget = false;
    // A node whose lock was taken; the search could not finish.
    std::shared_ptr<Private> busy;
};

// Whether `target` is `root` or lies below it in the children entries. Only
// tries the locks, since the caller holds `target` exclusively and the nodes
// below `root` may lie above `target`.
Search search(const std::shared_ptr<Private>& root, const Private* target) {
    if (root.get() == target) {
        return {true, nullptr};
    }
    std::vector<std::shared_ptr<Private>> toVisit;
    {
        std::shared_lock readLock(root->mutex, std::try_to_lock);
        if (!readLock.owns_lock()) {
            return {false, root};
        }
        // Most children are leaves: nothing to allocate for them.
        if (root->children.empty()) {
            return {false, nullptr};
        }
        for (const auto& entry : root->children) {
            toVisit.push_back(entry.first);
        }
    }
    std::unordered_set<const Private*> visited{root.get()};
    while (!toVisit.empty()) {
        std::shared_ptr<Private> node = std::move(toVisit.back());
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

// Grows the total to the sum of the children's pending counts, added from
// 0.0 in the map's order so that it does not depend on the order in which
// the children came, if that sum is greater than the total and than 0.
void growTotal(Private& data, float pending) {
    float sum = data.pendingSum.sum;
    if (!data.pendingSum.exact || !addExactly(data.pendingSum, pending)) {
        // Rounding may occur: only the sum in the map's order will do.
        data.pendingSum.exact = false;
        sum = 0.0f;
        for (const auto& entry : data.children) {
            sum += entry.second;
        }
    } else {
        sum = data.pendingSum.sum;
    }
    std::uint64_t word = data.counts.load();
    for (;;) {
        const Private::Counts counts = Private::unpack(word);
        if (!(sum > counts.total && sum > 0.0f) ||
            data.counts.compare_exchange_weak(word, Private::pack({counts.completed, sum}))) {
            return;
        }
    }
}

}  // namespace

// The child is taken by value, as declared, and so released only once the
// parent's lock is: dropping a last reference may destroy it, which locks.
void MxProgress::addChildWithPendingCount(
    std::shared_ptr<MxProgress> child,  // NOLINT(performance-unnecessary-value-param)
    float pendingUnitCount) {
    if (!child || pendingUnitCount <= 0.0f) {
        return;
    }
    // Reports climbing the new link lock the owners the private data keep.
    for (MxProgress* progress : {this, child.get()}) {
        if (!progress->privateData->knowsOwner()) {
            if (const std::shared_ptr<MxProgress> owner = ownerOf(*progress)) {
                progress->privateData->rememberOwner(owner);
            }
        }
    }
    // What the child reported to before: dropped once our lock is released.
    Detail::ObserverList::Removed replaced;
    for (;;) {
        std::unique_lock parentLock(privateData->mutex);
        auto& children = privateData->children;
        if (children.count(child->privateData) != 0) {
            return;
        }
        // Refuse a child that is this progress or lies above it: its reports
        // would climb back here for ever. The search runs under our lock, so
        // that a concurrent link cannot close a cycle behind it.
        const Search found = search(child->privateData, privateData.get());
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
        growTotal(*privateData, pendingUnitCount);
        // Parent lock held: parent before child. One exclusive hold on the
        // child, so that two parents linking it at once leave it reporting to
        // exactly one of them.
        replaced = child->privateData->observers.replace({privateData, pendingUnitCount});
        return;
    }
}

}  // namespace Tavrin::Meridane::Foundation
