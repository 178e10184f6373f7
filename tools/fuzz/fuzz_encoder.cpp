// Fuzz target of the encoder, and of the round trip through the decoder. The input
// is one selector byte for a lower decoding rate, then the four numbers of the
// command line (height, width, GOP count, rate) as text lines, then the raw YUV
// input. The numbers go through the program's own conversions and checks; an
// accepted run must write a file that the decoder takes at the encoded rate and at
// the lower one, with frames of the right size. A rejected input must end in a
// fatal error.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "core/numeric.h"
#include "decoder/decoder_driver.h"
#include "encoder/encoder_driver.h"
#include "tools/fuzz/fuzz_stop.h"
#include "tools/fuzz/fuzz_streams.h"

namespace {

// Splits the next text line off the input; false when no line end is left.
bool take_line(const uint8_t*& data, size_t& size, std::string& line)
{
    const void* end = std::memchr(data, '\n', size);
    if (end == nullptr) return false;
    const size_t length = static_cast<size_t>(static_cast<const uint8_t*>(end) - data);
    line.assign(reinterpret_cast<const char*>(data), length);
    data += length + 1;
    size -= length + 1;
    return true;
}

// Decodes a file the encoder wrote; any fatal error there is a broken property.
void decode_written_file(const Memory_File& file, float requested_rate, int32_t rows, int32_t cols, int32_t gops)
{
    auto run = std::make_unique<Decoder_Run>();
    int64_t written = 0;
    try {
        start_input_stream(run->decoder, open_memory_file(file, "rb"));
        read_stream_header(*run);
        if (run->rows != rows || run->cols != cols || run->gop_count != gops)
            broken_property("stream header does not hold the encoded size");
        set_requested_rate(*run, requested_rate);
        run->output.stream = open_counting_sink(&written);
        decode_gops(*run);
        std::fflush(run->output.stream);
    } catch (const Fuzz_Stop&) {
        broken_property("the decoder rejected a file the encoder wrote");
    }
    if (written != decoded_bytes(rows, cols, gops)) broken_property("decoded file of the wrong size");
    close_input(run->decoder);
    std::fclose(run->output.stream);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    const uint8_t selector = data[0];
    ++data;
    --size;
    std::string arguments[4];
    for (std::string& argument : arguments)
        if (!take_line(data, size, argument)) return 0;

    auto run = std::make_unique<Encoder_Run>();
    try {
        set_encoder_arguments(*run, parse_int_argument(arguments[0].c_str()), parse_int_argument(arguments[1].c_str()),
                              parse_int_argument(arguments[2].c_str()), parse_rate_argument(arguments[3].c_str()));
    } catch (const Fuzz_Stop&) {
        return 0;
    }
    const int64_t area = static_cast<int64_t>(run->height) * run->width;
    if (area * run->gop_count > MAX_FUZZ_LUMA_SAMPLES || run->gop_budget > 16 * area) return 0;

    Memory_File raw = make_memory_file(data, size);
    Memory_File stream = make_memory_file(nullptr, 0);
    int64_t length = 0;
    try {
        run->input.stream = open_memory_file(raw, "rb");
        start_encoder_stream(run->coder, open_memory_file(stream, "w+b"));
        length = encode_stream(*run);
    } catch (const Fuzz_Stop&) {
        broken_property("the encoder rejected input it had accepted");
    }
    std::fclose(run->input.stream);
    const std::vector<uint8_t> bytes = memory_file_bytes(stream);
    if (length != static_cast<int64_t>(bytes.size())) broken_property("reported size is not the file size");
    if (bytes.size() < 2 || bytes[bytes.size() - 2] != 0x00 || bytes.back() != 0x02)
        broken_property("file does not end with its tail");

    const float lower = static_cast<float>(static_cast<double>(run->rate) * (selector + 1) / 256.0);
    decode_written_file(stream, run->rate, run->height, run->width, run->gop_count);
    decode_written_file(stream, lower, run->height, run->width, run->gop_count);
    release_memory_file(raw);
    release_memory_file(stream);
    return 0;
}
