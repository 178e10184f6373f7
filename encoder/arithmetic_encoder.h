// Arithmetic encoder with 16-bit code values and deferred (pending) bits. Code bits
// are packed eight to a byte, the first in bit 0, and appended to the block being
// built in memory; byte_count counts the bytes of the current GOP block, which is
// what rate control compares.
#pragma once
#include <cstdint>
#include <vector>

#include "core/adaptive_model.h"
#include "core/coder_constants.h"

namespace swell {

struct Arithmetic_Encoder {
    int32_t low = 0;
    int32_t high = TOP_VALUE;
    int32_t pending_bits = 0;
    int32_t bit_buffer = 0;  // the 8 - bits_free code bits not yet in a byte, the first of them highest
    int32_t bits_free = 8;
    int64_t byte_count = 0;
    std::vector<uint8_t> block;  // the GOP block so far, patch byte first
};

// Start of a block: empty, registers as new. Raw bytes only while no code bits are
// held (after start or flush).
void start_encoder(Arithmetic_Encoder& coder);
void write_raw_byte(Arithmetic_Encoder& coder, uint8_t byte);  // counted in byte_count
void write_raw_float(Arithmetic_Encoder& coder, float value);  // little-endian binary32, counted

// Coding
void encode_bits(Arithmetic_Encoder& coder, int32_t width, int32_t value);
inline int32_t encode_bit(Arithmetic_Encoder& coder, int32_t bit);
inline void encode_symbol(Arithmetic_Encoder& coder, Adaptive_Model& model, int32_t symbol);

// End of a GOP block: the code ends on a byte boundary and the registers are as new.
void flush_encoder(Arithmetic_Encoder& coder);

// The settled bits of a renormalisation when many bits are owed: the first of them,
// the owed bits, then the rest.
void put_settled_bits_owed(Arithmetic_Encoder& coder, int32_t settled);

// The held bits (first highest) gain `count` more; every completed byte goes out,
// its first bit in bit 0, and is counted at once. At most 24 bits are held.
inline void put_bits(Arithmetic_Encoder& coder, uint32_t bits, int32_t count)
{
    uint32_t held = static_cast<uint32_t>(coder.bit_buffer) << count | bits;
    int32_t filled = 8 - coder.bits_free + count;
    while (filled >= 8) {
        filled -= 8;
        coder.block.push_back(REVERSED_BYTE[(held >> filled) & 0xFF]);
        coder.byte_count += 1;
    }
    coder.bit_buffer = static_cast<int32_t>(held & ((1u << filled) - 1));
    coder.bits_free = 8 - filled;
}

// The settled bits go out as the leading bits of low, the bits owed to the first one
// right after it; the deferred doublings are owed in turn (see renormalization_of).
inline void renormalize(Arithmetic_Encoder& coder)
{
    const Renormalization r = renormalization_of(coder.low, coder.high);
    const int32_t owed = coder.pending_bits;
    // Whether anything settles is as likely either way after an even split, so it
    // selects without a branch: with nothing settled no bits go out (count 0) and the
    // owed bits stay owed.
    const int32_t settling = -static_cast<int32_t>(r.settled > 0);  // all ones when bits settle
    const int32_t count = (owed + r.settled) & settling;
    if (count <= 24) [[likely]] {
        const int32_t ahead = (r.settled - 1) & settling;  // the settled bits after the first
        const int32_t paid = owed & settling;              // the owed bits that go out (at most 23)
        const uint32_t leading = static_cast<uint32_t>(coder.low) >> (16 - r.settled);
        const uint32_t first = leading >> ahead;
        const uint32_t rest = leading & ((1u << ahead) - 1);
        const uint32_t opposite = (first - 1) & ((1u << paid) - 1);  // owed 1 bits after a 0, 0 bits after a 1
        const uint32_t bits = (first << (paid + ahead) | opposite << ahead | rest) & static_cast<uint32_t>(settling);
        put_bits(coder, bits, count);
        coder.pending_bits = (owed & ~settling) + r.deferred;
    } else {
        put_settled_bits_owed(coder, r.settled);
        coder.pending_bits += r.deferred;
    }
    coder.low = r.low;
    coder.high = r.high;
}

inline int32_t encode_bit(Arithmetic_Encoder& coder, int32_t bit)
{
    const int32_t range = coder.high - coder.low + 1;
    const int32_t half = range >> 1;
    const int32_t chosen = -static_cast<int32_t>(bit != 0);  // all ones for any bit but 0
    const int32_t split = coder.low + half;
    coder.high += (split - 1 - coder.high) & ~chosen;
    coder.low += half & chosen;
    renormalize(coder);
    return bit;
}

inline void encode_symbol(Arithmetic_Encoder& coder, Adaptive_Model& model, int32_t symbol)
{
    // range * count < 2^30 and count <= total, so the quotients by the total's
    // reciprocal are the exact ones (see exact_quotient).
    const int32_t index = model.symbol_to_index[symbol];
    const uint64_t reciprocal = model.total_reciprocal;
    const int32_t range = coder.high - coder.low + 1;
    coder.high = coder.low - 1 + exact_quotient(range * model.cumulative_frequency[index - 1], reciprocal);
    coder.low = coder.low + exact_quotient(range * model.cumulative_frequency[index], reciprocal);
    update_model(model, index);
    renormalize(coder);
}

}  // namespace swell
