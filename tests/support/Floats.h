// SPDX-License-Identifier: Apache-2.0
// The floats at the edges of the range that counts and totals are tried
// with, named once for every suite that feeds them in.
#pragma once

#include <limits>

namespace Tavrin::Meridane::Foundation::Testing {

inline constexpr float infinity = std::numeric_limits<float>::infinity();
inline constexpr float notANumber = std::numeric_limits<float>::quiet_NaN();
inline constexpr float largest = std::numeric_limits<float>::max();
inline constexpr float smallestNormal = std::numeric_limits<float>::min();
inline constexpr float smallestSubnormal = std::numeric_limits<float>::denorm_min();  // 2^-149

}  // namespace Tavrin::Meridane::Foundation::Testing
