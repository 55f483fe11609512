// SPDX-License-Identifier: Apache-2.0
// Fails a test loudly when it stops making progress: a deadlock, a livelock
// or a starved thread would otherwise hang the test run until its timeout,
// saying nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace Tavrin::Meridane::Foundation::Testing {

// Far above what any test takes even under a sanitizer on a slow machine;
// only a stall reaches it.
inline constexpr std::chrono::seconds stallLimit{120};

class Watchdog {
public:
    // Aborts with `what` if `operations`, when given, stays unchanged for
    // `limit`, or else if the watchdog is still alive after `limit`. The
    // limit is a bound on a hang, far above the normal running time even
    // under the sanitizers, not a measure of speed.
    Watchdog(std::string what, std::chrono::seconds limit,
             const std::atomic<long>* operations = nullptr)
        : what_(std::move(what)), limit_(limit), operations_(operations) {
        thread_ = std::thread([this] { watch(); });
    }
    ~Watchdog() {
        {
            std::lock_guard guard(mutex_);
            done_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    void watch() {
        std::unique_lock lock(mutex_);
        long seen = operations_ != nullptr ? operations_->load() : 0;
        auto lastChange = std::chrono::steady_clock::now();
        while (!wake_.wait_for(lock, std::chrono::milliseconds(200), [this] { return done_; })) {
            const long now = operations_ != nullptr ? operations_->load() : 0;
            if (now != seen) {
                seen = now;
                lastChange = std::chrono::steady_clock::now();
            } else if (std::chrono::steady_clock::now() - lastChange > limit_) {
                std::fprintf(stderr, "watchdog: %s made no progress for %lld s: stalled\n",
                             what_.c_str(), static_cast<long long>(limit_.count()));
                std::abort();
            }
        }
    }

    const std::string what_;
    const std::chrono::seconds limit_;
    const std::atomic<long>* const operations_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    std::thread thread_;
};

}  // namespace Tavrin::Meridane::Foundation::Testing
