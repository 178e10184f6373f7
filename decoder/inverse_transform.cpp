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

// Where a component's passes run, with room in the scratch for every pass.
static Pass_Area component_area(Image_BW& image)
{
    const int32_t frames = image.padded_frames;
    return Pass_Area{image.samples.data(), frames, image.frame_stride(), image.padded_cols,
                     std::max(scratch_floats(std::max({frames, image.padded_rows, image.padded_cols}), synthesis_bank),
                              levels_scratch_floats(frames, synthesis_bank))};
}

// One frame's spatial levels from the coarsest, rows before columns.
static void restore_frame(const Gop_Threads& threads, const Pass_Area& frame, int32_t rows, int32_t levels)
{
    const int32_t cols = frame.cols;
    for (int32_t rh = rows >> levels, ch = cols >> levels, level = 0; level < levels; ++level, rh *= 2, ch *= 2) {
        horizontal_pass(threads, frame, 2 * rh, 2 * ch, synthesis_bank, synthesise_row);
        vertical_pass(threads, frame, 2 * rh, 2 * ch, synthesise_lines);
    }
}

void inverse_transform(Gop_Volume& volume, int32_t component, const Gop_Threads& threads)
{
    // The forward passes undone in reverse: on each frame the spatial levels, then the
    // temporal ones.
    Image_BW& image = volume.components[component];
    const Pass_Area area = component_area(image);
    for_each_frame(threads, area,
                   [&](const Pass_Area& frame) { restore_frame(threads, frame, image.padded_rows, volume.levels); });
    temporal_pass(threads, area, volume.levels, synthesise_line_levels);
}

void inverse_spatial_levels(Gop_Volume& volume, const Gop_Threads& threads)
{
    // One loop over the frames of every component, the largest first, so that the
    // threads end together and wait once, not once a component.
    int32_t frames[COMPONENT_COUNT + 1] = {};
    for (int32_t c = 0; c < COMPONENT_COUNT; ++c) frames[c + 1] = frames[c] + volume.components[c].padded_frames;
    threads.split(frames[COMPONENT_COUNT], 1, [&](int64_t begin, int64_t end) {
        for (int64_t item = begin; item < end; ++item) {
            int32_t c = 0;
            while (item >= frames[c + 1]) ++c;
            Image_BW& image = volume.components[c];
            Pass_Area frame = component_area(image);
            frame.samples += (item - frames[c]) * frame.frame_stride;
            frame.frames = 1;
            restore_frame(threads, frame, image.padded_rows, volume.levels);
        }
    });
}

// Lane blocks are shared out in groups of this many, as the temporal pass shares them.
static constexpr int64_t BYTES_GRAIN = 64;
// The lanes whose frames are restored before they are turned into bytes: whole cache
// lines of bytes, 8 KiB of floats across 16 frames.
static constexpr int32_t BYTES_SPAN = 4 * TRANSFORM_LANES;

// The lanes [first, last) of one component: its temporal levels restored, then its
// bytes taken and its samples left +0.
static void restore_lanes_to_bytes(Image_BW& image, int32_t levels, int64_t first, int64_t last, uint8_t* out,
                                   int64_t frame_bytes)
{
    const Dsp_Kernels& kernels = dsp_kernels();
    const Pass_Area area = component_area(image);
    const int32_t padded_cols = image.padded_cols;
    const int32_t rows = image.nominal_rows;
    const int32_t cols = image.nominal_cols;
    const int32_t frames = image.nominal_frames;
    const int64_t stride = area.frame_stride;
    Scratch_Line scratch(area.scratch_size);
    for (; first < last; first += BYTES_SPAN) {
        const auto span = static_cast<int32_t>(std::min<int64_t>(BYTES_SPAN, last - first));
        float* const block = area.samples + first;
        for (int32_t done = 0; done < span; done += TRANSFORM_LANES)
            kernels.synthesise_levels(synthesis_bank, block + done, area.frames, levels, stride,
                                      std::min(TRANSFORM_LANES, span - done), scratch.data());
        // Where the span's lanes fall in a frame's rows: runs of samples of one row
        // within the nominal picture, each with its offset in the span and in a frame's
        // bytes.
        struct Run {
            int32_t lane, count;
            int64_t byte;
        };
        Run runs[BYTES_SPAN];
        int32_t run_count = 0;
        for (int32_t done = 0; done < span;) {
            const int64_t at = first + done;
            const auto r = static_cast<int32_t>(at / padded_cols);
            const auto c = static_cast<int32_t>(at % padded_cols);
            const int32_t run = std::min(span - done, padded_cols - c);
            if (r < rows && c < cols) runs[run_count++] = {done, std::min(run, cols - c), int64_t{r} * cols + c};
            done += run;
        }
        // The span's frames are still in the first-level cache: their bytes now, then +0.
        for (int32_t f = 0; f < area.frames; ++f) {
            float* const samples = block + f * stride;
            if (f < frames) {
                uint8_t* const bytes = out + f * frame_bytes;
                for (int32_t i = 0; i < run_count; ++i)
                    kernels.sample_bytes(samples + runs[i].lane, runs[i].count, bytes + runs[i].byte);
            }
            std::fill_n(samples, span, 0.0f);
        }
    }
}

void inverse_temporal_levels_to_bytes(Gop_Volume& volume, uint8_t* out, const Gop_Threads& threads)
{
    // One loop over the lane groups of every component; a piece never spans two.
    int64_t frame_bytes = 0;
    int64_t pieces[COMPONENT_COUNT + 1] = {};
    for (int32_t c = 0; c < COMPONENT_COUNT; ++c) {
        const Image_BW& image = volume.components[c];
        frame_bytes += static_cast<int64_t>(image.nominal_rows) * image.nominal_cols;
        const int64_t groups = (image.frame_stride() + TRANSFORM_LANES - 1) / TRANSFORM_LANES;
        pieces[c + 1] = pieces[c] + (groups + BYTES_GRAIN - 1) / BYTES_GRAIN;
    }
    threads.split(pieces[COMPONENT_COUNT], 1, [&](int64_t begin, int64_t end) {
        for (int64_t piece = begin; piece < end; ++piece) {
            int32_t c = 0;
            uint8_t* plane = out;
            while (piece >= pieces[c + 1]) {
                plane += static_cast<int64_t>(volume.components[c].nominal_rows) * volume.components[c].nominal_cols;
                ++c;
            }
            Image_BW& image = volume.components[c];
            const int64_t first = (piece - pieces[c]) * BYTES_GRAIN * TRANSFORM_LANES;
            restore_lanes_to_bytes(image, volume.levels, first,
                                   std::min(first + BYTES_GRAIN * TRANSFORM_LANES, image.frame_stride()), plane,
                                   frame_bytes);
        }
    });
}

}  // namespace swell
