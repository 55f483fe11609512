// SPDX-License-Identifier: Apache-2.0
// What an increment is measured against: the cheapest chain of counters one
// could write, and the obvious locked design.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

namespace Tavrin::Meridane::Foundation::Benchmarks {

// One atomic float per level, added to by compare-exchange up the chain.
class AtomicCounter {
public:
    explicit AtomicCounter(AtomicCounter* parent = nullptr, float scale = 1.0f)
        : parent_(parent), scale_(scale) {}

    void increment(float delta) {
        for (AtomicCounter* level = this; level != nullptr; level = level->parent_) {
            float old = level->count_.load(std::memory_order_relaxed);
            while (!level->count_.compare_exchange_weak(old, old + delta)) {
            }
            delta *= level->scale_;
        }
    }
    float get() const { return count_.load(); }

private:
    std::atomic<float> count_{0.0f};
    AtomicCounter* parent_;
    float scale_;
};

// A mutex, float counts, callbacks, and a raw parent pointer with a scale.
class MutexCounter {
public:
    explicit MutexCounter(float total, MutexCounter* parent = nullptr, float scale = 1.0f)
        : total_(total), parent_(parent), scale_(scale) {}

    void addCallback(std::function<void(float)> callback) {
        std::lock_guard guard(mutex_);
        callbacks_.push_back(std::move(callback));
    }

    float increment(float delta) {
        float value = 0.0f;
        {
            std::lock_guard guard(mutex_);
            completed_ += delta;
            value = completed_;
        }
        // Callbacks are all registered before the counting starts.
        for (const auto& callback : callbacks_) {
            callback(delta);
        }
        if (parent_ != nullptr) {
            parent_->increment(delta * scale_);
        }
        return value;
    }
    float get() {
        std::lock_guard guard(mutex_);
        return completed_;
    }
    bool isComplete() {
        std::lock_guard guard(mutex_);
        return completed_ >= total_;
    }

private:
    std::mutex mutex_;
    float completed_ = 0.0f;
    float total_;
    std::vector<std::function<void(float)>> callbacks_;
    MutexCounter* parent_;
    float scale_;
};

}  // namespace Tavrin::Meridane::Foundation::Benchmarks
