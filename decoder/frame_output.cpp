/*
 * Finishes a decoded volume and reads bytes out of it, along one of two paths. reconstruct_gop
 * inverts everything in place, after which frames are read out one by one, either left intact or
 * cleared behind the read. reconstruct_gop_spatially stops before the temporal levels, and
 * take_gop_bytes completes them as it writes, so the frame functions do not fit between those two.
 */
#include "decoder/frame_output.h"

#include <algorithm>

#include "core/dsp/kernels.h"
#include "core/numeric.h"
#include "decoder/inverse_transform.h"

namespace swell {

void restore_mean(Gop_Volume& volume, int32_t component, int32_t mean)
{
    Image_BW& image = volume.components[component];
    // The lowest band is the corner box left after halving each padded dimension once a level:
    // with 3 levels, 64 padded rows give 8.
    const int32_t lf = image.padded_frames >> volume.levels;
    const int32_t lr = image.padded_rows >> volume.levels;
    const int32_t lc = image.padded_cols >> volume.levels;
    for (int32_t f = 0; f < lf; ++f)
        for (int32_t r = 0; r < lr; ++r) {
            float* row = image.at(f, r, 0);
            // A double holds every int32_t mean exactly, where a float would already round some
            // past 2^24.
            for (int32_t c = 0; c < lc; ++c) row[c] = static_cast<float>(static_cast<double>(mean) + row[c]);
        }
}

uint8_t sample_byte(float value)
{
    uint8_t byte;
    plain_dsp_kernels().sample_bytes(&value, 1, &byte);
    return byte;
}

void reconstruct_gop(Gop_Volume& volume, const int32_t gop_mean[COMPONENT_COUNT], const Gop_Threads& threads)
{
    for (int32_t c = 0; c < COMPONENT_COUNT; ++c) {
        // The mean has to go in first, because the inverse works in place and overwrites the
        // lowest band.
        restore_mean(volume, c, gop_mean[c]);
        inverse_transform(volume, c, threads);
    }
}

void reconstruct_gop_spatially(Gop_Volume& volume, const int32_t gop_mean[COMPONENT_COUNT], const Gop_Threads& threads)
{
    // Every mean goes in before the call below, which takes the frames of all components in one
    // loop.
    for (int32_t c = 0; c < COMPONENT_COUNT; ++c) restore_mean(volume, c, gop_mean[c]);
    inverse_spatial_levels(volume, threads);
}

void take_gop_bytes(Gop_Volume& volume, uint8_t* out, const Gop_Threads& threads)
{
    inverse_temporal_levels_to_bytes(volume, out, threads);
}

void frame_to_bytes(const Gop_Volume& volume, int32_t frame, uint8_t* out, const Gop_Threads& threads)
{
    const Dsp_Kernels& kernels = dsp_kernels();
    for (const Image_BW& image : volume.components) {
        const int32_t cols = image.nominal_cols;
        threads.split(image.nominal_rows, 64, [&](int64_t begin, int64_t end) {
            for (int64_t r = begin; r < end; ++r)
                kernels.sample_bytes(image.at(frame, static_cast<int32_t>(r), 0), cols, out + r * cols);
        });
        // Planes are packed at nominal size with no padding between them, so a 1280 by 720 plane
        // moves out by 921600.
        out += static_cast<int64_t>(image.nominal_rows) * cols;
    }
}

void take_frame_bytes(Gop_Volume& volume, int32_t frame, uint8_t* out, const Gop_Threads& threads)
{
    const Dsp_Kernels& kernels = dsp_kernels();
    for (Image_BW& image : volume.components) {
        const int32_t cols = image.nominal_cols;
        const int32_t rows = image.nominal_rows;
        const auto padded_cols = static_cast<size_t>(image.padded_cols);
        // Padded rows are walked, not nominal ones: those past the picture give no bytes but must
        // still be cleared.
        threads.split(image.padded_rows, 64, [&](int64_t begin, int64_t end) {
            for (int64_t r = begin; r < end; ++r) {
                float* row = image.at(frame, static_cast<int32_t>(r), 0);
                if (r < rows) kernels.sample_bytes(row, cols, out + r * cols);
                std::fill_n(row, padded_cols, 0.0f);
            }
        });
        out += static_cast<int64_t>(rows) * cols;
    }
}

void frame_to_planes(const Gop_Volume& volume, int32_t frame, Plane_Size picture, uint8_t* const planes[COMPONENT_COUNT],
                     const ptrdiff_t strides[COMPONENT_COUNT], const Gop_Threads& threads)
{
    const Dsp_Kernels& kernels = dsp_kernels();
    for (int32_t c = 0; c < COMPONENT_COUNT; ++c) {
        const Image_BW& image = volume.components[c];
        // The size comes from `picture`, not from the image, so `picture` must fit within the
        // coded size.
        const Plane_Size size = plane_size(volume.geometry.layout, picture.height, picture.width, c);
        uint8_t* const out = planes[c];
        const ptrdiff_t stride = strides[c];
        threads.split(size.height, 64, [&](int64_t begin, int64_t end) {
            for (int64_t r = begin; r < end; ++r)
                kernels.sample_bytes(image.at(frame, static_cast<int32_t>(r), 0), size.width, out + r * stride);
        });
    }
}

}  // namespace swell
