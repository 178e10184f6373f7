// The bit-plane coder of one GOP as the encoder and the decoder share it: the list of
// 2x2x2 group nodes over the coefficient tree, their state words, the pass order,
// contexts and the budget check. The two sides run exactly these steps; a side
// record supplies the decisions (computed and written, or read) through the
// operations named at the bottom, found by overload on the side's type.
#pragma once
#include <array>
#include <cstdint>
#include <vector>

#include "core/gop_volume.h"
#include "core/model_bank.h"

namespace swell {

// A group of eight has its origin at even coordinates; member m sits at
// (frame + fo(m), row + ro(m), col + co(m)) and members are always visited 0..7.
inline constexpr int32_t member_row_offset(int32_t m) { return (m >> 1) & 1; }
inline constexpr int32_t member_col_offset(int32_t m) { return m & 1; }
inline constexpr int32_t member_frame_offset(int32_t m) { return m >> 2; }

// State word: bits 2m and 2m + 1 are member m's significance and descendants bits;
// the node's depth sits in bits 17-19 (root 4, level-1 groups 1). Bits 20-23 hold
// c0 and bits 24-31 the pattern of the pairs (255 for a complete node), kept with
// them: a step knows its models from the word alone, so the next symbol's model is
// not a chain of table lookups behind the node's load.
inline constexpr uint32_t SIGNIFICANCE_BITS = 0x5555;
inline constexpr uint32_t DESCENDANTS_BITS = 0xAAAA;
inline constexpr uint32_t COMPLETE_PAIRS = 0xFFFF;
inline constexpr int32_t DEPTH_SHIFT = 17;
inline constexpr uint32_t DEPTH_MASK = 7;
inline constexpr int32_t STATE_ZERO_COUNT_SHIFT = 20;
inline constexpr int32_t STATE_PATTERN_SHIFT = 24;
inline constexpr int32_t ROOT_DEPTH = LEVELS + 1;
static_assert(ROOT_DEPTH <= static_cast<int32_t>(DEPTH_MASK) && PATTERN_COUNT <= 255);

inline constexpr int32_t node_depth(uint32_t state)
{
    return static_cast<int32_t>((state >> DEPTH_SHIFT) & DEPTH_MASK);
}
inline constexpr int32_t state_pattern(uint32_t state)
{
    return static_cast<int32_t>(state >> STATE_PATTERN_SHIFT);
}
inline constexpr int32_t state_zero_count(uint32_t state)
{
    return static_cast<int32_t>((state >> STATE_ZERO_COUNT_SHIFT) & 15);
}

// 64 planes hold the largest run: top plane 31 down to 2^-31.
inline constexpr int32_t MAX_PLANES = 64;
inline constexpr int32_t LAST_PLANE_EXPONENT = -31;

// Coordinates are those of the padded component: rows and columns below 8192,
// frames below 16.
struct Set_Node {
    uint8_t component = 0;
    uint8_t frame = 0;
    int16_t row = 0;
    int16_t col = 0;
    uint32_t state = 0;
};
static_assert(sizeof(Set_Node) == 12);

// The nodes in pass order, held in that order in memory: a pass walks them front to
// back, drops the complete ones by moving the rest down and adds new groups at the
// back, where the same walk reaches them. Nodes are named by their place, which
// stays valid while the list grows, references do not.
struct Set_List {
    std::vector<Set_Node> nodes;
};

// The coefficients found significant, in the order they became so: each entry holds
// the component in its top two bits and the coefficient's offset in that
// component's samples below (a component holds at most 2^30 samples).
struct Refinement_List {
    std::vector<uint32_t> entries;
};
inline constexpr int32_t ENTRY_COMPONENT_SHIFT = 30;
inline constexpr uint32_t ENTRY_OFFSET_MASK = (1u << ENTRY_COMPONENT_SHIFT) - 1;

// A node's members in each pair state, as sets of members (bit m for member m), with
// the counts (c0, c1, c2, c3) and the pattern they select.
struct Node_Context {
    int32_t counts[4];
    int32_t pattern;
    uint32_t members[4];  // members[s]: those in pair state s
};

struct Component_Tree {
    int32_t band_frames = 0, band_rows = 0, band_cols = 0;  // the lowest band: Fl, Rl, Cl
    int64_t frame_stride = 0;                               // floats of one padded frame
    int32_t padded_cols = 0;
    int64_t member_offset[8] = {};                          // from a group's origin, in floats
};

// One per GOP job; its contents start afresh at every GOP. It knows the geometry of
// the volume, not its storage: coefficients are named by refinement entries, which
// each side turns into the floats it works on (or into nothing at all).
struct Partition_Coder {
    Model_Bank models;
    const Pattern_Table* patterns = nullptr;
    Set_List set_list;
    Refinement_List refinement_list;
    int64_t plane_marks[MAX_PLANES] = {};
    int32_t plane_index = 0;
    float threshold = 0.0f;
    Component_Tree trees[COMPONENT_COUNT];

    Partition_Coder() = default;
    Partition_Coder(const Partition_Coder&) = delete;
    Partition_Coder& operator=(const Partition_Coder&) = delete;
};

inline uint32_t pair_state(uint32_t pairs, int32_t m)
{
    return (pairs >> (2 * m)) & 3;
}

// For one byte of a pairs word (four members): the pair-state counts, one per byte
// (c0 in bits 0-7 up to c3 in bits 24-31), then the members whose significance bit
// is set (bits 32-35) and those whose descendants bit is set (bits 40-43), and from
// bit 48 the place of (c0, c1, c2) in a 9 x 9 x 9 table, 81 c0 + 9 c1 + c2 (at most
// 648). `shift` places the members of the upper byte at 4-7; the two bytes' entries
// simply add.
inline constexpr int32_t TABLE_PLACE_SHIFT = 48;
inline constexpr auto quad_pair_table(int32_t shift)
{
    constexpr uint64_t PLACE_OF_STATE[4] = {81, 9, 1, 0};
    std::array<uint64_t, 256> table{};
    for (uint32_t byte = 0; byte < 256; ++byte)
        for (int32_t m = 0; m < 4; ++m) {
            const uint32_t state = (byte >> (2 * m)) & 3;
            table[byte] += uint64_t{1} << (8 * state);
            table[byte] += static_cast<uint64_t>(state & 1) << (32 + m + shift);
            table[byte] += static_cast<uint64_t>(state >> 1) << (40 + m + shift);
            table[byte] += PLACE_OF_STATE[state] << TABLE_PLACE_SHIFT;
        }
    return table;
}
inline constexpr std::array<uint64_t, 256> LOW_QUAD_PAIRS = quad_pair_table(0);
inline constexpr std::array<uint64_t, 256> HIGH_QUAD_PAIRS = quad_pair_table(4);

// The state word of a node at `depth` whose pairs are `pairs`.
inline constexpr uint32_t node_state(int32_t depth, uint32_t pairs)
{
    const uint64_t packed = LOW_QUAD_PAIRS[pairs & 0xFF] + HIGH_QUAD_PAIRS[(pairs >> 8) & 0xFF];
    const uint32_t pattern = static_cast<uint32_t>(PATTERN_AT_PLACE[packed >> TABLE_PLACE_SHIFT]) & 0xFF;
    const uint32_t zero_count = static_cast<uint32_t>(packed & 0xFF);
    return pattern << STATE_PATTERN_SHIFT | zero_count << STATE_ZERO_COUNT_SHIFT |
           static_cast<uint32_t>(depth) << DEPTH_SHIFT | (pairs & COMPLETE_PAIRS);
}
// The same node once `mask` joins its pairs.
inline constexpr uint32_t with_pairs(uint32_t state, uint32_t mask)
{
    return node_state(node_depth(state), (state | mask) & COMPLETE_PAIRS);
}
inline constexpr uint32_t ROOT_STATE = node_state(ROOT_DEPTH, 2);  // member 0 has no descendants

inline Node_Context node_context(const Partition_Coder& coder, uint32_t pairs)
{
    const uint64_t packed = LOW_QUAD_PAIRS[pairs & 0xFF] + HIGH_QUAD_PAIRS[(pairs >> 8) & 0xFF];
    Node_Context context;
    for (int32_t s = 0; s < 4; ++s) context.counts[s] = static_cast<int32_t>((packed >> (8 * s)) & 0xFF);
    context.pattern = coder.patterns->index_at[packed >> TABLE_PLACE_SHIFT];
    const uint32_t significant = static_cast<uint32_t>(packed >> 32) & 0xFF;
    const uint32_t descendants = static_cast<uint32_t>(packed >> 40) & 0xFF;
    context.members[0] = ~(significant | descendants) & 0xFF;
    context.members[1] = significant & ~descendants;
    context.members[2] = descendants & ~significant;
    context.members[3] = significant & descendants;
    return context;
}

// The context of a node's step: its pattern and c0 from the state word, the members
// in each pair state from its pairs.
inline Node_Context step_context(const Partition_Coder& coder, uint32_t state)
{
    Node_Context context = node_context(coder, state & COMPLETE_PAIRS);
    context.pattern = state_pattern(state);
    context.counts[0] = state_zero_count(state);
    return context;
}

// Sets of four members, by (set, value): the bits of value at the places in set,
// packed from bit 0 (extract), and the low bits of value spread to the places in set
// (deposit); and the size of each set.
inline constexpr std::array<uint8_t, 256> EXTRACT_QUAD = [] {
    std::array<uint8_t, 256> table{};
    for (uint32_t set = 0; set < 16; ++set)
        for (uint32_t value = 0; value < 16; ++value)
            for (uint32_t m = 0, j = 0; m < 4; ++m)
                if (set >> m & 1) table[set * 16 + value] |= static_cast<uint8_t>((value >> m & 1) << j++);
    return table;
}();
inline constexpr std::array<uint8_t, 256> DEPOSIT_QUAD = [] {
    std::array<uint8_t, 256> table{};
    for (uint32_t set = 0; set < 16; ++set)
        for (uint32_t value = 0; value < 16; ++value)
            for (uint32_t m = 0, j = 0; m < 4; ++m)
                if (set >> m & 1) table[set * 16 + value] |= static_cast<uint8_t>((value >> j++ & 1) << m);
    return table;
}();
inline constexpr std::array<uint8_t, 16> QUAD_SIZE = {0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4};

// Of the members in `chosen`, those in `set`, packed in member order from bit 0.
inline uint32_t extract_members(uint32_t chosen, uint32_t set)
{
    const uint32_t low_set = set & 15;
    return EXTRACT_QUAD[low_set * 16 + (chosen & 15)] |
           static_cast<uint32_t>(EXTRACT_QUAD[(set >> 4) * 16 + ((chosen >> 4) & 15)]) << QUAD_SIZE[low_set];
}

// The inverse: bit j of `bits` chooses the j-th member of `set`.
inline uint32_t deposit_members(uint32_t bits, uint32_t set)
{
    const uint32_t low_set = set & 15;
    return DEPOSIT_QUAD[low_set * 16 + (bits & 15)] |
           static_cast<uint32_t>(DEPOSIT_QUAD[(set >> 4) * 16 + ((bits >> QUAD_SIZE[low_set]) & 15)]) << 4;
}

// A node's symbol carries one bit per decided member: the decided members in pair
// state 0 own bits 0..c0-1 and the other decided ones (`later`: state 2 in pass A,
// state 1 in pass B) the next bits, each group in member order.
inline int32_t symbol_of_members(const Node_Context& context, uint32_t later, uint32_t chosen)
{
    return static_cast<int32_t>(extract_members(chosen, context.members[0]) |
                                extract_members(chosen, later) << context.counts[0]);
}

inline uint32_t members_of_symbol(const Node_Context& context, uint32_t later, int32_t symbol)
{
    const uint32_t bits = static_cast<uint32_t>(symbol);
    return deposit_members(bits, context.members[0]) | deposit_members(bits >> context.counts[0], later);
}

// Member m's bit of a set moved to bit 2m, the place of its significance bit; one
// place further up is its descendants bit.
inline constexpr std::array<uint16_t, 256> SIGNIFICANCE_BITS_OF = [] {
    std::array<uint16_t, 256> table{};
    for (uint32_t set = 0; set < 256; ++set)
        for (uint32_t m = 0; m < 8; ++m) table[set] |= static_cast<uint16_t>((set >> m & 1) << (2 * m));
    return table;
}();

// Offset of a group's origin in its component's samples.
inline int64_t origin_offset(const Partition_Coder& coder, const Set_Node& node)
{
    const Component_Tree& tree = coder.trees[node.component];
    return node.frame * tree.frame_stride + static_cast<int64_t>(node.row) * tree.padded_cols + node.col;
}

inline uint32_t member_entry(const Partition_Coder& coder, const Set_Node& node, int32_t m)
{
    const int64_t offset = origin_offset(coder, node) + coder.trees[node.component].member_offset[m];
    return static_cast<uint32_t>(node.component) << ENTRY_COMPONENT_SHIFT | static_cast<uint32_t>(offset);
}

// The three components' samples, as a side that works on a volume holds them.
struct Coefficient_Planes {
    float* samples[COMPONENT_COUNT] = {};
};

inline Coefficient_Planes coefficient_planes(Gop_Volume& volume)
{
    Coefficient_Planes planes;
    for (int32_t c = 0; c < COMPONENT_COUNT; ++c) planes.samples[c] = volume.components[c].samples.data();
    return planes;
}

inline float* entry_coefficient(const Coefficient_Planes& planes, uint32_t entry)
{
    return planes.samples[entry >> ENTRY_COMPONENT_SHIFT] + (entry & ENTRY_OFFSET_MASK);
}

inline int32_t append_node(Set_List& list, const Set_Node& node)
{
    list.nodes.push_back(node);
    return static_cast<int32_t>(list.nodes.size()) - 1;
}

// The table of child-state patterns, the same for every GOP and every job: built once.
const Pattern_Table& shared_pattern_table();

void prepare_partition_coder(Partition_Coder& coder, const Picture_Geometry& geometry, int32_t top_plane);
// Room in the lists for what a block of `budget` bytes holds (a budget of -1, from a
// rate below a byte a GOP, takes none); returns the coefficients expected in it.
size_t reserve_partition_lists(Partition_Coder& coder, const Picture_Geometry& geometry, int64_t budget);
void build_set_list(Partition_Coder& coder);

// Side operations, each overloaded on the side record:
//   void prepare_plane(Side&, Partition_Coder&)
//   uint32_t code_member_significance(Side&, Partition_Coder&, uint32_t pairs, const Node_Context&, const Set_Node&)
//   void code_new_significant(Side&, Partition_Coder&, uint32_t entry)    sign bit and value
//   uint32_t code_descendant_significance(Side&, Partition_Coder&, uint32_t pairs, const Node_Context&, const Set_Node&)
//   void begin_refinement_group(Side&, Partition_Coder&, int32_t plane, int32_t current_plane)
//   void refine_coefficient(Side&, Partition_Coder&, uint32_t entry)
//   bool budget_reached(const Side&)
// and three optional hints, which change nothing but when memory is read:
//   void prefetch_members(Side&, const Partition_Coder&, const Set_Node&)       a node's member step is near
//   void prefetch_descendants(Side&, const Partition_Coder&, const Set_Node&)   its descendant step is near
//   void prefetch_children(Side&, const Partition_Coder&, const Set_Node&)      nearer: the groups it will add
//   void prefetch_refinement(Side&, uint32_t entry)                            that coefficient's refinement is near

// How many nodes or refinements ahead the hints look: far enough for a miss to
// arrive before the step reaches it (measured on 720p GOPs, whose volume is far
// larger than the caches). A node's descendant maxima come in first, and the groups
// they show its step will add are fetched once the maxima are near.
inline constexpr int32_t MEMBER_PREFETCH_DISTANCE = 10;
inline constexpr int32_t MAXIMA_PREFETCH_DISTANCE = 16;
inline constexpr int32_t CHILD_PREFETCH_DISTANCE = 8;
inline constexpr int32_t PREFETCH_DISTANCE = 6;  // refinements

// A side whose refinements wait longer on memory names its own distance.
template <class Side>
constexpr int32_t refinement_prefetch_distance()
{
    if constexpr (requires { Side::REFINEMENT_PREFETCH_DISTANCE; }) {
        return Side::REFINEMENT_PREFETCH_DISTANCE;
    } else {
        return PREFETCH_DISTANCE;
    }
}

template <class Side>
void record_significant_members(Side& side, Partition_Coder& coder, uint32_t mask, int32_t slot)
{
    const Set_Node& node = coder.set_list.nodes[slot];
    const Component_Tree& tree = coder.trees[node.component];
    // Offsets stay below 2^30, so adding one never reaches the component's bits.
    const uint32_t origin = member_entry(coder, node, 0);
    for (uint32_t left = mask; left != 0; left &= left - 1) {
        const int32_t m = __builtin_ctz(left) >> 1;
        const uint32_t entry = origin + static_cast<uint32_t>(tree.member_offset[m]);
        coder.refinement_list.entries.push_back(entry);
        code_new_significant(side, coder, entry);
    }
}

template <class Side>
void member_step(Side& side, Partition_Coder& coder, int32_t slot)
{
    const uint32_t state = coder.set_list.nodes[slot].state;
    const uint32_t pairs = state & COMPLETE_PAIRS;
    const Node_Context context = step_context(coder, state);
    const uint32_t mask = code_member_significance(side, coder, pairs, context, coder.set_list.nodes[slot]);
    if (mask != 0) {
        coder.set_list.nodes[slot].state = with_pairs(state, mask);
        record_significant_members(side, coder, mask, slot);
    }
}

// The child group of member m of `parent`, which has at least depth 2: for a root
// group one lowest-band size away along each axis m is offset in, otherwise at twice
// the member's coordinates.
inline Set_Node child_of(const Partition_Coder& coder, const Set_Node& parent, int32_t m)
{
    const int32_t depth = node_depth(parent.state);
    const int32_t child_depth = depth - 1;
    Set_Node child;
    if (depth == ROOT_DEPTH) {
        const Component_Tree& tree = coder.trees[parent.component];
        child.frame = static_cast<uint8_t>(parent.frame + member_frame_offset(m) * tree.band_frames);
        child.row = static_cast<int16_t>(parent.row + member_row_offset(m) * tree.band_rows);
        child.col = static_cast<int16_t>(parent.col + member_col_offset(m) * tree.band_cols);
    } else {
        child.frame = static_cast<uint8_t>(2 * (parent.frame + member_frame_offset(m)));
        child.row = static_cast<int16_t>(2 * (parent.row + member_row_offset(m)));
        child.col = static_cast<int16_t>(2 * (parent.col + member_col_offset(m)));
    }
    child.component = parent.component;
    child.state = child_depth == 1 ? node_state(1, DESCENDANTS_BITS) : node_state(child_depth, 0);
    return child;
}

template <class Side>
void descendant_step(Side& side, Partition_Coder& coder, int32_t slot)
{
    const uint32_t state = coder.set_list.nodes[slot].state;
    const uint32_t pairs = state & COMPLETE_PAIRS;
    const Node_Context context = step_context(coder, state);
    const uint32_t mask = code_descendant_significance(side, coder, pairs, context, coder.set_list.nodes[slot]);
    if (mask == 0) return;

    coder.set_list.nodes[slot].state = with_pairs(state, mask);
    const Set_Node parent = coder.set_list.nodes[slot];
    for (uint32_t left = mask; left != 0; left &= left - 1) {
        const int32_t child_slot = append_node(coder.set_list, child_of(coder, parent, __builtin_ctz(left) >> 1));
        member_step(side, coder, child_slot);
    }
}

// Returns true when the budget ended the GOP.
template <class Side>
bool sorting_pass(Side& side, Partition_Coder& coder)
{
    prepare_plane(side, coder);
    std::vector<Set_Node>& nodes = coder.set_list.nodes;
    const int32_t count = static_cast<int32_t>(nodes.size());
    for (int32_t slot = 0; slot < count; ++slot) {
        if constexpr (requires { prefetch_members(side, coder, nodes[slot]); }) {
            if (slot + MEMBER_PREFETCH_DISTANCE < count)
                prefetch_members(side, coder, nodes[slot + MEMBER_PREFETCH_DISTANCE]);
        }
        if ((nodes[slot].state & SIGNIFICANCE_BITS) == SIGNIFICANCE_BITS) continue;
        member_step(side, coder, slot);
        if (budget_reached(side)) return true;
    }
    // Children appended here are reached by this same walk at the back. Complete
    // nodes are dropped as the walk leaves them: `kept` nodes stay in front of it.
    int32_t kept = 0;
    for (int32_t slot = 0; slot < static_cast<int32_t>(nodes.size()); ++slot) {
        const int32_t size = static_cast<int32_t>(nodes.size());
        if constexpr (requires { prefetch_descendants(side, coder, nodes[slot]); }) {
            if (slot + MAXIMA_PREFETCH_DISTANCE < size)
                prefetch_descendants(side, coder, nodes[slot + MAXIMA_PREFETCH_DISTANCE]);
        }
        if constexpr (requires { prefetch_children(side, coder, nodes[slot]); }) {
            if (slot + CHILD_PREFETCH_DISTANCE < size)
                prefetch_children(side, coder, nodes[slot + CHILD_PREFETCH_DISTANCE]);
        }
        if ((nodes[slot].state & DESCENDANTS_BITS) != DESCENDANTS_BITS) {
            descendant_step(side, coder, slot);
            if (budget_reached(side)) {
                // The node stays whatever its state; nodes.erase keeps the order.
                nodes.erase(nodes.begin() + kept, nodes.begin() + slot);
                return true;
            }
        }
        if ((nodes[slot].state & COMPLETE_PAIRS) != COMPLETE_PAIRS) nodes[kept++] = nodes[slot];
    }
    nodes.resize(static_cast<size_t>(kept));
    return false;
}

// Returns true when the budget ended the GOP.
template <class Side>
bool refinement_pass(Side& side, Partition_Coder& coder)
{
    constexpr int32_t distance = refinement_prefetch_distance<Side>();
    const int32_t current = coder.plane_index;
    coder.plane_marks[current] = static_cast<int64_t>(coder.refinement_list.entries.size());
    coder.plane_index = current + 1;
    for (int32_t k = 0; k < current; ++k) {
        const int64_t begin = k == 0 ? 0 : coder.plane_marks[k - 1];
        const int64_t end = coder.plane_marks[k];
        if (begin == end) continue;
        begin_refinement_group(side, coder, k, current);
        for (int64_t e = begin; e < end; ++e) {
            if constexpr (requires { prefetch_refinement(side, coder.refinement_list.entries[e]); }) {
                if (e + distance < end) prefetch_refinement(side, coder.refinement_list.entries[e + distance]);
            }
            refine_coefficient(side, coder, coder.refinement_list.entries[e]);
            if (budget_reached(side)) return true;
        }
    }
    return false;
}

// The plane loop of one GOP from top_plane (0..31) down to 2^-31, or until the budget.
template <class Side>
void run_plane_loop(Side& side, Partition_Coder& coder, const Picture_Geometry& geometry, int32_t top_plane)
{
    prepare_partition_coder(coder, geometry, top_plane);
    build_set_list(coder);
    for (int32_t exponent = top_plane; exponent >= LAST_PLANE_EXPONENT; --exponent) {
        if (sorting_pass(side, coder)) break;
        if (refinement_pass(side, coder)) break;
        coder.threshold /= 2.0f;
    }
    coder.set_list.nodes.clear();
    // The refinement list stays until the next GOP: the decoder places its coefficients by it.
}

}  // namespace swell
