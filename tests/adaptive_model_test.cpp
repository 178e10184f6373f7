/*
 * Checks the adaptive symbol model: its set-up, the update after a coded symbol, and the halving
 * of its counts at the ceiling. Symbols sit at indexes 1 to n in order of falling frequency, and
 * cumulative_frequency[i] is the sum of the frequencies above index i, so entry 0 is the total and
 * entry n is 0. Some tests compare the tables with written-out states, one runs Plain_Model beside
 * update_model, and one checks general rules over long random runs. update_model takes an index,
 * which it may change, so symbol_to_index has to be read afresh before each call.
 */
#include "core/adaptive_model.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tests/test_support.h"

using namespace swell;

namespace {

// The end is inclusive: from 0 to n copies n + 1 entries.
std::vector<int32_t> table(const int32_t* entries, int32_t from, int32_t to)
{
    return std::vector<int32_t>(entries + from, entries + to + 1);
}

// A fresh model gives each symbol the count 1, at index symbol + 1. For 4 symbols the cumulative
// table is 4, 3, 2, 1, 0. frequency[0] is 0, a count no symbol has, and that stops the search for
// the start of a run.
void expect_uniform(const Adaptive_Model& model)
{
    const int32_t n = model.symbol_count;
    EXPECT_EQ(model.frequency[0], 0);
    for (int32_t i = 0; i <= n; ++i) {
        EXPECT_EQ(model.cumulative_frequency[i], n - i) << "index " << i;
        if (i > 0) {
            EXPECT_EQ(model.frequency[i], 1) << "index " << i;
        }
    }
    for (int32_t s = 0; s < n; ++s) {
        EXPECT_EQ(model.symbol_to_index[s], s + 1) << "symbol " << s;
        EXPECT_EQ(model.index_to_symbol[s + 1], s) << "symbol " << s;
    }
}

// Codes a symbol the way both coders do: find its index, then adapt.
void code_symbol(Adaptive_Model& model, int32_t symbol)
{
    update_model(model, model.symbol_to_index[symbol]);
}

// The update as defined, one step at a time: halving, the run search down from the
// index, the exchange, then every cumulative count below the run's start.
struct Plain_Model {
    int32_t n, max_frequency;
    std::vector<int32_t> frequency, cumulative, index_to_symbol, symbol_to_index;

    explicit Plain_Model(const Adaptive_Model& model)
        : n(model.symbol_count), max_frequency(model.max_frequency), frequency(table(model.frequency, 0, n)),
          cumulative(table(model.cumulative_frequency, 0, n)), index_to_symbol(table(model.index_to_symbol, 0, n)),
          symbol_to_index(table(model.symbol_to_index, 0, n))
    {
    }
    void update(int32_t k)
    {
        if (cumulative[0] == max_frequency) {
            // running is stored before this index's own count is added, so cumulative[i] covers
            // only the indexes above i. Rounding up keeps a count of 1 at 1, so no symbol loses
            // its share, and leaves entry 0 at 0.
            int32_t running = 0;
            for (int32_t i = n; i >= 0; --i) {
                cumulative[i] = running;
                frequency[i] = (frequency[i] + 1) / 2;
                running += frequency[i];
            }
        }
        // The search ends at index 1 at the latest, because frequency[0] is 0 and the others are
        // at least 1. Raising the first of a run of equal counts keeps the table sorted: with
        // counts 4, 2, 1, 1 a symbol at index 4 moves to index 3, giving 4, 2, 2, 1.
        int32_t i = k;
        while (frequency[i] == frequency[i - 1]) --i;
        if (i < k) {
            const int32_t a = index_to_symbol[i], b = index_to_symbol[k];
            index_to_symbol[i] = b;
            index_to_symbol[k] = a;
            symbol_to_index[a] = k;
            symbol_to_index[b] = i;
        }
        frequency[i] += 1;
        // cumulative[i] itself stays as it is, since it excludes the count at i.
        for (int32_t j = i - 1; j >= 0; --j) cumulative[j] += 1;
    }
};

}  // namespace

TEST(AdaptiveModel, UpdatesExactlyAsTheStepByStepDefinition)
{
    // Uniform symbols keep long runs of equal counts; skewed ones short runs and
    // symbols far from the front.
    std::mt19937 random(7);
    for (int32_t n : {2, 3, 5, 9, 64, 256, 1024}) {
        for (const double p : {0.0, 0.05, 0.5}) {
            SCOPED_TRACE(testing::Message() << n << " symbols, skew " << p);
            Adaptive_Model model;
            set_symbol_count(model, n);
            Plain_Model plain(model);
            std::uniform_int_distribution<int32_t> uniform(0, n - 1);
            // The distribution requires p above 0; in the uniform case it is built with 0.5 and
            // never drawn from.
            std::geometric_distribution<int32_t> skewed(p > 0.0 ? p : 0.5);
            for (int32_t step = 0; step < 30000; ++step) {
                const int32_t symbol = p > 0.0 ? skewed(random) % n : uniform(random);
                const int32_t index = model.symbol_to_index[symbol];
                ASSERT_EQ(index, plain.symbol_to_index[symbol]) << "step " << step;
                update_model(model, index);
                plain.update(index);
                ASSERT_EQ(table(model.frequency, 0, n), plain.frequency) << "step " << step;
                ASSERT_EQ(table(model.cumulative_frequency, 0, n), plain.cumulative) << "step " << step;
                ASSERT_EQ(table(model.index_to_symbol, 1, n), table(plain.index_to_symbol.data(), 1, n));
            }
        }
    }
}

TEST(AdaptiveModel, FollowsTheFourSymbolWorkedExampleStateByState)
{
    struct Step {
        int32_t symbol, index;
        std::vector<int32_t> frequency, cumulative, index_to_symbol;
    };
    // Each row has the symbol, its index before the update, and the tables after it. In the last
    // row symbol 0 is at index 4 with count 1 and its run starts at index 3, so it trades places
    // with symbol 1, and the cumulative entries 0 to 2 grow by one.
    const Step steps[] = {
        {3, 4, {0, 2, 1, 1, 1}, {5, 3, 2, 1, 0}, {3, 1, 2, 0}},
        {3, 1, {0, 3, 1, 1, 1}, {6, 3, 2, 1, 0}, {3, 1, 2, 0}},
        {2, 3, {0, 3, 2, 1, 1}, {7, 4, 2, 1, 0}, {3, 2, 1, 0}},
        {3, 1, {0, 4, 2, 1, 1}, {8, 4, 2, 1, 0}, {3, 2, 1, 0}},
        {0, 4, {0, 4, 2, 2, 1}, {9, 5, 3, 1, 0}, {3, 2, 0, 1}},
    };
    Adaptive_Model model;
    set_symbol_count(model, 4);
    int step_number = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(testing::Message() << "step " << ++step_number << ", symbol " << step.symbol);
        ASSERT_EQ(model.symbol_to_index[step.symbol], step.index);
        update_model(model, step.index);
        EXPECT_EQ(table(model.frequency, 0, 4), step.frequency);
        EXPECT_EQ(table(model.cumulative_frequency, 0, 4), step.cumulative);
        EXPECT_EQ(table(model.index_to_symbol, 1, 4), step.index_to_symbol);
        for (int32_t i = 1; i <= 4; ++i) EXPECT_EQ(model.symbol_to_index[model.index_to_symbol[i]], i);
    }
}

TEST(AdaptiveModel, TwoSymbolModelCodingSymbolOneMovesItToTheFront)
{
    Adaptive_Model model;
    set_symbol_count(model, 2);
    // Symbol 1 sits at index 2 in a run of two equal counts, so it moves to index 1 before its
    // count rises to 2.
    code_symbol(model, 1);
    EXPECT_EQ(table(model.index_to_symbol, 1, 2), (std::vector<int32_t>{1, 0}));
    EXPECT_EQ(table(model.symbol_to_index, 0, 1), (std::vector<int32_t>{2, 1}));
    EXPECT_EQ(table(model.frequency, 0, 2), (std::vector<int32_t>{0, 2, 1}));
    EXPECT_EQ(table(model.cumulative_frequency, 0, 2), (std::vector<int32_t>{3, 1, 0}));
}

TEST(AdaptiveModel, HalvesCountsWhenTotalReachesCeiling)
{
    Adaptive_Model model;
    set_symbol_count(model, 2);
    // The total may reach the ceiling of 64 and be used there once; the next update halves first.
    for (int32_t total = 3; total <= 64; ++total) {
        code_symbol(model, 0);
        ASSERT_EQ(model.cumulative_frequency[0], total);
    }
    EXPECT_EQ(table(model.frequency, 0, 2), (std::vector<int32_t>{0, 63, 1}));
    // 63 and 1 are halved to 32 and 1, total 33; the coding then adds one, which gives 33 and 1,
    // total 34.
    code_symbol(model, 0);
    EXPECT_EQ(table(model.frequency, 0, 2), (std::vector<int32_t>{0, 33, 1}));
    EXPECT_EQ(table(model.cumulative_frequency, 0, 2), (std::vector<int32_t>{34, 1, 0}));
    EXPECT_EQ(table(model.index_to_symbol, 1, 2), (std::vector<int32_t>{0, 1}));
}

TEST(AdaptiveModel, HalvingRoundsOddCountsUpAndKeepsTheOrder)
{
    // 4 symbols, ceiling 128: counts 64, 61, 2, 1 after the coding below.
    Adaptive_Model model;
    set_symbol_count(model, 4);
    // The first coding moves symbol 2 from index 3 to index 1, and its count climbs from 1 to 64.
    // Later symbol 3 ties with symbol 0 at 1 and overtakes it, which leaves symbol 0 at index 4.
    for (int32_t i = 0; i < 63; ++i) code_symbol(model, 2);
    for (int32_t i = 0; i < 60; ++i) code_symbol(model, 1);
    code_symbol(model, 3);
    ASSERT_EQ(table(model.frequency, 0, 4), (std::vector<int32_t>{0, 64, 61, 2, 1}));
    ASSERT_EQ(model.cumulative_frequency[0], 128);
    code_symbol(model, 0);  // index 4: halved to 32, 31, 1, 1, then its run starts at index 3
    EXPECT_EQ(table(model.frequency, 0, 4), (std::vector<int32_t>{0, 32, 31, 2, 1}));
    EXPECT_EQ(table(model.cumulative_frequency, 0, 4), (std::vector<int32_t>{66, 34, 3, 1, 0}));
    EXPECT_EQ(table(model.index_to_symbol, 1, 4), (std::vector<int32_t>{2, 1, 0, 3}));
}

TEST(AdaptiveModel, KeepsItsInvariantsUnderLongSkewedRuns)
{
    std::mt19937 random(20240611);
    for (int32_t n : {2, 3, 17, 256, 1024}) {
        SCOPED_TRACE(testing::Message() << n << " symbols");
        Adaptive_Model model;
        set_symbol_count(model, n);
        // The reciprocal belongs to the current total, which is n in a fresh model.
        ASSERT_EQ(model.total_reciprocal, QUOTIENT_RECIPROCALS[n]);
        std::geometric_distribution<int32_t> skewed(n > 16 ? 0.02 : 0.3);
        int32_t halvings = 0;
        // Enough steps for the slowest case: 1024 symbols start at a total of 1024 and reach the
        // ceiling of 16383 after 15359 codings, so the next one halves.
        for (int32_t step = 0; step < 40000; ++step) {
            const int32_t symbol = skewed(random) % n;
            const int32_t before = model.cumulative_frequency[0];
            code_symbol(model, symbol);
            const int32_t total = model.cumulative_frequency[0];
            if (before == model.max_frequency) {
                ++halvings;
                ASSERT_LT(total, before);
            } else {
                ASSERT_EQ(total, before + 1);
            }
            ASSERT_LE(total, model.max_frequency);
            ASSERT_EQ(model.total_reciprocal, QUOTIENT_RECIPROCALS[total]) << "step " << step;
        }
        // Rebuilds the cumulative table from the last index down, and checks that counts do not
        // grow with the index.
        int32_t sum = 0;
        for (int32_t i = n; i >= 1; --i) {
            ASSERT_EQ(model.cumulative_frequency[i], sum) << "index " << i;
            ASSERT_GE(model.frequency[i], 1);
            if (i > 1) {
                ASSERT_GE(model.frequency[i - 1], model.frequency[i]) << "index " << i;
            }
            ASSERT_EQ(model.symbol_to_index[model.index_to_symbol[i]], i);
            sum += model.frequency[i];
        }
        EXPECT_EQ(model.cumulative_frequency[0], sum);
        EXPECT_EQ(model.frequency[0], 0);
        EXPECT_GT(halvings, 0);
    }
}

TEST(AdaptiveModel, SetUpGivesUniformModelAndCeilingByCount)
{
    struct Case {
        int32_t symbols, max_frequency;
    };
    // The ceiling is 32 times the symbol count, capped at 16383: 511 symbols give 16352, while 512
    // would give 16384.
    const Case cases[] = {{2, 64}, {4, 128}, {256, 8192}, {511, 16352}, {512, 16383}, {1024, 16383}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.symbols << " symbols");
        Adaptive_Model model;
        set_symbol_count(model, c.symbols);
        EXPECT_EQ(model.symbol_count, c.symbols);
        EXPECT_EQ(model.max_frequency, c.max_frequency);
        expect_uniform(model);
    }
}

TEST(AdaptiveModel, SetUpAgainResetsInPlaceAndReallocatesOnlyForANewCount)
{
    Adaptive_Model model;
    set_symbol_count(model, 8);
    const int32_t* storage = model.storage.get();
    // Codes symbols 5, 7 and 6 in turn. The 300 codings take the total from 8 to its ceiling of
    // 256 and through one halving, so the reset has both changed counts and a changed order to
    // undo.
    for (int32_t i = 0; i < 300; ++i) code_symbol(model, (i * 5) % 3 + 5);
    ASSERT_NE(model.cumulative_frequency[0], 8);

    set_symbol_count(model, 8);
    EXPECT_EQ(model.storage.get(), storage);
    EXPECT_EQ(model.max_frequency, 256);
    expect_uniform(model);

    // Disturbs the uniform tables first, so that a new count is also seen to start from a used
    // model.
    code_symbol(model, 7);
    set_symbol_count(model, 300);
    EXPECT_EQ(model.symbol_count, 300);
    EXPECT_EQ(model.max_frequency, 9600);
    expect_uniform(model);
}

TEST(AdaptiveModel, AcceptsTwoToTenTwentyFourSymbolsOnly)
{
    for (int32_t symbols : {1, 1025, 0}) {
        SCOPED_TRACE(testing::Message() << symbols << " symbols");
        Adaptive_Model model;
        EXPECT_CODEC_ERROR(set_symbol_count(model, symbols), Error_Code::invalid_model_symbols);
    }
    for (int32_t n : {2, 1024}) {
        Adaptive_Model model;
        set_symbol_count(model, n);
        EXPECT_EQ(model.symbol_count, n);
    }
}
