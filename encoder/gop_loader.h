// Turns 16 raw frames into centred wavelet coefficients: the nominal area of every
// component from the frame bytes, the chroma planes continued into their padding,
// each component transformed and its rounded lowest-band mean taken out.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/gop_volume.h"
#include "core/parallel.h"
#include "encoder/significance_magnitudes.h"

namespace swell {

// Sets the volume up for the geometry and zeroes the luma padding, so that no GOP
// depends on what coding the previous one left there.
void begin_gop_load(Gop_Volume& volume, const Picture_Geometry& geometry);

// One raw frame (Y, U, V at their nominal sizes) into frame `frame` of the volume; the
// bytes from valid_bytes on are not input, and their samples read -1.
void load_frame(Gop_Volume& volume, int32_t frame, std::span<const uint8_t> bytes, size_t valid_bytes,
                const Gop_Threads& threads = {});

// Chroma extension, transform and mean removal once all 16 frames are in. Given
// maxima, their first step (fold_frame_magnitudes) runs as the transform finishes
// each pair of frames; finish_descendant_maxima completes them.
void finish_gop_load(Gop_Volume& volume, int32_t gop_mean[COMPONENT_COUNT], const Gop_Threads& threads = {},
                     Descendant_Max_Volume* maxima = nullptr);

// Steps of the load, each on one component.
void extend_chroma(Gop_Volume& volume, int32_t component, int32_t frame);
int32_t remove_mean(Gop_Volume& volume, int32_t component);

}  // namespace swell
