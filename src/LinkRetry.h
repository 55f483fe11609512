// SPDX-License-Identifier: Apache-2.0
// How long a link that keeps meeting a busy level waits before it tries
// again: a little longer each time, plus an amount of its own, so that two
// links that keep meeting each other fall out of step.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace Tavrin::Meridane::Foundation::Detail {

// The child's own share of the wait, 0 to 15 microseconds, from its
// address. Allocators hand out blocks on 16-byte (or coarser) boundaries, so
// the low bits of an address are the same for every child: a Fibonacci hash
// takes the top bits of the product, which every bit of the address feeds.
inline std::chrono::microseconds linkRetryJitter(const void* child) {
    const auto address = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(child));
    return std::chrono::microseconds((address * 0x9E3779B97F4A7C15u) >> 60u);
}

// The wait before attempt `attempt` (from 0) of a link of `child`: none for
// the first three, which only wait for the busy level to be let go.
inline std::chrono::microseconds linkRetryWait(unsigned attempt, const void* child) {
    if (attempt <= 2) {
        return std::chrono::microseconds(0);
    }
    return std::chrono::microseconds(std::min(attempt, 16u)) + linkRetryJitter(child);
}

}  // namespace Tavrin::Meridane::Foundation::Detail
