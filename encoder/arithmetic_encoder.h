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
    int32_t bit_buffer = 0;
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
int32_t encode_bit(Arithmetic_Encoder& coder, int32_t bit);
void encode_symbol(Arithmetic_Encoder& coder, Adaptive_Model& model, int32_t symbol);

// End of a GOP block: the code ends on a byte boundary and the registers are as new.
void flush_encoder(Arithmetic_Encoder& coder);

}  // namespace swell
