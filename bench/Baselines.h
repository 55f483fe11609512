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
        : parent(parent), scale(scale) {}

    void increment(float delta) {
        for (AtomicCounter* level = this; level != nullptr; level = level->parent) {
            float old = level->count.load(std::memory_order_relaxed);
            while (!level->count.compare_exchange_weak(old, old + delta)) {
            }
            delta *= level->scale;
        }
    }
    float get() const { return count.load(); }

private:
    std::atomic<float> count{0.0f};
    AtomicCounter* parent;
    float scale;
};

// A mutex, float counts, callbacks, and a raw parent pointer with a scale.
class MutexCounter {
public:
    explicit MutexCounter(float total, MutexCounter* parent = nullptr, float scale = 1.0f)
        : total(total), parent(parent), scale(scale) {}

    void addCallback(std::function<void(float)> callback) {
        std::lock_guard guard(mutex);
        callbacks.push_back(std::move(callback));
    }

    float increment(float delta) {
        float value = 0.0f;
        {
            std::lock_guard guard(mutex);
            completed += delta;
            value = completed;
        }
        // Callbacks are all registered before the counting starts.
        for (const auto& callback : callbacks) {
            callback(delta);
        }
        if (parent != nullptr) {
            parent->increment(delta * scale);
        }
        return value;
    }
    float get() {
        std::lock_guard guard(mutex);
        return completed;
    }
    bool isComplete() {
        std::lock_guard guard(mutex);
        return completed >= total;
    }

private:
    std::mutex mutex;
    float completed = 0.0f;
    float total;
    std::vector<std::function<void(float)>> callbacks;
    MutexCounter* parent;
    float scale;
};

}  // namespace Tavrin::Meridane::Foundation::Benchmarks
