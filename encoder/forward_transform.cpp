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

void forward_transform(Gop_Volume& volume, int32_t component)
{
    Image_BW& image = volume.components[component];
    const int32_t frames = image.padded_frames;
    const int32_t rows = image.padded_rows;
    const int32_t cols = image.padded_cols;
    const int64_t frame_stride = image.frame_stride();
    Scratch_Line scratch(scratch_floats(std::max({frames, rows, cols}), analysis_bank));
    const Dsp_Kernels& kernels = dsp_kernels();

    // Temporal: every position of the frame is one line across the frames.
    for (int32_t level = 0, n = frames; level < volume.levels; ++level, n /= 2)
        analyse_lines(image.samples.data(), n, frame_stride, frame_stride, scratch.data());

    // Spatial, per frame and level: vertical lines, then horizontal lines, on the
    // top-left quadrant that the previous level left.
    for (int32_t f = 0; f < frames; ++f) {
        float* frame = image.at(f, 0, 0);
        for (int32_t level = 0, rn = rows, cn = cols; level < volume.levels; ++level, rn /= 2, cn /= 2) {
            analyse_lines(frame, rn, cols, cn, scratch.data());
            for (int32_t k = 0; k < rn; ++k)
                kernels.analyse_row(analysis_bank, frame + static_cast<int64_t>(k) * cols, cn, scratch.data());
        }
    }
}

}  // namespace swell
