#include "encoder/forward_transform.h"

#include <algorithm>

#include "core/dsp/kernels.h"
#include "core/filter_bank.h"

namespace swell {

// Analyses lines of n samples `stride` apart, for `count` neighbouring lines starting
// at `first`; low values go to positions 0..n/2-1 and high values after them.
static void analyse_lines(float* first, int32_t n, ptrdiff_t stride, int64_t count, float* scratch)
{
    const int32_t margin = analysis_bank.half_length;
    for (int64_t done = 0; done < count; done += TRANSFORM_LANES) {
        const int32_t lanes = static_cast<int32_t>(std::min<int64_t>(TRANSFORM_LANES, count - done));
        float* line = scratch + static_cast<ptrdiff_t>(margin) * lanes;
        float* lines = first + done;
        gather_lines(lines, n, stride, lanes, line);
        dsp_kernels().analyse_lanes(analysis_bank, line, n, lanes, lines, lines + (n / 2) * stride, stride);
    }
}

// Lines are split among threads in groups of this many lane blocks, rows in runs of
// this many rows: every line is filtered alone, however the lines are grouped.
static constexpr int64_t TEMPORAL_GRAIN = 64;
static constexpr int64_t VERTICAL_GRAIN = 4;
static constexpr int64_t HORIZONTAL_GRAIN = 32;

void forward_transform(Gop_Volume& volume, int32_t component, const Gop_Threads& threads)
{
    Image_BW& image = volume.components[component];
    const int32_t frames = image.padded_frames;
    const int32_t rows = image.padded_rows;
    const int32_t cols = image.padded_cols;
    const int64_t frame_stride = image.frame_stride();
    const size_t scratch_size = scratch_floats(std::max({frames, rows, cols}), analysis_bank);
    const Dsp_Kernels& kernels = dsp_kernels();
    float* samples = image.samples.data();

    // Temporal: every position of the frame is one line across the frames.
    const int64_t groups = (frame_stride + TRANSFORM_LANES - 1) / TRANSFORM_LANES;
    for (int32_t level = 0, n = frames; level < volume.levels; ++level, n /= 2) {
        threads.split(groups, TEMPORAL_GRAIN, [&](int64_t begin, int64_t end) {
            Scratch_Line scratch(scratch_size);
            const int64_t first = begin * TRANSFORM_LANES;
            const int64_t last = std::min(end * TRANSFORM_LANES, frame_stride);
            analyse_lines(samples + first, n, frame_stride, last - first, scratch.data());
        });
    }

    // Spatial, per level on every frame: vertical lines, then horizontal lines, on the
    // top-left quadrant that the previous level left.
    for (int32_t level = 0, rn = rows, cn = cols; level < volume.levels; ++level, rn /= 2, cn /= 2) {
        const int64_t column_groups = (cn + TRANSFORM_LANES - 1) / TRANSFORM_LANES;
        threads.split(frames * column_groups, VERTICAL_GRAIN, [&](int64_t begin, int64_t end) {
            Scratch_Line scratch(scratch_size);
            for (int64_t item = begin; item < end; ++item) {
                const int64_t f = item / column_groups;
                const int64_t first = (item % column_groups) * TRANSFORM_LANES;
                const int64_t count = std::min<int64_t>(TRANSFORM_LANES, cn - first);
                analyse_lines(samples + f * frame_stride + first, rn, cols, count, scratch.data());
            }
        });
        threads.split(int64_t{frames} * rn, HORIZONTAL_GRAIN, [&](int64_t begin, int64_t end) {
            Scratch_Line scratch(scratch_size);
            for (int64_t item = begin; item < end; ++item) {
                float* row = samples + (item / rn) * frame_stride + (item % rn) * cols;
                kernels.analyse_row(analysis_bank, row, cn, scratch.data());
            }
        });
    }
}

}  // namespace swell
