#include "encoder/set_partition_encoder.h"

#include <cmath>

namespace swell {

uint32_t code_member_significance(Set_Partition_Encoder& side, Partition_Coder& partition, uint32_t pairs,
                                  const Node_Context& context, const Set_Node& node)
{
    const float threshold = partition.threshold;
    const float* origin = side.planes.samples[node.component] + origin_offset(partition, node);
    const int64_t* offset = partition.trees[node.component].member_offset;
    const Symbol_Layout layout = symbol_layout(pairs, context.counts[0], SIGNIFICANCE_PENDING);
    int32_t symbol = 0;
    uint32_t mask = 0;
    for (int32_t m = 0; m < 8; ++m) {
        if (layout.bit[m] < 0) continue;
        if (std::fabs(origin[offset[m]]) >= threshold) {
            symbol |= 1 << layout.bit[m];
            mask |= 1u << (2 * m);
        }
    }
    encode_symbol(*side.coder, partition.models.models[MEMBER_FAMILY][context.pattern], symbol);
    return mask;
}

void code_new_significant(Set_Partition_Encoder& side, Partition_Coder& partition, uint32_t entry)
{
    float* coefficient = entry_coefficient(side.planes, entry);
    const float x = *coefficient;
    encode_bit(*side.coder, x < 0.0f);
    *coefficient = std::fabs(x) - partition.threshold;
}

uint32_t code_descendant_significance(Set_Partition_Encoder& side, Partition_Coder& partition, uint32_t pairs,
                                      const Node_Context& context, const Set_Node& node)
{
    const float threshold = partition.threshold;
    const Symbol_Layout layout = symbol_layout(pairs, context.counts[0], DESCENDANTS_PENDING);
    int32_t symbol = 0;
    uint32_t mask = 0;
    for (int32_t m = 0; m < 8; ++m) {
        if (layout.bit[m] < 0) continue;
        const float largest = side.maxima->at(node.component, node.frame + member_frame_offset(m),
                                              node.row + member_row_offset(m), node.col + member_col_offset(m));
        if (largest >= threshold) {
            symbol |= 1 << layout.bit[m];
            mask |= 2u << (2 * m);
        }
    }
    if ((pairs & DESCENDANTS_BITS) == 0) {
        const int32_t none_significant = mask == 0;
        encode_symbol(*side.coder, partition.models.models[ALL_INSIGNIFICANT_FAMILY][context.counts[0]],
                      none_significant);
        if (none_significant) return 0;
    }
    encode_symbol(*side.coder, partition.models.models[DESCENDANT_FAMILY][context.pattern], symbol);
    return mask;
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
