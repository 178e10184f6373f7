#include "encoder/arithmetic_encoder.h"

#include <cstring>

#include "core/stream_format.h"

namespace swell {

static void reset_registers(Arithmetic_Encoder& coder)
{
    coder.low = 0;
    coder.high = TOP_VALUE;
    coder.pending_bits = 0;
    coder.bit_buffer = 0;
    coder.bits_free = 8;
}

// One settled bit, then the owed bits of the other value, in runs that keep the held
// bits within put_bits' limit.
static void output_bit(Arithmetic_Encoder& coder, int32_t bit)
{
    put_bits(coder, static_cast<uint32_t>(bit), 1);
    while (coder.pending_bits > 0) {
        const int32_t run = coder.pending_bits < 16 ? coder.pending_bits : 16;
        put_bits(coder, bit ? 0 : (1u << run) - 1, run);
        coder.pending_bits -= run;
    }
}

void put_settled_bits_owed(Arithmetic_Encoder& coder, int32_t settled)
{
    const uint32_t leading = static_cast<uint32_t>(coder.low) >> (16 - settled);
    output_bit(coder, static_cast<int32_t>(leading >> (settled - 1)));
    put_bits(coder, leading & ((1u << (settled - 1)) - 1), settled - 1);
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
    uint8_t bytes[RATE_BYTES];
    write_rate_bytes(value, bytes);
    coder.block.insert(coder.block.end(), bytes, bytes + RATE_BYTES);
    coder.byte_count += RATE_BYTES;
}

void encode_bits(Arithmetic_Encoder& coder, int32_t width, int32_t value)
{
    value &= (1 << width) - 1;
    const int32_t range = coder.high - coder.low + 1;
    coder.high = coder.low - 1 + ((range * (value + 1)) >> width);
    coder.low = coder.low + ((range * value) >> width);
    renormalize(coder);
}

void flush_encoder(Arithmetic_Encoder& coder)
{
    // One settled bit and at least one owed opposite bit resolve every symbol coded
    // so far, whatever bits follow in the file.
    coder.pending_bits += 1;
    output_bit(coder, coder.low >= FIRST_QUARTER ? 1 : 0);
    // The bits not yet written, the first in bit 0, zeros above: 0x00 when none are left.
    const int32_t held = 8 - coder.bits_free;
    coder.block.push_back(REVERSED_BYTE[(static_cast<uint32_t>(coder.bit_buffer) << (8 - held)) & 0xFF]);
    reset_registers(coder);
    coder.byte_count += 1;
}

}  // namespace swell
