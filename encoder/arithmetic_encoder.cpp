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

// Code bits wait in a local accumulator, the first at bit 0, and go out as soon as
// eight are in: the same bytes, the same count of completed bytes after every
// operation, as emitting them one at a time. Between operations bit_buffer holds the
// 8 - bits_free bits not yet written, right-aligned.
struct Bit_Writer {
    uint64_t bits;
    int32_t count;
    explicit Bit_Writer(const Arithmetic_Encoder& coder)
        : bits(static_cast<uint32_t>(coder.bit_buffer)), count(8 - coder.bits_free)
    {
    }
    void complete_bytes(Arithmetic_Encoder& coder)
    {
        while (count >= 8) {
            coder.block.push_back(static_cast<uint8_t>(bits));
            coder.byte_count += 1;
            bits >>= 8;
            count -= 8;
        }
    }
    // One settled bit, then the owed bits of the other value.
    void output_bit(Arithmetic_Encoder& coder, int32_t bit)
    {
        bits |= static_cast<uint64_t>(bit) << count;
        count += 1;
        while (coder.pending_bits > 0) {
            const int32_t run = coder.pending_bits < 32 ? coder.pending_bits : 32;
            if (!bit) bits |= ((uint64_t{1} << run) - 1) << count;
            count += run;
            coder.pending_bits -= run;
            complete_bytes(coder);
        }
        complete_bytes(coder);
    }
    // Up to 16 more bits, the first in bit 0 of `next`, with nothing owed.
    void append(Arithmetic_Encoder& coder, uint32_t next, int32_t width)
    {
        bits |= static_cast<uint64_t>(next & ((1u << width) - 1)) << count;
        count += width;
        complete_bytes(coder);
    }
    void store(Arithmetic_Encoder& coder) const
    {
        coder.bit_buffer = static_cast<int32_t>(bits);
        coder.bits_free = 8 - count;
    }
};

// The settled bits go out as one run after the first one and the bits it owed; the
// deferred doublings are owed in turn (see renormalization_of).
static inline void renormalize(Arithmetic_Encoder& coder)
{
    const Renormalization r = renormalization_of(coder.low, coder.high);
    if (r.settled > 0) {
        // The leading bits of low, the first in bit 0.
        const uint32_t low = static_cast<uint32_t>(coder.low);
        const uint32_t leading = static_cast<uint32_t>(REVERSED_BYTE[low & 0xFF]) << 8 | REVERSED_BYTE[low >> 8];
        Bit_Writer writer(coder);
        writer.output_bit(coder, static_cast<int32_t>(leading & 1));
        writer.append(coder, leading >> 1, r.settled - 1);
        writer.store(coder);
    }
    coder.pending_bits += r.deferred;
    coder.low = r.low;
    coder.high = r.high;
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
    Bit_Writer writer(coder);
    writer.output_bit(coder, coder.low >= FIRST_QUARTER ? 1 : 0);
    // The bits not yet written, right-aligned, zeros above: 0x00 when none are left.
    coder.block.push_back(static_cast<uint8_t>(writer.bits));
    reset_registers(coder);
    coder.byte_count += 1;
}

}  // namespace swell
