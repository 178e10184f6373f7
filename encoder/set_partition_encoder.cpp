#include "encoder/set_partition_encoder.h"

namespace swell {

void encode_gop_planes(Partition_Coder& partition, Gop_Volume& volume, const Descendant_Max_Volume& maxima,
                       Arithmetic_Encoder& coder, int32_t top_plane, int64_t budget)
{
    Set_Partition_Encoder side;
    side.coder = &coder;
    side.maxima = &maxima;
    side.budget = budget;
    side.planes = coefficient_planes(volume);
    run_plane_loop(side, partition, volume.geometry, top_plane);
}

}  // namespace swell
