#include "decoder/arithmetic_decoder.h"

#include "core/codec_error.h"

namespace swell {

static inline void fetch_byte(Arithmetic_Decoder& decoder)
{
    if (decoder.bytes_read < decoder.window_size) {
        const uint32_t byte = REVERSED_BYTE[decoder.window[decoder.bytes_read]];
        decoder.bit_buffer = static_cast<int32_t>(byte << 24);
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
    // What is left of the current byte, whole bytes, then the first bits of one more.
    const int32_t left = decoder.bits_left;
    uint32_t turned = std::rotl(static_cast<uint32_t>(decoder.bit_buffer), left);
    int32_t bits = static_cast<int32_t>(turned & ((1u << left) - 1));
    decoder.bit_buffer = static_cast<int32_t>(turned);
    count -= left;
    for (; count > 8; count -= 8) {
        fetch_byte(decoder);
        turned = std::rotl(static_cast<uint32_t>(decoder.bit_buffer), 8);
        bits = bits << 8 | static_cast<int32_t>(turned & 0xFF);
        decoder.bit_buffer = static_cast<int32_t>(turned);
    }
    fetch_byte(decoder);
    return bits << count | next_bits(decoder, count);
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

}  // namespace swell
