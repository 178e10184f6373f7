#include "core/set_partitioning.h"

#include <algorithm>

namespace swell {

const Pattern_Table& shared_pattern_table()
{
    static const Pattern_Table table = [] {
        Pattern_Table built;
        build_pattern_table(built);
        return built;
    }();
    return table;
}

void prepare_partition_coder(Partition_Coder& coder, const Picture_Geometry& geometry, int32_t top_plane)
{
    // Exact power of two for 0..31: a header carrying 31 still gives a positive threshold.
    coder.threshold = static_cast<float>(UINT32_C(1) << top_plane);
    coder.plane_index = 0;
    coder.refinement_list.entries.clear();
    set_up_bank(coder.models);
    coder.patterns = &shared_pattern_table();
    const int32_t levels = std::min(levels_for(geometry.rows), levels_for(geometry.cols));
    for (int32_t c = 0; c < COMPONENT_COUNT; ++c) {
        const Component_Size& size = geometry.components[c];
        Component_Tree& tree = coder.trees[c];
        tree.band_frames = FRAMES_PER_GOP >> levels;
        tree.band_rows = size.padded_rows >> levels;
        tree.band_cols = size.padded_cols >> levels;
        tree.frame_stride = static_cast<int64_t>(size.padded_rows) * size.padded_cols;
        tree.padded_cols = size.padded_cols;
        for (int32_t m = 0; m < 8; ++m) {
            tree.member_offset[m] = member_frame_offset(m) * tree.frame_stride +
                                    static_cast<int64_t>(member_row_offset(m)) * size.padded_cols +
                                    member_col_offset(m);
        }
    }
}

size_t reserve_partition_lists(Partition_Coder& coder, const Picture_Geometry& geometry, int64_t budget)
{
    // So that the lists grow without copying themselves and touching fresh memory at
    // every doubling while a GOP codes: measured at 720p from 0.1 to 1.0 bit/pixel, 1.5
    // to 1.7 coefficients per byte of the budget and at most 0.45 sets in the list at
    // once (the encoder's walk and the decoder's are the same). Room never written
    // takes no memory, and a list that needs more still grows.
    const int64_t samples = gop_volume_bytes(geometry) / static_cast<int64_t>(sizeof(float));
    const auto expected = static_cast<size_t>(std::clamp<int64_t>(2 * budget, 0, samples));
    coder.refinement_list.entries.reserve(expected);
    coder.set_list.nodes.reserve(static_cast<size_t>(std::clamp<int64_t>(budget / 2, 0, samples / 8)));
    return expected;
}

void build_set_list(Partition_Coder& coder)
{
    Set_List& list = coder.set_list;
    list.nodes.clear();
    for (int32_t c = 0; c < COMPONENT_COUNT; ++c) {
        const Component_Tree& tree = coder.trees[c];
        for (int32_t f = 0; f < tree.band_frames; f += 2)
            for (int32_t r = 0; r < tree.band_rows; r += 2)
                for (int32_t col = 0; col < tree.band_cols; col += 2) {
                    Set_Node root;
                    root.row = static_cast<int16_t>(r);
                    root.col = static_cast<int16_t>(col);
                    root.frame = static_cast<uint8_t>(f);
                    root.component = static_cast<uint8_t>(c);
                    root.state = ROOT_STATE;
                    append_node(list, root);
                }
    }
}

}  // namespace swell
