// A single-threaded model of what callers and observers can see of the
// progress library, written to be obviously right rather than fast: plain
// containers, plain recursion, every rule spelled out where it applies.
//
// Progress objects and observers are numbered; the model knows each live
// progress's completed count, total, children entries and observer list, and
// logs every report each observer receives.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace Tavrin::Meridane::Foundation::Model {

struct Report {
    enum class Kind { Updated, Completed };
    Kind kind;
    int progress;
    float delta;  // 0 for a completion
};

class ProgressModel {
public:
    // Creates progress `id` of `total` units; false when the total is
    // refused (not greater than 0), as the constructor throws.
    bool create(int id, float total, const void* identity) {
        if (total <= 0.0f) {
            return false;
        }
        Progress& progress = progresses[id];
        progress = Progress{};
        progress.total = total;
        progress.identity = identity;
        return true;
    }

    // The last owner of progress `id` lets go: it is destroyed. Its children
    // entries go with it; entries naming it elsewhere stay, expired.
    void destroy(int id) {
        progresses.at(id).alive = false;
        progresses.at(id).children.clear();
        progresses.at(id).entries.clear();
    }

    void createObserver(int id) { observers[id] = Observer{}; }
    void destroyObserver(int id) { observers.at(id).alive = false; }

    float increment(int id, float delta) {
        Progress& progress = live(id);
        if (delta <= 0.0f) {
            return progress.completed;
        }
        progress.completed += delta;
        const float value = progress.completed;
        const bool reached = value >= progress.total;
        broadcastUpdate(id, delta);
        if (reached) {
            broadcastCompletion(id);
        }
        return value;
    }

    float preIncrement(int id) { return increment(id, 1.0f); }
    float postIncrement(int id) {
        const float before = live(id).completed;
        increment(id, 1.0f);
        return before;
    }

    void setCompleted(int id, float value) {
        Progress& progress = live(id);
        const float old = progress.completed;
        if (old >= value) {
            return;
        }
        progress.completed = value;
        const float delta = value - old;
        const bool reached = progress.completed >= progress.total;
        broadcastUpdate(id, delta);
        if (reached) {
            broadcastCompletion(id);
        }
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
        if (reaches(child, parentId)) {
            return;  // itself, or one of its ancestors
        }
        parent.children[child] = pending;
        // The sum in the order of the children's private data.
        std::vector<std::pair<const void*, float>> ordered;
        for (const auto& [id, count] : parent.children) {
            ordered.emplace_back(progresses.at(id).identity, count);
        }
        std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
            return std::less<const void*>()(a.first, b.first);
        });
        float sum = 0.0f;
        for (const auto& entry : ordered) {
            sum += entry.second;
        }
        if (sum > parent.total && sum > 0.0f) {
            parent.total = sum;
        }
        Progress& linked = progresses.at(child);
        linked.entries.clear();
        linked.entries.push_back(Entry{true, parentId});
    }

    void addObserver(int id, int observer) { live(id).entries.push_back(Entry{false, observer}); }
    void removeAllObservers(int id) { live(id).entries.clear(); }
    void removeExpiredObserver(int id) { removeFirstExpired(live(id)); }

    float completed(int id) const { return progresses.at(id).completed; }
    float total(int id) const { return progresses.at(id).total; }
    const std::vector<Report>& reports(int observer) const { return observers.at(observer).log; }

private:
    // An observer list entry: a parent that the progress is a child of, or
    // an application observer.
    struct Entry {
        bool parent;
        int id;
    };
    struct Progress {
        bool alive = true;
        float completed = 0.0f;
        float total = 0.0f;
        const void* identity = nullptr;
        std::map<int, float> children;  // child id to pending count
        std::vector<Entry> entries;
    };
    struct Observer {
        bool alive = true;
        std::vector<Report> log;
    };

    Progress& live(int id) { return progresses.at(id); }

    bool expired(const Entry& entry) const {
        return entry.parent ? !progresses.at(entry.id).alive : !observers.at(entry.id).alive;
    }

    void removeFirstExpired(Progress& progress) {
        const auto found = std::find_if(progress.entries.begin(), progress.entries.end(),
                                        [this](const Entry& entry) { return expired(entry); });
        if (found != progress.entries.end()) {
            progress.entries.erase(found);
        }
    }

    // Whether `target` is `from` or lies below it in the children entries.
    bool reaches(int from, int target) const {
        if (from == target) {
            return true;
        }
        for (const auto& entry : progresses.at(from).children) {
            if (reaches(entry.first, target)) {
                return true;
            }
        }
        return false;
    }

    void broadcastUpdate(int id, float delta) {
        removeFirstExpired(live(id));
        const std::vector<Entry> snapshot = live(id).entries;
        for (const Entry& entry : snapshot) {
            if (expired(entry)) {
                continue;
            }
            if (entry.parent) {
                // The parent turns the child's advance into its own.
                const float pending = progresses.at(entry.id).children.at(id);
                const float share = (delta / progresses.at(id).total) * pending;
                increment(entry.id, share);
            } else {
                observers.at(entry.id).log.push_back({Report::Kind::Updated, id, delta});
            }
        }
    }

    void broadcastCompletion(int id) {
        removeFirstExpired(live(id));
        const std::vector<Entry> snapshot = live(id).entries;
        for (const Entry& entry : snapshot) {
            // A parent ignores its children's completions.
            if (!entry.parent && !expired(entry)) {
                observers.at(entry.id).log.push_back({Report::Kind::Completed, id, 0.0f});
            }
        }
    }

    std::map<int, Progress> progresses;
    std::map<int, Observer> observers;
};

}  // namespace Tavrin::Meridane::Foundation::Model
