/*
 * Builds, resets and ages the tables that update_model in the header adapts symbol by symbol.
 * Setting the count carves four tables from one allocation and then resets them; update_model
 * calls the halving once the total equals max_frequency. Reset and halving both refresh
 * total_reciprocal, which must match cumulative_frequency[0].
 */
#include "core/adaptive_model.h"

#include <algorithm>

#include "core/codec_error.h"

namespace swell {

void set_symbol_count(Adaptive_Model& model, int32_t symbol_count)
{
    if (symbol_count < MIN_SYMBOLS || symbol_count > MAX_SYMBOLS) fail(Error_Code::invalid_model_symbols);
    if (symbol_count != model.symbol_count) {
        const int32_t entries = symbol_count + 1;
        model.symbol_count = symbol_count;
        model.max_frequency = std::min(32 * symbol_count, FREQUENCY_CEILING);
        model.storage = std::make_unique<int32_t[]>(4 * static_cast<size_t>(entries) + CUMULATIVE_PADDING);
        model.cumulative_frequency = model.storage.get();
        // reset_model leaves the padding skipped here untouched, so it keeps the zeros make_unique
        // gave it.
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
    model.total_reciprocal = QUOTIENT_RECIPROCALS[n];
    for (int32_t s = 0; s < n; ++s) {
        model.symbol_to_index[s] = s + 1;
        model.index_to_symbol[s + 1] = s;
    }
}

void halve_counts(Adaptive_Model& model)
{
    int32_t* frequency = model.frequency;
    int32_t* cumulative = model.cumulative_frequency;
    int32_t running = 0;
    // Going down, running already holds the halved counts above i: counts 5, 2, 1 become 3, 1, 1
    // and cumulative 5, 2, 1, 0.
    for (int32_t i = model.symbol_count; i >= 0; --i) {
        cumulative[i] = running;
        frequency[i] = (frequency[i] + 1) / 2;
        running += frequency[i];
    }
    model.total_reciprocal = QUOTIENT_RECIPROCALS[cumulative[0]];
}

}  // namespace swell
