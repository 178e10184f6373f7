#include "decoder/arithmetic_decoder.h"

#include "core/codec_error.h"

namespace swell {

static inline void fetch_byte(Arithmetic_Decoder& decoder)
{
    if (decoder.bytes_read < decoder.window_size) {
        decoder.bit_buffer = decoder.window[decoder.bytes_read];
    } else {
        // A window that stops short of the end of the stream holds every byte the
        // decoder can fetch before its budget check stops it.
        if (!decoder.window_ends_stream) fail(Error_Code::internal_fault);
        decoder.bit_buffer = -1;
        if (++decoder.bytes_past_end > decoder.past_end_limit) fail(Error_Code::end_of_file_reached);
    }
    decoder.bits_left = 8;
    decoder.bytes_read += 1;
}

int32_t next_bits_across(Arithmetic_Decoder& decoder, int32_t count)
{
    int32_t bits = 0;
    while (count > 0) {
        if (decoder.bits_left == 0) fetch_byte(decoder);
        const int32_t take = count < decoder.bits_left ? count : decoder.bits_left;
        // The taken bits sit at the bottom of bit_buffer, the first in bit 0.
        const int32_t chunk = decoder.bit_buffer & ((1 << take) - 1);
        bits = (bits << take) | (REVERSED_BYTE[chunk] >> (8 - take));
        decoder.bit_buffer >>= take;  // arithmetic: -1 stays -1
        decoder.bits_left -= take;
        count -= take;
    }
    return bits;
}

void start_window(Arithmetic_Decoder& decoder, const uint8_t* window, int64_t size, bool ends_stream,
                  int64_t raw_bytes)
{
    decoder.window = window;
    decoder.window_size = size;
    decoder.window_ends_stream = ends_stream;
    decoder.bytes_read = raw_bytes;
    decoder.bytes_past_end = 0;
    decoder.bits_left = 0;
}

void start_decoder(Arithmetic_Decoder& decoder)
{
    decoder.high = TOP_VALUE;
    decoder.low = 0;
    decoder.value = 0;
    decoder.bits_left = 0;  // what was left of an earlier byte is dropped
    decoder.value = next_bits(decoder, 16);
}

int32_t decode_bits(Arithmetic_Decoder& decoder, int32_t width)
{
    const int32_t range = decoder.high - decoder.low + 1;
    const int32_t v = (((decoder.value - decoder.low + 1) << width) - 1) / range;
    decoder.high = decoder.low - 1 + ((v * range + range) >> width);
    decoder.low = decoder.low + ((v * range) >> width);
    renormalize(decoder);
    return v;
}

int32_t decode_symbol(Arithmetic_Decoder& decoder, Adaptive_Model& model)
{
    const int32_t range = decoder.high - decoder.low + 1;
    const int32_t total = model.cumulative_frequency[0];
    // The symbol is the smallest index whose cumulative frequency is not above
    // target = limit / range (index n has 0). For a count c, c <= limit / range
    // exactly when c * range <= limit, so the search compares products and no
    // division waits for it; every product stays below 2^30.
    const int32_t limit = (decoder.value - decoder.low + 1) * total - 1;
    // The counts are kept largest first, so a short walk finds the usual symbols;
    // past it the same index is found by halving, as the counts never rise.
    const int32_t* cumulative = model.cumulative_frequency;
    int32_t index = 1;
    constexpr int32_t WALK = 8;
    const int32_t walk_end = model.symbol_count < WALK ? model.symbol_count : WALK;
    while (index < walk_end && cumulative[index] * range > limit) ++index;
    if (cumulative[index] * range > limit) {
        int32_t above = index, below = model.symbol_count;  // above the target at above, not at below
        while (below - above > 1) {
            const int32_t middle = (above + below) / 2;
            if (cumulative[middle] * range > limit) {
                above = middle;
            } else {
                below = middle;
            }
        }
        index = below;
    }
    decoder.high = decoder.low - 1 + (range * cumulative[index - 1]) / total;
    decoder.low = decoder.low + (range * cumulative[index]) / total;
    const int32_t symbol = model.index_to_symbol[index];
    update_model(model, index);
    renormalize(decoder);
    return symbol;
}

}  // namespace swell
