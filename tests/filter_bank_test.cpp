// The 9/7 filter pair, the whole-sample mirror, and analysis and synthesis of one
// line, one at a time and in lanes.
#include "core/filter_bank.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

using namespace swell;

namespace {

// The 9-tap kernels reach four samples to each side of their centre, so a line needs four spare
// places at both ends for its mirrored samples.
constexpr int32_t MARGIN = 4;

// Deterministic 8-bit values.
struct Byte_Source {
    uint32_t state;
    float next()
    {
        // Unsigned arithmetic wraps modulo 2^32, and the top byte gives 0 to 255: state 17 becomes
        // 1042201148, whose top byte is 62.
        state = state * 1664525u + 1013904223u;
        return static_cast<float>(state >> 24);
    }
};

// A line of n samples with its mirror margin.
struct Padded_Line {
    std::vector<float> buffer;
    explicit Padded_Line(int32_t n) : buffer(static_cast<size_t>(n + 2 * MARGIN), 0.0f) {}
    // Points at sample 0, so indices -4 to n + 3 are valid.
    float* line() { return buffer.data() + MARGIN; }
};

double sum_of_long_taps(const Filter_Bank& bank)
{
    const float* t = bank.long_taps;
    // The kernel is symmetric and stored from its centre outwards, so each tap but the centre
    // counts twice: 0.852699 + 2 * 0.280759 = 1.414217. Summing in double keeps the millionths
    // that the gain test looks at.
    return static_cast<double>(t[0]) + 2.0 * (static_cast<double>(t[1]) + t[2] + t[3] + t[4]);
}

double sum_of_short_taps(const Filter_Bank& bank)
{
    const float* t = bank.short_taps;
    return static_cast<double>(t[0]) + 2.0 * (static_cast<double>(t[1]) + t[2] + t[3]);
}

}  // namespace

TEST(FilterBank, HoldsTheTapsToSixDecimals)
{
    EXPECT_EQ(analysis_bank.half_length, 4);
    EXPECT_EQ(synthesis_bank.half_length, 4);
    // The banks share their taps crosswise: a synthesis kernel has the even-numbered taps of the
    // analysis kernel of its own length and the negated odd-numbered taps of the other one. A tap
    // changed in one bank therefore has to change in the other, or synthesis no longer undoes
    // analysis.
    const float analysis_long[5] = {0.852699f, 0.377403f, -0.110624f, -0.023849f, 0.037829f};
    const float analysis_short[4] = {0.788485f, -0.418092f, -0.040690f, 0.064539f};
    const float synthesis_long[5] = {0.852699f, 0.418092f, -0.110624f, -0.064539f, 0.037829f};
    const float synthesis_short[4] = {0.788485f, -0.377403f, -0.040690f, 0.023849f};
    for (int k = 0; k < 5; ++k) {
        SCOPED_TRACE(testing::Message() << "tap " << k);
        EXPECT_EQ(analysis_bank.long_taps[k], analysis_long[k]);
        EXPECT_EQ(synthesis_bank.long_taps[k], synthesis_long[k]);
        if (k < 4) {
            EXPECT_EQ(analysis_bank.short_taps[k], analysis_short[k]);
            EXPECT_EQ(synthesis_bank.short_taps[k], synthesis_short[k]);
        }
    }
}

TEST(MirrorExtend, ShortLinesContinueAsThePeriodicWholeSampleMirror)
{
    struct Case {
        int32_t n;
        int32_t left[MARGIN];   // indices of x[-4] .. x[-1]
        int32_t right[MARGIN];  // indices of x[n] .. x[n+3]
    };
    // The mirror turns on the end samples without repeating them, so its period is 2 * (n - 1),
    // and short lines are reflected more than once. With n = 4 the period is 6 and x[-4] equals
    // x[2]; with n = 2 it is 2 and x[-4] equals x[0].
    const Case cases[] = {
        {2, {0, 1, 0, 1}, {0, 1, 0, 1}},
        {3, {0, 1, 2, 1}, {1, 0, 1, 2}},
        {4, {2, 3, 2, 1}, {2, 1, 0, 1}},
        {5, {4, 3, 2, 1}, {3, 2, 1, 0}},
        {8, {4, 3, 2, 1}, {6, 5, 4, 3}},
    };
    const float GUARD = -999.0f;
    for (const Case& c : cases) {
        for (int32_t lanes : {1, 3}) {
            SCOPED_TRACE(testing::Message() << "n = " << c.n << ", " << lanes << " lanes");
            // One guard position beyond each margin must stay as it is.
            std::vector<float> buffer(static_cast<size_t>((c.n + 2 * MARGIN + 2) * lanes), GUARD);
            float* line = buffer.data() + (MARGIN + 1) * lanes;
            // Differs for each sample and lane, such as 21 for sample 2 of lane 1, so a copy from
            // the wrong lane is noticed.
            auto value = [](int32_t i, int32_t l) { return 10.0f * static_cast<float>(i) + static_cast<float>(l); };
            for (int32_t i = 0; i < c.n; ++i)
                for (int32_t l = 0; l < lanes; ++l) line[i * lanes + l] = value(i, l);
            if (lanes == 1)
                mirror_extend(analysis_bank, line, line + c.n - 1);
            else
                mirror_extend_lanes(analysis_bank, line, c.n, lanes);
            for (int32_t l = 0; l < lanes; ++l) {
                for (int32_t i = 0; i < MARGIN; ++i) {
                    EXPECT_EQ(line[(i - MARGIN) * lanes + l], value(c.left[i], l)) << "x[" << i - MARGIN << "]";
                    EXPECT_EQ(line[(c.n + i) * lanes + l], value(c.right[i], l)) << "x[" << c.n + i << "]";
                }
                for (int32_t i = 0; i < c.n; ++i) EXPECT_EQ(line[i * lanes + l], value(i, l));
                EXPECT_EQ(line[(-MARGIN - 1) * lanes + l], GUARD);
                EXPECT_EQ(line[(c.n + MARGIN) * lanes + l], GUARD);
            }
        }
    }
}

TEST(AnalysisStep, ImpulseShowsTheTapsAndTheSamplePhase)
{
    // worked example: an impulse at sample 6 of 16 reaches low[m] (centred on 2m) through
    // long tap |2m - 6| and high[m] (centred on 2m + 1) through short tap |2m + 1 - 6|.
    const int32_t n = 16, impulse = 6;
    Padded_Line padded(n);
    padded.line()[impulse] = 1.0f;
    float low[n / 2], high[n / 2];
    analysis_step(analysis_bank, padded.line(), n, low, high);
    for (int32_t m = 0; m < n / 2; ++m) {
        SCOPED_TRACE(testing::Message() << "m = " << m);
        const int32_t to_low = std::abs(2 * m - impulse), to_high = std::abs(2 * m + 1 - impulse);
        // Exact equality works because one tap times 1 is added to zeros. The nearest mirror
        // images of the impulse, at -6 and 24, are out of reach: the kernels get no further than
        // -4 and 18. low[3] is centred on the impulse and takes tap 0.
        EXPECT_EQ(low[m], to_low <= 4 ? analysis_bank.long_taps[to_low] : 0.0f);
        EXPECT_EQ(high[m], to_high <= 3 ? analysis_bank.short_taps[to_high] : 0.0f);
    }
}

TEST(AnalysisStep, ConstantLineGainsAreTheTapSums)
{
    const double low_gain = sum_of_long_taps(analysis_bank);
    const double high_gain = sum_of_short_taps(analysis_bank);
    // Just over sqrt(2), and one millionth below 0 rather than 0.
    EXPECT_GT(low_gain, std::sqrt(2.0));
    EXPECT_LT(low_gain - std::sqrt(2.0), 1e-5);
    EXPECT_NEAR(high_gain, -1e-6, 1e-7);
    for (int32_t n : {2, 4, 6, 16, 40}) {
        for (float v : {128.0f, 255.0f, -3.0f}) {
            SCOPED_TRACE(testing::Message() << "n = " << n << ", v = " << v);
            // The margins start at zero, so an even gain up to the ends shows that analysis_step
            // fills them itself.
            Padded_Line padded(n);
            std::fill(padded.line(), padded.line() + n, v);
            std::vector<float> low(n / 2), high(n / 2);
            analysis_step(analysis_bank, padded.line(), n, low.data(), high.data());
            for (int32_t m = 0; m < n / 2; ++m) {
                EXPECT_FLOAT_EQ(low[m], static_cast<float>(v * low_gain));
                // The tolerance is relative: at v = 255 about -0.000255 is expected, to within a
                // thousandth of that, so a result of exactly 0 would fail.
                EXPECT_NEAR(high[m], v * high_gain, 1e-3 * std::fabs(v * high_gain));
            }
        }
    }
}

TEST(SynthesisStep, UndoesAnalysisOfEightBitLinesOfEveryEvenLength)
{
    Byte_Source source{17};
    for (int32_t n = 2; n <= 40; n += 2) {
        SCOPED_TRACE(testing::Message() << "n = " << n);
        for (int trial = 0; trial < 4; ++trial) {
            std::vector<float> input(n);
            for (float& x : input) x = source.next();
            // Trial 0 is a flat line at the top of the range and trial 1 the fastest alternation;
            // trials 2 and 3 keep the values drawn above.
            if (trial == 0) input.assign(n, 255.0f);
            if (trial == 1) for (int32_t i = 0; i < n; ++i) input[i] = i % 2 == 0 ? 0.0f : 255.0f;
            Padded_Line padded(n);
            std::copy(input.begin(), input.end(), padded.line());
            std::vector<float> low(n / 2), high(n / 2), out(n);
            analysis_step(analysis_bank, padded.line(), n, low.data(), high.data());
            // A fresh buffer of zeros, so synthesis cannot lean on anything that analysis left in
            // the margins.
            Padded_Line scratch(n);
            synthesis_step(synthesis_bank, scratch.line(), n, low.data(), high.data(), out.data());
            for (int32_t i = 0; i < n; ++i)
                EXPECT_NEAR(out[i], input[i], 0.001) << "sample " << i << ", trial " << trial;
        }
    }
}

TEST(SynthesisStep, ConstantLowAndZeroHighGiveAboutAOverRootTwo)
{
    const float a = 1000.0f;
    for (int32_t n : {2, 8, 16}) {
        SCOPED_TRACE(testing::Message() << "n = " << n);
        std::vector<float> low(n / 2, a), high(n / 2, 0.0f), out(n);
        Padded_Line scratch(n);
        synthesis_step(synthesis_bank, scratch.line(), n, low.data(), high.data(), out.data());
        // With high at zero, even outputs use taps 0 and 2 of the short kernel, 0.788485 - 2 *
        // 0.040690 = 0.707105, and odd ones taps 1 and 3 of the long kernel, 2 * (0.418092 -
        // 0.064539) = 0.707106. Both are near 1 / sqrt(2); the millionth between them becomes
        // 0.001 for a = 1000 in the check below.
        for (int32_t i = 0; i < n; ++i) EXPECT_NEAR(out[i], a / std::sqrt(2.0f), 2e-5 * a) << "sample " << i;
        // Even outputs come from the 7-tap kernel, odd ones from the 9-tap kernel.
        for (int32_t m = 0; m < n / 2; ++m) EXPECT_NEAR(out[2 * m + 1] - out[2 * m], 1e-6 * a, 3e-7 * a);
    }
}

TEST(LaneSteps, MatchOneLineAtATimeBitForBit)
{
    Byte_Source source{99};
    for (int32_t n : {2, 4, 6, 10, 16, 40}) {
        for (int32_t lanes : {1, 7, 32}) {
            SCOPED_TRACE(testing::Message() << "n = " << n << ", " << lanes << " lanes");
            std::vector<std::vector<float>> lines(lanes, std::vector<float>(n));
            for (auto& line : lines)
                for (float& x : line) x = source.next() - 128.0f;

            // Analysis: low and high of lane l at low[m * stride + l], stride wider than lanes.
            const ptrdiff_t stride = lanes + 3;
            std::vector<float> buffer(static_cast<size_t>((n + 2 * MARGIN) * lanes), 0.0f);
            // Samples are rows and lanes are columns, margins included: with 7 lanes, sample 2 of
            // lane 3 is at 2 * 7 + 3 = 17.
            float* block = buffer.data() + MARGIN * lanes;
            for (int32_t i = 0; i < n; ++i)
                for (int32_t l = 0; l < lanes; ++l) block[i * lanes + l] = lines[l][i];
            std::vector<float> low(static_cast<size_t>(n / 2 * stride)), high(low.size());
            analysis_step_lanes(analysis_bank, block, n, lanes, low.data(), high.data(), stride);

            // Synthesis of the interleaved coefficients, out[i * stride + l].
            std::fill(buffer.begin(), buffer.end(), 0.0f);
            // synthesis_step takes low and high apart, but the lane form reads them interleaved in
            // the block, low in even rows and high in odd ones. The margins are zero again, so
            // synthesis_step_lanes has to mirror them itself.
            for (int32_t m = 0; m < n / 2; ++m)
                for (int32_t l = 0; l < lanes; ++l) {
                    block[2 * m * lanes + l] = low[m * stride + l];
                    block[(2 * m + 1) * lanes + l] = high[m * stride + l];
                }
            std::vector<float> out(static_cast<size_t>(n * stride));
            synthesis_step_lanes(synthesis_bank, block, n, lanes, out.data(), stride);

            for (int32_t l = 0; l < lanes; ++l) {
                Padded_Line single(n);
                std::copy(lines[l].begin(), lines[l].end(), single.line());
                std::vector<float> one_low(n / 2), one_high(n / 2), one_out(n);
                analysis_step(analysis_bank, single.line(), n, one_low.data(), one_high.data());
                Padded_Line scratch(n);
                synthesis_step(synthesis_bank, scratch.line(), n, one_low.data(), one_high.data(), one_out.data());
                SCOPED_TRACE(testing::Message() << "lane " << l);
                for (int32_t m = 0; m < n / 2; ++m) {
                    // Comparing bytes is stricter than ==, which would accept -0 for +0. The fatal
                    // assertion ends the test at the first mismatch instead of reporting one per
                    // sample.
                    ASSERT_EQ(std::memcmp(&low[m * stride + l], &one_low[m], sizeof(float)), 0) << "low " << m;
                    ASSERT_EQ(std::memcmp(&high[m * stride + l], &one_high[m], sizeof(float)), 0) << "high " << m;
                }
                for (int32_t i = 0; i < n; ++i)
                    ASSERT_EQ(std::memcmp(&out[i * stride + l], &one_out[i], sizeof(float)), 0) << "out " << i;
            }
        }
    }
}
