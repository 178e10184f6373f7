// Sizes of the planes of one raw planar 8-bit YUV frame (Y, then U, then V).
#pragma once

#include <cstdint>

enum class Chroma_Layout { yuv420, yuv422 };

struct Plane_Size {
    int32_t height = 0;
    int32_t width = 0;
    int64_t samples() const { return int64_t{height} * width; }
};

// Plane 0 is Y, 1 is U, 2 is V. Chroma halves the width, and for 4:2:0 the height too.
inline Plane_Size plane_size(int32_t height, int32_t width, Chroma_Layout layout, int plane)
{
    if (plane == 0)
        return {height, width};
    return {layout == Chroma_Layout::yuv420 ? height / 2 : height, width / 2};
}

// Bytes of one frame.
inline int64_t frame_bytes(int32_t height, int32_t width, Chroma_Layout layout)
{
    return plane_size(height, width, layout, 0).samples() + 2 * plane_size(height, width, layout, 1).samples();
}
