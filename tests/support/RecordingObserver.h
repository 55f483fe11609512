// Observers for tests: one that logs every report, one that runs a callback.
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
        std::lock_guard guard(mutex);
        log.push_back(Report::updated(progress.get(), delta));
    }
    void progressCompleted(const std::shared_ptr<MxProgress>& progress) override {
        std::lock_guard guard(mutex);
        log.push_back(Report::completed(progress.get()));
    }

    std::vector<Report> reports() const {
        std::lock_guard guard(mutex);
        return log;
    }
    // The sum of the deltas of every update received.
    float updatedSum() const {
        std::lock_guard guard(mutex);
        float sum = 0.0f;
        for (const Report& report : log) {
            sum += report.delta;
        }
        return sum;
    }

private:
    mutable std::mutex mutex;
    std::vector<Report> log;
};

// Runs `onUpdated` for each update and `onCompleted` for each completion;
// either may be empty. Used to observers that re-enter the library or throw.
class CallbackObserver final : public MxProgressReporting {
public:
    using Callback = std::function<void(const std::shared_ptr<MxProgress>&, float)>;

    explicit CallbackObserver(Callback updated, Callback completed = {})
        : onUpdated(std::move(updated)), onCompleted(std::move(completed)) {}

    void progressUpdated(const std::shared_ptr<MxProgress>& progress, float delta) override {
        if (onUpdated) {
            onUpdated(progress, delta);
        }
    }
    void progressCompleted(const std::shared_ptr<MxProgress>& progress) override {
        if (onCompleted) {
            onCompleted(progress, 0.0f);
        }
    }

private:
    Callback onUpdated;
    Callback onCompleted;
};

}  // namespace Tavrin::Meridane::Foundation::Testing
