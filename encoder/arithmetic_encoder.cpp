#include "encoder/arithmetic_encoder.h"

#include <cstring>

namespace swell {

static void reset_registers(Arithmetic_Encoder& coder)
{
    coder.low = 0;
    coder.high = TOP_VALUE;
    coder.pending_bits = 0;
    coder.bit_buffer = 0;
    coder.bits_free = 8;
}

static inline void put_bit(Arithmetic_Encoder& coder, int32_t bit)
{
    coder.bit_buffer >>= 1;
    if (bit) coder.bit_buffer |= 0x80;
    if (--coder.bits_free == 0) {
        coder.byte_count += 1;
        coder.bits_free = 8;
        coder.block.push_back(static_cast<uint8_t>(coder.bit_buffer));
    }
}

static inline void output_bit(Arithmetic_Encoder& coder, int32_t bit)
{
    put_bit(coder, bit);
    while (coder.pending_bits > 0) {
        coder.pending_bits -= 1;
        put_bit(coder, !bit);
    }
}

static inline void renormalize(Arithmetic_Encoder& coder)
{
    for (;;) {
        if (coder.high < HALF) {
            output_bit(coder, 0);
        } else if (coder.low >= HALF) {
            output_bit(coder, 1);
            coder.low -= HALF;
            coder.high -= HALF;
        } else if (coder.low >= FIRST_QUARTER && coder.high < THIRD_QUARTER) {
            coder.pending_bits += 1;
            coder.low -= FIRST_QUARTER;
            coder.high -= FIRST_QUARTER;
        } else {
            return;
        }
        coder.low = 2 * coder.low;
        coder.high = 2 * coder.high + 1;
    }
}

void start_encoder(Arithmetic_Encoder& coder)
{
    reset_registers(coder);
    coder.block.clear();
    coder.byte_count = 0;
}

void write_raw_byte(Arithmetic_Encoder& coder, uint8_t byte)
{
    coder.block.push_back(byte);
    coder.byte_count += 1;
}

void write_raw_float(Arithmetic_Encoder& coder, float value)
{
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    for (int32_t i = 0; i < 4; ++i) coder.block.push_back(static_cast<uint8_t>(bits >> (8 * i)));
    coder.byte_count += 4;
}

void encode_bits(Arithmetic_Encoder& coder, int32_t width, int32_t value)
{
    value &= (1 << width) - 1;
    const int32_t range = coder.high - coder.low + 1;
    coder.high = coder.low - 1 + ((range * (value + 1)) >> width);
    coder.low = coder.low + ((range * value) >> width);
    renormalize(coder);
}

int32_t encode_bit(Arithmetic_Encoder& coder, int32_t bit)
{
    const int32_t range = coder.high - coder.low + 1;
    const int32_t half = range >> 1;
    if (bit) {
        coder.low += half;
    } else {
        coder.high = coder.low - 1 + half;
    }
    renormalize(coder);
    return bit;
}

void encode_symbol(Arithmetic_Encoder& coder, Adaptive_Model& model, int32_t symbol)
{
    const int32_t index = model.symbol_to_index[symbol];
    const int32_t total = model.cumulative_frequency[0];
    const int32_t range = coder.high - coder.low + 1;
    coder.high = coder.low - 1 + (range * model.cumulative_frequency[index - 1]) / total;
    coder.low = coder.low + (range * model.cumulative_frequency[index]) / total;
    update_model(model, index);
    renormalize(coder);
}

void flush_encoder(Arithmetic_Encoder& coder)
{
    // One settled bit and at least one owed opposite bit resolve every symbol coded
    // so far, whatever bits follow in the file.
    coder.pending_bits += 1;
    output_bit(coder, coder.low >= FIRST_QUARTER ? 1 : 0);
    coder.block.push_back(static_cast<uint8_t>(coder.bit_buffer >> coder.bits_free));
    reset_registers(coder);
    coder.byte_count += 1;
}

}  // namespace swell
