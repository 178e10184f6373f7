// The decoder's side of the set-partitioning coder: decisions are read with the
// arithmetic decoder, and every coefficient found significant is placed inside the
// magnitude interval its bits leave open, 0.38 of the way up in its first plane and
// closer to the middle with every refinement.
#pragma once
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/parallel.h"
#include "core/set_partitioning.h"
#include "decoder/arithmetic_decoder.h"

namespace swell {

inline constexpr float FIRST_OFFSET_FRACTION = 0.38f;

// A float's bits and back (every toolchain the decoder is built with has memcpy).
inline uint32_t bits_of_float(float value)
{
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}
inline float float_of_bits(uint32_t bits)
{
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

struct Set_Partition_Decoder {
    Arithmetic_Decoder* decoder = nullptr;
    Coefficient_Planes planes;
    int64_t budget = 0;                    // the requested byte budget
    float plane_offsets[MAX_PLANES] = {};  // per plane index: offset above the interval's lower end
    float significance_magnitude = 0.0f;   // 1.38 T of the current plane
    float refinement_steps[2] = {};        // steps of the group being refined, by its bit
    // Coefficients found significant in this plane and not yet written: the entry in
    // the low half, the value's bits in the high half. See place_new_significant.
    std::vector<uint64_t> new_significant = {};
};

// Writes the coefficients held in new_significant. The member steps only read
// decisions and note the values: a step that stored into the volume, whose rows are
// seldom in the cache, held every later store behind that miss, and the decoder
// behind its stores. Written all at once, the misses overlap. Nothing reads a
// coefficient before the next plane's refinement pass, so this runs as every plane
// starts and when the GOP ends.
void place_new_significant(Set_Partition_Decoder& side);

// Decodes the GOP's bit planes into the (cleared) volume until bytes_read reaches
// budget or the planes run out.
void decode_gop_planes(Partition_Coder& partition, Gop_Volume& volume, Arithmetic_Decoder& decoder,
                       int32_t top_plane, int64_t budget);

// Both sides that read decisions read them alike.
inline uint32_t read_member_significance(Arithmetic_Decoder& decoder, Partition_Coder& partition,
                                         const Node_Context& context)
{
    const int32_t symbol = decode_symbol(decoder, partition.models.models[MEMBER_FAMILY][context.pattern]);
    return SIGNIFICANCE_BITS_OF[members_of_symbol(context, context.members[2], symbol)];
}

inline uint32_t read_descendant_significance(Arithmetic_Decoder& decoder, Partition_Coder& partition,
                                             uint32_t pairs, const Node_Context& context)
{
    if ((pairs & DESCENDANTS_BITS) == 0) {
        Adaptive_Model& flag_model = partition.models.models[ALL_INSIGNIFICANT_FAMILY][context.counts[0]];
        if (decode_symbol(decoder, flag_model) == 1) return 0;
    }
    const int32_t symbol = decode_symbol(decoder, partition.models.models[DESCENDANT_FAMILY][context.pattern]);
    return SIGNIFICANCE_BITS_OF[members_of_symbol(context, context.members[1], symbol)] << 1;
}

// Side operations of the shared plane loop.
void prepare_plane(Set_Partition_Decoder& side, Partition_Coder& partition);
inline uint32_t code_member_significance(Set_Partition_Decoder& side, Partition_Coder& partition, uint32_t,
                                         const Node_Context& context, const Set_Node&)
{
    return read_member_significance(*side.decoder, partition, context);
}
inline uint32_t code_descendant_significance(Set_Partition_Decoder& side, Partition_Coder& partition,
                                             uint32_t pairs, const Node_Context& context, const Set_Node&)
{
    return read_descendant_significance(*side.decoder, partition, pairs, context);
}
// Signs and refinement bits are as good as random: both are applied without a
// branch on them. A refined coefficient is never 0: moving it away from 0 by step
// (which may be negative) adds step with the coefficient's sign given to it.
inline float read_new_value(Set_Partition_Decoder& side)
{
    const uint32_t sign = static_cast<uint32_t>(decode_bit(*side.decoder)) << 31;
    return float_of_bits(bits_of_float(side.significance_magnitude) ^ sign);
}
inline void read_refinement(Set_Partition_Decoder& side, float& coefficient)
{
    const float step = side.refinement_steps[decode_bit(*side.decoder)];
    const uint32_t sign = bits_of_float(coefficient) & 0x80000000u;
    coefficient += float_of_bits(bits_of_float(step) ^ sign);
}
inline void code_new_significant(Set_Partition_Decoder& side, Partition_Coder&, uint32_t entry)
{
    const uint32_t value = bits_of_float(read_new_value(side));
    side.new_significant.push_back(static_cast<uint64_t>(value) << 32 | entry);
}
void begin_refinement_group(Set_Partition_Decoder& side, Partition_Coder& partition, int32_t plane,
                            int32_t current_plane);

inline void refine_coefficient(Set_Partition_Decoder& side, Partition_Coder&, uint32_t entry)
{
    read_refinement(side, *entry_coefficient(side.planes, entry));
}

// The decoder reads no coefficient to decide; its hint brings in the coefficients
// refinements will change.
inline void prefetch_refinement(Set_Partition_Decoder& side, uint32_t entry)
{
    __builtin_prefetch(entry_coefficient(side.planes, entry), 1);
}

inline bool budget_reached(const Set_Partition_Decoder& side)
{
    return side.decoder->bytes_read >= side.budget;
}

// The coefficients of a GOP's bit planes apart from any volume, in the order they
// became significant: values[i] belongs to the coefficient that the partition coder's
// refinement entry i names. Some bytes per coefficient the stream spent bits on, where
// a volume holds every coefficient of the GOP: at low and middle rates far less.
struct Decoded_Coefficients {
    std::vector<float> values;
};

// The same decisions and values as Set_Partition_Decoder, kept in a list.
struct Coefficient_List_Decoder {
    Set_Partition_Decoder steps;  // its planes are left unset
    Decoded_Coefficients* coefficients = nullptr;
    int64_t next_refinement = 0;  // the value the next refinement changes
};

// Decodes the GOP's bit planes of a picture of `geometry` into `coefficients`, as
// decode_gop_planes does into a volume; their places stay in the partition coder's
// refinement list until its next GOP.
void decode_gop_coefficients(Partition_Coder& partition, Decoded_Coefficients& coefficients,
                             Arithmetic_Decoder& decoder, const Picture_Geometry& geometry, int32_t top_plane,
                             int64_t budget);

// Writes decoded coefficients into a volume that reads 0 (cleared, or fresh).
void place_coefficients(const Partition_Coder& partition, const Decoded_Coefficients& coefficients,
                        Gop_Volume& volume, const Gop_Threads& threads = {});

inline void prepare_plane(Coefficient_List_Decoder& side, Partition_Coder& partition)
{
    prepare_plane(side.steps, partition);
}
inline uint32_t code_member_significance(Coefficient_List_Decoder& side, Partition_Coder& partition, uint32_t,
                                         const Node_Context& context, const Set_Node&)
{
    return read_member_significance(*side.steps.decoder, partition, context);
}
inline uint32_t code_descendant_significance(Coefficient_List_Decoder& side, Partition_Coder& partition,
                                             uint32_t pairs, const Node_Context& context, const Set_Node&)
{
    return read_descendant_significance(*side.steps.decoder, partition, pairs, context);
}
inline void code_new_significant(Coefficient_List_Decoder& side, Partition_Coder&, uint32_t)
{
    side.coefficients->values.push_back(read_new_value(side.steps));
}
// A pass refines the values of each plane's group in order, from the group's first.
inline void begin_refinement_group(Coefficient_List_Decoder& side, Partition_Coder& partition, int32_t plane,
                                   int32_t current_plane)
{
    begin_refinement_group(side.steps, partition, plane, current_plane);
    side.next_refinement = plane == 0 ? 0 : partition.plane_marks[plane - 1];
}
inline void refine_coefficient(Coefficient_List_Decoder& side, Partition_Coder&, uint32_t)
{
    read_refinement(side.steps, side.coefficients->values[static_cast<size_t>(side.next_refinement++)]);
}
inline bool budget_reached(const Coefficient_List_Decoder& side)
{
    return budget_reached(side.steps);
}

// A side that reads every decision as the decoder does but keeps no coefficient: it
// finds how many bytes of a block a decoder at a budget fetches, without a volume.
struct Decision_Counter {
    Arithmetic_Decoder* decoder = nullptr;
    int64_t budget = 0;
};

void count_gop_decisions(Partition_Coder& partition, const Picture_Geometry& geometry, Arithmetic_Decoder& decoder,
                         int32_t top_plane, int64_t budget);

inline void prepare_plane(Decision_Counter&, Partition_Coder&) {}
inline uint32_t code_member_significance(Decision_Counter& side, Partition_Coder& partition, uint32_t,
                                         const Node_Context& context, const Set_Node&)
{
    return read_member_significance(*side.decoder, partition, context);
}
inline uint32_t code_descendant_significance(Decision_Counter& side, Partition_Coder& partition, uint32_t pairs,
                                             const Node_Context& context, const Set_Node&)
{
    return read_descendant_significance(*side.decoder, partition, pairs, context);
}
inline void code_new_significant(Decision_Counter& side, Partition_Coder&, uint32_t)
{
    decode_bit(*side.decoder);
}
inline void begin_refinement_group(Decision_Counter&, Partition_Coder&, int32_t, int32_t) {}
inline void refine_coefficient(Decision_Counter& side, Partition_Coder&, uint32_t)
{
    decode_bit(*side.decoder);
}
inline bool budget_reached(const Decision_Counter& side)
{
    return side.decoder->bytes_read >= side.budget;
}

}  // namespace swell
