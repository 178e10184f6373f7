#include "encoder/forward_transform.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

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
        gather_lines_ahead(lines, n, stride, lanes, line);
        dsp_kernels().analyse_lanes(analysis_bank, line, n, lanes, lines, lines + (n / 2) * stride, stride);
    }
}

// All levels of lines of n samples, a block of TRANSFORM_LANES lines at a time.
static void analyse_line_levels(float* first, int32_t n, int32_t levels, ptrdiff_t stride, int64_t count,
                                float* scratch)
{
    const Dsp_Kernels& kernels = dsp_kernels();
    for (int64_t done = 0; done < count; done += TRANSFORM_LANES) {
        const int32_t lanes = static_cast<int32_t>(std::min<int64_t>(TRANSFORM_LANES, count - done));
        kernels.analyse_levels(analysis_bank, first + done, n, levels, stride, lanes, scratch);
    }
}

void forward_transform(Gop_Volume& volume, int32_t component, const Gop_Threads& threads,
                       const Frame_Pair_Done& pair_done)
{
    Image_BW& image = volume.components[component];
    const int32_t frames = image.padded_frames;
    const int32_t rows = image.padded_rows;
    const int32_t cols = image.padded_cols;
    const Pass_Area area{image.samples.data(), frames, image.frame_stride(), cols,
                         std::max(scratch_floats(std::max({frames, rows, cols}), analysis_bank),
                                  levels_scratch_floats(frames, analysis_bank))};

    // Temporal levels, then on each frame per spatial level vertical lines and
    // horizontal lines on the top-left quadrant that the previous level left.
    temporal_pass(threads, area, volume.levels, analyse_line_levels);
    const int32_t levels = volume.levels;
    std::vector<std::atomic<int32_t>> frames_done(static_cast<size_t>(frames / 2));
    for_each_frame(threads, area, [&](const Pass_Area& frame) {
        for (int32_t level = 0, rn = rows, cn = cols; level < levels; ++level, rn /= 2, cn /= 2) {
            vertical_pass(threads, frame, rn, cn, analyse_lines);
            horizontal_pass(threads, frame, rn, cn, analysis_bank, dsp_kernels().analyse_row);
        }
        if (pair_done) {
            const auto pair = static_cast<int32_t>((frame.samples - area.samples) / area.frame_stride / 2);
            if (frames_done[static_cast<size_t>(pair)].fetch_add(1, std::memory_order_acq_rel) == 1) pair_done(pair);
        }
    });
}

}  // namespace swell
