// The kernel table: every vector target this machine runs against the plain kernels,
// bit for bit, on random lines of every length and lane count and on edge values.
#include "core/dsp/kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/filter_bank.h"

using namespace swell;

namespace {

using swell::Dsp_Kernels;

constexpr int32_t MARGIN = 4;
constexpr int32_t GUARD_FLOATS = 8;
constexpr float GUARD = -777.25f;
constexpr int32_t LONGEST = 600;

struct Random {
    uint64_t state;
    uint32_t next()
    {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return static_cast<uint32_t>(state >> 32);
    }
    int32_t below(int32_t n) { return static_cast<int32_t>(next() % static_cast<uint32_t>(n)); }
    double unit() { return next() / 4294967296.0; }
};

const float INF = std::numeric_limits<float>::infinity();
const float NOT_A_NUMBER = std::numeric_limits<float>::quiet_NaN();

// Halves and their neighbours, the ends of the int32 range, infinities, NaN, and
// values whose filtered sums leave the float range.
std::vector<float> edge_values()
{
    std::vector<float> values = {
        0.0f,        -0.0f,         2147483648.0f, -2147483648.0f, 2147483520.0f, -2147483904.0f,
        4294967296.0f, INF,         -INF,          NOT_A_NUMBER,   -NOT_A_NUMBER,  FLT_MAX,
        -FLT_MAX,    3e38f,         -3e38f,        FLT_MIN,        1e-45f,         -1e-45f,
        1e30f,       -1e30f,        1e6f,          -7.0f,
    };
    for (float k : {-3.0f, -1.0f, 0.0f, 1.0f, 2.0f, 127.0f, 254.0f, 255.0f, 256.0f}) {
        const float half = k + 0.5f;
        values.insert(values.end(), {half, std::nextafter(half, -INF), std::nextafter(half, INF), -half});
    }
    return values;
}

// Rounding to float hides almost every change of order in the double sums, so the
// cancelling lines plant pairs of large values that cancel exactly in one output's
// sum: whatever the smaller terms lost to them before the cancellation then shows
// in that output, as does any other association or a fused multiply-add.
// Signed zeros, mostly, show where a sum of -0 turns into +0.
enum class Fill { bytes, coefficients, edges, huge, cancelling, signed_zeros };
const char* name_of(Fill fill)
{
    switch (fill) {
    case Fill::bytes: return "bytes";
    case Fill::coefficients: return "coefficients";
    case Fill::edges: return "edges";
    case Fill::huge: return "huge";
    case Fill::cancelling: return "cancelling";
    case Fill::signed_zeros: return "signed zeros";
    }
    return "?";
}
constexpr Fill FILLS[] = {Fill::bytes, Fill::coefficients, Fill::edges, Fill::huge, Fill::cancelling};
constexpr int32_t FILL_COUNT = 5;

float draw(Random& random, Fill fill)
{
    static const std::vector<float> EDGES = edge_values();
    const float sign = random.next() & 1 ? -1.0f : 1.0f;
    switch (fill) {
    case Fill::bytes: return static_cast<float>(random.below(256));
    case Fill::coefficients:
        return sign * static_cast<float>(std::ldexp(1.0 + random.unit(), random.below(48) - 24));
    case Fill::edges:
        if (random.next() & 1) return EDGES[static_cast<size_t>(random.below(static_cast<int32_t>(EDGES.size())))];
        return draw(random, Fill::coefficients);
    case Fill::huge: return sign * static_cast<float>(FLT_MAX * (0.25 + 0.75 * random.unit()));
    case Fill::cancelling: return sign * static_cast<float>(1.0 + random.unit());
    case Fill::signed_zeros: return random.next() % 4 == 0 ? sign * 1.5f : sign * 0.0f;
    }
    return 0.0f;
}

// A line of n values as the kernel of `bank` reads it: the line of an analysis, or
// the interleaved low and high values of a synthesis (long taps on odd places).
std::vector<float> make_line(int32_t n, Fill fill, const Filter_Bank& bank, bool analysis, Random& random)
{
    std::vector<float> line(static_cast<size_t>(n));
    for (float& x : line) x = draw(random, fill);
    if (fill != Fill::cancelling) return line;
    for (int32_t planted = 0; planted < n / 4 + 1; ++planted) {
        // At distances a != b from an output's centre, values t_b * 2^e and -t_a * 2^e:
        // their products with t_a and t_b are exact and cancel.
        const int32_t centre = random.below(n);
        const bool long_kernel = (centre % 2 == 0) == analysis;
        const float* taps = long_kernel ? bank.long_taps : bank.short_taps;
        const int32_t reach = long_kernel ? 4 : 3;
        const int32_t a = random.below(reach + 1);
        const int32_t b = (a + 1 + random.below(reach)) % (reach + 1);
        const int32_t place_a = centre + (random.next() & 1 ? a : -a);
        const int32_t place_b = centre + (random.next() & 1 ? b : -b);
        if (place_a < 0 || place_a >= n || place_b < 0 || place_b >= n) continue;
        const int32_t e = 30 + random.below(20);
        const float sign = random.next() & 1 ? -1.0f : 1.0f;
        line[static_cast<size_t>(place_a)] = sign * std::ldexp(taps[b], e);
        line[static_cast<size_t>(place_b)] = -sign * std::ldexp(taps[a], e);
    }
    return line;
}

std::string bits_of(float x)
{
    uint32_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    char text[64];
    std::snprintf(text, sizeof text, "%.9g (0x%08x)", static_cast<double>(x), bits);
    return text;
}

// Bit for bit, except that any NaN matches any NaN: where two NaNs meet (an input
// NaN and the NaN of inf - inf), the one that survives depends on the operand order
// the compiler picks, and the plain kernels themselves give different NaN bits for
// the same line at 1 lane and at 32. No output byte depends on them. `where` names
// the place of an index for the report.
template <typename Where>
testing::AssertionResult same_floats(const std::vector<float>& actual, const std::vector<float>& plain,
                                     const char* what, Where where)
{
    for (size_t i = 0; i < plain.size(); ++i) {
        if (std::isnan(actual[i]) && std::isnan(plain[i])) continue;
        if (std::memcmp(&actual[i], &plain[i], sizeof(float)) != 0)
            return testing::AssertionFailure() << "first difference in " << what << " at " << where(i) << ": "
                                               << bits_of(actual[i]) << ", plain gives " << bits_of(plain[i]);
    }
    return testing::AssertionSuccess();
}

// The tables of every vector target, taken once by forcing each; the table is back
// at the best afterwards.
class Every_Target : public testing::Test {
protected:
    void SetUp() override
    {
        for (int64_t target : swell::dsp_targets()) {
            if (target == swell::PLAIN_DSP_TARGET) continue;
            ASSERT_TRUE(swell::force_dsp_target(target));
            targets.push_back(swell::dsp_kernels());
        }
        ASSERT_TRUE(swell::force_dsp_target(swell::BEST_DSP_TARGET));
    }
    void TearDown() override { ASSERT_TRUE(swell::force_dsp_target(swell::BEST_DSP_TARGET)); }

    std::vector<Dsp_Kernels> targets;
};

// Lanes side by side, as the temporal and vertical passes hold them, with out_stride
// wider than the lanes so that writes between them show.
struct Lane_Case {
    int32_t n, lanes;
    Fill fill;
};

void check_lanes(const std::vector<Dsp_Kernels>& targets, const Lane_Case& c, Random& random)
{
    SCOPED_TRACE(testing::Message() << "n = " << c.n << ", " << c.lanes << " lanes, " << name_of(c.fill));
    const Dsp_Kernels& plain = swell::plain_dsp_kernels();
    // Stale values in the margins, which the mirror overwrites.
    auto lanes_of = [&](const Filter_Bank& bank, bool analysis) {
        std::vector<float> block(static_cast<size_t>((c.n + 2 * MARGIN) * c.lanes));
        for (float& x : block) x = draw(random, Fill::edges);
        for (int32_t l = 0; l < c.lanes; ++l) {
            const std::vector<float> line = make_line(c.n, c.fill, bank, analysis, random);
            for (int32_t i = 0; i < c.n; ++i) block[static_cast<size_t>((MARGIN + i) * c.lanes + l)] = line[i];
        }
        return block;
    };
    const ptrdiff_t stride = c.lanes + 3;
    auto where = [&](size_t i) {
        return "place " + std::to_string(i / stride) + ", lane " + std::to_string(i % stride);
    };
    auto where_in_line = [&](size_t i) {
        return "place " + std::to_string(static_cast<int64_t>(i / c.lanes) - MARGIN) + ", lane " +
               std::to_string(i % c.lanes);
    };
    const size_t offset = static_cast<size_t>(MARGIN * c.lanes);

    const std::vector<float> analysis_line = lanes_of(analysis_bank, true);
    std::vector<float> plain_line = analysis_line;
    std::vector<float> plain_low(static_cast<size_t>(c.n / 2 * stride), GUARD), plain_high = plain_low;
    plain.analyse_lanes(analysis_bank, plain_line.data() + offset, c.n, c.lanes, plain_low.data(), plain_high.data(),
                        stride);
    for (const Dsp_Kernels& kernels : targets) {
        SCOPED_TRACE(testing::Message() << "analysis, target " << kernels.target_name);
        std::vector<float> line = analysis_line;
        std::vector<float> low(plain_low.size(), GUARD), high = low;
        kernels.analyse_lanes(analysis_bank, line.data() + offset, c.n, c.lanes, low.data(), high.data(), stride);
        ASSERT_TRUE(same_floats(line, plain_line, "the mirrored line", where_in_line));
        ASSERT_TRUE(same_floats(low, plain_low, "low", where));
        ASSERT_TRUE(same_floats(high, plain_high, "high", where));
    }

    const std::vector<float> synthesis_line = lanes_of(synthesis_bank, false);
    plain_line = synthesis_line;
    std::vector<float> plain_out(static_cast<size_t>(c.n * stride), GUARD);
    plain.synthesise_lanes(synthesis_bank, plain_line.data() + offset, c.n, c.lanes, plain_out.data(), stride);
    for (const Dsp_Kernels& kernels : targets) {
        SCOPED_TRACE(testing::Message() << "synthesis, target " << kernels.target_name);
        std::vector<float> line = synthesis_line;
        std::vector<float> out(plain_out.size(), GUARD);
        kernels.synthesise_lanes(synthesis_bank, line.data() + offset, c.n, c.lanes, out.data(), stride);
        ASSERT_TRUE(same_floats(line, plain_line, "the mirrored line", where_in_line));
        ASSERT_TRUE(same_floats(out, plain_out, "the restored line", where));
    }

    // The low values alone: the full synthesis of the line with +0 at its odd places,
    // from a line whose odd places hold other values, which must not count.
    std::vector<float> zero_high = synthesis_line;
    for (int32_t i = -MARGIN; i < c.n + MARGIN; i += 2)
        std::fill_n(zero_high.begin() + static_cast<ptrdiff_t>(offset) + (i + 1) * c.lanes, c.lanes, 0.0f);
    plain_line = zero_high;
    std::fill(plain_out.begin(), plain_out.end(), GUARD);
    plain.synthesise_lanes(synthesis_bank, plain_line.data() + offset, c.n, c.lanes, plain_out.data(), stride);
    std::vector<Dsp_Kernels> with_plain = targets;
    with_plain.push_back(plain);
    for (const Dsp_Kernels& kernels : with_plain) {
        SCOPED_TRACE(testing::Message() << "synthesis of low values, target " << kernels.target_name);
        std::vector<float> line = synthesis_line;
        std::vector<float> out(plain_out.size(), GUARD);
        kernels.synthesise_low_lanes(synthesis_bank, line.data() + offset, c.n, c.lanes, out.data(), stride);
        ASSERT_TRUE(same_floats(out, plain_out, "the restored line", where));
    }
}

// Every level of a block of lines at once, in a volume whose rows are wider than the
// lanes (the floats between are guards), with a scratch full of NaN, which must not
// matter. Each line is one fill's, made as an analysis line, so that a cancelling
// line's planted pairs meet the first level.
void check_levels(const std::vector<Dsp_Kernels>& targets, int32_t n, int32_t levels, int32_t lanes, Fill fill,
                  Random& random)
{
    SCOPED_TRACE(testing::Message() << "n = " << n << ", " << levels << " levels, " << lanes << " lanes, "
                                    << name_of(fill));
    const ptrdiff_t stride = lanes + 3;
    std::vector<float> volume(static_cast<size_t>(n * stride), GUARD);
    for (int32_t l = 0; l < lanes; ++l) {
        const std::vector<float> line = make_line(n, fill, analysis_bank, true, random);
        for (int32_t i = 0; i < n; ++i) volume[static_cast<size_t>(i * stride + l)] = line[i];
    }
    auto where = [&](size_t i) { return "place " + std::to_string(i / stride) + ", lane " + std::to_string(i % stride); };
    auto run = [&](const Dsp_Kernels& kernels) {
        std::vector<float> result = volume, scratch(levels_scratch_floats(n, analysis_bank), NOT_A_NUMBER);
        kernels.analyse_levels(analysis_bank, result.data(), n, levels, stride, lanes, scratch.data());
        return result;
    };
    const std::vector<float> plain = run(swell::plain_dsp_kernels());
    for (const Dsp_Kernels& kernels : targets) {
        SCOPED_TRACE(testing::Message() << "target " << kernels.target_name);
        ASSERT_TRUE(same_floats(run(kernels), plain, "the lines", where));
    }
}

// The inverse, likewise. Bit j of zeros (j from the coarsest level) sets that level's
// high values to +0, ZERO_LOWEST also the coarsest low values, and ZERO_SOME_LANES
// does either only in the first lanes, so that some vectors of a block take another
// path than the rest.
constexpr uint32_t ZERO_LOWEST = 1u << 4, ZERO_SOME_LANES = 1u << 5;
void check_synthesis_levels(const std::vector<Dsp_Kernels>& targets, int32_t n, int32_t levels, int32_t lanes,
                            Fill fill, uint32_t zeros, Random& random)
{
    SCOPED_TRACE(testing::Message() << "n = " << n << ", " << levels << " levels, " << lanes << " lanes, "
                                    << name_of(fill) << ", zeros " << zeros);
    const ptrdiff_t stride = lanes + 3;
    std::vector<float> volume(static_cast<size_t>(n * stride), GUARD);
    const int32_t zeroed_lanes = zeros & ZERO_SOME_LANES ? (lanes + 1) / 2 : lanes;
    for (int32_t l = 0; l < lanes; ++l) {
        std::vector<float> line = make_line(n, fill, synthesis_bank, false, random);
        for (int32_t j = 0, half = n >> levels; j < levels && l < zeroed_lanes; ++j, half *= 2) {
            if (zeros & (1u << j)) std::fill_n(line.begin() + half, half, 0.0f);
            if (j == 0 && (zeros & ZERO_LOWEST)) std::fill_n(line.begin(), half, 0.0f);
        }
        for (int32_t i = 0; i < n; ++i) volume[static_cast<size_t>(i * stride + l)] = line[i];
    }
    auto where = [&](size_t i) { return "place " + std::to_string(i / stride) + ", lane " + std::to_string(i % stride); };
    auto run = [&](const Dsp_Kernels& kernels) {
        std::vector<float> result = volume, scratch(levels_scratch_floats(n, synthesis_bank), NOT_A_NUMBER);
        kernels.synthesise_levels(synthesis_bank, result.data(), n, levels, stride, lanes, scratch.data());
        return result;
    };
    const std::vector<float> plain = run(swell::plain_dsp_kernels());
    for (const Dsp_Kernels& kernels : targets) {
        SCOPED_TRACE(testing::Message() << "target " << kernels.target_name);
        ASSERT_TRUE(same_floats(run(kernels), plain, "the lines", where));
    }
}

// One row with guards on both sides and a scratch full of NaN, which must not matter.
void check_row(const std::vector<Dsp_Kernels>& targets, int32_t n, Fill fill, Random& random)
{
    SCOPED_TRACE(testing::Message() << "n = " << n << ", " << name_of(fill));
    auto where = [](size_t i) { return "place " + std::to_string(static_cast<int64_t>(i) - GUARD_FLOATS); };
    const size_t scratch_size = scratch_floats(n, analysis_bank);

    for (bool analysis : {true, false}) {
        // A synthesis row holds the even places of its interleaved line, then the odd ones.
        const std::vector<float> line = make_line(n, fill, analysis ? analysis_bank : synthesis_bank, analysis, random);
        std::vector<float> row(static_cast<size_t>(n + 2 * GUARD_FLOATS), GUARD);
        for (int32_t i = 0; i < n; ++i) row[GUARD_FLOATS + (analysis ? i : i % 2 * (n / 2) + i / 2)] = line[i];
        auto run = [&](const Dsp_Kernels& kernels) {
            std::vector<float> result = row, scratch(scratch_size, NOT_A_NUMBER);
            if (analysis)
                kernels.analyse_row(analysis_bank, result.data() + GUARD_FLOATS, n, scratch.data());
            else
                kernels.synthesise_row(synthesis_bank, result.data() + GUARD_FLOATS, n, scratch.data());
            return result;
        };
        const std::vector<float> plain_row = run(swell::plain_dsp_kernels());
        for (const Dsp_Kernels& kernels : targets) {
            SCOPED_TRACE(testing::Message() << (analysis ? "analysis" : "synthesis") << ", target "
                                            << kernels.target_name);
            ASSERT_TRUE(same_floats(run(kernels), plain_row, "the row", where));
        }
    }

    // The low values alone: the full synthesis of the row with +0 high values, from a
    // row whose second half holds other values, which must not count.
    const std::vector<float> line = make_line(n, fill, synthesis_bank, false, random);
    std::vector<float> row(static_cast<size_t>(n + 2 * GUARD_FLOATS), GUARD);
    std::copy(line.begin(), line.end(), row.begin() + GUARD_FLOATS);
    std::vector<float> expected = row, scratch(scratch_size, NOT_A_NUMBER);
    std::fill_n(expected.begin() + GUARD_FLOATS + n / 2, n / 2, 0.0f);
    swell::plain_dsp_kernels().synthesise_row(synthesis_bank, expected.data() + GUARD_FLOATS, n, scratch.data());
    std::vector<Dsp_Kernels> with_plain = targets;
    with_plain.push_back(swell::plain_dsp_kernels());
    for (const Dsp_Kernels& kernels : with_plain) {
        SCOPED_TRACE(testing::Message() << "synthesis of low values, target " << kernels.target_name);
        std::vector<float> result = row;
        std::fill(scratch.begin(), scratch.end(), NOT_A_NUMBER);
        kernels.synthesise_low_row(synthesis_bank, result.data() + GUARD_FLOATS, n, scratch.data());
        ASSERT_TRUE(same_floats(result, expected, "the row", where));
    }
}

// The inverse spatial passes' lines as they come: the low values first, then the high
// ones, which are whole, +0, +0 but for one -0 (a value, which must be restored), or
// +0 in the first lanes only; or the whole line is +0, which is left as it is, or +0
// but for one -0 in its high values, which restores to +0 there.
enum class Zeros { none, high, high_but_one, high_in_some_lanes, all, all_but_one };
constexpr Zeros ZERO_CASES[] = {Zeros::none, Zeros::high, Zeros::high_but_one, Zeros::high_in_some_lanes,
                                Zeros::all, Zeros::all_but_one};

void zero_line(std::vector<float>& line, int32_t n, Zeros zeros, bool zeroed_lane, Random& random)
{
    if (zeros == Zeros::none || (zeros == Zeros::high_in_some_lanes && !zeroed_lane)) return;
    std::fill(line.begin() + n / 2, line.end(), 0.0f);
    if (zeros == Zeros::all || zeros == Zeros::all_but_one) std::fill(line.begin(), line.end(), 0.0f);
    if ((zeros == Zeros::high_but_one || zeros == Zeros::all_but_one) && zeroed_lane)
        line[static_cast<size_t>(n / 2 + random.below(n / 2))] = -0.0f;
}

// Blocks of columns in a volume whose rows are wider than the lanes (the floats
// between are guards), with a scratch full of NaN, which must not matter.
void check_sparse_columns(const std::vector<Dsp_Kernels>& targets, int32_t n, int32_t lanes, Fill fill, Zeros zeros,
                          Random& random)
{
    SCOPED_TRACE(testing::Message() << "n = " << n << ", " << lanes << " lanes, " << name_of(fill) << ", zeros "
                                    << static_cast<int>(zeros));
    const ptrdiff_t stride = lanes + 3;
    std::vector<float> volume(static_cast<size_t>(n * stride), GUARD);
    const int32_t odd_lane = random.below(lanes);
    for (int32_t l = 0; l < lanes; ++l) {
        std::vector<float> line = make_line(n, fill, synthesis_bank, false, random);
        // Low values at the even places of the interleaved line, high values at the odd ones.
        std::vector<float> halves(line.size());
        for (int32_t i = 0; i < n; ++i) halves[static_cast<size_t>(i % 2 * (n / 2) + i / 2)] = line[i];
        const bool one_lane = zeros == Zeros::high_but_one || zeros == Zeros::all_but_one;
        const bool zeroed_lane =
            one_lane ? l == odd_lane : l < (lanes + 1) / 2 || zeros != Zeros::high_in_some_lanes;
        zero_line(halves, n, zeros, zeroed_lane, random);
        for (int32_t i = 0; i < n; ++i) volume[static_cast<size_t>(i * stride + l)] = halves[i];
    }
    auto where = [&](size_t i) { return "place " + std::to_string(i / stride) + ", lane " + std::to_string(i % stride); };
    auto run = [&](const Dsp_Kernels& kernels) {
        std::vector<float> result = volume, scratch(scratch_floats(n, synthesis_bank), NOT_A_NUMBER);
        kernels.synthesise_sparse_columns(synthesis_bank, result.data(), n, stride, lanes, scratch.data());
        return result;
    };
    const std::vector<float> plain = run(swell::plain_dsp_kernels());
    for (const Dsp_Kernels& kernels : targets) {
        SCOPED_TRACE(testing::Message() << "target " << kernels.target_name);
        ASSERT_TRUE(same_floats(run(kernels), plain, "the lines", where));
    }
}

// One row with guards on both sides.
void check_sparse_row(const std::vector<Dsp_Kernels>& targets, int32_t n, Fill fill, Zeros zeros, Random& random)
{
    SCOPED_TRACE(testing::Message() << "n = " << n << ", " << name_of(fill) << ", zeros " << static_cast<int>(zeros));
    const std::vector<float> line = make_line(n, fill, synthesis_bank, false, random);
    std::vector<float> halves(line.size());
    for (int32_t i = 0; i < n; ++i) halves[static_cast<size_t>(i % 2 * (n / 2) + i / 2)] = line[i];
    zero_line(halves, n, zeros, true, random);
    std::vector<float> row(static_cast<size_t>(n + 2 * GUARD_FLOATS), GUARD);
    std::copy(halves.begin(), halves.end(), row.begin() + GUARD_FLOATS);
    auto where = [](size_t i) { return "place " + std::to_string(static_cast<int64_t>(i) - GUARD_FLOATS); };
    auto run = [&](const Dsp_Kernels& kernels) {
        std::vector<float> result = row, scratch(scratch_floats(n, synthesis_bank), NOT_A_NUMBER);
        kernels.synthesise_sparse_row(synthesis_bank, result.data() + GUARD_FLOATS, n, scratch.data());
        return result;
    };
    const std::vector<float> plain = run(swell::plain_dsp_kernels());
    for (const Dsp_Kernels& kernels : targets) {
        SCOPED_TRACE(testing::Message() << "target " << kernels.target_name);
        ASSERT_TRUE(same_floats(run(kernels), plain, "the row", where));
    }
}

void check_bytes(const std::vector<Dsp_Kernels>& targets, const std::vector<float>& samples)
{
    const int32_t count = static_cast<int32_t>(samples.size());
    auto run = [&](const Dsp_Kernels& kernels) {
        std::vector<uint8_t> bytes(samples.size() + GUARD_FLOATS, 0xA5);
        kernels.sample_bytes(samples.data(), count, bytes.data());
        return bytes;
    };
    const std::vector<uint8_t> plain_bytes = run(swell::plain_dsp_kernels());
    for (const Dsp_Kernels& kernels : targets) {
        const std::vector<uint8_t> bytes = run(kernels);
        for (size_t i = 0; i < plain_bytes.size(); ++i) {
            ASSERT_EQ(int{bytes[i]}, int{plain_bytes[i]})
                << "target " << kernels.target_name << ": first difference at index " << i
                << (i < samples.size() ? " for " + bits_of(samples[i]) : " (beyond the samples)");
        }
    }
}

}  // namespace

TEST(DspTargets, TheBestTargetIsChosenAndPlainIsTheReference)
{
    const std::vector<int64_t> targets = swell::dsp_targets();
    ASSERT_FALSE(targets.empty());
    EXPECT_EQ(targets.front(), swell::PLAIN_DSP_TARGET);
    EXPECT_EQ(swell::dsp_kernels().target, targets.back());
    EXPECT_STREQ(swell::dsp_kernels().target_name, swell::dsp_target_name(targets.back()));
    EXPECT_EQ(swell::plain_dsp_kernels().target, swell::PLAIN_DSP_TARGET);
    EXPECT_STREQ(swell::plain_dsp_kernels().target_name, "plain");
    std::string list;
    for (int64_t target : targets) list += std::string(" ") + swell::dsp_target_name(target);
    std::printf("kernel targets:%s; chosen: %s\n", list.c_str(), swell::dsp_kernels().target_name);
#if defined(__x86_64__) || defined(__i386__)
    // What Highway's AVX2 and AVX3 targets ask of the CPU (every such CPU also has F16C).
    const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("bmi2");
    const bool avx3 = avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
                      __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512bw");
    if (avx3) {
        EXPECT_STREQ(swell::dsp_kernels().target_name, "AVX3");
    } else if (avx2) {
        EXPECT_STREQ(swell::dsp_kernels().target_name, "AVX2");
    }
#endif
}

TEST(DspTargets, ForcingFillsTheTableWithThatTarget)
{
    for (int64_t target : swell::dsp_targets()) {
        ASSERT_TRUE(swell::force_dsp_target(target));
        EXPECT_EQ(swell::dsp_kernels().target, target);
        EXPECT_STREQ(swell::dsp_kernels().target_name, swell::dsp_target_name(target));
        EXPECT_EQ(swell::dsp_kernels().analyse_lanes == swell::plain_dsp_kernels().analyse_lanes,
                  target == swell::PLAIN_DSP_TARGET);
    }
    ASSERT_TRUE(swell::force_dsp_target(swell::BEST_DSP_TARGET));
    EXPECT_EQ(swell::dsp_kernels().target, swell::dsp_targets().back());
    // A target this build or this CPU lacks leaves the table as it is.
    EXPECT_FALSE(swell::force_dsp_target(int64_t{1} << 40));
    EXPECT_EQ(swell::dsp_kernels().target, swell::dsp_targets().back());
}

TEST_F(Every_Target, LaneKernelsMatchPlainForEveryLengthAndLaneCount)
{
    Random random{0x9E3779B97F4A7C15u};
    int32_t turn = 0;
    for (int32_t n = 2; n <= LONGEST; n += 2)
        for (int32_t lanes : {1, 3, 4, 5, 1 + n * 7 % 64}) {
            check_lanes(targets, {n, lanes, FILLS[turn++ % FILL_COUNT]}, random);
            if (HasFatalFailure()) return;
        }
    for (int32_t lanes = 1; lanes <= 64; ++lanes)
        for (int32_t n : {2, 4, 6, 8, 10, 16, 34})
            for (Fill fill : FILLS) {
                check_lanes(targets, {n, lanes, fill}, random);
                if (HasFatalFailure()) return;
            }
}

TEST_F(Every_Target, LaneKernelsKeepTheSignOfZeroSums)
{
    Random random{0x8BADF00D5EED1234u};
    for (int32_t n : {2, 4, 6, 8, 16, 34, 100})
        for (int32_t lanes : {1, 3, 8, 11, 32}) {
            check_lanes(targets, {n, lanes, Fill::signed_zeros}, random);
            if (HasFatalFailure()) return;
        }
}

// A GOP's 16 frames are held in registers at every level count down to a line of two;
// other lengths go through the lane kernel. Lane counts cover whole vector pairs, a
// single vector and single lanes at every width.
TEST_F(Every_Target, LevelKernelsMatchPlainForEveryLevelCountAndLaneCount)
{
    struct Levels_Case {
        int32_t n, levels;
    };
    Random random{0x2545F4914F6CDD1Du};
    int32_t turn = 0;
    for (const Levels_Case c : {Levels_Case{16, 1}, Levels_Case{16, 2}, Levels_Case{16, 3}, Levels_Case{16, 4},
                                Levels_Case{8, 3}, Levels_Case{12, 2}, Levels_Case{32, 3}})
        for (int32_t lanes : {1, 3, 4, 5, 8, 13, 16, 19, 24, 31, 32})
            for (Fill fill : {FILLS[turn++ % FILL_COUNT], Fill::signed_zeros}) {
                check_levels(targets, c.n, c.levels, lanes, fill, random);
                if (HasFatalFailure()) return;
            }
}

// The synthesis of every level, with levels and blocks whose values are +0 in all or
// some lanes, which are restored from their low values alone or left as they are.
TEST_F(Every_Target, SynthesisLevelKernelsMatchPlainWithZeroBands)
{
    struct Levels_Case {
        int32_t n, levels;
    };
    Random random{0x9E3779B97F4A7C15u};
    int32_t turn = 0;
    for (const Levels_Case c : {Levels_Case{16, 1}, Levels_Case{16, 2}, Levels_Case{16, 3}, Levels_Case{16, 4},
                                Levels_Case{8, 3}, Levels_Case{32, 3}})
        for (int32_t lanes : {1, 3, 4, 8, 13, 16, 24, 31, 32})
            for (uint32_t zeros : {0u, 1u, 1u | ZERO_LOWEST, 5u, 15u | ZERO_LOWEST, 2u | ZERO_SOME_LANES,
                                   3u | ZERO_LOWEST | ZERO_SOME_LANES})
                for (Fill fill : {FILLS[turn++ % FILL_COUNT], Fill::signed_zeros}) {
                    check_synthesis_levels(targets, c.n, c.levels, lanes, fill, zeros, random);
                    if (HasFatalFailure()) return;
                }
}

TEST_F(Every_Target, RowKernelsMatchPlainForEveryLength)
{
    Random random{0xD1B54A32D192ED03u};
    for (int32_t n = 2; n <= LONGEST; n += 2)
        for (Fill fill : FILLS) {
            check_row(targets, n, fill, random);
            if (HasFatalFailure()) return;
        }
}

TEST_F(Every_Target, RowKernelsKeepTheSignOfZeroSums)
{
    Random random{0x5EED8BADF00D4321u};
    for (int32_t n : {2, 4, 6, 8, 10, 16, 34, 100}) {
        check_row(targets, n, Fill::signed_zeros, random);
        if (HasFatalFailure()) return;
    }
}

// Full blocks take the vector tests and copies, other lane counts the gathered path;
// rows are long enough for whole vectors and rests at every width.
TEST_F(Every_Target, SparseSynthesisMatchesPlainWithZeroLines)
{
    Random random{0x3C6EF372FE94F82Bu};
    int32_t turn = 0;
    for (Zeros zeros : ZERO_CASES) {
        for (int32_t n : {2, 4, 6, 10, 36, 70, 136})
            for (int32_t lanes : {1, 7, 19, 31, 32}) {
                check_sparse_columns(targets, n, lanes, FILLS[turn++ % FILL_COUNT], zeros, random);
                if (HasFatalFailure()) return;
            }
        for (int32_t n : {2, 4, 6, 10, 18, 34, 44, 66, 130, 250}) {
            check_sparse_row(targets, n, FILLS[turn++ % FILL_COUNT], zeros, random);
            if (HasFatalFailure()) return;
        }
    }
}

TEST_F(Every_Target, ByteSamplesMatchPlainForEveryLengthAndByte)
{
    Random random{0x6A09E667F3BCC909u};
    for (int32_t count = 1; count <= 300; ++count) {
        std::vector<uint8_t> bytes(static_cast<size_t>(count));
        for (uint8_t& b : bytes) b = static_cast<uint8_t>(random.next());
        auto run = [&](const Dsp_Kernels& kernels) {
            std::vector<float> samples(bytes.size() + GUARD_FLOATS, GUARD);
            kernels.byte_samples(bytes.data(), count, samples.data());
            return samples;
        };
        const std::vector<float> plain = run(swell::plain_dsp_kernels());
        for (const Dsp_Kernels& kernels : targets) {
            SCOPED_TRACE(testing::Message() << count << " bytes, target " << kernels.target_name);
            ASSERT_TRUE(same_floats(run(kernels), plain, "the samples", [](size_t i) { return std::to_string(i); }));
        }
    }
}

TEST_F(Every_Target, SampleBytesMatchPlainForEveryLengthAndEdgeValue)
{
    // Every edge value at every place of a vector and of the leftover lanes.
    const std::vector<float> edges = edge_values();
    for (size_t shift = 0; shift < 8; ++shift) {
        SCOPED_TRACE(testing::Message() << "edge values shifted by " << shift);
        std::vector<float> samples(edges.size() + shift, 128.0f);
        std::copy(edges.begin(), edges.end(), samples.begin() + static_cast<ptrdiff_t>(shift));
        check_bytes(targets, samples);
        if (HasFatalFailure()) return;
    }
    Random random{0x2545F4914F6CDD1Du};
    for (int32_t count = 1; count <= LONGEST; ++count) {
        SCOPED_TRACE(testing::Message() << count << " samples");
        std::vector<float> samples(static_cast<size_t>(count));
        for (float& x : samples)
            x = random.next() % 4 == 0 ? draw(random, Fill::edges) : static_cast<float>(-40.0 + 340.0 * random.unit());
        check_bytes(targets, samples);
        if (HasFatalFailure()) return;
    }
}

// Kernels that differ from the plain ones by the kind of fault a target could bring:
// a reassociated sum, another rounding of halves, one ulp in a leftover lane.
namespace {

void analyse_lanes_outside_in(const Filter_Bank& bank, float* line, int32_t n, int32_t lanes, float* low, float* high,
                              ptrdiff_t out_stride)
{
    swell::mirror_extend_lanes(bank, line, n, lanes);
    auto sum = [&](const float* taps, int32_t reach, const float* x) {
        double total = 0.0;
        for (int32_t k = reach; k >= 1; --k)
            total += static_cast<double>(taps[k]) * (static_cast<double>(x[k * lanes]) + x[-k * lanes]);
        return static_cast<float>(total + static_cast<double>(taps[0]) * x[0]);
    };
    for (int32_t m = 0; m < n / 2; ++m)
        for (int32_t l = 0; l < lanes; ++l) {
            low[m * out_stride + l] = sum(bank.long_taps, 4, line + 2 * m * lanes + l);
            high[m * out_stride + l] = sum(bank.short_taps, 3, line + (2 * m + 1) * lanes + l);
        }
}

void sample_bytes_to_even(const float* samples, int32_t count, uint8_t* bytes)
{
    for (int32_t i = 0; i < count; ++i) {
        const float x = std::nearbyint(samples[i]);
        bytes[i] = static_cast<uint8_t>(!(x > 0.0f) ? 0.0f : x > 255.0f ? 255.0f : x);
    }
}

void synthesise_row_last_ulp(const Filter_Bank& bank, float* row, int32_t n, float* scratch)
{
    swell::plain_dsp_kernels().synthesise_row(bank, row, n, scratch);
    row[n - 1] = std::nextafter(row[n - 1], INF);
}

}  // namespace

TEST(DspStartupCheck, PassesEveryTargetAndCatchesKernelsThatDiffer)
{
    for (int64_t target : swell::dsp_targets()) {
        ASSERT_TRUE(swell::force_dsp_target(target));
        EXPECT_TRUE(swell::matches_plain_kernels(swell::dsp_kernels())) << swell::dsp_target_name(target);
    }
    ASSERT_TRUE(swell::force_dsp_target(swell::BEST_DSP_TARGET));

    const Dsp_Kernels best = swell::dsp_kernels();
    Dsp_Kernels outside_in = best, to_even = best, last_ulp = best;
    outside_in.analyse_lanes = analyse_lanes_outside_in;
    to_even.sample_bytes = sample_bytes_to_even;
    last_ulp.synthesise_row = synthesise_row_last_ulp;
    for (const Dsp_Kernels* faulty : {&outside_in, &to_even, &last_ulp}) {
        EXPECT_FALSE(swell::matches_plain_kernels(*faulty));
        // The choice falls back to the next table in the list, and to plain at the end.
        const Dsp_Kernels chosen = swell::first_sound_kernels(std::vector<Dsp_Kernels>{*faulty, best});
        EXPECT_EQ(chosen.analyse_lanes, best.analyse_lanes);
        EXPECT_EQ(chosen.synthesise_row, best.synthesise_row);
        EXPECT_EQ(chosen.sample_bytes, best.sample_bytes);
        const Dsp_Kernels plain = swell::first_sound_kernels(std::vector<Dsp_Kernels>{*faulty});
        EXPECT_EQ(plain.target, swell::PLAIN_DSP_TARGET);
        EXPECT_EQ(plain.analyse_lanes, swell::plain_dsp_kernels().analyse_lanes);
    }
}
