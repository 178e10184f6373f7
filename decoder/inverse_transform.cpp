#include "decoder/inverse_transform.h"

#include <algorithm>
#include <cstring>

#include "core/dsp/kernels.h"
#include "core/filter_bank.h"

namespace swell {

// Restores lines of n samples `stride` apart whose low values sit at positions
// 0..n/2-1 and high values after them, for `count` neighbouring lines at `first`.
static void synthesise_lines(float* first, int32_t n, ptrdiff_t stride, int64_t count, float* scratch)
{
    const int32_t margin = synthesis_bank.half_length;
    const int32_t half = n / 2;
    for (int64_t done = 0; done < count; done += TRANSFORM_LANES) {
        const int32_t lanes = static_cast<int32_t>(std::min<int64_t>(TRANSFORM_LANES, count - done));
        float* line = scratch + static_cast<ptrdiff_t>(margin) * lanes;
        float* lines = first + done;
        // Interleave: low values on even, high values on odd places.
        const size_t bytes = static_cast<size_t>(lanes) * sizeof(float);
        for (int32_t m = 0; m < half; ++m) {
            float* even = line + (2 * m) * lanes;
            std::memcpy(even, lines + m * stride, bytes);
            std::memcpy(even + lanes, lines + (half + m) * stride, bytes);
        }
        dsp_kernels().synthesise_lanes(synthesis_bank, line, n, lanes, lines, stride);
    }
}

// Lines are split among threads as in the forward transform.
static constexpr int64_t TEMPORAL_GRAIN = 64;
static constexpr int64_t VERTICAL_GRAIN = 4;
static constexpr int64_t HORIZONTAL_GRAIN = 32;

void inverse_transform(Gop_Volume& volume, int32_t component, const Gop_Threads& threads)
{
    Image_BW& image = volume.components[component];
    const int32_t frames = image.padded_frames;
    const int32_t rows = image.padded_rows;
    const int32_t cols = image.padded_cols;
    const int32_t levels = volume.levels;
    const int64_t frame_stride = image.frame_stride();
    const size_t scratch_size = scratch_floats(std::max({frames, rows, cols}), synthesis_bank);
    const Dsp_Kernels& kernels = dsp_kernels();
    float* samples = image.samples.data();

    for (int32_t rh = rows >> levels, ch = cols >> levels, level = 0; level < levels; ++level, rh *= 2, ch *= 2) {
        const int32_t rn = 2 * rh;
        const int32_t cn = 2 * ch;
        threads.split(int64_t{frames} * rn, HORIZONTAL_GRAIN, [&](int64_t begin, int64_t end) {
            Scratch_Line scratch(scratch_size);
            for (int64_t item = begin; item < end; ++item) {
                float* row = samples + (item / rn) * frame_stride + (item % rn) * cols;
                kernels.synthesise_row(synthesis_bank, row, cn, scratch.data());
            }
        });
        const int64_t column_groups = (cn + TRANSFORM_LANES - 1) / TRANSFORM_LANES;
        threads.split(frames * column_groups, VERTICAL_GRAIN, [&](int64_t begin, int64_t end) {
            Scratch_Line scratch(scratch_size);
            for (int64_t item = begin; item < end; ++item) {
                const int64_t f = item / column_groups;
                const int64_t first = (item % column_groups) * TRANSFORM_LANES;
                const int64_t count = std::min<int64_t>(TRANSFORM_LANES, cn - first);
                synthesise_lines(samples + f * frame_stride + first, rn, cols, count, scratch.data());
            }
        });
    }

    const int64_t groups = (frame_stride + TRANSFORM_LANES - 1) / TRANSFORM_LANES;
    for (int32_t h = frames >> levels, level = 0; level < levels; ++level, h *= 2) {
        threads.split(groups, TEMPORAL_GRAIN, [&](int64_t begin, int64_t end) {
            Scratch_Line scratch(scratch_size);
            const int64_t first = begin * TRANSFORM_LANES;
            const int64_t last = std::min(end * TRANSFORM_LANES, frame_stride);
            synthesise_lines(samples + first, 2 * h, frame_stride, last - first, scratch.data());
        });
    }
}

}  // namespace swell
