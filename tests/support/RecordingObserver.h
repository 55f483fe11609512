// SPDX-License-Identifier: Apache-2.0
// Observers for tests: one that logs every report, one that runs a callback,
// one that logs the level of a chain each report came from.
#pragma once

#include <TvrnMxFoundation/MxProgress.h>

#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <utility>
#include <vector>

namespace Tavrin::Meridane::Foundation::Testing {

struct Report {
    enum class Kind { Updated, Completed };

    Kind kind;
    const MxProgress* progress;
    float delta;  // 0 for a completion

    static Report updated(const MxProgress* progress, float delta) {
        return {Kind::Updated, progress, delta};
    }
    static Report completed(const MxProgress* progress) {
        return {Kind::Completed, progress, 0.0f};
    }

    friend bool operator==(const Report& a, const Report& b) {
        return a.kind == b.kind && a.progress == b.progress && a.delta == b.delta;
    }
    friend std::ostream& operator<<(std::ostream& out, const Report& report) {
        return out << (report.kind == Kind::Updated ? "updated(" : "completed(") << report.progress
                   << ", " << report.delta << ")";
    }
};

// Logs each report in arrival order; safe to receive from several threads.
class RecordingObserver final : public MxProgressReporting {
public:
    void progressUpdated(const std::shared_ptr<MxProgress>& progress, float delta) override {
        std::lock_guard guard(mutex_);
        log_.push_back(Report::updated(progress.get(), delta));
    }
    void progressCompleted(const std::shared_ptr<MxProgress>& progress) override {
        std::lock_guard guard(mutex_);
        log_.push_back(Report::completed(progress.get()));
    }

    std::vector<Report> reports() const {
        std::lock_guard guard(mutex_);
        return log_;
    }
    // Forgets what it logged, so that a test can look at the next step alone.
    void clear() {
        std::lock_guard guard(mutex_);
        log_.clear();
    }
    // The sum of the deltas of every update received.
    float updatedSum() const {
        std::lock_guard guard(mutex_);
        float sum = 0.0f;
        for (const Report& report : log_) {
            sum += report.delta;
        }
        return sum;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Report> log_;
};

// Runs `onUpdated` for each update and `onCompleted` for each completion;
// either may be empty. Used for observers that re-enter the library or throw.
class CallbackObserver final : public MxProgressReporting {
public:
    using Callback = std::function<void(const std::shared_ptr<MxProgress>&, float)>;

    explicit CallbackObserver(Callback updated, Callback completed = {})
        : onUpdated_(std::move(updated)), onCompleted_(std::move(completed)) {}

    void progressUpdated(const std::shared_ptr<MxProgress>& progress, float delta) override {
        if (onUpdated_) {
            onUpdated_(progress, delta);
        }
    }
    void progressCompleted(const std::shared_ptr<MxProgress>& progress) override {
        if (onCompleted_) {
            onCompleted_(progress, 0.0f);
        }
    }

private:
    Callback onUpdated_;
    Callback onCompleted_;
};

// Records which level each report came from, by the progress's total, which
// each level's is made to tell: total 1 + its depth below the root. Lean,
// for chains of a million levels; for one thread at a time.
class LevelRecorder final : public MxProgressReporting {
public:
    void progressUpdated(const std::shared_ptr<MxProgress>& progress, float /*delta*/) override {
        updates.push_back(levelOf(*progress));
    }
    void progressCompleted(const std::shared_ptr<MxProgress>& progress) override {
        completions.push_back(levelOf(*progress));
    }
    static int levelOf(MxProgress& progress) {
        return static_cast<int>(progress.getTotalUnitCount()) - 1;
    }

    std::vector<int> updates;
    std::vector<int> completions;
};

}  // namespace Tavrin::Meridane::Foundation::Testing
