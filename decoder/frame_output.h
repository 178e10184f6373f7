// Turns a decoded GOP back into frames: each component's mean goes back into its
// lowest band, the transform is inverted, and each frame becomes bytes (Y, U, V at
// their nominal sizes).
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/gop_volume.h"
#include "core/parallel.h"

namespace swell {

// Means back, then the inverse transform, for every component.
void reconstruct_gop(Gop_Volume& volume, const int32_t gop_mean[COMPONENT_COUNT], const Gop_Threads& threads = {});

// reconstruct_gop in two halves, for a volume whose frames are all taken at once: the
// means and the spatial levels; then the temporal levels restored while the samples
// are turned into bytes, frame f at out + f * frame_bytes of the geometry, leaving
// every float +0, as take_frame_bytes does for each frame.
void reconstruct_gop_spatially(Gop_Volume& volume, const int32_t gop_mean[COMPONENT_COUNT],
                               const Gop_Threads& threads = {});
void take_gop_bytes(Gop_Volume& volume, uint8_t* out, const Gop_Threads& threads = {});

// One frame of the reconstructed volume as raw bytes: frame_bytes of the geometry.
void frame_to_bytes(const Gop_Volume& volume, int32_t frame, uint8_t* out, const Gop_Threads& threads = {});

// The same, leaving every float of the frame +0, padding included, behind: each row
// is cleared while it is still in cache, instead of in a sweep of its own before the
// next GOP.
void take_frame_bytes(Gop_Volume& volume, int32_t frame, uint8_t* out, const Gop_Threads& threads = {});

// The same into three planes whose rows lie `strides` bytes apart, cropped to the
// top left `picture` of the coded size.
void frame_to_planes(const Gop_Volume& volume, int32_t frame, Plane_Size picture, uint8_t* const planes[COMPONENT_COUNT],
                     const ptrdiff_t strides[COMPONENT_COUNT], const Gop_Threads& threads = {});

// Steps of the output.
void restore_mean(Gop_Volume& volume, int32_t component, int32_t mean);
uint8_t sample_byte(float value);  // nearest integer, clamped to 0..255

}  // namespace swell
