// Small numeric helpers shared by every program: rounding, argument conversion and
// the byte budget of a GOP block, each defined for every input value.
#pragma once
#include <cstdint>

// Rounds half away from zero; the half is added in double so that the largest float
// below one half gives 0. Values beyond the int32 range clamp to its ends, NaN gives 0.
int32_t nearest_integer(float x);

// Truncates toward zero, clamping to +-2^62 (NaN gives 0), so that no conversion of a
// damaged or absurd value is undefined.
int64_t truncate_to_int64(double x);

// Command-line conversions that never fail: text without a number gives 0.
int32_t parse_int_argument(const char* text);    // clamped to the int32 range
float parse_rate_argument(const char* text);     // rounded to float, overflow to infinity

// rows x rate x 0.125 x cols x 16 in double, multiplied in this order: every
// intermediate product is exact, so it equals 2 x rows x cols x rate.
double budget_product(int32_t rows, int32_t cols, float rate);

// floor(2 x rows x cols x rate) - 1: the byte budget of every GOP block at that rate.
int64_t gop_budget_for(int32_t rows, int32_t cols, float rate);

// Whether that budget is at most 2^31 - 1, the largest either program works with
// (false for a NaN rate).
bool budget_fits_int32(int32_t rows, int32_t cols, float rate);
