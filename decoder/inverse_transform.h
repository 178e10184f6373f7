// Inverse 3D wavelet transform of one component, in place: the spatial levels of
// every frame from the coarsest, then the temporal levels, each pass undoing the
// forward pass of the same level.
#pragma once
#include <cstdint>

#include "core/gop_volume.h"
#include "core/parallel.h"

namespace swell {

void inverse_transform(Gop_Volume& volume, int32_t component, const Gop_Threads& threads = {});

// The same for every component in two halves, each one loop over the components'
// frames or lanes. First the spatial levels of every frame.
void inverse_spatial_levels(Gop_Volume& volume, const Gop_Threads& threads = {});
// Then the temporal levels, a few blocks of lanes at a time, whose samples are turned
// into bytes while they are in cache and left +0, as take_frame_bytes leaves them:
// frame f's bytes at out + f * frame_bytes of the geometry.
void inverse_temporal_levels_to_bytes(Gop_Volume& volume, uint8_t* out, const Gop_Threads& threads = {});

}  // namespace swell
