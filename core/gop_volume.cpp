#include "core/gop_volume.h"

#include <algorithm>

#include "core/fatal_error.h"

int32_t chroma_rows_for(int32_t luma_rows)
{
    return CHROMA_HALF_HEIGHT ? luma_rows >> 1 : luma_rows;
}

int32_t chroma_cols_for(int32_t luma_cols)
{
    return luma_cols >> 1;
}

int32_t padded_luma_size(int32_t n)
{
    return (n + 15) & 0xFFF0;
}

int32_t padded_chroma_size(int32_t n)
{
    return (n + 15) & 0xFFF0;
}

int32_t levels_for(int32_t)
{
    return LEVELS;
}

static void record_geometry(Image_BW& image, int32_t rows, int32_t cols, int32_t frames, bool chroma)
{
    image.nominal_rows = rows;
    image.nominal_cols = cols;
    image.nominal_frames = frames;
    image.padded_rows = chroma ? padded_chroma_size(rows) : padded_luma_size(rows);
    image.padded_cols = chroma ? padded_chroma_size(cols) : padded_luma_size(cols);
    image.padded_frames = frames;
}

void check_decoder_geometry(Gop_Volume& volume, int32_t rows, int32_t cols, int32_t bytes_per_sample)
{
    if (bytes_per_sample < 1 || bytes_per_sample > 2) fatal_error("Invalid number of Image_BW bytes");
    volume.levels = std::min(levels_for(rows), levels_for(cols));
    if (rows < 32 || cols < 32 || rows % 8 != 0 || cols % 8 != 0) fatal_error("invalid Image_BW dimension");
}

void setup_gop_volume(Gop_Volume& volume, int32_t rows, int32_t cols, int32_t frames,
                      int32_t bytes_per_sample, int32_t gop_index, Program_Side side)
{
    if (side == Program_Side::decoder) check_decoder_geometry(volume, rows, cols, bytes_per_sample);
    volume.bytes_per_sample = bytes_per_sample;

    if (gop_index == 0) {
        record_geometry(volume.components[0], rows, cols, frames, false);
        record_geometry(volume.components[1], chroma_rows_for(rows), chroma_cols_for(cols), frames, true);
        record_geometry(volume.components[2], chroma_rows_for(rows), chroma_cols_for(cols), frames, true);
        for (Image_BW& image : volume.components) {
            const size_t count = static_cast<size_t>(image.padded_frames) * static_cast<size_t>(image.padded_rows) *
                                 static_cast<size_t>(image.padded_cols);
            image.samples.assign(count, 0.0f);
        }
    } else if (side == Program_Side::decoder) {
        // Only significant coefficients are written back, so everything else must read 0.
        for (Image_BW& image : volume.components) std::fill(image.samples.begin(), image.samples.end(), 0.0f);
    }
}
