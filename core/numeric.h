// Small numeric helpers: rounding, truncation, the byte budget of a GOP block and the
// top plane, each defined for every input value.
#pragma once
#include <cstdint>

#include "swell/swell.hpp"

namespace swell {

// Rounds half away from zero; the half is added in double so that the largest float
// below one half gives 0. Values beyond the int32 range clamp to its ends, NaN gives 0.
int32_t nearest_integer(float x);

// Truncates toward zero, clamping to +-2^62 (NaN gives 0), so that no conversion of a
// damaged or absurd value is undefined.
int64_t truncate_to_int64(double x);

// rows x rate x 0.125 x cols x 16 in double, multiplied in this order: every
// intermediate product is exact, so it equals 2 x rows x cols x rate.
double budget_product(int32_t rows, int32_t cols, float rate);

// Whether that budget is at most 2^31 - 1, the largest either program works with
// (false for a NaN rate).
bool budget_fits_int32(int32_t rows, int32_t cols, float rate);

// The exponent P of a GOP's first threshold 2^P: the largest P with 2^P <= largest,
// read off the float's exponent, 0 for anything below 1 (and for 0 or NaN), at most 31.
// The same as truncating ln(largest) / ln(2) for every float, without a libm call.
int32_t top_plane_for(float largest);

}  // namespace swell
