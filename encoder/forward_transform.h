// Forward 3D wavelet transform of one component, in place: three temporal levels
// along the frames, then three two-dimensional levels on every frame.
#pragma once
#include <cstdint>

#include "core/gop_volume.h"
#include "core/parallel.h"

namespace swell {

void forward_transform(Gop_Volume& volume, int32_t component, const Gop_Threads& threads = {});

}  // namespace swell
