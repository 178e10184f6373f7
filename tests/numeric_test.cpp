// Rounding, the GOP byte budget and the top plane.
#include "core/numeric.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

using namespace swell;

namespace {

constexpr float INF = std::numeric_limits<float>::infinity();
constexpr float NOT_A_NUMBER = std::numeric_limits<float>::quiet_NaN();

// The top plane as the encoder has always computed it: ln / ln 2 in double,
// truncated after clamping to 0..31.
int32_t top_plane_by_logarithm(float largest)
{
    // Must not be called with NaN: it passes this comparison and the clamp unchanged, and
    // converting it to an integer is undefined. That input is therefore checked separately,
    // outside the shared list of values.
    if (largest <= 0.0f) return 0;
    // Double precision matters just below a power of two: the float before 2^31 has a base-2
    // logarithm about 9e-8 short of 31, which a float result would round up to 31. An ordinary
    // value such as 3 gives 1.58 and so plane 1.
    const double exponent = std::log(static_cast<double>(largest)) / std::log(2.0);
    return static_cast<int32_t>(std::clamp(exponent, 0.0, 31.0));
}

}  // namespace

TEST(NearestInteger, RoundsHalvesAwayFromZeroAndClampsEverythingElse)
{
    struct Case {
        float x;
        int32_t expected;
    };
    // Results saturate at the int32 limits. The upper limit is not itself a float, so the
    // neighbours 2147483520 and 2147483648 test both sides of it, while -2^31 is exact and needs
    // no clamping. NaN maps to 0.
    const Case cases[] = {
        {0.0f, 0},
        {2.5f, 3},
        {2.4f, 2},
        {-2.5f, -3},
        {-2.4f, -2},
        {-0.4f, 0},
        {-0.5f, -1},
        {0.5f, 1},
        // The half is added in double: in float, this plus 0.5 would round up to 1.
        {std::nextafter(0.5f, 0.0f), 0},
        {-std::nextafter(0.5f, 0.0f), 0},
        {254.5f, 255},
        {255.5f, 256},
        {2147483520.0f, 2147483520},  // largest float below 2^31
        {-2147483648.0f, INT32_MIN},
        {2147483648.0f, INT32_MAX},
        {1e10f, INT32_MAX},
        {-1e10f, INT32_MIN},
        {INF, INT32_MAX},
        {-INF, INT32_MIN},
        {NOT_A_NUMBER, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "x = " << c.x);
        EXPECT_EQ(nearest_integer(c.x), c.expected);
    }
}

TEST(TruncateToInt64, TruncatesTowardZeroWithinTwoToTheSixtyTwo)
{
    // 2^62 is exact in a double and leaves headroom in int64, so a caller can subtract 1 from
    // either limit without overflow.
    constexpr int64_t LIMIT = INT64_C(1) << 62;
    struct Case {
        double x;
        int64_t expected;
    };
    const Case cases[] = {
        {2.9, 2},
        {-2.9, -2},
        {-0.9, 0},
        {8589934591.5, INT64_C(8589934591)},  // beyond int32
        {1e300, LIMIT},
        {-1e300, -LIMIT},
        {static_cast<double>(INF), LIMIT},
        {-static_cast<double>(INF), -LIMIT},
        {std::nan(""), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "x = " << c.x);
        EXPECT_EQ(truncate_to_int64(c.x), c.expected);
    }
}

TEST(GopBudget, IsFloorOfTwiceAreaTimesRateMinusOne)
{
    struct Case {
        int32_t height, width;
        float rate;
        int64_t budget;
    };
    // The first case is 2 x 32 x 32 x 0.25 - 1 = 511. In the 0.7 case the product is about
    // 2239.99996, so the floor gives 2239 and the budget 2238; a product rounded to float would
    // become 2240 and yield 2239.
    const Case cases[] = {
        {32, 32, 0.25f, 511},
        {64, 64, 1.0f, 8191},
        {288, 352, 0.5f, 101375},
        {32, 32, 0.125f, 255},
        // 0.7 as a float is 0.69999998808: the product falls just short of 2240.
        {40, 40, 0.7f, 2238},
        // Beyond int32 without wrapping: 2 x 2^26 x 32 - 1.
        {8192, 8192, 32.0f, (INT64_C(1) << 32) - 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.height << "x" << c.width << " at " << c.rate);
        EXPECT_EQ(gop_budget_for(c.height, c.width, c.rate), c.budget);
    }
}

TEST(GopBudget, StaysDefinedForAbsurdRates)
{
    // An infinite rate saturates at 2^62 before the 1 is taken off. NaN counts as 0, so it gives
    // -1 just as a zero rate does.
    EXPECT_EQ(gop_budget_for(32, 32, INF), (INT64_C(1) << 62) - 1);
    EXPECT_EQ(gop_budget_for(32, 32, NOT_A_NUMBER), -1);
    EXPECT_EQ(gop_budget_for(32, 32, 0.0f), -1);
}

TEST(TopPlane, MatchesTheLogarithmAtEveryExponentBoundary)
{
    std::vector<float> values = {0.0f,
                                 std::numeric_limits<float>::denorm_min(),
                                 std::nextafter(std::numeric_limits<float>::min(), 0.0f),  // largest subnormal
                                 std::numeric_limits<float>::min(),
                                 1e-30f,
                                 0.5f,
                                 std::nextafter(0.5f, 1.0f),
                                 0.75f,
                                 std::nextafter(1.0f, 0.0f),
                                 3.0f,
                                 1e20f,
                                 std::numeric_limits<float>::max(),
                                 INF};
    // The truncated exponent changes at powers of two, so each is tried with both neighbours: 8
    // and the float above it give 3, the float below gives 2. Running on to 2^40 also covers
    // exponents held at 31.
    for (int32_t k = 0; k <= 40; ++k) {
        const float power = std::ldexp(1.0f, k);
        values.push_back(power);
        values.push_back(std::nextafter(power, 0.0f));
        values.push_back(std::nextafter(power, INF));
    }
    for (const float x : values) {
        SCOPED_TRACE(testing::Message() << "x = " << x);
        EXPECT_EQ(top_plane_for(x), top_plane_by_logarithm(x));
    }
    // Both ends of the range, spelled out.
    EXPECT_EQ(top_plane_for(std::ldexp(1.0f, 31)), 31);
    // 2147483520, one float step below 2^31, must still be in plane 30.
    EXPECT_EQ(top_plane_for(std::nextafter(std::ldexp(1.0f, 31), 0.0f)), 30);
    EXPECT_EQ(top_plane_for(1.0f), 0);
    EXPECT_EQ(top_plane_for(NOT_A_NUMBER), 0);
}
