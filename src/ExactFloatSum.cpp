// SPDX-License-Identifier: Apache-2.0
#include "ExactFloatSum.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace Tavrin::Meridane::Foundation::Detail {

namespace {

constexpr int wordBits = 64;
constexpr int mantissaBits = 23;    // stored; a normal float has one more
constexpr int unitExponent = -149;  // the fixed point's unit is 2^-149

}  // namespace

void ExactFloatSum::add(float value) {
    if (std::isnan(value)) {
        nan_ = true;
        return;
    }
    if (std::isinf(value)) {
        infinite_ = true;
        return;
    }
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    const std::uint32_t exponentField = (bits >> mantissaBits) & 0xffu;
    std::uint64_t mantissa = bits & ((1u << mantissaBits) - 1u);
    // A normal float is (2^23 + mantissa) * 2^(exponent - 150), that is its
    // mantissa shifted left by exponent - 1 units; a subnormal is mantissa
    // units.
    int shift = 0;
    if (exponentField != 0) {
        mantissa |= std::uint64_t{1} << mantissaBits;
        shift = static_cast<int>(exponentField) - 1;
    }
    const int word = shift / wordBits;
    const int offset = shift % wordBits;
    // The mantissa's 24 bits may straddle two words.
    std::uint64_t low = mantissa << offset;
    std::uint64_t high = offset == 0 ? 0 : mantissa >> (wordBits - offset);
    for (int i = word; i < wordCount && (low != 0 || high != 0); ++i) {
        const std::uint64_t before = words_[static_cast<std::size_t>(i)];
        words_[static_cast<std::size_t>(i)] = before + low;
        const std::uint64_t carry = words_[static_cast<std::size_t>(i)] < before ? 1 : 0;
        low = high + carry;  // cannot wrap: high has at most 24 bits
        high = 0;
    }
    if (low != 0) {
        // Past 2^320 units: far beyond any float, as infinity would round.
        infinite_ = true;
    }
}

std::uint64_t ExactFloatSum::bitsAt(int position, int count) const {
    const auto word = static_cast<std::size_t>(position / wordBits);
    const int offset = position % wordBits;
    std::uint64_t bits = words_[word] >> offset;
    if (offset + count > wordBits && word + 1 < words_.size()) {
        bits |= words_[word + 1] << (wordBits - offset);
    }
    return bits & ((std::uint64_t{1} << count) - 1u);
}

bool ExactFloatSum::anyBelow(int position) const {
    const auto word = static_cast<std::size_t>(position / wordBits);
    const int offset = position % wordBits;
    if ((words_[word] & ((std::uint64_t{1} << offset) - 1u)) != 0) {
        return true;
    }
    for (std::size_t below = 0; below < word; ++below) {
        if (words_[below] != 0) {
            return true;
        }
    }
    return false;
}

float ExactFloatSum::value() const {
    if (nan_) {
        return std::numeric_limits<float>::quiet_NaN();
    }
    if (infinite_) {
        return std::numeric_limits<float>::infinity();
    }
    int top = wordCount - 1;
    while (top >= 0 && words_[static_cast<std::size_t>(top)] == 0) {
        --top;
    }
    if (top < 0) {
        return 0.0f;
    }
    const std::uint64_t topWord = words_[static_cast<std::size_t>(top)];
    int highest = top * wordBits + wordBits - 1;
    while (((topWord >> (highest % wordBits)) & 1u) == 0) {
        --highest;
    }
    // Below 2^24 units every sum is a float as it stands, subnormal or not.
    if (highest <= mantissaBits) {
        return std::ldexp(static_cast<float>(words_[0]), unitExponent);
    }
    // Keep the 24 bits from the highest down, and round on the rest: the
    // bit just below them is the half, anything further down breaks a tie.
    const int lowest = highest - mantissaBits;
    std::uint64_t mantissa = bitsAt(lowest, mantissaBits + 1);
    const bool half = bitsAt(lowest - 1, 1) != 0;
    if (half && (anyBelow(lowest - 1) || (mantissa & 1u) != 0)) {
        ++mantissa;  // may reach 2^24, which is still exact as a float
    }
    // ldexp is exact here, or overflows to infinity as the rounding must.
    return std::ldexp(static_cast<float>(mantissa), lowest + unitExponent);
}

}  // namespace Tavrin::Meridane::Foundation::Detail
