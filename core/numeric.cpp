#include "core/numeric.h"

#include <cfloat>
#include <cmath>
#include <cstdlib>

int32_t nearest_integer(float x)
{
    const double shifted = x >= 0.0f ? static_cast<double>(x) + 0.5 : static_cast<double>(x) - 0.5;
    if (std::isnan(shifted)) return 0;
    if (shifted >= 2147483648.0) return INT32_MAX;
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
    if (value > FLT_MAX) return INFINITY;
    if (value < -FLT_MAX) return -INFINITY;
    return static_cast<float>(value);
}

double budget_product(int32_t rows, int32_t cols, float rate)
{
    return static_cast<double>(rows) * static_cast<double>(rate) * 0.125 * static_cast<double>(cols) * 16.0;
}

int64_t gop_budget_for(int32_t rows, int32_t cols, float rate)
{
    return truncate_to_int64(budget_product(rows, cols, rate)) - 1;
}

bool budget_fits_int32(int32_t rows, int32_t cols, float rate)
{
    // floor(product) - 1 <= 2^31 - 1 exactly when product < 2^31 + 1.
    return budget_product(rows, cols, rate) < 2147483649.0;
}
