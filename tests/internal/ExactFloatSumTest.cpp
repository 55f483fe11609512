// SPDX-License-Identifier: Apache-2.0
// The exact sum behind a parent's grown total, on its own: every sum is the
// exact one rounded once to the nearest float, ties to even.
#include "ExactFloatSum.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "Floats.h"

namespace Tavrin::Meridane::Foundation::Detail {
namespace {

using Testing::infinity;
using Testing::largest;
using Testing::notANumber;
using Testing::smallestSubnormal;

// Adds the values in the order given and reads the result once at the end. An empty list gives the
// value of a fresh sum, which the first case below expects to be 0.
float sumOf(const std::vector<float>& values) {
    ExactFloatSum sum;
    for (const float value : values) {
        sum.add(value);
    }
    return sum.value();
}

// Stricter than ==, since it tells 0.0f from -0.0f. It suits the finite and infinite cases; a NaN
// can have many bit patterns, so the NaN test uses isnan instead.
bool sameBits(float a, float b) {
    std::uint32_t aBits = 0;
    std::uint32_t bBits = 0;
    std::memcpy(&aBits, &a, sizeof a);
    std::memcpy(&bBits, &b, sizeof b);
    return aBits == bBits;
}

TEST(ExactFloatSum, RoundsTheExactSumOnceToTheNearestTiesToEven) {
    const float big = 16777216.0f;  // 2^24: floats step by 2 from here
    struct Case {
        const char* label;
        std::vector<float> values;
        float expected;
    };
    // Many cases differ from a running float sum. With 2^24, 1 and 1, such a sum would round 2^24
    // + 1 back to 2^24 twice, while the exact 2^24 + 2 is a float. With three ones, 2^24 + 3 lies
    // halfway between 2^24 + 2 and 2^24 + 4, and the even mantissa is the upper one. At the top of
    // the range the step is 2^104, so adding 2^102 is below half a step and 2^103 is the tie that
    // reaches infinity.
    const Case cases[] = {
        {"nothing added", {}, 0.0f},
        {"one value as it is", {0.1f}, 0.1f},
        {"small exact sums", {0.25f, 0.5f, 3.0f}, 3.75f},
        {"past 2^24, exact", {big, 1.0f, 1.0f}, big + 2.0f},
        {"a tie at 2^24 goes down to even", {big, 1.0f}, big},
        {"a tie goes up to even", {big + 2.0f, 1.0f}, big + 4.0f},
        {"three ones past 2^24 tie up", {big, 1.0f, 1.0f, 1.0f}, big + 4.0f},
        {"above a tie goes up", {big, 0.5f, 0.75f}, big + 2.0f},
        {"below a tie goes down", {big, 0.5f, 0.25f}, big},
        {"a tie below one's last bit", {1.0f, std::ldexp(1.0f, -24)}, 1.0f},
        {"a hair above the tie",
         {1.0f, std::ldexp(1.0f, -24), smallestSubnormal},
         1.0f + std::ldexp(1.0f, -23)},
        {"subnormals add exactly",
         {smallestSubnormal, smallestSubnormal, smallestSubnormal},
         3.0f * smallestSubnormal},
        {"a subnormal lost against one", {1.0f, smallestSubnormal}, 1.0f},
        {"carries across the words",
         {std::ldexp(1.0f, -86), std::ldexp(1.0f, -86)},
         std::ldexp(1.0f, -85)},
        {"a mantissa across two words",
         {std::ldexp(16777215.0f, -89), std::ldexp(1.0f, -89)},
         std::ldexp(1.0f, -65)},
        {"below half of the last step stays the largest",
         {largest, std::ldexp(1.0f, 102)},
         largest},
        {"a tie past the largest rounds to infinity", {largest, std::ldexp(1.0f, 103)}, infinity},
        {"twice the largest is infinite", {largest, largest}, infinity},
        {"an infinity wins over finite values", {1.0f, infinity, 2.0f}, infinity},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.label);
        EXPECT_TRUE(sameBits(sumOf(test.values), test.expected))
            << sumOf(test.values) << " against " << test.expected;
    }
}

TEST(ExactFloatSum, IsNaNOnceANaNIsAdded) {
    // The first element spells out its type because the compiler can't deduce one from the bare
    // brace lists after it. The NaN comes before, after and without an infinity, so neither order
    // may let the infinity win.
    for (const std::vector<float>& values : {std::vector<float>{notANumber},
                                             {1.0f, notANumber},
                                             {notANumber, infinity},
                                             {infinity, notANumber, 2.0f}}) {
        EXPECT_TRUE(std::isnan(sumOf(values)));
    }
}

TEST(ExactFloatSum, MatchesADoubleSumWhereThatIsExact) {
    // Values whose exact sum fits in a double's 53 bits: rounding that sum
    // once to float is the answer, whatever the granularity of the terms.
    std::vector<float> values;
    double exact = 0.0;
    for (int i = 0; i < 1000; ++i) {
        // The product is rounded to float here, which does no harm: both sums take the same stored
        // value.
        const float value = 0.1f * static_cast<float>(i % 7 + 1);
        values.push_back(value);
        // The terms are multiples of 2^-27, the last bit of 0.1f, and add up to about 400, below
        // 2^9. Each partial sum thus needs at most 36 bits and the double never rounds.
        exact += static_cast<double>(value);
    }
    // The cast is the only rounding on this side, so a sum that rounded along the way could come
    // out different.
    EXPECT_EQ(sumOf(values), static_cast<float>(exact));
}

}  // namespace
}  // namespace Tavrin::Meridane::Foundation::Detail
