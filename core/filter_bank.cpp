#include "core/filter_bank.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/codec_error.h"

namespace swell {

// The synthesis kernels mix the synthesis low-pass taps (the analysis high-pass with
// odd-distance signs flipped) and the synthesis high-pass taps (the analysis low-pass,
// likewise) because they run on a line of interleaved low and high values.
const Filter_Bank analysis_bank = {
    4,
    {0.852699f, 0.377403f, -0.110624f, -0.023849f, 0.037829f},
    {0.788485f, -0.418092f, -0.040690f, 0.064539f},
};

const Filter_Bank synthesis_bank = {
    4,
    {0.852699f, 0.418092f, -0.110624f, -0.064539f, 0.037829f},
    {0.788485f, -0.377403f, -0.040690f, 0.023849f},
};

void mirror_extend_lanes(const Filter_Bank& bank, float* line, int32_t n, int32_t lanes)
{
    float* first = line;
    float* last = line + static_cast<ptrdiff_t>(n - 1) * lanes;
    // Increasing distance, left before right: on lines shorter than the margin the
    // reads then land on places already written, giving the periodic mirror.
    for (int32_t i = 1; i <= bank.half_length; ++i) {
        const ptrdiff_t step = static_cast<ptrdiff_t>(i) * lanes;
        copy_lane_row(first - step, first + step, lanes);
        copy_lane_row(last + step, last - step, lanes);
    }
}

void mirror_extend(const Filter_Bank& bank, float* first, float* last)
{
    mirror_extend_lanes(bank, first, static_cast<int32_t>(last - first) + 1, 1);
}

// The lane count is a constant for full blocks so that the lane loop vectorises;
// every lane still computes exactly the kernels' sums in their order.
template <int32_t FIXED_LANES>
static void analyse(const Filter_Bank& bank, const float* __restrict line, int32_t n, int32_t runtime_lanes,
                    float* __restrict low, float* __restrict high, ptrdiff_t out_stride)
{
    const int32_t lanes = FIXED_LANES > 0 ? FIXED_LANES : runtime_lanes;
    const ptrdiff_t stride = lanes;
    for (int32_t m = 0; m < n / 2; ++m) {
        const float* even = line + 2 * m * stride;
        const float* odd = even + stride;
        float* low_out = low + m * out_stride;
        float* high_out = high + m * out_stride;
        for (int32_t l = 0; l < lanes; ++l) {
            low_out[l] = static_cast<float>(filter_9tap(bank.long_taps, even + l, stride));
            high_out[l] = static_cast<float>(filter_7tap(bank.short_taps, odd + l, stride));
        }
    }
}

template <int32_t FIXED_LANES>
static void synthesise(const Filter_Bank& bank, const float* __restrict line, int32_t n, int32_t runtime_lanes,
                       float* __restrict out, ptrdiff_t out_stride)
{
    const int32_t lanes = FIXED_LANES > 0 ? FIXED_LANES : runtime_lanes;
    const ptrdiff_t stride = lanes;
    for (int32_t m = 0; m < n / 2; ++m) {
        const float* even = line + 2 * m * stride;
        const float* odd = even + stride;
        float* even_out = out + 2 * m * out_stride;
        float* odd_out = even_out + out_stride;
        for (int32_t l = 0; l < lanes; ++l) {
            even_out[l] = static_cast<float>(filter_7tap(bank.short_taps, even + l, stride));
            odd_out[l] = static_cast<float>(filter_9tap(bank.long_taps, odd + l, stride));
        }
    }
}

void analysis_step_lanes(const Filter_Bank& bank, float* line, int32_t n, int32_t lanes, float* low, float* high,
                         ptrdiff_t out_stride)
{
    mirror_extend_lanes(bank, line, n, lanes);
    if (lanes == TRANSFORM_LANES) {
        analyse<TRANSFORM_LANES>(bank, line, n, lanes, low, high, out_stride);
    } else if (lanes == 1) {
        analyse<1>(bank, line, n, lanes, low, high, out_stride);
    } else {
        analyse<0>(bank, line, n, lanes, low, high, out_stride);
    }
}

void synthesis_step_lanes(const Filter_Bank& bank, float* line, int32_t n, int32_t lanes, float* out,
                          ptrdiff_t out_stride)
{
    mirror_extend_lanes(bank, line, n, lanes);
    if (lanes == TRANSFORM_LANES) {
        synthesise<TRANSFORM_LANES>(bank, line, n, lanes, out, out_stride);
    } else if (lanes == 1) {
        synthesise<1>(bank, line, n, lanes, out, out_stride);
    } else {
        synthesise<0>(bank, line, n, lanes, out, out_stride);
    }
}

void analysis_step(const Filter_Bank& bank, float* line, int32_t n, float* low, float* high)
{
    analysis_step_lanes(bank, line, n, 1, low, high, 1);
}

void synthesis_step(const Filter_Bank& bank, float* line, int32_t n, const float* low, const float* high, float* out)
{
    for (int32_t m = 0; m < n / 2; ++m) {
        line[2 * m] = low[m];
        line[2 * m + 1] = high[m];
    }
    synthesis_step_lanes(bank, line, n, 1, out, 1);
}

Scratch_Line::Scratch_Line(size_t floats)
    : data_(static_cast<float*>(std::malloc(std::max<size_t>(floats, 1) * sizeof(float))))
{
    if (data_ == nullptr) fail(Error_Code::scratch_allocation);
}

Scratch_Line::~Scratch_Line()
{
    std::free(data_);
}

}  // namespace swell
