// The encoder's side of the set-partitioning coder: decisions come from the
// coefficients and the descendant maxima and are written with the arithmetic
// encoder; a coefficient found significant is replaced by its residual |x| - T,
// which the refinement passes consume bit by bit.
#pragma once
#include <cmath>
#include <cstdint>

#include "core/set_partitioning.h"
#include "encoder/arithmetic_encoder.h"
#include "encoder/significance_magnitudes.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace swell {

struct Set_Partition_Encoder {
    // A residual's refinement reads it back long after it was last in cache, and
    // a refinement takes little time of its own.
    static constexpr int32_t REFINEMENT_PREFETCH_DISTANCE = 24;

    Arithmetic_Encoder* coder = nullptr;
    Coefficient_Planes planes;
    const Descendant_Max_Volume* maxima = nullptr;
    int64_t budget = 0;  // the GOP's byte budget
};

// Codes the GOP's bit planes from top_plane until byte_count reaches budget or the
// planes run out. The volume's coefficients are consumed.
void encode_gop_planes(Partition_Coder& partition, Gop_Volume& volume, const Descendant_Max_Volume& maxima,
                       Arithmetic_Encoder& coder, int32_t top_plane, int64_t budget);

// The members of a group whose value (with Magnitude, its magnitude) reaches the
// threshold, bit m for member m. A group lies in four rows of two values, one row per
// frame and row of the group: member m is rows[m >> 1][m & 1].
template <bool Magnitude>
inline uint32_t members_reaching_plain(const float* const rows[4], float threshold)
{
    uint32_t reached = 0;
    for (int32_t m = 0; m < 8; ++m) {
        const float value = Magnitude ? std::fabs(rows[m >> 1][m & 1]) : rows[m >> 1][m & 1];
        reached |= static_cast<uint32_t>(value >= threshold) << m;
    }
    return reached;
}

// The same four comparisons at a time: clearing the sign bit is std::fabs, and the
// ordered comparison is false for a NaN, as >= is.
template <bool Magnitude>
inline uint32_t members_reaching(const float* const rows[4], float threshold)
{
#if defined(__SSE2__)
    const auto pair = [](const float* row) {
        return _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row)));  // may alias the floats
    };
    __m128 first = _mm_movelh_ps(pair(rows[0]), pair(rows[1]));   // members 0-3
    __m128 second = _mm_movelh_ps(pair(rows[2]), pair(rows[3]));  // members 4-7
    if (Magnitude) {
        const __m128 sign = _mm_set1_ps(-0.0f);
        first = _mm_andnot_ps(sign, first);
        second = _mm_andnot_ps(sign, second);
    }
    const __m128 bound = _mm_set1_ps(threshold);
    return static_cast<uint32_t>(_mm_movemask_ps(_mm_cmpge_ps(first, bound)) |
                                 _mm_movemask_ps(_mm_cmpge_ps(second, bound)) << 4);
#else
    return members_reaching_plain<Magnitude>(rows, threshold);
#endif
}

// Side operations of the shared plane loop.
inline void prepare_plane(Set_Partition_Encoder&, Partition_Coder&) {}

inline void code_new_significant(Set_Partition_Encoder& side, Partition_Coder& partition, uint32_t entry)
{
    float* coefficient = entry_coefficient(side.planes, entry);
    const float x = *coefficient;
    encode_bit(*side.coder, x < 0.0f);
    *coefficient = std::fabs(x) - partition.threshold;
}

inline uint32_t code_member_significance(Set_Partition_Encoder& side, Partition_Coder& partition, uint32_t,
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

inline uint32_t code_descendant_significance(Set_Partition_Encoder& side, Partition_Coder& partition,
                                             uint32_t pairs, const Node_Context& context, const Set_Node& node)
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

inline void begin_refinement_group(Set_Partition_Encoder&, Partition_Coder&, int32_t, int32_t) {}

inline void refine_coefficient(Set_Partition_Encoder& side, Partition_Coder& partition, uint32_t entry)
{
    float* residual = entry_coefficient(side.planes, entry);
    const float threshold = partition.threshold;
    const int32_t bit = *residual >= threshold;
    *residual -= bit ? threshold : 0.0f;
    encode_bit(*side.coder, bit);
}

// The hints are always inlined: a call to a function that only prefetches counts,
// to the optimiser, as a call without effects, and is dropped.
[[gnu::always_inline]] inline void prefetch_members(Set_Partition_Encoder& side, const Partition_Coder& partition, const Set_Node& node)
{
    const float* origin = side.planes.samples[node.component] + origin_offset(partition, node);
    const int64_t* offset = partition.trees[node.component].member_offset;
    __builtin_prefetch(origin + offset[0]);
    __builtin_prefetch(origin + offset[2]);
    __builtin_prefetch(origin + offset[4]);
    __builtin_prefetch(origin + offset[6]);
}

[[gnu::always_inline]] inline void prefetch_descendants(Set_Partition_Encoder& side, const Partition_Coder&, const Set_Node& node)
{
    const Descendant_Max_Volume::Box& box = side.maxima->components[node.component];
    const float* origin = box.maxima.data() + (static_cast<size_t>(node.frame) * box.rows + node.row) * box.cols + node.col;
    const size_t frame = static_cast<size_t>(box.rows) * box.cols;
    __builtin_prefetch(origin);
    __builtin_prefetch(origin + box.cols);
    __builtin_prefetch(origin + frame);
    __builtin_prefetch(origin + frame + box.cols);
}

// The groups the node's descendant step will add, known from its maxima (which the
// look-ahead further on brought in): the rows their member steps will read.
[[gnu::always_inline]] inline void prefetch_children(Set_Partition_Encoder& side, const Partition_Coder& partition, const Set_Node& node)
{
    const uint32_t pairs = node.state & COMPLETE_PAIRS;
    if ((pairs & DESCENDANTS_BITS) == DESCENDANTS_BITS) return;  // also every level-1 group
    const uint64_t packed = LOW_QUAD_PAIRS[pairs & 0xFF] + HIGH_QUAD_PAIRS[(pairs >> 8) & 0xFF];
    const uint32_t decided = static_cast<uint32_t>(packed >> 40) & 0xFF;
    const Descendant_Max_Volume::Box& box = side.maxima->components[node.component];
    const size_t frame = static_cast<size_t>(box.rows) * box.cols;
    const float* near = box.maxima.data() + (node.frame * frame + static_cast<size_t>(node.row) * box.cols + node.col);
    const float* const rows[4] = {near, near + box.cols, near + frame, near + frame + box.cols};
    const Component_Tree& tree = partition.trees[node.component];
    const float* samples = side.planes.samples[node.component];
    for (uint32_t left = members_reaching<false>(rows, partition.threshold) & ~decided; left != 0; left &= left - 1) {
        const float* origin = samples + origin_offset(partition, child_of(partition, node, __builtin_ctz(left)));
        __builtin_prefetch(origin);
        __builtin_prefetch(origin + tree.padded_cols);
        __builtin_prefetch(origin + tree.frame_stride);
        __builtin_prefetch(origin + tree.frame_stride + tree.padded_cols);
    }
}

[[gnu::always_inline]] inline void prefetch_refinement(Set_Partition_Encoder& side, uint32_t entry)
{
    __builtin_prefetch(entry_coefficient(side.planes, entry));
}

inline bool budget_reached(const Set_Partition_Encoder& side)
{
    return side.coder->byte_count >= side.budget;
}

}  // namespace swell
