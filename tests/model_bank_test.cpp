/*
 * Checks the table that numbers the four-count patterns summing to 8, and the bank that holds one
 * adaptive model per family and pattern row. The expected rows come from a plain nested
 * enumeration, so the table is compared with an independent source, and lookups are checked in
 * both directions. The bank tests then use those rows to work out how many symbols each model must
 * have. The last test trains the models and sets the bank up a second time, which has to restore
 * uniform counts without moving the storage.
 */
#include "core/model_bank.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "core/set_partitioning.h"

using namespace swell;

namespace {

using Counts = std::array<int32_t, 4>;

// Every (c0, c1, c2, c3) summing to 8, in lexicographic order, without (0, 0, 0, 8).
std::vector<Counts> patterns_in_order()
{
    std::vector<Counts> patterns;
    for (int32_t c0 = 0; c0 <= 8; ++c0)
        for (int32_t c1 = 0; c0 + c1 <= 8; ++c1)
            for (int32_t c2 = 0; c0 + c1 + c2 <= 8; ++c2) patterns.push_back({c0, c1, c2, 8 - c0 - c1 - c2});
    // With the three loops starting at 0, the first pattern generated is (0, 0, 0, 8). Dropping it
    // leaves 165 - 1 = 164 patterns and makes the vector index equal to the row number.
    patterns.erase(patterns.begin());
    return patterns;
}

Counts row_of(const Pattern_Table& table, int32_t row)
{
    return {table.rows[row][0], table.rows[row][1], table.rows[row][2], table.rows[row][3]};
}

int32_t total_of(const Adaptive_Model& model)
{
    // Cumulative counts run downwards, so entry 0 is the sum over the whole alphabet: a fresh
    // four-symbol model holds 4, 3, 2, 1, 0.
    return model.cumulative_frequency[0];
}

std::unique_ptr<Pattern_Table> built_table()
{
    auto table = std::make_unique<Pattern_Table>();
    build_pattern_table(*table);
    return table;
}

}  // namespace

TEST(PatternTable, NumbersTheSumEightPatternsLexicographically)
{
    const auto table = built_table();
    struct Row_Case {
        int32_t row;
        Counts pattern;
    };
    // Rows can be checked by hand: c0 = 0 has 45 patterns less the excluded one, so c0 = 1 starts
    // at row 44 and, after 36 more, c0 = 2 at row 80. Within that, c1 = 0 and c1 = 1 take 7 and 6
    // rows, which puts (2, 2, 2, 2) at 93 + 2 = 95.
    const Row_Case telling[] = {
        {0, {0, 0, 1, 7}},   {1, {0, 0, 2, 6}},   {7, {0, 0, 8, 0}},   {8, {0, 1, 0, 7}},
        {43, {0, 8, 0, 0}},  {44, {1, 0, 0, 7}},  {51, {1, 0, 7, 0}},  {95, {2, 2, 2, 2}},
        {143, {4, 4, 0, 0}}, {161, {7, 0, 1, 0}}, {162, {7, 1, 0, 0}}, {163, {8, 0, 0, 0}},
    };
    for (const Row_Case& c : telling) {
        SCOPED_TRACE(testing::Message() << "row " << c.row);
        EXPECT_EQ(row_of(*table, c.row), c.pattern);
    }
    const std::vector<Counts> expected = patterns_in_order();
    // Must stop the test on a mismatch, because the loop below indexes the vector up to
    // PATTERN_COUNT.
    ASSERT_EQ(expected.size(), static_cast<size_t>(PATTERN_COUNT));
    for (int32_t row = 0; row < PATTERN_COUNT; ++row) {
        SCOPED_TRACE(testing::Message() << "row " << row);
        EXPECT_EQ(row_of(*table, row), expected[row]);
        EXPECT_EQ(pattern_index(*table, expected[row].data()), row);
    }
}

TEST(PatternTable, LooksUpOnlyPatternsThatHaveARow)
{
    const auto table = built_table();
    struct Lookup_Case {
        Counts counts;
        int32_t row;
    };
    // A right sum is not enough. In the flat numbering 81 * c0 + 9 * c1 + c2, the counts (4, 4,
    // -2) land on 358, which is the cell of (4, 3, 7), so the range of the single counts matters
    // too.
    const Lookup_Case cases[] = {
        {{0, 0, 0, 8}, -1},  // all members complete: never looked up, no row
        {{8, 0, 0, 0}, 163},
        {{0, 0, 1, 7}, 0},
        {{7, 0, 1, 0}, 161},  // a root node at its first plane
        {{0, 0, 1, 6}, -1},   // sum 7
        {{1, 1, 1, 6}, -1},   // sum 9
        {{8, 0, 0, 8}, -1},
        {{0, 0, 0, 0}, -1},
        {{9, 0, 0, -1}, -1},  // sum 8 but counts outside 0..8
        {{-1, 1, 0, 8}, -1},
        {{4, 4, -2, 2}, -1},
    };
    for (const Lookup_Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "(" << c.counts[0] << ", " << c.counts[1] << ", " << c.counts[2] << ", "
                                        << c.counts[3] << ")");
        EXPECT_EQ(pattern_index(*table, c.counts.data()), c.row);
    }
}

TEST(PatternTable, RebuildingGivesTheSameTable)
{
    auto table = built_table();
    const auto fresh = built_table();
    // Builds over a table that is already filled, so rows left from the first build must not shift
    // or alter the second.
    build_pattern_table(*table);
    for (int32_t row = 0; row < PATTERN_COUNT; ++row) EXPECT_EQ(row_of(*table, row), row_of(*fresh, row));
}

TEST(PatternTable, SharedTableIsOneBuiltTable)
{
    // Every partition coder points at it, so it is built once and never changes.
    const Pattern_Table& shared = shared_pattern_table();
    EXPECT_EQ(&shared, &shared_pattern_table());
    const auto fresh = built_table();
    for (int32_t row = 0; row < PATTERN_COUNT; ++row) EXPECT_EQ(row_of(shared, row), row_of(*fresh, row));
    // Walks the whole 9 x 9 x 9 cube, including triples that sum to more than 8 and have no row,
    // so the unused cells have to agree as well.
    for (int32_t c0 = 0; c0 <= 8; ++c0)
        for (int32_t c1 = 0; c1 <= 8; ++c1)
            for (int32_t c2 = 0; c2 <= 8; ++c2) {
                ASSERT_EQ(shared.index_of[c0][c1][c2], fresh->index_of[c0][c1][c2]) << c0 << "," << c1 << "," << c2;
                // The flat view addresses the same cells with strides 81 and 9: (1, 0, 7) is entry
                // 88.
                ASSERT_EQ(shared.index_at[81 * c0 + 9 * c1 + c2], shared.index_of[c0][c1][c2]) << c0 << "," << c1;
            }
}

TEST(ModelBank, SetsUpEachUsedSlotWithOneBitPerDecidedMember)
{
    const auto table = built_table();
    auto bank = std::make_unique<Model_Bank>();
    set_up_bank(*bank);

    for (int32_t slot = 0; slot < PATTERN_COUNT; ++slot) {
        SCOPED_TRACE(testing::Message() << "slot " << slot);
        // This family is not sized from the pattern's counts: slots 0 to 8 hold a two-symbol model
        // and the rest stay empty.
        EXPECT_EQ(bank->models[ALL_INSIGNIFICANT_FAMILY][slot].symbol_count, slot <= 8 ? 2 : 0);
        const Counts p = row_of(*table, slot);
        // One bit per undecided item gives an alphabet of 2 to that power: (2, 2, 2, 2) has 4
        // member bits and so 16 symbols. Zero bits means an empty slot with count 0, not a
        // one-symbol model.
        const int32_t member_bits = p[0] + p[2];
        const int32_t descendant_bits = p[0] + p[1];
        EXPECT_EQ(bank->models[MEMBER_FAMILY][slot].symbol_count, member_bits > 0 ? 1 << member_bits : 0);
        EXPECT_EQ(bank->models[DESCENDANT_FAMILY][slot].symbol_count, descendant_bits > 0 ? 1 << descendant_bits : 0);
    }

    // Families 1 and 2 have the same alphabet census; the empty slots are the patterns
    // with nothing to decide.
    const std::map<int32_t, int32_t> census = {{2, 16},   {4, 21},   {8, 24},   {16, 25},
                                               {32, 24},  {64, 21},  {128, 16}, {256, 9}};
    // These are the rows with c0 = c2 = 0, that is (0, c1, 0, 8 - c1) for c1 from 1 to 8. The gaps
    // 8, 7, 6 and so on are the numbers of c2 values for each c1.
    const std::set<int32_t> empty_member_slots = {8, 16, 23, 29, 34, 38, 41, 43};
    const std::set<int32_t> empty_descendant_slots = {0, 1, 2, 3, 4, 5, 6, 7};
    for (int32_t family : {MEMBER_FAMILY, DESCENDANT_FAMILY}) {
        SCOPED_TRACE(testing::Message() << "family " << family);
        // For k bits there are (k + 1) ways to split them over two counts and (9 - k) ways to
        // split the remainder, so 8 symbols (k = 3) occur 4 x 6 = 24 times.
        std::map<int32_t, int32_t> sizes;
        std::set<int32_t> empty;
        for (int32_t slot = 0; slot < PATTERN_COUNT; ++slot) {
            const int32_t n = bank->models[family][slot].symbol_count;
            if (n == 0) {
                empty.insert(slot);
            } else {
                ++sizes[n];
            }
        }
        EXPECT_EQ(sizes, census);
        EXPECT_EQ(empty, family == MEMBER_FAMILY ? empty_member_slots : empty_descendant_slots);
    }
}

TEST(ModelBank, SetUpAgainMakesEveryModelUniformInItsOwnStorage)
{
    auto bank = std::make_unique<Model_Bank>();
    set_up_bank(*bank);
    const int32_t* storage[MODEL_FAMILIES][PATTERN_COUNT];
    for (int32_t f = 0; f < MODEL_FAMILIES; ++f) {
        for (int32_t slot = 0; slot < PATTERN_COUNT; ++slot) {
            Adaptive_Model& model = bank->models[f][slot];
            storage[f][slot] = model.storage.get();
            if (model.symbol_count == 0) continue;
            // Learn something different in every model, halving the small ones.
            const int32_t updates = std::min(model.max_frequency + 1, 300) + slot;
            // Cycles through symbols 0, 1, 2, folded to 0, 1, 0 in a two-symbol model. The update
            // takes an index, so the symbol is mapped afresh each time in case learning has moved
            // it.
            for (int32_t i = 0; i < updates; ++i)
                update_model(model, model.symbol_to_index[(i % 3) % model.symbol_count]);
            // Proves the training left a mark; otherwise the uniformity check below could pass
            // without a reset.
            ASSERT_NE(total_of(model), model.symbol_count);
        }
    }

    set_up_bank(*bank);
    for (int32_t f = 0; f < MODEL_FAMILIES; ++f) {
        for (int32_t slot = 0; slot < PATTERN_COUNT; ++slot) {
            SCOPED_TRACE(testing::Message() << "model (" << f << ", " << slot << ")");
            const Adaptive_Model& model = bank->models[f][slot];
            // Compared before the empty models are skipped, so their pointers are covered too.
            EXPECT_EQ(model.storage.get(), storage[f][slot]);
            const int32_t n = model.symbol_count;
            if (n == 0) continue;
            // Positions count from 1 and position 0 carries no frequency. For n = 2 the
            // frequencies are 0, 1, 1, the cumulative counts 2, 1, 0, and positions 1 and 2 hold
            // symbols 0 and 1.
            bool uniform = total_of(model) == n && model.frequency[0] == 0;
            for (int32_t i = 1; i <= n; ++i) {
                uniform = uniform && model.frequency[i] == 1 && model.cumulative_frequency[i] == n - i &&
                          model.index_to_symbol[i] == i - 1 && model.symbol_to_index[i - 1] == i;
            }
            EXPECT_TRUE(uniform);
        }
    }
}
