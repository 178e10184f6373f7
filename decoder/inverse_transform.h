// Inverse 3D wavelet transform of one component, in place: the spatial levels of
// every frame from the coarsest, then the temporal levels, each pass undoing the
// forward pass of the same level.
#pragma once
#include <cstdint>

#include "core/gop_volume.h"
#include "core/parallel.h"

namespace swell {

void inverse_transform(Gop_Volume& volume, int32_t component, const Gop_Threads& threads = {});

}  // namespace swell
