#include "core/set_partitioning.h"

void prepare_partition_coder(Partition_Coder& coder, Gop_Volume& volume, int32_t top_plane, Program_Side program)
{
    coder.volume = &volume;
    // Exact power of two for 0..31: a header carrying 31 still gives a positive threshold.
    coder.threshold = static_cast<float>(UINT32_C(1) << top_plane);
    coder.plane_index = 0;
    coder.refinement_list.entries.clear();
    set_up_bank(coder.models, program);
    build_pattern_table(coder.patterns);
    for (int32_t c = 0; c < COMPONENT_COUNT; ++c) {
        const Image_BW& image = volume.components[c];
        Component_Tree& tree = coder.trees[c];
        tree.band_frames = image.padded_frames >> volume.levels;
        tree.band_rows = image.padded_rows >> volume.levels;
        tree.band_cols = image.padded_cols >> volume.levels;
        for (int32_t m = 0; m < 8; ++m) {
            tree.member_offset[m] = member_frame_offset(m) * image.frame_stride() +
                                    static_cast<int64_t>(member_row_offset(m)) * image.padded_cols +
                                    member_col_offset(m);
        }
    }
}

void build_set_list(Partition_Coder& coder)
{
    Set_List& list = coder.set_list;
    list.nodes.clear();
    list.free_slots.clear();
    list.nodes.push_back(Set_Node{});  // sentinel
    list.tail = 0;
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
