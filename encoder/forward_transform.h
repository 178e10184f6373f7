// Forward 3D wavelet transform of one component, in place: three temporal levels
// along the frames, then three two-dimensional levels on every frame.
#pragma once
#include <cstdint>
#include <functional>

#include "core/gop_volume.h"
#include "core/parallel.h"

namespace swell {

// Called with p once frames 2p and 2p + 1 have all their levels, while they are in
// cache: on the thread that finished the second, once for each p.
using Frame_Pair_Done = std::function<void(int32_t pair)>;

void forward_transform(Gop_Volume& volume, int32_t component, const Gop_Threads& threads = {},
                       const Frame_Pair_Done& pair_done = {});

}  // namespace swell
