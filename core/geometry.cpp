/*
 * Derives the nominal and padded size of each colour component from a luma size and chroma layout,
 * and moves raw frames between picture and coded size. picture_geometry applies the halving and
 * rounding helpers component by component. pad_frame and crop_frame walk the planes in the same
 * order, stored back to back, so cropping undoes padding.
 */
#include "core/geometry.h"

#include <algorithm>

namespace swell {

int32_t chroma_rows_for(Chroma_Layout layout, int32_t luma_rows)
{
    return layout == Chroma_Layout::yuv420 ? luma_rows >> 1 : luma_rows;
}

int32_t chroma_cols_for(int32_t luma_cols)
{
    return luma_cols >> 1;
}

int32_t padded_luma_size(int32_t n)
{
    // Rounds up to a multiple of 16: 1080 becomes 1095, masked to 1088. The mask also drops
    // everything above the low 16 bits, so n must not exceed 65520.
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

Picture_Geometry picture_geometry(Chroma_Layout layout, int32_t rows, int32_t cols)
{
    Picture_Geometry geometry;
    geometry.layout = layout;
    geometry.rows = rows;
    geometry.cols = cols;
    for (int32_t c = 0; c < COMPONENT_COUNT; ++c) {
        Component_Size& size = geometry.components[c];
        const bool chroma = c > 0;
        size.nominal_rows = chroma ? chroma_rows_for(layout, rows) : rows;
        size.nominal_cols = chroma ? chroma_cols_for(cols) : cols;
        // Chroma is rounded up from its own nominal size, not halved from padded luma: in yuv420,
        // 1096 luma rows pad to 1104, while their 548 chroma rows pad to 560, not 552.
        size.padded_rows = chroma ? padded_chroma_size(size.nominal_rows) : padded_luma_size(size.nominal_rows);
        size.padded_cols = chroma ? padded_chroma_size(size.nominal_cols) : padded_luma_size(size.nominal_cols);
    }
    return geometry;
}

bool is_codable_size(int32_t rows, int32_t cols)
{
    return rows >= MIN_LUMA_SIZE && cols >= MIN_LUMA_SIZE && rows <= MAX_LUMA_SIZE && cols <= MAX_LUMA_SIZE &&
           rows % 8 == 0 && cols % 8 == 0;
}

void pad_frame(Chroma_Layout layout, Plane_Size picture, Plane_Size coded, const uint8_t* in, uint8_t* out)
{
    for (int32_t plane = 0; plane < COMPONENT_COUNT; ++plane) {
        const Plane_Size from = plane_size(layout, picture.height, picture.width, plane);
        const Plane_Size to = plane_size(layout, coded.height, coded.width, plane);
        for (int32_t r = 0; r < to.height; ++r) {
            // Rows past the picture's end reuse its last row, so a plane needs at least one row
            // and one column. The coded width must not be below the picture's, or the copy would
            // overrun the target row.
            const uint8_t* row = in + int64_t{std::min(r, from.height - 1)} * from.width;
            uint8_t* target = out + int64_t{r} * to.width;
            std::copy_n(row, from.width, target);
            std::fill(target + from.width, target + to.width, row[from.width - 1]);
        }
        in += from.samples();
        out += to.samples();
    }
}

void crop_frame(Chroma_Layout layout, Plane_Size coded, Plane_Size picture, const uint8_t* in, uint8_t* out)
{
    for (int32_t plane = 0; plane < COMPONENT_COUNT; ++plane) {
        const Plane_Size from = plane_size(layout, coded.height, coded.width, plane);
        const Plane_Size to = plane_size(layout, picture.height, picture.width, plane);
        for (int32_t r = 0; r < to.height; ++r) std::copy_n(in + int64_t{r} * from.width, to.width, out + int64_t{r} * to.width);
        in += from.samples();
        out += to.samples();
    }
}

}  // namespace swell
