// Float-to-integer conversion with every input defined: NaN gives 0, values
// below the range give the smallest value, above it the largest, and the rest
// round to nearest (halves away from zero).
#pragma once

#include <cmath>
#include <concepts>
#include <limits>

namespace vt::audio {

template <std::integral I>
I saturate_round(double x) {
  if (std::isnan(x)) return 0;
  x = std::round(x);
  if (x <= static_cast<double>(std::numeric_limits<I>::min())) return std::numeric_limits<I>::min();
  // 2^digits is the first value past the top of the range, and exact in a double.
  if (x >= std::ldexp(1.0, std::numeric_limits<I>::digits)) return std::numeric_limits<I>::max();
  return static_cast<I>(x);
}

// floor(x) with the same rules: NaN gives 0, out-of-range values saturate.
template <std::integral I>
I saturate_floor(double x) {
  if (std::isnan(x)) return 0;
  return saturate_round<I>(std::floor(x));
}

}  // namespace vt::audio
