#include "decoder/arithmetic_decoder.h"

#include <algorithm>

#include "core/codec_error.h"

namespace swell {

void fetch_bits(Arithmetic_Decoder& decoder, int32_t count)
{
    // Whole bytes from inside the window while they fit behind the bits held.
    const int64_t room = (64 - decoder.bits_left) >> 3;
    const int64_t whole = std::min(room, decoder.window_size - decoder.bytes_fetched);
    for (int64_t i = 0; i < whole; ++i) {
        const uint64_t byte = REVERSED_BYTE[decoder.window[decoder.bytes_fetched + i]];
        decoder.bit_buffer |= byte << (56 - decoder.bits_left);
        decoder.bits_left += 8;
    }
    if (whole > 0) decoder.bytes_fetched += whole;
    // Past the window, one byte at a time and only as far as the bits are needed:
    // every byte held is needed now, so on a failure all of them count as read.
    while (decoder.bits_left < count) {
        decoder.bytes_read = decoder.bytes_fetched;
        // A window that stops short of the end of the stream holds every byte the
        // decoder can fetch before its budget check stops it.
        if (!decoder.window_ends_stream) fail(Error_Code::internal_fault);
        if (++decoder.bytes_past_end > decoder.past_end_limit) fail(Error_Code::end_of_file_reached);
        decoder.bit_buffer |= uint64_t{0xFF} << (56 - decoder.bits_left);
        decoder.bits_left += 8;
        decoder.bytes_fetched += 1;
    }
}

void start_window(Arithmetic_Decoder& decoder, const uint8_t* window, int64_t size, bool ends_stream,
                  int64_t raw_bytes)
{
    decoder.window = window;
    decoder.window_size = size;
    decoder.window_ends_stream = ends_stream;
    decoder.bytes_read = raw_bytes;
    decoder.bytes_fetched = raw_bytes;
    decoder.bytes_past_end = 0;
    decoder.bit_buffer = 0;
    decoder.bits_left = 0;
}

void start_decoder(Arithmetic_Decoder& decoder)
{
    decoder.high = TOP_VALUE;
    decoder.low = 0;
    decoder.value = 0;
    // What is left of an earlier byte is dropped; whole bytes held ahead are kept.
    const int32_t partial = decoder.bits_left & 7;
    decoder.bit_buffer <<= partial;
    decoder.bits_left -= partial;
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

}  // namespace swell
