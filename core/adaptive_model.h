// Adaptive frequency model shared by the arithmetic encoder and decoder: counts kept
// largest first, all halved when their total reaches min(32 n, 16383).
#pragma once
#include <cstdint>
#include <memory>

#include "core/program_side.h"

namespace swell {

inline constexpr int32_t MIN_SYMBOLS = 2;
inline constexpr int32_t MAX_SYMBOLS = 1024;
// Below the coder's smallest interval width after renormalisation (more than 16384),
// so every symbol keeps a non-empty slice.
inline constexpr int32_t FREQUENCY_CEILING = 16383;

// Entries after the cumulative table that an update may add 0 to (see update_model).
inline constexpr int32_t CUMULATIVE_PADDING = 7;

struct Adaptive_Model {
    int32_t symbol_count = 0;  // 0 until first set up
    int32_t max_frequency = 0;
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

// Set-up: reallocates only when the count changes, and always resets. The side picks
// the program's own message for a count outside 2..1024.
void set_symbol_count(Adaptive_Model& model, int32_t symbol_count, Program_Side side);
void reset_model(Adaptive_Model& model);

// Coding: adapts the model after the symbol at `index` (1..n) was coded.
void update_model(Adaptive_Model& model, int32_t index);

}  // namespace swell
