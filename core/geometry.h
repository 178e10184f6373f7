// Component geometry: the nominal size of each colour component in the raw frames
// and the padded size the transform works on, for either chroma layout.
#pragma once
#include <cstdint>

#include "swell/swell.hpp"

namespace swell {

inline constexpr int32_t COMPONENT_COUNT = 3;  // 0 = Y, 1 = U, 2 = V
inline constexpr int32_t LEVELS = 3;           // decomposition depth along every axis

int32_t chroma_rows_for(Chroma_Layout layout, int32_t luma_rows);
int32_t chroma_cols_for(int32_t luma_cols);
// Luma is padded to a multiple of 16 like chroma, so that the lowest band of every
// component has even sides and tiles into 2x2x2 groups.
int32_t padded_luma_size(int32_t n);
int32_t padded_chroma_size(int32_t n);
int32_t levels_for(int32_t n);

struct Component_Size {
    int32_t nominal_rows = 0, nominal_cols = 0;
    int32_t padded_rows = 0, padded_cols = 0;
    bool operator==(const Component_Size&) const = default;
};

// The three components of a picture of rows x cols luma samples.
struct Picture_Geometry {
    Chroma_Layout layout = Chroma_Layout::yuv420;
    int32_t rows = 0, cols = 0;
    Component_Size components[COMPONENT_COUNT];
    bool operator==(const Picture_Geometry&) const = default;
};

Picture_Geometry picture_geometry(Chroma_Layout layout, int32_t rows, int32_t cols);

// Whether a luma size is one the codec codes: multiples of 8 from 32 to 8192.
bool is_codable_size(int32_t rows, int32_t cols);

// Raw frames between a picture size and the larger coded size: the encoder pads a
// frame by repeating its last row and column of every plane, the decoder crops it back.
void pad_frame(Chroma_Layout layout, Plane_Size picture, Plane_Size coded, const uint8_t* in, uint8_t* out);
void crop_frame(Chroma_Layout layout, Plane_Size coded, Plane_Size picture, const uint8_t* in, uint8_t* out);

}  // namespace swell
