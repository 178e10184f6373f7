#include "encoder/forward_transform.h"

#include <algorithm>

#include "core/dsp/kernels.h"
#include "core/filter_bank.h"
#include "core/transform_passes.h"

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

void forward_transform(Gop_Volume& volume, int32_t component, const Gop_Threads& threads)
{
    Image_BW& image = volume.components[component];
    const int32_t frames = image.padded_frames;
    const int32_t rows = image.padded_rows;
    const int32_t cols = image.padded_cols;
    const Pass_Area area{image.samples.data(), frames, image.frame_stride(), cols,
                         scratch_floats(std::max({frames, rows, cols}), analysis_bank)};

    // Temporal levels, then per spatial level vertical lines and horizontal lines on
    // the top-left quadrant that the previous level left.
    for (int32_t level = 0, n = frames; level < volume.levels; ++level, n /= 2)
        temporal_pass(threads, area, n, analyse_lines);
    for (int32_t level = 0, rn = rows, cn = cols; level < volume.levels; ++level, rn /= 2, cn /= 2) {
        vertical_pass(threads, area, rn, cn, analyse_lines);
        horizontal_pass(threads, area, rn, cn, analysis_bank, dsp_kernels().analyse_row);
    }
}

}  // namespace swell
