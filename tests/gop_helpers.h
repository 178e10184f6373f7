// A whole GOP through the encoder's loader and the decoder's frame output, for the
// tests of the steps in between.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/gop_volume.h"
#include "decoder/frame_output.h"
#include "encoder/gop_loader.h"

// Loads 16 raw frames as the encoder does: `bytes` holds the whole GOP, of which the
// first valid_bytes are input.
inline void load_gop_bytes(swell::Gop_Volume& volume, const swell::Picture_Geometry& geometry,
                           std::span<const uint8_t> bytes, size_t valid_bytes,
                           int32_t means[swell::COMPONENT_COUNT])
{
    const size_t frame = static_cast<size_t>(swell::frame_bytes(geometry.layout, geometry.rows, geometry.cols));
    swell::begin_gop_load(volume, geometry);
    for (int32_t f = 0; f < swell::FRAMES_PER_GOP; ++f) {
        const size_t start = static_cast<size_t>(f) * frame;
        const size_t valid = valid_bytes > start ? std::min(frame, valid_bytes - start) : 0;
        swell::load_frame(volume, f, bytes.subspan(start, frame), valid);
    }
    swell::finish_gop_load(volume, means);
}

// The same for a GOP whose bytes are all input.
inline void load_gop_bytes(swell::Gop_Volume& volume, const swell::Picture_Geometry& geometry,
                           std::span<const uint8_t> bytes, int32_t means[swell::COMPONENT_COUNT])
{
    load_gop_bytes(volume, geometry, bytes, bytes.size(), means);
}

// Reconstructs the volume and returns its 16 frames as raw bytes.
inline std::vector<uint8_t> gop_frame_bytes(swell::Gop_Volume& volume, const int32_t means[swell::COMPONENT_COUNT])
{
    swell::reconstruct_gop(volume, means);
    const swell::Picture_Geometry& geometry = volume.geometry;
    const size_t frame = static_cast<size_t>(swell::frame_bytes(geometry.layout, geometry.rows, geometry.cols));
    std::vector<uint8_t> bytes(frame * swell::FRAMES_PER_GOP);
    for (int32_t f = 0; f < swell::FRAMES_PER_GOP; ++f) swell::frame_to_bytes(volume, f, bytes.data() + f * frame);
    return bytes;
}
