#include "core/adaptive_model.h"

#include <algorithm>

#include "core/codec_error.h"

namespace swell {

void set_symbol_count(Adaptive_Model& model, int32_t symbol_count, Program_Side side)
{
    if (symbol_count < MIN_SYMBOLS || symbol_count > MAX_SYMBOLS) {
        fail(side == Program_Side::encoder ? Error_Code::invalid_model_symbols_encoder
                                           : Error_Code::invalid_model_symbols_decoder);
    }
    if (symbol_count != model.symbol_count) {
        const int32_t entries = symbol_count + 1;
        model.symbol_count = symbol_count;
        model.max_frequency = std::min(32 * symbol_count, FREQUENCY_CEILING);
        model.storage = std::make_unique<int32_t[]>(4 * static_cast<size_t>(entries) + CUMULATIVE_PADDING);
        model.cumulative_frequency = model.storage.get();
        model.frequency = model.cumulative_frequency + entries + CUMULATIVE_PADDING;
        model.index_to_symbol = model.frequency + entries;
        model.symbol_to_index = model.index_to_symbol + entries;
    }
    reset_model(model);
}

void reset_model(Adaptive_Model& model)
{
    const int32_t n = model.symbol_count;
    for (int32_t i = 0; i <= n; ++i) {
        model.frequency[i] = 1;
        model.cumulative_frequency[i] = n - i;
    }
    model.frequency[0] = 0;
    for (int32_t s = 0; s < n; ++s) {
        model.symbol_to_index[s] = s + 1;
        model.index_to_symbol[s + 1] = s;
    }
}

// Every count halved, odd ones rounded up; the order stays as it is.
[[gnu::noinline]] static void halve_counts(Adaptive_Model& model)
{
    int32_t* frequency = model.frequency;
    int32_t* cumulative = model.cumulative_frequency;
    int32_t running = 0;
    for (int32_t i = model.symbol_count; i >= 0; --i) {
        cumulative[i] = running;
        frequency[i] = (frequency[i] + 1) / 2;
        running += frequency[i];
    }
}

void update_model(Adaptive_Model& model, int32_t index)
{
    int32_t* frequency = model.frequency;
    int32_t* cumulative = model.cumulative_frequency;
    if (cumulative[0] == model.max_frequency) [[unlikely]]
        halve_counts(model);
    // The lowest index of the run of equal counts holding `index`. The counts never
    // rise from index 1 on, so past a short walk the run's start is found by halving
    // [1, index]: below the start the counts are larger, from it on they are equal.
    const int32_t count = frequency[index];
    int32_t i = index;
    constexpr int32_t WALK = 4;
    const int32_t walk_end = index > WALK ? index - WALK : 1;
    while (i > walk_end && frequency[i - 1] == count) --i;
    if (i == walk_end && i > 1 && frequency[i - 1] == count) {
        int32_t above = 1, equal = i - 1;  // frequency[above] may be larger; frequency[equal] == count
        if (frequency[above] == count) {
            equal = above;
        } else {
            while (equal - above > 1) {
                const int32_t middle = (above + equal) >> 1;
                if (frequency[middle] == count) {
                    equal = middle;
                } else {
                    above = middle;
                }
            }
        }
        i = equal;
    }
    if (i < index) {
        const int32_t a = model.index_to_symbol[i];
        const int32_t b = model.index_to_symbol[index];
        model.index_to_symbol[i] = b;
        model.index_to_symbol[index] = a;
        model.symbol_to_index[a] = index;
        model.symbol_to_index[b] = i;
    }
    frequency[i] += 1;
    // cumulative[0..i-1] gain 1, in whole groups of eight: the last group adds 0 from
    // i on, to entries of the table or of its padding.
    static constexpr int32_t STEPS[16] = {1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0};
    int32_t j = 0;
    for (; j + 8 <= i; j += 8)
        for (int32_t k = 0; k < 8; ++k) cumulative[j + k] += 1;
    const int32_t* step = STEPS + 8 - (i - j);
    for (int32_t k = 0; k < 8; ++k) cumulative[j + k] += step[k];
}

}  // namespace swell
