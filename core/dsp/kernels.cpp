#include "core/dsp/kernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/dsp/vector_kernels.h"
#include "core/numeric.h"

namespace swell {

// The plain kernels: the filter bank's own steps, one line at a time for rows.

static void plain_analyse_row(const Filter_Bank& bank, float* row, int32_t n, float* scratch)
{
    float* line = scratch + bank.half_length;
    std::copy(row, row + n, line);
    analysis_step(bank, line, n, row, row + n / 2);
}

static void plain_synthesise_row(const Filter_Bank& bank, float* row, int32_t n, float* scratch)
{
    synthesis_step(bank, scratch + bank.half_length, n, row, row + n / 2, row);
}

static void plain_synthesise_low_row(const Filter_Bank& bank, float* row, int32_t n, float* scratch)
{
    std::fill_n(row + n / 2, n / 2, 0.0f);
    plain_synthesise_row(bank, row, n, scratch);
}

// The definition: the line with +0 written at its odd places, synthesised in full.
static void plain_synthesise_low_lanes(const Filter_Bank& bank, float* line, int32_t n, int32_t lanes, float* out,
                                       ptrdiff_t out_stride)
{
    for (int32_t i = 1; i < n; i += 2) std::fill_n(line + static_cast<ptrdiff_t>(i) * lanes, lanes, 0.0f);
    synthesis_step_lanes(bank, line, n, lanes, out, out_stride);
}

void gathered_analyse_levels(Analyse_Lanes analyse_lanes, const Filter_Bank& bank, float* first, int32_t n,
                             int32_t levels, ptrdiff_t stride, int32_t lanes, float* scratch)
{
    float* block = scratch;
    float* line = scratch + static_cast<ptrdiff_t>(n) * TRANSFORM_LANES + static_cast<ptrdiff_t>(bank.half_length) * lanes;
    gather_lines_ahead(first, n, stride, lanes, line);
    // Every level reads the floats that a level-by-level pass would read back from
    // the volume, so no value changes.
    for (int32_t level = 0, length = n; level < levels; ++level, length /= 2) {
        if (level > 0) std::memcpy(line, block, static_cast<size_t>(length) * lanes * sizeof(float));
        analyse_lanes(bank, line, length, lanes, block, block + (length / 2) * lanes, lanes);
    }
    for (int32_t i = 0; i < n; ++i) copy_lane_row(first + i * stride, block + static_cast<ptrdiff_t>(i) * lanes, lanes);
}

static void plain_analyse_levels(const Filter_Bank& bank, float* first, int32_t n, int32_t levels, ptrdiff_t stride,
                                 int32_t lanes, float* scratch)
{
    gathered_analyse_levels(analysis_step_lanes, bank, first, n, levels, stride, lanes, scratch);
}

void gathered_synthesise_levels(Synthesise_Lanes synthesise_lanes, Synthesise_Lanes synthesise_low_lanes,
                                const Filter_Bank& bank, float* first, int32_t n, int32_t levels, ptrdiff_t stride,
                                int32_t lanes, float* scratch)
{
    float* block = scratch;
    float* line = scratch + static_cast<ptrdiff_t>(n) * TRANSFORM_LANES + static_cast<ptrdiff_t>(bank.half_length) * lanes;
    gather_lines_ahead(first, n, stride, lanes, block);
    bool restored = false;
    for (int32_t level = 0, half = n >> levels; level < levels; ++level, half *= 2) {
        const int64_t band = static_cast<int64_t>(half) * lanes;
        if (all_positive_zero(block + band, band)) {
            if (all_positive_zero(block, band)) continue;
            restored = true;
            for (int32_t m = 0; m < half; ++m)
                copy_lane_row(line + (2 * m) * lanes, block + static_cast<ptrdiff_t>(m) * lanes, lanes);
            synthesise_low_lanes(bank, line, 2 * half, lanes, block, lanes);
            continue;
        }
        // Interleave: low values on even, high values on odd places.
        for (int32_t m = 0; m < half; ++m) {
            float* even = line + (2 * m) * lanes;
            copy_lane_row(even, block + static_cast<ptrdiff_t>(m) * lanes, lanes);
            copy_lane_row(even + lanes, block + static_cast<ptrdiff_t>(half + m) * lanes, lanes);
        }
        synthesise_lanes(bank, line, 2 * half, lanes, block, lanes);
        restored = true;
    }
    if (!restored) return;
    for (int32_t i = 0; i < n; ++i) copy_lane_row(first + i * stride, block + static_cast<ptrdiff_t>(i) * lanes, lanes);
}

static void plain_synthesise_levels(const Filter_Bank& bank, float* first, int32_t n, int32_t levels,
                                    ptrdiff_t stride, int32_t lanes, float* scratch)
{
    gathered_synthesise_levels(synthesis_step_lanes, plain_synthesise_low_lanes, bank, first, n, levels, stride,
                               lanes, scratch);
}

void tested_synthesise_row(Synthesise_Row synthesise_row, Synthesise_Row synthesise_low_row, const Filter_Bank& bank,
                           float* row, int32_t n, float* scratch)
{
    const int32_t half = n / 2;
    if (!all_positive_zero(row + half, half)) {
        synthesise_row(bank, row, n, scratch);
    } else if (!all_positive_zero(row, half)) {
        synthesise_low_row(bank, row, n, scratch);
    }
}

// Whether `rows` rows of `lanes` floats, `stride` apart, are all +0.
static bool rows_positive_zero(const float* first, int32_t rows, ptrdiff_t stride, int32_t lanes)
{
    for (int32_t r = 0; r < rows; ++r)
        if (!all_positive_zero(first + r * stride, lanes)) return false;
    return true;
}

void gathered_synthesise_columns(Synthesise_Lanes synthesise_lanes, Synthesise_Lanes synthesise_low_lanes,
                                 const Filter_Bank& bank, float* first, int32_t n, ptrdiff_t stride, int32_t lanes,
                                 float* scratch)
{
    const int32_t half = n / 2;
    float* line = scratch + static_cast<ptrdiff_t>(bank.half_length) * lanes;
    if (rows_positive_zero(first + half * stride, half, stride, lanes)) {
        if (rows_positive_zero(first, half, stride, lanes)) return;
        for (int32_t m = 0; m < half; ++m) copy_lane_row(line + (2 * m) * lanes, first + m * stride, lanes);
        synthesise_low_lanes(bank, line, n, lanes, first, stride);
        return;
    }
    for (int32_t m = 0; m < half; ++m) {
        float* even = line + (2 * m) * lanes;
        copy_lane_row(even, first + m * stride, lanes);
        copy_lane_row(even + lanes, first + (half + m) * stride, lanes);
    }
    synthesise_lanes(bank, line, n, lanes, first, stride);
}

static void plain_synthesise_sparse_row(const Filter_Bank& bank, float* row, int32_t n, float* scratch)
{
    tested_synthesise_row(plain_synthesise_row, plain_synthesise_low_row, bank, row, n, scratch);
}

static void plain_synthesise_sparse_columns(const Filter_Bank& bank, float* first, int32_t n, ptrdiff_t stride,
                                            int32_t lanes, float* scratch)
{
    gathered_synthesise_columns(synthesis_step_lanes, plain_synthesise_low_lanes, bank, first, n, stride, lanes,
                                scratch);
}

static void plain_sample_bytes(const float* samples, int32_t count, uint8_t* bytes)
{
    for (int32_t i = 0; i < count; ++i) {
        const int32_t x = nearest_integer(samples[i]);
        bytes[i] = static_cast<uint8_t>(x < 0 ? 0 : x > 255 ? 255 : x);
    }
}

static void plain_byte_samples(const uint8_t* bytes, int32_t count, float* samples)
{
    for (int32_t i = 0; i < count; ++i) samples[i] = bytes[i];
}

static constexpr Dsp_Kernels PLAIN_KERNELS = {
    analysis_step_lanes,      synthesis_step_lanes,     plain_synthesise_low_lanes, plain_analyse_levels,
    plain_synthesise_levels,  plain_analyse_row,        plain_synthesise_row,       plain_synthesise_low_row,
    plain_synthesise_sparse_row, plain_synthesise_sparse_columns,
    plain_sample_bytes,
    plain_byte_samples,       PLAIN_DSP_TARGET,         "plain",
};

static Dsp_Kernels kernels_for(int64_t target)
{
    Dsp_Kernels table = PLAIN_KERNELS;
    if (target != PLAIN_DSP_TARGET) fill_vector_kernels(table, target);
    return table;
}

// ---------------------------------------------------------------------------------
// The start-up check: every kernel once on a small fixed input, against the plain
// kernels. Lines of CHECK_LANES lanes fill the two vectors of 8 doubles that walk a
// line together and leave lanes over; rows of CHECK_ROW samples give 22 outputs of
// each kind, whole vectors and a rest at every width.

constexpr int32_t CHECK_LENGTH = 20;
constexpr int32_t CHECK_LANES = 19;
constexpr int32_t CHECK_ROW = 44;
constexpr int32_t CHECK_MARGIN = 4;  // both banks' half_length
constexpr int32_t CHECK_LANE_FLOATS = (CHECK_LENGTH + 2 * CHECK_MARGIN) * CHECK_LANES;
constexpr int32_t CHECK_SCRATCH = (CHECK_ROW + 2 * CHECK_MARGIN) * TRANSFORM_LANES;

// Mixed signs and magnitudes from 2^-12 to 2^12 with full mantissas, so that pair
// sums and products round.
static float check_value(uint32_t i)
{
    const uint32_t h = (i + 1) * 2654435761u;
    const float mantissa = 1.0f + static_cast<float>(h >> 9) / 8388608.0f;
    const float magnitude = std::ldexp(mantissa, static_cast<int>((h >> 3) % 25) - 12);
    return h & 1 ? -magnitude : magnitude;
}

// At distances 1 and 2 from `centre`, values t2 * 2^40 and -t1 * 2^40: their products
// with t1 and t2 cancel exactly, so the bits the other terms lost to them show in the
// output centred there, as would another order of additions or a fused multiply-add.
static void plant_cancellation(float* line, const float* taps, int32_t centre, ptrdiff_t stride)
{
    line[(centre + 1) * stride] = std::ldexp(taps[2], 40);
    line[(centre + 2) * stride] = -std::ldexp(taps[1], 40);
}

static bool same_bits(const float* a, const float* b, int32_t count)
{
    return std::memcmp(a, b, static_cast<size_t>(count) * sizeof(float)) == 0;
}

static bool lanes_match(const Dsp_Kernels& kernels)
{
    // Lane l starts at place l % 6, so that each output position meets planted values.
    float input[CHECK_LANE_FLOATS] = {};
    for (int32_t i = 0; i < CHECK_LANE_FLOATS; ++i) input[i] = check_value(static_cast<uint32_t>(i));
    float* first = input + CHECK_MARGIN * CHECK_LANES;
    for (int32_t l = 0; l < CHECK_LANES; ++l) {
        plant_cancellation(first + l, analysis_bank.long_taps, 2 * (l % 6), CHECK_LANES);
        plant_cancellation(first + l, synthesis_bank.long_taps, 2 * (l % 6) + 1 + 4, CHECK_LANES);
    }
    constexpr int32_t OUT = CHECK_LENGTH * CHECK_LANES;
    float line[CHECK_LANE_FLOATS], expected_line[CHECK_LANE_FLOATS], out[OUT], expected[OUT];
    for (const Filter_Bank* bank : {&analysis_bank, &synthesis_bank}) {
        std::memcpy(line, input, sizeof input);
        std::memcpy(expected_line, input, sizeof input);
        const bool analysis = bank == &analysis_bank;
        float* at = line + CHECK_MARGIN * CHECK_LANES;
        float* expected_at = expected_line + CHECK_MARGIN * CHECK_LANES;
        if (analysis) {
            constexpr int32_t HALF = OUT / 2;
            PLAIN_KERNELS.analyse_lanes(*bank, expected_at, CHECK_LENGTH, CHECK_LANES, expected, expected + HALF,
                                        CHECK_LANES);
            kernels.analyse_lanes(*bank, at, CHECK_LENGTH, CHECK_LANES, out, out + HALF, CHECK_LANES);
        } else {
            PLAIN_KERNELS.synthesise_lanes(*bank, expected_at, CHECK_LENGTH, CHECK_LANES, expected, CHECK_LANES);
            kernels.synthesise_lanes(*bank, at, CHECK_LENGTH, CHECK_LANES, out, CHECK_LANES);
        }
        if (!same_bits(out, expected, OUT) || !same_bits(line, expected_line, CHECK_LANE_FLOATS)) return false;
    }
    // The same line's low values alone: the values at its odd places must not count.
    std::memcpy(line, input, sizeof input);
    std::memcpy(expected_line, input, sizeof input);
    PLAIN_KERNELS.synthesise_low_lanes(synthesis_bank, expected_line + CHECK_MARGIN * CHECK_LANES, CHECK_LENGTH,
                                       CHECK_LANES, expected, CHECK_LANES);
    kernels.synthesise_low_lanes(synthesis_bank, line + CHECK_MARGIN * CHECK_LANES, CHECK_LENGTH, CHECK_LANES, out,
                                 CHECK_LANES);
    return same_bits(out, expected, OUT);
}

// A GOP's temporal lines: 16 frames of CHECK_LANES lanes, rows wider than the lanes,
// three and four levels.
static bool levels_match(const Dsp_Kernels& kernels)
{
    constexpr int32_t FRAMES = 16;
    constexpr ptrdiff_t STRIDE = CHECK_LANES + 4;
    constexpr int32_t FLOATS = FRAMES * STRIDE;
    float input[FLOATS];
    for (int32_t i = 0; i < FLOATS; ++i) input[i] = check_value(static_cast<uint32_t>(2000 + i));
    for (int32_t l = 0; l < CHECK_LANES; ++l) plant_cancellation(input + l, analysis_bank.long_taps, 2 * (l % 6), STRIDE);
    float volume[FLOATS], expected[FLOATS], scratch[(2 * FRAMES + 2 * CHECK_MARGIN) * TRANSFORM_LANES];
    for (int32_t levels : {3, 4}) {
        std::memcpy(volume, input, sizeof input);
        std::memcpy(expected, input, sizeof input);
        PLAIN_KERNELS.analyse_levels(analysis_bank, expected, FRAMES, levels, STRIDE, CHECK_LANES, scratch);
        kernels.analyse_levels(analysis_bank, volume, FRAMES, levels, STRIDE, CHECK_LANES, scratch);
        if (!same_bits(volume, expected, FLOATS)) return false;
    }
    return true;
}

// Their inverse on the same lines, whole and with the high values of the coarsest
// level, then of the two coarsest levels, set to +0 in every lane.
static bool synthesis_levels_match(const Dsp_Kernels& kernels)
{
    constexpr int32_t FRAMES = 16;
    constexpr ptrdiff_t STRIDE = CHECK_LANES + 4;
    constexpr int32_t FLOATS = FRAMES * STRIDE;
    float input[FLOATS];
    for (int32_t i = 0; i < FLOATS; ++i) input[i] = check_value(static_cast<uint32_t>(3000 + i));
    for (int32_t l = 0; l < CHECK_LANES; ++l) plant_cancellation(input + l, synthesis_bank.long_taps, 2 * (l % 6) + 1, STRIDE);
    float volume[FLOATS], expected[FLOATS], scratch[(2 * FRAMES + 2 * CHECK_MARGIN) * TRANSFORM_LANES];
    for (int32_t zeroed : {0, 1, 2})
        for (int32_t levels : {3, 4}) {
            std::memcpy(volume, input, sizeof input);
            for (int32_t j = 0, half = FRAMES >> levels; j < zeroed; ++j, half *= 2)
                std::fill_n(volume + half * STRIDE, half * STRIDE, 0.0f);
            std::memcpy(expected, volume, sizeof volume);
            PLAIN_KERNELS.synthesise_levels(synthesis_bank, expected, FRAMES, levels, STRIDE, CHECK_LANES, scratch);
            kernels.synthesise_levels(synthesis_bank, volume, FRAMES, levels, STRIDE, CHECK_LANES, scratch);
            if (!same_bits(volume, expected, FLOATS)) return false;
        }
    return true;
}

static bool rows_match(const Dsp_Kernels& kernels)
{
    float input[CHECK_ROW];
    for (int32_t i = 0; i < CHECK_ROW; ++i) input[i] = check_value(static_cast<uint32_t>(1000 + i));
    for (int32_t centre : {2, 13, 24, 35}) plant_cancellation(input, analysis_bank.long_taps, centre & ~1, 1);
    float row[CHECK_ROW], expected[CHECK_ROW], scratch[CHECK_SCRATCH];
    std::memcpy(row, input, sizeof input);
    std::memcpy(expected, input, sizeof input);
    PLAIN_KERNELS.analyse_row(analysis_bank, expected, CHECK_ROW, scratch);
    kernels.analyse_row(analysis_bank, row, CHECK_ROW, scratch);
    if (!same_bits(row, expected, CHECK_ROW)) return false;
    // The analysis output as a synthesis input: low values first, then high ones.
    PLAIN_KERNELS.synthesise_row(synthesis_bank, expected, CHECK_ROW, scratch);
    kernels.synthesise_row(synthesis_bank, row, CHECK_ROW, scratch);
    if (!same_bits(row, expected, CHECK_ROW)) return false;
    // The low values alone, with other values where the high ones would be.
    std::memcpy(row, input, sizeof input);
    std::memcpy(expected, input, sizeof input);
    PLAIN_KERNELS.synthesise_low_row(synthesis_bank, expected, CHECK_ROW, scratch);
    kernels.synthesise_low_row(synthesis_bank, row, CHECK_ROW, scratch);
    return same_bits(row, expected, CHECK_ROW);
}

// The inverse spatial passes' lines with their +0 tests: a row and blocks of columns
// (a full block and CHECK_LANES) in rows wider than the lanes, whole, with +0 high
// values and all +0, each of the last two also with a -0 in one lane or place of the
// high values, which must count as a value (a line of +0 and one -0 restores to +0).
static bool sparse_match(const Dsp_Kernels& kernels)
{
    constexpr ptrdiff_t STRIDE = TRANSFORM_LANES + 3;
    constexpr int32_t FLOATS = CHECK_LENGTH * STRIDE;
    float input[FLOATS], block[FLOATS], expected[FLOATS], scratch[CHECK_SCRATCH];
    for (int32_t i = 0; i < FLOATS; ++i) input[i] = check_value(static_cast<uint32_t>(4000 + i));
    for (int32_t l = 0; l < TRANSFORM_LANES; ++l)
        plant_cancellation(input + l, synthesis_bank.long_taps, 2 * (l % 5), STRIDE);
    float row_input[CHECK_ROW], row[CHECK_ROW], expected_row[CHECK_ROW];
    for (int32_t i = 0; i < CHECK_ROW; ++i) row_input[i] = check_value(static_cast<uint32_t>(5000 + i));
    for (int32_t zeroed : {0, 1, 2, 3, 4}) {
        // 1 and 2: +0 high values, with a -0 in 1; 3 and 4: all +0, with a -0 in 4.
        std::memcpy(block, input, sizeof input);
        std::memcpy(row, row_input, sizeof row_input);
        std::fill_n(block + CHECK_LENGTH / 2 * STRIDE, zeroed > 0 ? CHECK_LENGTH / 2 * STRIDE : 0, 0.0f);
        std::fill_n(row + CHECK_ROW / 2, zeroed > 0 ? CHECK_ROW / 2 : 0, 0.0f);
        std::fill_n(block, zeroed > 2 ? FLOATS : 0, 0.0f);
        std::fill_n(row, zeroed > 2 ? CHECK_ROW : 0, 0.0f);
        if (zeroed == 1 || zeroed == 4) {
            block[(CHECK_LENGTH - 1) * STRIDE + 17] = -0.0f;
            row[CHECK_ROW - 3] = -0.0f;
        }
        for (int32_t lanes : {TRANSFORM_LANES, CHECK_LANES}) {
            float restored[FLOATS];
            std::memcpy(expected, block, sizeof block);
            std::memcpy(restored, block, sizeof block);
            PLAIN_KERNELS.synthesise_sparse_columns(synthesis_bank, expected, CHECK_LENGTH, STRIDE, lanes, scratch);
            kernels.synthesise_sparse_columns(synthesis_bank, restored, CHECK_LENGTH, STRIDE, lanes, scratch);
            if (!same_bits(restored, expected, FLOATS)) return false;
        }
        std::memcpy(expected_row, row, sizeof row);
        PLAIN_KERNELS.synthesise_sparse_row(synthesis_bank, expected_row, CHECK_ROW, scratch);
        kernels.synthesise_sparse_row(synthesis_bank, row, CHECK_ROW, scratch);
        if (!same_bits(row, expected_row, CHECK_ROW)) return false;
    }
    return true;
}

static bool sample_bytes_match(const Dsp_Kernels& kernels)
{
    // Halves on both sides of each rounding edge, both clamps and NaN, over two
    // vectors of 8 lanes and a rest.
    static constexpr float SAMPLES[] = {
        -1.5f, -0.5f, -0.49999997f, 0.0f, 0.49999997f, 0.5f, 1.5f,   2.5f,   3.5f,  126.5f, 127.49999f, 127.5f,
        254.5f, 254.50002f, 255.0f, 255.5f, 256.0f, 1e20f, -1e20f, std::numeric_limits<float>::quiet_NaN(), 64.25f, 200.75f, 17.5f,
    };
    constexpr int32_t COUNT = sizeof SAMPLES / sizeof SAMPLES[0];
    uint8_t bytes[COUNT], expected[COUNT];
    PLAIN_KERNELS.sample_bytes(SAMPLES, COUNT, expected);
    kernels.sample_bytes(SAMPLES, COUNT, bytes);
    return std::memcmp(bytes, expected, COUNT) == 0;
}

// Every byte value, over whole vectors of 16 lanes and a rest.
static bool byte_samples_match(const Dsp_Kernels& kernels)
{
    constexpr int32_t COUNT = 256 + 7;
    uint8_t bytes[COUNT];
    for (int32_t i = 0; i < COUNT; ++i) bytes[i] = static_cast<uint8_t>(255 - i % 256);
    float samples[COUNT], expected[COUNT];
    PLAIN_KERNELS.byte_samples(bytes, COUNT, expected);
    kernels.byte_samples(bytes, COUNT, samples);
    return same_bits(samples, expected, COUNT);
}

bool matches_plain_kernels(const Dsp_Kernels& kernels)
{
    return lanes_match(kernels) && levels_match(kernels) && synthesis_levels_match(kernels) && rows_match(kernels) && sparse_match(kernels) && sample_bytes_match(kernels) &&
           byte_samples_match(kernels);
}

Dsp_Kernels first_sound_kernels(std::span<const Dsp_Kernels> best_first)
{
    for (const Dsp_Kernels& kernels : best_first)
        if (matches_plain_kernels(kernels)) return kernels;
    return PLAIN_KERNELS;
}

// The best target this CPU runs whose kernels pass the start-up check.
static Dsp_Kernels best_sound_kernels()
{
    const std::vector<int64_t> targets = vector_targets();
    std::vector<Dsp_Kernels> best_first;
    for (auto target = targets.rbegin(); target != targets.rend(); ++target) best_first.push_back(kernels_for(*target));
    return first_sound_kernels(best_first);
}

static Dsp_Kernels& table()
{
    static Dsp_Kernels kernels = best_sound_kernels();
    return kernels;
}

const Dsp_Kernels& dsp_kernels()
{
    return table();
}

const Dsp_Kernels& plain_dsp_kernels()
{
    return PLAIN_KERNELS;
}

std::vector<int64_t> dsp_targets()
{
    std::vector<int64_t> targets{PLAIN_DSP_TARGET};
    for (int64_t target : vector_targets()) targets.push_back(target);
    return targets;
}

bool force_dsp_target(int64_t target)
{
    const std::vector<int64_t> targets = dsp_targets();
    if (target != BEST_DSP_TARGET && std::find(targets.begin(), targets.end(), target) == targets.end()) return false;
    table() = target == BEST_DSP_TARGET ? best_sound_kernels() : kernels_for(target);
    return true;
}

const char* dsp_target_name(int64_t target)
{
    return target == PLAIN_DSP_TARGET ? "plain" : vector_target_name(target);
}

}  // namespace swell
