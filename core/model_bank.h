// The context models of the set-partitioning coder and the table of child-state
// patterns that numbers them. A pattern (c0, c1, c2, c3) counts how many of a node's
// eight members are in pair state 0, 1, 2 and 3.
#pragma once
#include <array>
#include <cstdint>

#include "core/adaptive_model.h"

namespace swell {

inline constexpr int32_t PATTERN_COUNT = 164;  // tuples of four counts summing to 8, less (0, 0, 0, 8)
inline constexpr int32_t MODEL_FAMILIES = 3;
inline constexpr int32_t ALL_INSIGNIFICANT_FAMILY = 0;  // 2 symbols, slot = c0
inline constexpr int32_t MEMBER_FAMILY = 1;             // 2^(c0 + c2) symbols, slot = pattern
inline constexpr int32_t DESCENDANT_FAMILY = 2;         // 2^(c0 + c1) symbols, slot = pattern

// The row of each (c0, c1, c2) by its place 81 c0 + 9 c1 + c2, as build_pattern_table
// numbers them (the tuples in lexicographic order, (0, 0, 0, 8) left out); -1 where none.
inline constexpr std::array<int16_t, 9 * 9 * 9> PATTERN_AT_PLACE = [] {
    std::array<int16_t, 9 * 9 * 9> table{};
    for (int16_t& entry : table) entry = -1;
    int16_t row = -1;
    for (int32_t c0 = 0; c0 <= 8; ++c0)
        for (int32_t c1 = 0; c1 <= 8 - c0; ++c1)
            for (int32_t c2 = 0; c2 <= 8 - c0 - c1; ++c2) {
                if (row >= 0) table[81 * c0 + 9 * c1 + c2] = row;
                ++row;
            }
    return table;
}();

struct Model_Bank {
    Adaptive_Model models[MODEL_FAMILIES][PATTERN_COUNT];
};

struct Pattern_Table {
    int32_t rows[PATTERN_COUNT][4];
    int16_t index_of[9][9][9];  // by (c0, c1, c2): the row number, -1 where none
    int16_t index_at[9 * 9 * 9];  // the same by place 81 c0 + 9 c1 + c2
};

// Set-up, at the start of every GOP's coding on both sides: every used slot uniform.
void set_up_bank(Model_Bank& bank);
void build_pattern_table(Pattern_Table& table);

// The row equal to counts in all four places, or -1.
int32_t pattern_index(const Pattern_Table& table, const int32_t counts[4]);

}  // namespace swell
