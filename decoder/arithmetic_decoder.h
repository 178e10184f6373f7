// Arithmetic decoder mirroring the encoder decision for decision, on a window of the
// stream that starts at a block's patch byte. bytes_read counts the bytes of the
// block taken so far, including the 16 code bits held ahead, so the decoder always
// stops at or before the point where the encoder stopped.
#pragma once
#include <array>
#include <bit>
#include <cstdint>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/adaptive_model.h"
#include "core/coder_constants.h"

namespace swell {

// Fetches past the end of the stream tolerated over a whole run (each gives eight 1 bits).
inline constexpr int32_t MAX_FETCHES_PAST_END = 14;

struct Arithmetic_Decoder {
    int32_t low = 0;
    int32_t high = TOP_VALUE;
    int32_t value = 0;
    // The code bits fetched and not yet taken, the next at bit 63: bits_left of them,
    // the rest of the byte last started and then whole bytes fetched ahead of need
    // from inside the window. A byte past the end of the stream (eight 1 bits) is
    // fetched only when its first bit is taken, so every fetch past the end, and its
    // count and limit, fall where a byte-at-a-time decoder has them.
    uint64_t bit_buffer = 0;
    int32_t bits_left = 0;
    int64_t bytes_read = 0;      // bytes of the window whose bits have started to be taken
    int64_t bytes_fetched = 0;   // the window offset of the next fetch
    int32_t bytes_past_end = 0;  // fetches that met the end of the stream on this window
    int32_t past_end_limit = MAX_FETCHES_PAST_END;
    const uint8_t* window = nullptr;
    int64_t window_size = 0;
    bool window_ends_stream = false;  // bytes past the window are past the end of the stream
};

// Input: the window, and how many of its bytes (the patch byte, and in block 0 the
// rate) were taken raw before the code starts.
void start_window(Arithmetic_Decoder& decoder, const uint8_t* window, int64_t size, bool ends_stream,
                  int64_t raw_bytes);
// Fresh registers and 16 code bits.
void start_decoder(Arithmetic_Decoder& decoder);

// Decoding
int32_t decode_bits(Arithmetic_Decoder& decoder, int32_t width);
inline int32_t decode_bit(Arithmetic_Decoder& decoder);
inline int32_t decode_symbol(Arithmetic_Decoder& decoder, Adaptive_Model& model);

// The next `count` code bits (0..24) as one number, the first taken the most
// significant. fetch_bits brings in at least `count` bits first.
void fetch_bits(Arithmetic_Decoder& decoder, int32_t count);

inline int32_t next_bits(Arithmetic_Decoder& decoder, int32_t count)
{
    if (count > decoder.bits_left) [[unlikely]]
        fetch_bits(decoder, count);
    const uint64_t bits = (decoder.bit_buffer >> 1) >> (63 - count);  // 0 bits give 0
    decoder.bit_buffer <<= count;
    decoder.bits_left -= count;
    // Whole bytes still held have not been started.
    decoder.bytes_read = decoder.bytes_fetched - (decoder.bits_left >> 3);
    return static_cast<int32_t>(bits);
}

// Where the interval doubles, value doubles with it and takes the next code bit, and
// whatever is taken off low is taken off value: so value - low just shifts left and
// takes the bits in, and the doublings are those of the interval alone. No
// doubling at all takes no bit and leaves value as it is, with no branch on it.
inline void renormalize(Arithmetic_Decoder& decoder)
{
    const int32_t offset = decoder.value - decoder.low;
    const Doubled_Interval d = doubled_interval(decoder.low, decoder.high);
    decoder.low = d.low;
    decoder.high = d.high;
    decoder.value = d.low + (offset << d.shifts) + next_bits(decoder, d.shifts);
}

inline int32_t decode_bit(Arithmetic_Decoder& decoder)
{
    const int32_t half = (decoder.high - decoder.low + 1) >> 1;
    // The bit is (2 (value - low + 1) - 1) / range, 0 or 1 as value <= high; it is 1
    // exactly when 2 (value - low) >= range - 1, that is value - low >= range >> 1.
    // Most bits decoded here (signs, refinements) are as good as random: the interval
    // is chosen without a branch.
    const int32_t bit = decoder.value - decoder.low >= half;
    const int32_t chosen = -bit;  // all ones for a 1
    const int32_t lower_high = decoder.low - 1 + half;
    decoder.low += half & chosen;
    decoder.high = (decoder.high & chosen) | (lower_high & ~chosen);
    renormalize(decoder);
    return bit;
}

// Of the 16 counts from `counts` on, which never rise, how many are above target.
inline int32_t count_above(const int32_t* counts, int32_t target)
{
#if defined(__SSE2__)
    const __m128i t = _mm_set1_epi32(target);
    const __m128i* p = reinterpret_cast<const __m128i*>(counts);
    const __m128i m0 = _mm_cmpgt_epi32(_mm_loadu_si128(p), t);
    const __m128i m1 = _mm_cmpgt_epi32(_mm_loadu_si128(p + 1), t);
    const __m128i m2 = _mm_cmpgt_epi32(_mm_loadu_si128(p + 2), t);
    const __m128i m3 = _mm_cmpgt_epi32(_mm_loadu_si128(p + 3), t);
    // One bit per count, those above the target first.
    const uint32_t above = static_cast<uint32_t>(
        _mm_movemask_epi8(_mm_packs_epi16(_mm_packs_epi32(m0, m1), _mm_packs_epi32(m2, m3))));
    return __builtin_ctz(~above);
#else
    int32_t count = 0;
    for (int32_t k = 0; k < 16; ++k) count += counts[k] > target;
    return count;
#endif
}

// The symbol at `index` once it is found: its slice of the interval, the
// renormalisation, then the model's update, whose stores the decoder's registers
// need not wait behind.
inline int32_t take_symbol(Arithmetic_Decoder& decoder, Adaptive_Model& model, int32_t index, int32_t range)
{
    const int32_t* cumulative = model.cumulative_frequency;
    // range * cumulative * reciprocal, the product exact_quotient forms, below 2^61.
    const uint64_t scaled = static_cast<uint64_t>(range) * model.total_reciprocal;
    const int32_t low = decoder.low;
    decoder.high =
        low - 1 + static_cast<int32_t>((static_cast<uint64_t>(cumulative[index - 1]) * scaled) >> QUOTIENT_SHIFT);
    decoder.low = low + static_cast<int32_t>((static_cast<uint64_t>(cumulative[index]) * scaled) >> QUOTIENT_SHIFT);
    renormalize(decoder);
    const int32_t symbol = model.index_to_symbol[index];
    update_model(model, index);
    return symbol;
}

inline int32_t decode_symbol(Arithmetic_Decoder& decoder, Adaptive_Model& model)
{
    const int32_t range = decoder.high - decoder.low + 1;
    const int32_t total = model.cumulative_frequency[0];
    // The symbol is the smallest index whose cumulative frequency is not above
    // target = limit / range (index n has 0). For a count c, c <= limit / range
    // exactly when c * range <= limit, so the first steps compare products and no
    // division waits for them; every product stays below 2^30.
    const int32_t limit = (decoder.value - decoder.low + 1) * total - 1;
    // The counts are kept largest first, so the frequent symbols sit at the lowest
    // indices: the search looks at 1, 2, 4, 8, ... until it passes the target. The
    // cumulative counts never rise, so this finds the index a walk from 1 would.
    const int32_t* cumulative = model.cumulative_frequency;
    const int32_t n = model.symbol_count;
    if (cumulative[1] * range <= limit) return take_symbol(decoder, model, 1, range);
    int32_t above = 1, below = 2;  // above the target at above, not at below
    while (below < n && cumulative[below] * range > limit) {
        above = below;
        below = 2 * below < n ? 2 * below : n;
    }
    if (below - above == 1) return take_symbol(decoder, model, below, range);
    // What is left is narrowed without a branch on the counts: seven places at once,
    // eighths of the way, while more than 16 are left, then the 16 after `above` at
    // once (counts past `below` are not above the target, nor is the padding).
    const int32_t target = limit / range;
    while (below - above > 16) {
        const int32_t step = (below - above) >> 3;
        int32_t passed = 0;
        for (int32_t t = 1; t < 8; ++t) passed += cumulative[above + t * step] > target;
        if (passed < 7) below = above + (passed + 1) * step;
        above += passed * step;
    }
    return take_symbol(decoder, model, above + 1 + count_above(cumulative + above + 1, target), range);
}

}  // namespace swell
