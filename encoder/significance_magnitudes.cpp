#include "encoder/significance_magnitudes.h"

#include <algorithm>
#include <cmath>

#include "core/numeric.h"
#include "core/set_partitioning.h"

namespace swell {

static inline void fold(float& into, float x)
{
    if (x > into) into = x;
}

float subtree_max(Descendant_Max_Volume& maxima, const Gop_Volume& volume, int32_t component, int32_t level,
                  int32_t frame, int32_t row, int32_t col)
{
    const Image_BW& image = volume.components[component];
    float result = 0.0f;
    for (int32_t m = 0; m < 8; ++m) {
        const int32_t f = frame + member_frame_offset(m);
        const int32_t r = row + member_row_offset(m);
        const int32_t c = col + member_col_offset(m);
        fold(result, std::fabs(*image.at(f, r, c)));
        if (level > 1) {
            const float below = subtree_max(maxima, volume, component, level - 1, 2 * f, 2 * r, 2 * c);
            maxima.at(component, f, r, c) = below;
            fold(result, below);
        }
    }
    return result;
}

int32_t compute_descendant_maxima(Descendant_Max_Volume& maxima, const Gop_Volume& volume)
{
    for (int32_t c = 0; c < COMPONENT_COUNT; ++c) {
        const Image_BW& image = volume.components[c];
        Descendant_Max_Volume::Box& box = maxima.components[c];
        if (box.frames == image.padded_frames / 2 && box.rows == image.padded_rows / 2 &&
            box.cols == image.padded_cols / 2 && !box.maxima.empty())
            continue;
        box.frames = image.padded_frames / 2;
        box.rows = image.padded_rows / 2;
        box.cols = image.padded_cols / 2;
        box.maxima = std::vector<float>();
        box.maxima.assign(static_cast<size_t>(box.frames) * box.rows * box.cols, 0.0f);
    }

    float largest = 0.0f;
    for (int32_t component = 0; component < COMPONENT_COUNT; ++component) {
        const Image_BW& image = volume.components[component];
        const int32_t band_frames = image.padded_frames >> volume.levels;
        const int32_t band_rows = image.padded_rows >> volume.levels;
        const int32_t band_cols = image.padded_cols >> volume.levels;
        for (int32_t f = 0; f < band_frames; f += 2)
            for (int32_t r = 0; r < band_rows; r += 2)
                for (int32_t col = 0; col < band_cols; col += 2) {
                    const float own = std::fabs(*image.at(f, r, col));
                    maxima.at(component, f, r, col) = own;
                    fold(largest, own);
                    for (int32_t m = 1; m < 8; ++m) {
                        const int32_t mf = f + member_frame_offset(m);
                        const int32_t mr = r + member_row_offset(m);
                        const int32_t mc = col + member_col_offset(m);
                        fold(largest, std::fabs(*image.at(mf, mr, mc)));
                        const float below =
                            subtree_max(maxima, volume, component, volume.levels,
                                        f + member_frame_offset(m) * band_frames, r + member_row_offset(m) * band_rows,
                                        col + member_col_offset(m) * band_cols);
                        maxima.at(component, mf, mr, mc) = below;
                        fold(largest, below);
                    }
                }
    }

    return top_plane_for(largest);
}

}  // namespace swell
