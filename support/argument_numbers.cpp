/*
 * Converts the leading number of a text to int32 or float, limiting out-of-range values before the
 * narrowing cast.
 */
#include "support/argument_numbers.h"

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>

namespace swell {

int32_t parse_int_argument(const char* text)
{
    const long value = std::strtol(text, nullptr, 10);
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

float parse_rate_argument(const char* text)
{
    const double value = std::strtod(text, nullptr);
    // Infinity is chosen here because C++ leaves a cast of an out-of-range double to float
    // undefined.
    if (value > FLT_MAX) return INFINITY;
    if (value < -FLT_MAX) return -INFINITY;
    return static_cast<float>(value);
}

}  // namespace swell
