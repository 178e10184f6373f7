/*
 * Numbers the child-state patterns and sizes the models indexed by those numbers. set_up_bank and
 * build_pattern_table each count through the tuples on their own, so their orders must stay
 * identical, or a row from pattern_index would select a model with the wrong symbol count.
 */
#include "core/model_bank.h"

namespace swell {

void set_up_bank(Model_Bank& bank)
{
    // (j, k, l) runs through all (c0, c1, c2) with c0 + c1 + c2 <= 8 in lexicographic
    // order; the slot lags one behind so that (0, 0, 0), i.e. (0, 0, 0, 8), has none.
    int32_t slot = -1;
    for (int32_t j = 0; j <= 8; ++j) {
        set_symbol_count(bank.models[ALL_INSIGNIFICANT_FAMILY][j], 2);
        for (int32_t k = 0; k <= 8 - j; ++k) {
            for (int32_t l = 0; l <= 8 - j - k; ++l) {
                if (slot >= 0) {
                    // Slot 0 is (0, 0, 1): two symbols here, and no descendant model, since an
                    // exponent of 0 would leave a single symbol and nothing to code.
                    if (j + l > 0) set_symbol_count(bank.models[MEMBER_FAMILY][slot], 1 << (j + l));
                    if (j + k > 0) set_symbol_count(bank.models[DESCENDANT_FAMILY][slot], 1 << (j + k));
                }
                ++slot;
            }
        }
    }
}

void build_pattern_table(Pattern_Table& table)
{
    for (auto& plane : table.index_of)
        for (auto& line : plane)
            for (int16_t& entry : line) entry = -1;
    for (int16_t& entry : table.index_at) entry = -1;
    int32_t row = -1;
    for (int32_t c0 = 0; c0 <= 8; ++c0)
        for (int32_t c1 = 0; c1 <= 8; ++c1)
            for (int32_t c2 = 0; c2 <= 8; ++c2)
                for (int32_t c3 = 0; c3 <= 8; ++c3) {
                    // The sum fixes c3, so three counts identify a tuple. (1, 0, 0, 7) gets row
                    // 44, at place 81.
                    if (c0 + c1 + c2 + c3 != 8) continue;
                    if (row >= 0) {
                        table.rows[row][0] = c0;
                        table.rows[row][1] = c1;
                        table.rows[row][2] = c2;
                        table.rows[row][3] = c3;
                        table.index_of[c0][c1][c2] = static_cast<int16_t>(row);
                        table.index_at[81 * c0 + 9 * c1 + c2] = static_cast<int16_t>(row);
                    }
                    ++row;
                }
}

int32_t pattern_index(const Pattern_Table& table, const int32_t counts[4])
{
    for (int32_t i = 0; i < 4; ++i)
        if (counts[i] < 0 || counts[i] > 8) return -1;
    // The lookup ignores counts[3], so without this test (1, 0, 0, 5) would return the row of (1,
    // 0, 0, 7).
    if (counts[0] + counts[1] + counts[2] + counts[3] != 8) return -1;
    return table.index_of[counts[0]][counts[1]][counts[2]];
}

}  // namespace swell
