#include "decoder/inverse_transform.h"

#include <algorithm>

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
        for (int32_t m = 0; m < half; ++m) {
            float* even = line + (2 * m) * lanes;
            const float* low = lines + m * stride;
            const float* high = lines + (half + m) * stride;
            for (int32_t l = 0; l < lanes; ++l) {
                even[l] = low[l];
                even[lanes + l] = high[l];
            }
        }
        dsp_kernels().synthesise_lanes(synthesis_bank, line, n, lanes, lines, stride);
    }
}

void inverse_transform(Gop_Volume& volume, int32_t component)
{
    Image_BW& image = volume.components[component];
    const int32_t frames = image.padded_frames;
    const int32_t rows = image.padded_rows;
    const int32_t cols = image.padded_cols;
    const int32_t levels = volume.levels;
    const int64_t frame_stride = image.frame_stride();
    Scratch_Line scratch(scratch_floats(std::max({frames, rows, cols}), synthesis_bank));
    const Dsp_Kernels& kernels = dsp_kernels();

    for (int32_t f = 0; f < frames; ++f) {
        float* frame = image.at(f, 0, 0);
        for (int32_t rh = rows >> levels, ch = cols >> levels, level = 0; level < levels; ++level, rh *= 2, ch *= 2) {
            const int32_t rn = 2 * rh;
            const int32_t cn = 2 * ch;
            for (int32_t k = 0; k < rn; ++k)
                kernels.synthesise_row(synthesis_bank, frame + static_cast<int64_t>(k) * cols, cn, scratch.data());
            synthesise_lines(frame, rn, cols, cn, scratch.data());
        }
    }

    for (int32_t h = frames >> levels, level = 0; level < levels; ++level, h *= 2)
        synthesise_lines(image.samples.data(), 2 * h, frame_stride, frame_stride, scratch.data());
}

}  // namespace swell
