// SPDX-License-Identifier: Apache-2.0
// The share of a link: what a child's change is worth in its parent's units.
//
// A child has earned, at each of its counts, its position (count / total)
// times the pending count it stands for, on a grid of 2^-20 of the pending
// count's own float precision; a child whose count reads as its total has
// earned exactly the pending count. A change is worth the difference of what
// the child had earned after it and before it. So the shares of a child's
// every change add up to what it earned in all, exactly, however many there
// were and whatever their sizes: a child that goes from 0 to its total gives
// its parent exactly its pending count. On the grid, a parent adds its
// children's shares without rounding while its count stays below 2^9 times
// their pending counts, so a parent whose units all went to children that
// completed reads exactly its total.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace Tavrin::Meridane::Foundation::Detail {

class LinkShare {
public:
    // Made for each change a report carries up a link: it depends on the
    // child's total as that change saw it.
    LinkShare(float pendingUnitCount, float childTotal)
        : pending_(pendingUnitCount),
          childTotal_(childTotal),
          // A child that stands for its own units, as most do, needs no
          // division, which would be the slowest step of a report's climb.
          factor_(pendingUnitCount == childTotal
                      ? 1.0
                      : static_cast<double>(pendingUnitCount) / static_cast<double>(childTotal)),
          onGrid_(std::isfinite(pendingUnitCount)) {
        if (onGrid_) {
            // The pending count's float precision is 2^(field - 150), from
            // its exponent field (1 for a subnormal). Adding 2^52 grid units
            // and taking them away again rounds to a multiple of the grid.
            std::uint32_t bits = 0;
            std::memcpy(&bits, &pendingUnitCount, sizeof bits);
            const int field = std::max(static_cast<int>((bits >> 23) & 0xffu), 1);
            rounder_ = powerOfTwo(field - 150 - gridBits + 52);
        }
    }

    // The share of a change of the child's count from `before` to `after`;
    // 0 for a change that leaves what it earned where it was.
    double of(double before, double after) const {
        if (!onGrid_) {
            // An infinite or NaN pending count has no grid to keep to: its
            // shares are infinite or NaN anyway.
            return ((after - before) / static_cast<double>(childTotal_)) *
                   static_cast<double>(pending_);
        }
        const double earnedAfter = earnedAt(after);
        const double earnedBefore = earnedAt(before);
        // An infinite count that grows earns nothing more, rather than
        // infinity minus infinity.
        return earnedAfter == earnedBefore ? 0.0 : earnedAfter - earnedBefore;
    }

    // What a child standing at `count` has earned.
    double earnedAt(double count) const {
        if (static_cast<float>(count) == childTotal_) {
            return pending_;
        }
        // Two statements, so that no compiler fuses the product and the
        // sum into one rounding: the same count must always earn the same.
        const double scaled = count * factor_;
        // Beyond 2^52 grid units a double is on the grid already.
        if (!(std::fabs(scaled) < rounder_)) {
            return scaled;
        }
        return (scaled + rounder_) - rounder_;
    }

private:
    // How much finer the grid is than the pending count's float precision:
    // fine enough that a child of ten million steps earns each step to
    // within a millionth of it, coarse enough that a parent of hundreds of
    // children adds their shares without rounding. A change worth less than
    // a grid step is carried into the next.
    static constexpr int gridBits = 20;

    // 2^exponent, made from its bits; the exponent here always lies within
    // the normal doubles.
    static double powerOfTwo(int exponent) {
        const auto bits = static_cast<std::uint64_t>(exponent + 1023) << 52;
        double value = 0.0;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }

    float pending_;
    float childTotal_;
    double factor_;         // pending / total
    double rounder_ = 0.0;  // 2^52 grid units
    bool onGrid_;           // false for an infinite or NaN pending count
};

}  // namespace Tavrin::Meridane::Foundation::Detail
