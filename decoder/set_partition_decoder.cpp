/*
 * Runs the shared plane loop, run_plane_loop, with one of three sides: one writes coefficients
 * into a volume, one gathers them in a list that place_coefficients later spreads over a volume,
 * and one only follows the decisions. For the volume side, newly significant values wait in a
 * queue that is emptied as the next plane is prepared and once more after the loop. plane_offsets
 * remembers, for each plane of significance, the offset its values now carry.
 */
#include "decoder/set_partition_decoder.h"

#include <algorithm>

#include "core/gop_volume.h"

namespace swell {

void place_new_significant(Set_Partition_Decoder& side)
{
    constexpr size_t AHEAD = 8;
    const uint64_t* placed = side.new_significant.data();
    const size_t count = side.new_significant.size();
    // Each word holds the entry in its low 32 bits and the float's bits in its high 32. The
    // prefetch looks 8 words ahead and stops short of the queue's end.
    for (size_t i = 0; i < count; ++i) {
        if (i + AHEAD < count)
            __builtin_prefetch(entry_coefficient(side.planes, static_cast<uint32_t>(placed[i + AHEAD])), 1);
        *entry_coefficient(side.planes, static_cast<uint32_t>(placed[i])) =
            float_of_bits(static_cast<uint32_t>(placed[i] >> 32));
    }
    side.new_significant.clear();
}

void prepare_plane(Set_Partition_Decoder& side, Partition_Coder& partition)
{
    // Flushing first means the plane starts with every earlier coefficient in the volume.
    place_new_significant(side);
    const float threshold = partition.threshold;
    side.plane_offsets[partition.plane_index] = FIRST_OFFSET_FRACTION * threshold;  // exact: T is a power of two
    side.significance_magnitude = side.plane_offsets[partition.plane_index] + threshold;
}

void begin_refinement_group(Set_Partition_Decoder& side, Partition_Coder& partition, int32_t plane,
                            int32_t current_plane)
{
    // n planes from the group's plane of significance to this one, both counted: the
    // reconstruction sits (0.5 - 0.25 / n^2) of the way up the interval of width T.
    const float threshold = partition.threshold;
    const double n = current_plane + 1 - plane;
    const float offset = static_cast<float>((0.5 - 0.25 / (n * n)) * threshold);
    // Steps are changes to a value already stored: the old offset out, the new one in, plus T for
    // the upper half. With T going from 32 to 16 and n from 2 to 3, the offset goes from 14 to
    // about 7.56, so the steps are about -6.44 and 9.56.
    side.refinement_steps[0] = offset - side.plane_offsets[plane];
    side.refinement_steps[1] = side.refinement_steps[0] + threshold;
    // Stored last, since the steps need the old offset; a second call in the same plane would make
    // the lower step 0.
    side.plane_offsets[plane] = offset;
}

void decode_gop_coefficients(Partition_Coder& partition, Decoded_Coefficients& coefficients,
                             Arithmetic_Decoder& decoder, const Picture_Geometry& geometry, int32_t top_plane,
                             int64_t budget)
{
    coefficients.values.clear();
    coefficients.values.reserve(reserve_partition_lists(partition, geometry, budget));
    Coefficient_List_Decoder side;
    side.steps.decoder = &decoder;
    side.steps.budget = budget;
    side.coefficients = &coefficients;
    run_plane_loop(side, partition, geometry, top_plane);
}

void place_coefficients(const Partition_Coder& partition, const Decoded_Coefficients& coefficients,
                        Gop_Volume& volume, const Gop_Threads& threads)
{
    // Entry i belongs to value i, so `partition` must be as the decode of these coefficients left
    // it. Other places are not written, so the volume must read 0 beforehand.
    const std::vector<uint32_t>& entries = partition.refinement_list.entries;
    const float* values = coefficients.values.data();
    const Coefficient_Planes planes = coefficient_planes(volume);
    // Every entry names a coefficient of its own, so the pieces never write the same float.
    threads.split(static_cast<int64_t>(coefficients.values.size()), int64_t{1} << 16,
                  [&](int64_t begin, int64_t end) {
                      for (int64_t i = begin; i < end; ++i)
                          *entry_coefficient(planes, entries[static_cast<size_t>(i)]) = values[i];
                  });
}

void decode_gop_planes(Partition_Coder& partition, Gop_Volume& volume, Arithmetic_Decoder& decoder,
                       int32_t top_plane, int64_t budget)
{
    Set_Partition_Decoder side;
    side.decoder = &decoder;
    side.budget = budget;
    side.planes = coefficient_planes(volume);
    run_plane_loop(side, partition, volume.geometry, top_plane);
    // No further prepare_plane follows the last plane, so its queued values are written here.
    place_new_significant(side);
}

void count_gop_decisions(Partition_Coder& partition, const Picture_Geometry& geometry, Arithmetic_Decoder& decoder,
                         int32_t top_plane, int64_t budget)
{
    Decision_Counter side;
    side.decoder = &decoder;
    side.budget = budget;
    // Nothing is returned: the caller reads the outcome from the decoder's own byte count.
    run_plane_loop(side, partition, geometry, top_plane);
}

}  // namespace swell
