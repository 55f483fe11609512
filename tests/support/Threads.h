// SPDX-License-Identifier: Apache-2.0
// Threads for tests: several released together, or one on a stack of a
// chosen size.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <pthread.h>

namespace Tavrin::Meridane::Foundation::Testing {

// Runs `body(i)` on `count` threads released together, and joins them.
template <typename Body>
void runTogether(int count, Body body) {
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    threads.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        threads.emplace_back([&, i] {
            while (!go.load()) {
                std::this_thread::yield();
            }
            body(i);
        });
    }
    go = true;
    for (std::thread& thread : threads) {
        thread.join();
    }
}

// Runs `body` on a thread of its own whose stack is `stackBytes` long, and
// waits for it: std::thread cannot choose its stack.
inline void runOnStackOf(std::size_t stackBytes, std::function<void()> body) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    if (pthread_attr_setstacksize(&attributes, stackBytes) != 0) {
        pthread_attr_destroy(&attributes);
        throw std::runtime_error("cannot set the stack size");
    }
    pthread_t thread{};
    const auto start = [](void* argument) -> void* {
        (*static_cast<std::function<void()>*>(argument))();
        return nullptr;
    };
    const int made = pthread_create(&thread, &attributes, start, &body);
    pthread_attr_destroy(&attributes);
    if (made != 0) {
        throw std::runtime_error("cannot start a thread");
    }
    pthread_join(thread, nullptr);
}

}  // namespace Tavrin::Meridane::Foundation::Testing
