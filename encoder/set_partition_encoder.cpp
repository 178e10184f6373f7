#include "encoder/set_partition_encoder.h"

#include <algorithm>

#include "core/stream_format.h"

namespace swell {

void encode_gop_planes(Partition_Coder& partition, Gop_Volume& volume, const Descendant_Max_Volume& maxima,
                       Arithmetic_Encoder& coder, int32_t top_plane, int64_t budget)
{
    // The lists and the block reserved, so that a job's first GOP does not grow them,
    // copying and faulting in fresh memory, in the serial part of its work.
    reserve_partition_lists(partition, volume.geometry, budget);
    coder.block.reserve(static_cast<size_t>(std::max<int64_t>(budget, 0)) + MAX_OVERSHOOT + 1);

    Set_Partition_Encoder side;
    side.coder = &coder;
    side.maxima = &maxima;
    side.budget = budget;
    side.planes = coefficient_planes(volume);
    run_plane_loop(side, partition, volume.geometry, top_plane);
}

}  // namespace swell
