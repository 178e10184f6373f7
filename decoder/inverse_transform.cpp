#include "decoder/inverse_transform.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/dsp/kernels.h"
#include "core/filter_bank.h"
#include "core/transform_passes.h"

namespace swell {

// At low rates about half the rows and a third of the columns a decoded volume's
// spatial passes restore are all +0, and restoring such a line gives +0 at every
// place (products of +0 and sums of them), so the kernels leave it as it is; a line
// whose high values are +0 is restored from its low values alone.
static void synthesise_row(const Filter_Bank& bank, float* row, int32_t n, float* scratch)
{
    dsp_kernels().synthesise_sparse_row(bank, row, n, scratch);
}

// Restores lines of n samples `stride` apart whose low values sit at positions
// 0..n/2-1 and high values after them, for `count` neighbouring lines at `first`,
// a block of TRANSFORM_LANES at a time.
static void synthesise_lines(float* first, int32_t n, ptrdiff_t stride, int64_t count, float* scratch)
{
    const Dsp_Kernels& kernels = dsp_kernels();
    for (int64_t done = 0; done < count; done += TRANSFORM_LANES) {
        const int32_t lanes = static_cast<int32_t>(std::min<int64_t>(TRANSFORM_LANES, count - done));
        kernels.synthesise_sparse_columns(synthesis_bank, first + done, n, stride, lanes, scratch);
    }
}

// All levels of lines of n samples, coarsest first, a block of TRANSFORM_LANES lines
// at a time.
static void synthesise_line_levels(float* first, int32_t n, int32_t levels, ptrdiff_t stride, int64_t count,
                                   float* scratch)
{
    const Dsp_Kernels& kernels = dsp_kernels();
    for (int64_t done = 0; done < count; done += TRANSFORM_LANES) {
        const int32_t lanes = static_cast<int32_t>(std::min<int64_t>(TRANSFORM_LANES, count - done));
        kernels.synthesise_levels(synthesis_bank, first + done, n, levels, stride, lanes, scratch);
    }
}

void inverse_transform(Gop_Volume& volume, int32_t component, const Gop_Threads& threads)
{
    Image_BW& image = volume.components[component];
    const int32_t frames = image.padded_frames;
    const int32_t rows = image.padded_rows;
    const int32_t cols = image.padded_cols;
    const int32_t levels = volume.levels;
    const Pass_Area area{image.samples.data(), frames, image.frame_stride(), cols,
                         std::max(scratch_floats(std::max({frames, rows, cols}), synthesis_bank),
                                  levels_scratch_floats(frames, synthesis_bank))};

    // The forward passes undone in reverse: on each frame spatial levels from the
    // coarsest, rows before columns, then the temporal levels.
    for_each_frame(threads, area, [&](const Pass_Area& frame) {
        for (int32_t rh = rows >> levels, ch = cols >> levels, level = 0; level < levels; ++level, rh *= 2, ch *= 2) {
            horizontal_pass(threads, frame, 2 * rh, 2 * ch, synthesis_bank, synthesise_row);
            vertical_pass(threads, frame, 2 * rh, 2 * ch, synthesise_lines);
        }
    });
    temporal_pass(threads, area, levels, synthesise_line_levels);
}

}  // namespace swell
