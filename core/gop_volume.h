// The GOP volume: 16 frames of the three colour components as float32 samples or
// wavelet coefficients, at the padded size the transform works on. The chroma
// variant of the build (CHROMA_FORMAT 420 or 422) fixes the chroma geometry.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/program_side.h"

#if !defined(CHROMA_FORMAT) || (CHROMA_FORMAT != 420 && CHROMA_FORMAT != 422)
#error "CHROMA_FORMAT must be defined as 420 or 422"
#endif

inline constexpr int32_t FRAMES_PER_GOP = 16;
inline constexpr int32_t COMPONENT_COUNT = 3;  // 0 = Y, 1 = U, 2 = V
inline constexpr int32_t LEVELS = 3;           // decomposition depth along every axis
inline constexpr bool CHROMA_HALF_HEIGHT = CHROMA_FORMAT == 420;


struct Image_BW {
    int32_t nominal_rows = 0, nominal_cols = 0, nominal_frames = 0;
    int32_t padded_rows = 0, padded_cols = 0, padded_frames = 0;
    std::vector<float> samples;  // [frame][row][col] over the padded size, contiguous

    int64_t frame_stride() const { return static_cast<int64_t>(padded_rows) * padded_cols; }
    float* at(int32_t frame, int32_t row, int32_t col)
    {
        return samples.data() + frame * frame_stride() + static_cast<int64_t>(row) * padded_cols + col;
    }
    const float* at(int32_t frame, int32_t row, int32_t col) const
    {
        return samples.data() + frame * frame_stride() + static_cast<int64_t>(row) * padded_cols + col;
    }
};

struct Gop_Volume {
    Image_BW components[COMPONENT_COUNT];
    int32_t bytes_per_sample = 0;
    int32_t levels = 0;

    Gop_Volume() = default;
    Gop_Volume(const Gop_Volume&) = delete;  // a GOP's worth of floats is never copied by accident
    Gop_Volume& operator=(const Gop_Volume&) = delete;
};

// Geometry
int32_t chroma_rows_for(int32_t luma_rows);
int32_t chroma_cols_for(int32_t luma_cols);
int32_t padded_luma_size(int32_t n);    // next multiple of 16: keeps the lowest band even
int32_t padded_chroma_size(int32_t n);  // next multiple of 16
int32_t levels_for(int32_t n);

// Set-up, at the start of every GOP: records the geometry, allocates at gop_index 0.
// The decoder also validates the luma size and clears the whole volume on later GOPs.
void setup_gop_volume(Gop_Volume& volume, int32_t rows, int32_t cols, int32_t frames,
                      int32_t bytes_per_sample, int32_t gop_index, Program_Side side);
// The decoder's checks of that set-up (sample size, then luma size), alone.
void check_decoder_geometry(Gop_Volume& volume, int32_t rows, int32_t cols, int32_t bytes_per_sample);

// Access
inline float* coefficient_at(Gop_Volume& volume, int32_t row, int32_t col, int32_t frame, int32_t component)
{
    return volume.components[component].at(frame, row, col);
}
