// The GOP volume: 16 frames of the three colour components as float32 samples or
// wavelet coefficients, at the padded size the transform works on.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/geometry.h"
#include "core/parallel.h"
#include "core/volume_memory.h"

namespace swell {

struct Image_BW {
    int32_t nominal_rows = 0, nominal_cols = 0, nominal_frames = 0;
    int32_t padded_rows = 0, padded_cols = 0, padded_frames = 0;
    Sample_Array samples;  // [frame][row][col] over the padded size, contiguous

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
    Picture_Geometry geometry;  // what the storage is laid out for
    Image_BW components[COMPONENT_COUNT];
    int32_t levels = 0;
    // Every float is known to read +0 (its frames were cleared as they were read out):
    // the next set-up need not clear it again. Whoever writes the volume drops it.
    bool cleared = false;

    Gop_Volume() = default;
    Gop_Volume(const Gop_Volume&) = delete;  // a GOP's worth of floats is never copied by accident
    Gop_Volume& operator=(const Gop_Volume&) = delete;
};

// Bytes of the volume for a geometry, without allocating it.
int64_t gop_volume_bytes(const Picture_Geometry& geometry);

// Set-up, at the start of every GOP: records the geometry and levels, and allocates
// zero-filled storage when the geometry differs from what the volume holds. Returns
// true when it allocated (every float reads 0), false when it kept the old storage.
bool setup_gop_volume(Gop_Volume& volume, const Picture_Geometry& geometry, int32_t frames);

// The decoder's check of a stream's picture size: invalid_dimension.
bool valid_decoder_geometry(int32_t rows, int32_t cols);
void check_decoder_geometry(int32_t rows, int32_t cols);

// Brings the pages of freshly set-up volumes in on all the threads at once, before a
// run needs them: a page first touched inside a serial stage (reading raw frames,
// coding bit planes) would cost that stage its fault. They read 0, as before.
void touch_gop_volumes(const std::vector<Gop_Volume*>& volumes, const Gop_Threads& threads);

// Every float of every component back to 0, padding included.
void clear_gop_volume(Gop_Volume& volume, const Gop_Threads& threads = {});

// Access, in the one coordinate order used everywhere: component, frame, row, col.
inline float* coefficient_at(Gop_Volume& volume, int32_t component, int32_t frame, int32_t row, int32_t col)
{
    return volume.components[component].at(frame, row, col);
}

}  // namespace swell
