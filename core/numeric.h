// Conversions shared by every kernel.
#pragma once

#include <cstdint>
#include <limits>

namespace speckwell {

// Truncation toward zero to a signed 32-bit integer. A value that does not fit
// (NaN, infinities, magnitudes of 2^31 and more) would be undefined behaviour
// in C++; it gives INT32_MIN instead, which is also what the processor's own
// truncating conversion returns, so the scalar and vector paths agree.
inline int32_t TruncateToInt32(double x) {
  if (!(x > -2147483649.0 && x < 2147483648.0)) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(x);
}

inline int32_t TruncateToInt32(float x) {
  if (!(x >= -2147483648.0f && x < 2147483648.0f)) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(x);
}

}  // namespace speckwell
