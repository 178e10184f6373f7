// Adaptive frequency model shared by the arithmetic encoder and decoder: counts kept
// largest first, all halved when their total reaches min(32 n, 16383).
#pragma once
#include <array>
#include <cstdint>
#include <memory>


namespace swell {

inline constexpr int32_t MIN_SYMBOLS = 2;
inline constexpr int32_t MAX_SYMBOLS = 1024;
// Below the coder's smallest interval width after renormalisation (more than 16384),
// so every symbol keeps a non-empty slice.
inline constexpr int32_t FREQUENCY_CEILING = 16383;

// The quotient x / d for 0 <= x < 2^30 and 1 <= d <= FREQUENCY_CEILING, exactly, by a
// multiplication: (x * QUOTIENT_RECIPROCALS[d]) >> QUOTIENT_SHIFT. With m = ceil(2^44 / d)
// and x = q d + r, x m / 2^44 = q + (r + x e / 2^44) / d where e = m d - 2^44 < d <= 2^14,
// so x e < 2^44, the fraction stays below 1 and the floor is q. x m < 2^61 when x < 2^16 d.
inline constexpr int32_t QUOTIENT_SHIFT = 44;
inline constexpr std::array<uint64_t, FREQUENCY_CEILING + 1> QUOTIENT_RECIPROCALS = [] {
    std::array<uint64_t, FREQUENCY_CEILING + 1> table{};
    for (uint64_t d = 1; d <= FREQUENCY_CEILING; ++d) table[d] = ((uint64_t{1} << QUOTIENT_SHIFT) + d - 1) / d;
    return table;
}();

inline int32_t exact_quotient(int32_t x, uint64_t reciprocal)
{
    return static_cast<int32_t>((static_cast<uint64_t>(x) * reciprocal) >> QUOTIENT_SHIFT);
}

// Entries after the cumulative table, all 0: an update may add 0 to them (see
// update_model), and the decoder's search reads up to 15 of them.
inline constexpr int32_t CUMULATIVE_PADDING = 15;

struct Adaptive_Model {
    int32_t symbol_count = 0;  // 0 until first set up
    int32_t max_frequency = 0;
    uint64_t total_reciprocal = 0;  // QUOTIENT_RECIPROCALS[total], kept with the total
    // Four tables of symbol_count + 1 entries carved from `storage`, in this order;
    // CUMULATIVE_PADDING spare entries follow the first.
    int32_t* cumulative_frequency = nullptr;  // [i] = sum of frequency[i+1..n]; [0] is the total
    int32_t* frequency = nullptr;             // by index, largest first; [0] = 0 is a sentinel
    int32_t* index_to_symbol = nullptr;
    int32_t* symbol_to_index = nullptr;
    std::unique_ptr<int32_t[]> storage;

    Adaptive_Model() = default;
    Adaptive_Model(const Adaptive_Model&) = delete;
    Adaptive_Model& operator=(const Adaptive_Model&) = delete;
};

// Set-up: reallocates only when the count changes, and always resets; a count outside
// 2..1024 fails with invalid_model_symbols.
void set_symbol_count(Adaptive_Model& model, int32_t symbol_count);
void reset_model(Adaptive_Model& model);

// Coding: adapts the model after the symbol at `index` (1..n) was coded.
inline void update_model(Adaptive_Model& model, int32_t index);

// Every count halved, odd ones rounded up; the order stays as it is.
[[gnu::cold]] void halve_counts(Adaptive_Model& model);

inline void update_model(Adaptive_Model& model, int32_t index)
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
    // Looked up here, long before the model's next symbol needs it.
    model.total_reciprocal = QUOTIENT_RECIPROCALS[cumulative[0]];
}

}  // namespace swell
