// SPDX-License-Identifier: Apache-2.0
// The exact sum of floats that are positive, infinite or NaN, rounded once
// to float when read.
//
// A parent's total grows to the sum of its children's pending counts. Summed
// in float, that sum would depend on the order of the additions; kept exact,
// it depends only on the set of pending counts, and each link adds to it in
// constant time.
#pragma once

#include <array>
#include <cstdint>

namespace Tavrin::Meridane::Foundation::Detail {

class ExactFloatSum {
public:
    // Adds `value`, which must be greater than 0, +infinity or NaN.
    void add(float value);

    // The sum rounded to the nearest float, ties to even: NaN if a NaN was
    // added, +infinity if an infinity was or if the sum rounds beyond the
    // largest float, 0 if nothing was added.
    float value() const;

private:
    // `count` (at most 32) bits of the sum from bit `position` up.
    std::uint64_t bitsAt(int position, int count) const;
    // Whether any bit below `position` is set.
    bool anyBelow(int position) const;

    // Fixed point with the smallest subnormal float, 2^-149, as its unit.
    // Floats reach below 2^128, bit 277 of it; five 64-bit words leave room
    // for more than 2^40 additions of the largest float.
    static constexpr int wordCount = 5;
    std::array<std::uint64_t, wordCount> words_{};
    bool nan_ = false;
    bool infinite_ = false;
};

}  // namespace Tavrin::Meridane::Foundation::Detail
