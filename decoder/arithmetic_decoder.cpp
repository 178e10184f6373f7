#include "decoder/arithmetic_decoder.h"

#include <cstring>

#include "core/fatal_error.h"

static inline void fetch_byte(Arithmetic_Decoder& decoder)
{
    const int byte = getc_unlocked(decoder.stream);
    if (byte == EOF) {
        decoder.bit_buffer = -1;
        if (++decoder.bytes_past_end > MAX_FETCHES_PAST_END) fatal_error("Decoder end of file reached");
    } else {
        decoder.bit_buffer = byte;
    }
    decoder.bits_left = 8;
    decoder.bytes_read += 1;
}

static inline int32_t next_bit(Arithmetic_Decoder& decoder)
{
    if (decoder.bits_left == 0) fetch_byte(decoder);
    const int32_t bit = decoder.bit_buffer & 1;
    decoder.bit_buffer >>= 1;  // arithmetic: -1 stays -1
    decoder.bits_left -= 1;
    return bit;
}

static inline void renormalize(Arithmetic_Decoder& decoder)
{
    for (;;) {
        if (decoder.high < HALF) {
        } else if (decoder.low >= HALF) {
            decoder.value -= HALF;
            decoder.low -= HALF;
            decoder.high -= HALF;
        } else if (decoder.low >= FIRST_QUARTER && decoder.high < THIRD_QUARTER) {
            decoder.value -= FIRST_QUARTER;
            decoder.low -= FIRST_QUARTER;
            decoder.high -= FIRST_QUARTER;
        } else {
            return;
        }
        decoder.low = 2 * decoder.low;
        decoder.high = 2 * decoder.high + 1;
        decoder.value = 2 * decoder.value + next_bit(decoder);
    }
}

void start_decoder(Arithmetic_Decoder& decoder)
{
    decoder.high = TOP_VALUE;
    decoder.low = 0;
    decoder.value = 0;
    decoder.bits_left = 0;  // what was left of an earlier byte is dropped
    for (int32_t i = 0; i < 16; ++i) decoder.value = 2 * decoder.value + next_bit(decoder);
}

void start_input(Arithmetic_Decoder& decoder, const char* path)
{
    std::FILE* stream = std::fopen(path, "rb");
    if (stream == nullptr) fatal_error("read error");
    start_input_stream(decoder, stream);
}

void start_input_stream(Arithmetic_Decoder& decoder, std::FILE* stream)
{
    decoder.stream = stream;
    decoder.block_start = 0;
    if (fseeko(decoder.stream, 0, SEEK_END) != 0) fatal_error("read error");
    decoder.file_length = ftello(decoder.stream);
    if (decoder.file_length < 0 || fseeko(decoder.stream, 0, SEEK_SET) != 0) fatal_error("read error");
    if (decoder.file_length < 5) fatal_error("compressed file is too short");

    unsigned char head[5];
    if (std::fread(head, 1, sizeof head, decoder.stream) != sizeof head) fatal_error("read error");
    decoder.bytes_read = 5;
    decoder.gop_patch = head[0] - 128;
    uint32_t bits = static_cast<uint32_t>(head[1]) | static_cast<uint32_t>(head[2]) << 8 |
                    static_cast<uint32_t>(head[3]) << 16 | static_cast<uint32_t>(head[4]) << 24;
    std::memcpy(&decoder.encoded_rate, &bits, sizeof bits);
    start_decoder(decoder);
}

void close_input(Arithmetic_Decoder& decoder)
{
    if (decoder.stream != nullptr) std::fclose(decoder.stream);
    decoder.stream = nullptr;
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

int32_t decode_bit(Arithmetic_Decoder& decoder)
{
    const int32_t range = decoder.high - decoder.low + 1;
    const int32_t bit = (2 * (decoder.value - decoder.low + 1) - 1) / range;
    if (bit) {
        decoder.low += range >> 1;
    } else {
        decoder.high = decoder.low - 1 + (range >> 1);
    }
    renormalize(decoder);
    return bit;
}

int32_t decode_symbol(Arithmetic_Decoder& decoder, Adaptive_Model& model)
{
    const int32_t range = decoder.high - decoder.low + 1;
    const int32_t total = model.cumulative_frequency[0];
    const int32_t target = ((decoder.value - decoder.low + 1) * total - 1) / range;
    int32_t index = 1;
    while (model.cumulative_frequency[index] > target) ++index;  // index n has 0
    decoder.high = decoder.low - 1 + (range * model.cumulative_frequency[index - 1]) / total;
    decoder.low = decoder.low + (range * model.cumulative_frequency[index]) / total;
    const int32_t symbol = model.index_to_symbol[index];
    update_model(model, index);
    renormalize(decoder);
    return symbol;
}

void check_gop_block(const Arithmetic_Decoder& decoder, int64_t encoded_budget)
{
    // The block must move the decoder forward, or a damaged patch byte could send it
    // back over blocks already decoded, and it must end inside the file.
    const int64_t length = encoded_budget + decoder.gop_patch;
    if (length < 1) fatal_error("corrupt stream: GOP block shorter than 1 byte");
    if (length > decoder.file_length - decoder.block_start) fatal_error("corrupt stream: GOP block outside the file");
}

void skip_to_next_gop(Arithmetic_Decoder& decoder, int64_t encoded_budget)
{
    // The file position is the block start plus bytes_read, and the block is
    // encoded_budget + gop_patch bytes long.
    const int64_t move = encoded_budget + decoder.gop_patch - decoder.bytes_read;
    const int64_t position = ftello(decoder.stream);
    const int64_t target = position + move;
    if (position < 0 || target < 0 || target > decoder.file_length)
        fatal_error("corrupt stream: GOP block outside the file");
    if (fseeko(decoder.stream, static_cast<off_t>(target), SEEK_SET) != 0) fatal_error("read error");
    decoder.block_start = target;
    decoder.gop_patch = getc_unlocked(decoder.stream) - 128;
    decoder.bytes_read = 1;
    start_decoder(decoder);
}
