// The four programs' conversions of the numbers on their command lines, shared with
// the fuzz target that feeds the encoder what those programs would. They never fail:
// text without a number gives 0.
#pragma once
#include <cstdint>

namespace swell {

int32_t parse_int_argument(const char* text);  // leading decimal digits, clamped to the int32 range
float parse_rate_argument(const char* text);   // rounded to float, overflow to infinity

}  // namespace swell
