#include "encoder/set_partition_encoder.h"

#include <algorithm>

#include "core/stream_format.h"

namespace swell {

void encode_gop_planes(Partition_Coder& partition, Gop_Volume& volume, const Descendant_Max_Volume& maxima,
                       Arithmetic_Encoder& coder, int32_t top_plane, int64_t budget)
{
    // Room for what a block of `budget` bytes holds, as the decoder makes it (the walk is
    // the same): the lists of a job's first GOP then grow without copying themselves
    // and faulting in fresh memory at every doubling while the GOP codes, which is the
    // serial part of its work. Room never written takes no memory.
    const int64_t samples = gop_volume_bytes(volume.geometry) / static_cast<int64_t>(sizeof(float));
    partition.refinement_list.entries.reserve(static_cast<size_t>(std::clamp<int64_t>(2 * budget, 0, samples)));
    partition.set_list.nodes.reserve(static_cast<size_t>(std::clamp<int64_t>(budget / 2, 0, samples / 8)));
    coder.block.reserve(static_cast<size_t>(std::max<int64_t>(budget, 0)) + MAX_OVERSHOOT + 1);

    Set_Partition_Encoder side;
    side.coder = &coder;
    side.maxima = &maxima;
    side.budget = budget;
    side.planes = coefficient_planes(volume);
    run_plane_loop(side, partition, volume.geometry, top_plane);
}

}  // namespace swell
