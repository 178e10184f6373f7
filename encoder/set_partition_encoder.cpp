#include "encoder/set_partition_encoder.h"

#include <cmath>

namespace swell {

uint32_t code_member_significance(Set_Partition_Encoder& side, Partition_Coder& partition, uint32_t,
                                  const Node_Context& context, const Set_Node& node)
{
    // All eight are compared, without a branch, and the undecided ones dropped after.
    const Component_Tree& tree = partition.trees[node.component];
    const float* near = side.planes.samples[node.component] + origin_offset(partition, node);
    const float* const rows[4] = {near, near + tree.padded_cols, near + tree.frame_stride,
                                  near + tree.frame_stride + tree.padded_cols};
    const uint32_t later = context.members[2];
    const uint32_t reached = members_reaching<true>(rows, partition.threshold) & (context.members[0] | later);
    encode_symbol(*side.coder, partition.models.models[MEMBER_FAMILY][context.pattern],
                  symbol_of_members(context, later, reached));
    return SIGNIFICANCE_BITS_OF[reached];
}

uint32_t code_descendant_significance(Set_Partition_Encoder& side, Partition_Coder& partition, uint32_t pairs,
                                      const Node_Context& context, const Set_Node& node)
{
    // A node's members lie in the maxima box too, every one with an entry.
    const Descendant_Max_Volume::Box& box = side.maxima->components[node.component];
    const size_t frame = static_cast<size_t>(box.rows) * box.cols;
    const float* near = box.maxima.data() + (node.frame * frame + static_cast<size_t>(node.row) * box.cols + node.col);
    const float* const rows[4] = {near, near + box.cols, near + frame, near + frame + box.cols};
    const uint32_t later = context.members[1];
    const uint32_t reached = members_reaching<false>(rows, partition.threshold) & (context.members[0] | later);
    if ((pairs & DESCENDANTS_BITS) == 0) {
        const int32_t none_significant = reached == 0;
        encode_symbol(*side.coder, partition.models.models[ALL_INSIGNIFICANT_FAMILY][context.counts[0]],
                      none_significant);
        if (none_significant) return 0;
    }
    encode_symbol(*side.coder, partition.models.models[DESCENDANT_FAMILY][context.pattern],
                  symbol_of_members(context, later, reached));
    return SIGNIFICANCE_BITS_OF[reached] << 1;
}

void encode_gop_planes(Partition_Coder& partition, Gop_Volume& volume, const Descendant_Max_Volume& maxima,
                       Arithmetic_Encoder& coder, int32_t top_plane, int64_t budget)
{
    Set_Partition_Encoder side;
    side.coder = &coder;
    side.maxima = &maxima;
    side.budget = budget;
    side.planes = coefficient_planes(volume);
    run_plane_loop(side, partition, volume.geometry, top_plane, Program_Side::encoder);
}

}  // namespace swell
