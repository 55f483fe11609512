// SPDX-License-Identifier: Apache-2.0
// A single-threaded model of what callers and observers can see of the
// progress library, written to be obviously right rather than fast: plain
// containers, plain recursion, every rule spelled out where it applies.
//
// Progress objects and observers are numbered; the model knows each live
// progress's completed count, total, children entries, observer list and
// whether anybody owns it, and logs every report each observer receives.
// An observer may react to what it hears: throw, or call back into the
// progress objects, which the model then does itself, at the same point.
//
// Counts are precise: a completed count is a double, read rounded to float,
// and a parent's share of a child's change is the difference of what the
// child had earned after and before it (see earned()).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <vector>

namespace Tavrin::Meridane::Foundation::Model {

struct Report {
    // Reacted is an observer's own entry: what the call it made returned.
    enum class Kind { Updated, Completed, Reacted };
    Kind kind;
    int progress;  // -1 for an empty reference
    float delta;   // 0 for a completion; for a reaction, the value returned
};

// What an observer that throws throws, in the harness and in the model alike,
// so that which observer's exception came out of a call can be compared.
struct ObserverFailure {
    int observer;
};

// What an observer does once it has logged a report of the kind it waits
// for. Ids are those of the progress objects and observers when the
// observer was made: one that has gone since is left alone.
struct Reaction {
    enum class Kind {
        None,
        Throw,
        Increment,  // logs the count returned
        SetCompleted,
        AddObserver,     // `other` is an observer
        RemoveObserver,  // `other` is an observer; logs how many went
        RemoveAllObservers,
        LinkChild,  // `other` is the child, which must be owned
    };
    Kind kind = Kind::None;
    bool onCompletion = false;  // waits for a completion, else for an update
    int progress = -1;
    int other = -1;
    float value = 0.0f;  // the amount, the count or the pending count
};

// How many calls back all the observers of one input may make between them,
// so that observers that call each other stop.
constexpr int reactionBudget = 16;

// Whether `observer`, made with `reaction`, reacts to a report of `kind`
// now, in the model and in the real run alike: it throws ObserverFailure
// if that is its reaction; otherwise it reacts to the kind it waits for,
// while `reactionsLeft` lasts, and spends one.
inline bool reactsTo(int observer, const Reaction& reaction, Report::Kind kind,
                     int& reactionsLeft) {
    if (reaction.kind == Reaction::Kind::None ||
        reaction.onCompletion != (kind == Report::Kind::Completed)) {
        return false;
    }
    if (reaction.kind == Reaction::Kind::Throw) {
        throw ObserverFailure{observer};
    }
    if (reactionsLeft == 0) {
        return false;
    }
    --reactionsLeft;
    return true;
}

class ProgressModel {
public:
    // Creates progress `id` of `total` units; false when the total is
    // refused (not greater than 0), as the constructor throws.
    // `owned` is false for one made with plain new, until adopt().
    bool create(int id, float total, bool owned = true) {
        if (total <= 0.0f) {
            return false;
        }
        Progress& progress = progresses_[id];
        progress = Progress{};
        progress.total = total;
        progress.owned = owned;
        return true;
    }

    // A std::shared_ptr takes progress `id` over: its observers hear of its
    // changes from now on, whatever was registered before.
    void adopt(int id) { live(id).owned = true; }
    bool owned(int id) const { return progresses_.at(id).owned; }

    // The last owner of progress `id` lets go: it is destroyed. Its children
    // entries go with it, and each child still linked to it forgets it.
    void destroy(int id) {
        Progress& progress = progresses_.at(id);
        for (const auto& entry : progress.children) {
            std::vector<Entry>& entries = progresses_.at(entry.first).entries;
            if (!entries.empty() && entries.front().parent && entries.front().id == id) {
                entries.erase(entries.begin());
            }
        }
        progress.alive = false;
        progress.children.clear();
        progress.entries.clear();
    }

    void createObserver(int id, const Reaction& reaction = {}) {
        observers_[id] = Observer{true, {}, reaction};
    }
    void destroyObserver(int id) { observers_.at(id).alive = false; }

    float increment(int id, float delta) {
        if (delta <= 0.0f) {
            return completed(id);
        }
        return advance(id, delta, delta);
    }

    float preIncrement(int id) { return increment(id, 1.0f); }
    float postIncrement(int id) {
        const float before = completed(id);
        increment(id, 1.0f);
        return before;
    }

    void setCompleted(int id, float value) {
        Progress& progress = live(id);
        const double old = progress.completed;
        if (old >= value) {
            return;
        }
        progress.completed = value;
        change(id, old, static_cast<float>(value - old));
    }

    void setTotal(int id, float total) {
        if (total <= 0.0f) {
            return;
        }
        live(id).total = total;
    }

    // `child` of -1 stands for an empty reference.
    void addChild(int parentId, int child, float pending) {
        if (child < 0 || pending <= 0.0f) {
            return;
        }
        Progress& parent = live(parentId);
        if (parent.children.count(child) != 0) {
            return;  // the first pending count stays
        }
        if (climbsThrough(parentId, child)) {
            return;  // itself, or a level its reports climb through
        }
        parent.children[child] = pending;
        parent.pendingCounts.push_back(pending);
        const float sum = exactSum(parent.pendingCounts);
        if (sum > parent.total && sum > 0.0f) {
            parent.total = sum;
        }
        Progress& linked = progresses_.at(child);
        linked.entries.clear();
        linked.entries.push_back(Entry{true, parentId});
    }

    void addObserver(int id, int observer) { live(id).entries.push_back(Entry{false, observer}); }
    void removeAllObservers(int id) { live(id).entries.clear(); }
    void removeExpiredObserver(int id) { removeFirstExpired(live(id)); }

    // Every registration of `observer` goes; the link, if any, stays.
    std::size_t removeObserver(int id, int observer) {
        std::vector<Entry>& entries = live(id).entries;
        const auto kept = std::remove_if(
            entries.begin(), entries.end(),
            [observer](const Entry& entry) { return !entry.parent && entry.id == observer; });
        const auto removed = static_cast<std::size_t>(entries.end() - kept);
        entries.erase(kept, entries.end());
        return removed;
    }

    // A plain broadcast of an update on the list of progress `id`, handing
    // its observers `progress` (-1 for an empty reference) and `delta`. The
    // parent that `id` is linked to hears first, as an observer: it takes a
    // share only if `progress` is one of its children, worth what an advance
    // of it from nothing by `delta` earns, and reports that as its own
    // change. The observers hear it whether anybody owns `id` or not: a
    // broadcast hands out what it was given.
    void broadcastUpdateOf(int id, int progress, float delta) {
        removeFirstExpired(live(id));
        const std::vector<Entry> snapshot = live(id).entries;
        for (const Entry& entry : snapshot) {
            if (entry.parent) {
                if (progress >= 0 && linkedParent(progress) == entry.id) {
                    const float pending = progresses_.at(entry.id).children.at(progress);
                    advanceParent(entry.id, share(0.0, delta, total(progress), pending));
                }
            } else if (!expired(entry)) {
                hear(entry.id, {Report::Kind::Updated, progress, delta});
            }
        }
    }

    // A plain broadcast of a completion: a parent ignores it.
    void broadcastCompletionOf(int id, int progress) {
        removeFirstExpired(live(id));
        const std::vector<Entry> snapshot = live(id).entries;
        for (const Entry& entry : snapshot) {
            if (!entry.parent && !expired(entry)) {
                hear(entry.id, {Report::Kind::Completed, progress, 0.0f});
            }
        }
    }

    bool isLive(int id) const {
        const auto found = progresses_.find(id);
        return found != progresses_.end() && found->second.alive;
    }
    bool isLiveObserver(int id) const {
        const auto found = observers_.find(id);
        return found != observers_.end() && found->second.alive;
    }

    // The counts as callers read them: rounded once to float.
    float completed(int id) const { return static_cast<float>(progresses_.at(id).completed); }
    float fraction(int id) const { return completed(id) / total(id); }
    bool complete(int id) const { return completed(id) >= total(id); }
    float total(int id) const { return progresses_.at(id).total; }
    const std::vector<Report>& reports(int observer) const { return observers_.at(observer).log; }

private:
    // An observer list entry: a parent that the progress is a child of, or
    // an application observer.
    struct Entry {
        bool parent;
        int id;
    };
    struct Progress {
        bool alive = true;
        bool owned = true;
        double completed = 0.0;
        float total = 0.0f;
        std::map<int, float> children;     // child id to pending count
        std::vector<float> pendingCounts;  // of every child ever added
        std::vector<Entry> entries;
    };
    struct Observer {
        bool alive = true;
        std::vector<Report> log;
        Reaction reaction;
    };

    Progress& live(int id) { return progresses_.at(id); }

    // The parent progress `id` reports to, or -1.
    int linkedParent(int id) const {
        const std::vector<Entry>& entries = progresses_.at(id).entries;
        return !entries.empty() && entries.front().parent ? entries.front().id : -1;
    }

    // An observer's call: logged, then reacted to, in that order.
    void hear(int observer, const Report& report) {
        observers_.at(observer).log.push_back(report);
        const Reaction reaction = observers_.at(observer).reaction;
        if (reactsTo(observer, reaction, report.kind, reactionsLeft_)) {
            react(observer, reaction);
        }
    }

    void react(int observer, const Reaction& reaction) {
        if (!isLive(reaction.progress)) {
            return;
        }
        switch (reaction.kind) {
            case Reaction::Kind::Increment: {
                const float value = increment(reaction.progress, reaction.value);
                observers_.at(observer).log.push_back(
                    {Report::Kind::Reacted, reaction.progress, value});
                break;
            }
            case Reaction::Kind::SetCompleted:
                setCompleted(reaction.progress, reaction.value);
                break;
            case Reaction::Kind::AddObserver:
                if (isLiveObserver(reaction.other)) {
                    addObserver(reaction.progress, reaction.other);
                }
                break;
            case Reaction::Kind::RemoveObserver:
                if (isLiveObserver(reaction.other)) {
                    const std::size_t removed = removeObserver(reaction.progress, reaction.other);
                    observers_.at(observer).log.push_back(
                        {Report::Kind::Reacted, reaction.progress, static_cast<float>(removed)});
                }
                break;
            case Reaction::Kind::RemoveAllObservers:
                removeAllObservers(reaction.progress);
                break;
            case Reaction::Kind::LinkChild:
                if (isLive(reaction.other) && owned(reaction.other)) {
                    addChild(reaction.progress, reaction.other, reaction.value);
                }
                break;
            default:
                break;
        }
    }

    // A parent takes itself out of its children when destroyed, so only an
    // observer expires.
    bool expired(const Entry& entry) const {
        return !entry.parent && !observers_.at(entry.id).alive;
    }

    void removeFirstExpired(Progress& progress) {
        const auto found = std::find_if(progress.entries.begin(), progress.entries.end(),
                                        [this](const Entry& entry) { return expired(entry); });
        if (found != progress.entries.end()) {
            progress.entries.erase(found);
        }
    }

    // Whether a report from `from` climbs through `target`: `from` itself,
    // the parent it is linked to, that parent's parent, and so on.
    bool climbsThrough(int from, int target) const {
        for (int level = from;;) {
            if (level == target) {
                return true;
            }
            const std::vector<Entry>& entries = progresses_.at(level).entries;
            if (entries.empty() || !entries.front().parent) {
                return false;
            }
            level = entries.front().id;
        }
    }

    // The exact sum of `values` (each > 0, +infinity or NaN), rounded once to
    // the nearest float, ties to even. Done bit by bit: each value is a whole
    // number of 2^-149, the smallest subnormal.
    static float exactSum(const std::vector<float>& values) {
        constexpr int unitExponent = -149;
        std::vector<int> bits(400, 0);  // bit i stands for 2^(i - 149)
        for (const float value : values) {
            if (std::isnan(value)) {
                return std::numeric_limits<float>::quiet_NaN();
            }
        }
        for (const float value : values) {
            if (std::isinf(value)) {
                return std::numeric_limits<float>::infinity();
            }
            // value = mantissa * 2^(offset - 149), with a 24-bit mantissa.
            int exponent = 0;
            const float fraction = std::frexp(value, &exponent);
            auto mantissa = static_cast<std::uint64_t>(std::ldexp(fraction, 24));
            int offset = exponent - 24 - unitExponent;
            if (offset < 0) {  // a subnormal: its low bits are zero
                mantissa >>= -offset;
                offset = 0;
            }
            for (auto i = static_cast<std::size_t>(offset); mantissa != 0; ++i, mantissa >>= 1u) {
                bits[i] += static_cast<int>(mantissa & 1u);
            }
        }
        for (std::size_t i = 0; i + 1 < bits.size(); ++i) {
            bits[i + 1] += bits[i] / 2;
            bits[i] %= 2;
        }
        int highest = static_cast<int>(bits.size()) - 1;
        while (highest >= 0 && bits[static_cast<std::size_t>(highest)] == 0) {
            --highest;
        }
        if (highest < 0) {
            return 0.0f;
        }
        const int lowest = std::max(0, highest - 23);
        double kept = 0.0;
        for (int i = highest; i >= lowest; --i) {
            kept = kept * 2.0 + bits[static_cast<std::size_t>(i)];
        }
        if (lowest > 0) {
            const bool half = bits[static_cast<std::size_t>(lowest - 1)] != 0;
            bool rest = false;
            for (int i = 0; i < lowest - 1; ++i) {
                rest = rest || bits[static_cast<std::size_t>(i)] != 0;
            }
            const bool odd = static_cast<std::uint64_t>(kept) % 2u != 0;
            if (half && (rest || odd)) {
                kept += 1.0;
            }
        }
        const double sum = std::ldexp(kept, lowest + unitExponent);
        return sum > std::numeric_limits<float>::max() ? std::numeric_limits<float>::infinity()
                                                       : static_cast<float>(sum);
    }

    // Adds `amount` to progress `id`, whose observers hear `delta`; returns
    // the count as read right after.
    float advance(int id, double amount, float delta) {
        Progress& progress = live(id);
        const double before = progress.completed;
        progress.completed += amount;
        const float value = completed(id);
        change(id, before, delta);
        return value;
    }

    // Reports a change of progress `id` from `before` to its count now.
    // Whether it completed is judged first, against the total as it stands
    // before any observer runs. The completion goes, in a broadcast of its
    // own, only to a level whose observers were to hear the update: one
    // that nobody owns, or that had no observers when the change climbed
    // through it, sends none, even to an observer added meanwhile.
    void change(int id, double before, float delta) {
        const bool reached = complete(id);
        const bool delivered = broadcastUpdate(id, before, progresses_.at(id).completed, delta);
        if (reached && delivered) {
            broadcastCompletion(id);
        }
    }

    // What a child of `total` standing at `count` has earned of its
    // parent's `pending` units: `pending` itself once its count reads as its
    // total, otherwise count / total of it, rounded to the nearest multiple
    // of 2^-20 of the pending count's float precision.
    static double earned(double count, float total, float pending) {
        if (static_cast<float>(count) == total) {
            return pending;
        }
        int exponent = 0;
        std::frexp(pending, &exponent);
        // A float's precision is 2^(exponent - 24), or 2^-149 below the normals.
        const double grid = std::ldexp(1.0, std::max(exponent - 24, -149) - 20);
        const double scaled = count * (static_cast<double>(pending) / static_cast<double>(total));
        return std::nearbyint(scaled / grid) * grid;
    }

    // A parent's share of a change of its child from `before` to `after`.
    static double share(double before, double after, float total, float pending) {
        if (!std::isfinite(pending)) {
            return ((after - before) / static_cast<double>(total)) * static_cast<double>(pending);
        }
        const double earnedAfter = earned(after, total, pending);
        const double earnedBefore = earned(before, total, pending);
        return earnedAfter == earnedBefore ? 0.0 : earnedAfter - earnedBefore;
    }

    // The parent turns a child's change into its own, heard as its share
    // rounded to float, never to 0; a share <= 0 is nothing.
    void advanceParent(int parent, double amount) {
        if (amount > 0.0 || std::isnan(amount)) {
            advance(parent, amount,
                    std::max(static_cast<float>(amount), std::numeric_limits<float>::denorm_min()));
        }
    }

    // The update of a change of progress `id`; returns whether its observers
    // were to hear it: it is owned and has observers (gone or not) once at
    // most one gone one was forgotten. The parent, first in the list, climbs
    // on before any observer here runs.
    bool broadcastUpdate(int id, double before, double after, float delta) {
        removeFirstExpired(live(id));
        const std::vector<Entry> snapshot = live(id).entries;
        const bool delivering =
            live(id).owned && std::any_of(snapshot.begin(), snapshot.end(),
                                          [](const Entry& entry) { return !entry.parent; });
        for (const Entry& entry : snapshot) {
            if (entry.parent) {
                const float pending = progresses_.at(entry.id).children.at(id);
                advanceParent(entry.id, share(before, after, progresses_.at(id).total, pending));
            } else if (delivering && !expired(entry)) {
                hear(entry.id, {Report::Kind::Updated, id, delta});
            }
        }
        return delivering;
    }

    void broadcastCompletion(int id) {
        removeFirstExpired(live(id));
        const std::vector<Entry> snapshot = live(id).entries;
        for (const Entry& entry : snapshot) {
            // A parent ignores its children's completions.
            if (!entry.parent && !expired(entry)) {
                hear(entry.id, {Report::Kind::Completed, id, 0.0f});
            }
        }
    }

    std::map<int, Progress> progresses_;
    std::map<int, Observer> observers_;
    int reactionsLeft_ = reactionBudget;
};

}  // namespace Tavrin::Meridane::Foundation::Model
