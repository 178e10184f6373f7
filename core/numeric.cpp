/*
 * Converts floating-point values to integers and computes the GOP byte budget, settling NaN and
 * out-of-range inputs before any cast, which would otherwise be undefined.
 */
#include "core/numeric.h"

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace swell {

int32_t nearest_integer(float x)
{
    const double shifted = x >= 0.0f ? static_cast<double>(x) + 0.5 : static_cast<double>(x) - 0.5;
    if (std::isnan(shifted)) return 0;
    if (shifted >= 2147483648.0) return INT32_MAX;
    // Values strictly between -2147483649 and -2147483648 may go on to the cast, as truncation
    // brings them to INT32_MIN.
    if (shifted <= -2147483649.0) return INT32_MIN;
    return static_cast<int32_t>(shifted);
}

int64_t truncate_to_int64(double x)
{
    constexpr double LIMIT = 4611686018427387904.0;  // 2^62
    if (std::isnan(x)) return 0;
    if (x >= LIMIT) return INT64_C(4611686018427387904);
    if (x <= -LIMIT) return -INT64_C(4611686018427387904);
    return static_cast<int64_t>(x);
}

double budget_product(int32_t rows, int32_t cols, float rate)
{
    return static_cast<double>(rows) * static_cast<double>(rate) * 0.125 * static_cast<double>(cols) * 16.0;
}

bool budget_fits_int32(int32_t rows, int32_t cols, float rate)
{
    // floor(product) - 1 <= 2^31 - 1 exactly when product < 2^31 + 1.
    return budget_product(rows, cols, rate) < 2147483649.0;
}

int32_t top_plane_for(float largest)
{
    // Negated so that NaN, which fails every ordered comparison, leaves here too.
    if (!(largest >= 1.0f)) return 0;
    uint32_t bits;
    std::memcpy(&bits, &largest, sizeof bits);
    // 100.0 stores exponent 133, giving 6, as 64 <= 100 < 128. Infinity gives 128, capped to 31
    // below.
    const int32_t exponent = static_cast<int32_t>((bits >> 23) & 0xFF) - 127;  // a normal float: largest >= 1
    return exponent > 31 ? 31 : exponent;
}

}  // namespace swell
