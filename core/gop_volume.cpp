/*
 * Sizes, allocates, pre-faults and zeroes the float storage of one GOP. setup_gop_volume keeps the
 * existing storage when geometry and frame count match, and its result tells the caller whether
 * the floats are fresh zeros or leftovers that may need clear_gop_volume. Touching and clearing
 * divide each component into separate ranges, so threads never write the same float.
 */
#include "core/gop_volume.h"

#include <algorithm>

#include "core/codec_error.h"
#include "core/volume_memory.h"

namespace swell {

int64_t gop_volume_bytes(const Picture_Geometry& geometry)
{
    int64_t floats = 0;
    // The 64-bit factor comes first so that the whole product is computed in 64 bits. At 16
    // frames, 1920x1088 luma with two 960x544 chroma planes makes 50135040 floats, or 200540160
    // bytes.
    for (const Component_Size& size : geometry.components)
        floats += int64_t{FRAMES_PER_GOP} * size.padded_rows * size.padded_cols;
    return floats * static_cast<int64_t>(sizeof(float));
}

bool setup_gop_volume(Gop_Volume& volume, const Picture_Geometry& geometry, int32_t frames)
{
    volume.levels = std::min(levels_for(geometry.rows), levels_for(geometry.cols));
    // Geometry equality covers the layout and nominal sizes too, so pictures that merely pad to
    // the same size still reallocate.
    const bool same = volume.geometry == geometry && volume.components[0].padded_frames == frames &&
                      !volume.components[0].samples.empty();
    if (same) return false;

    volume.geometry = geometry;
    for (int32_t c = 0; c < COMPONENT_COUNT; ++c) {
        const Component_Size& size = geometry.components[c];
        Image_BW& image = volume.components[c];
        image.nominal_rows = size.nominal_rows;
        image.nominal_cols = size.nominal_cols;
        image.nominal_frames = frames;
        image.padded_rows = size.padded_rows;
        image.padded_cols = size.padded_cols;
        image.padded_frames = frames;
        image.samples = Sample_Array();  // the old storage goes before the new one comes
    }
    // Kept apart from the loop above so that all three old arrays are released before the first
    // new one is allocated, which holds the peak at one volume.
    for (Image_BW& image : volume.components) {
        const size_t count = static_cast<size_t>(image.padded_frames) * static_cast<size_t>(image.padded_rows) *
                             static_cast<size_t>(image.padded_cols);
        try {
            allocate_samples(image.samples, count);
        } catch (const std::bad_alloc&) {
            // Drops the components already allocated and resets the geometry, so no half-built
            // volume remains and the next set-up allocates again.
            for (Image_BW& other : volume.components) other.samples = Sample_Array();
            volume.geometry = Picture_Geometry{};
            fail(Error_Code::insufficient_memory);
        }
    }
    return true;
}

bool valid_decoder_geometry(int32_t rows, int32_t cols)
{
    return rows >= 32 && cols >= 32 && rows % 8 == 0 && cols % 8 == 0;
}

void check_decoder_geometry(int32_t rows, int32_t cols)
{
    if (!valid_decoder_geometry(rows, cols)) fail(Error_Code::invalid_dimension);
}

void touch_gop_volumes(const std::vector<Gop_Volume*>& volumes, const Gop_Threads& threads)
{
    // One float written per page: the page comes in zeroed, as the volume must read.
    constexpr int64_t PAGE_FLOATS = 4096 / sizeof(float);
    for (Gop_Volume* volume : volumes) {
        for (Image_BW& image : volume->components) {
            float* samples = image.samples.data();
            // Rounds up to count a partial last page: 2500 floats make 3 pages, written at 0, 1024
            // and 2048. Those writes would destroy real samples, so this must run before the
            // volume is filled.
            const int64_t pages = (static_cast<int64_t>(image.samples.size()) + PAGE_FLOATS - 1) / PAGE_FLOATS;
            threads.split(pages, 64, [&](int64_t begin, int64_t end) {
                for (int64_t page = begin; page < end; ++page) samples[page * PAGE_FLOATS] = 0.0f;
            });
        }
    }
}

void clear_gop_volume(Gop_Volume& volume, const Gop_Threads& threads)
{
    // Only significant coefficients are written back, so everything else must read 0.
    for (Image_BW& image : volume.components) {
        float* samples = image.samples.data();
        threads.split(static_cast<int64_t>(image.samples.size()), int64_t{1} << 16,
                      [&](int64_t begin, int64_t end) { std::fill(samples + begin, samples + end, 0.0f); });
    }
}

}  // namespace swell
