// Fuzz target of the encoder, and of the round trip through the decoder and the
// extractor, through the library's C interface. The input is one selector byte for a
// lower rate and the layout, then the four numbers of the command line (height, width,
// GOP count, rate) as text lines, then the raw YUV input. The numbers go through the
// programs' own conversions and the encoder's checks; an accepted stream must decode
// at the encoded rate and at the lower one to frames of the right size, and the stream
// extracted at the lower rate must decode there to exactly the same frames.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support/argument_numbers.h"
#include "swell/swell.h"
#include "tools/fuzz/fuzz_support.h"

using namespace swell;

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

int append_block(void* user, const swell_block* block)
{
    return append_to(user, block->data, block->size);
}

// The two bytes after the last block of every stream.
constexpr uint8_t STREAM_TAIL[2] = {0x00, 0x02};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    const uint8_t selector = data[0] & 0x7F;
    const int32_t layout = (data[0] & 0x80) ? SWELL_LAYOUT_422 : SWELL_LAYOUT_420;
    ++data;
    --size;
    std::string arguments[4];
    for (std::string& argument : arguments)
        if (!take_line(data, size, argument)) return 0;

    // The sizes the fixed programs take: coded as they are, and a GOP count given.
    swell_encoder_settings settings;
    swell_encoder_default_settings(&settings);
    settings.height = parse_int_argument(arguments[0].c_str());
    settings.width = parse_int_argument(arguments[1].c_str());
    settings.gop_count = parse_int_argument(arguments[2].c_str());
    settings.rate = parse_rate_argument(arguments[3].c_str());
    settings.layout = layout;
    settings.exact_size = 1;
    if (settings.gop_count == 0) return 0;  // a count left for later, which the programs never do
    const int64_t area = int64_t{settings.height} * settings.width;
    swell_encoder* encoder = nullptr;
    if (swell_encoder_open(&encoder, &settings) != SWELL_OK) return 0;
    if (area > MAX_FUZZ_PICTURE_AREA || settings.gop_count > MAX_FUZZ_GOP_COUNT ||
        swell_encoder_gop_budget(encoder) > 16 * area) {
        swell_encoder_close(encoder);
        return 0;
    }

    std::vector<uint8_t> stream;
    Memory_Source raw{std::span<const uint8_t>(data, size)};
    int64_t length = 0;
    const int encoded = swell_encoder_encode_stream(encoder, Memory_Source::read, &raw, append_block, &stream, nullptr,
                                                    nullptr, &length);
    swell_encoder_close(encoder);
    if (encoded != SWELL_OK) broken_property("the encoder rejected input it had accepted");
    if (length != static_cast<int64_t>(stream.size())) broken_property("reported size is not the stream's size");
    stream.insert(stream.end(), std::begin(STREAM_TAIL), std::end(STREAM_TAIL));

    const int64_t expected =
        int64_t{settings.gop_count} * SWELL_FRAMES_PER_GOP * swell_frame_bytes(layout, settings.width, settings.height);
    const uint8_t lower = static_cast<uint8_t>(selector * 247 / 127);  // a fraction of the stored rate
    for (const uint8_t rate : {uint8_t{247}, lower}) {
        const Decode_Outcome decoded = decode_in_memory(stream, layout, rate, 0);
        if (decoded.failed()) broken_property("the decoder rejected a stream the encoder wrote");
        if (decoded.info.height != settings.height || decoded.info.width != settings.width ||
            decoded.info.gop_count != settings.gop_count)
            broken_property("stream header does not hold the encoded size");
        if (static_cast<int64_t>(decoded.frames.size()) != expected) broken_property("decoded stream of the wrong size");
    }

    const float lower_rate = requested_rate_for(lower, settings.rate);
    std::vector<uint8_t> extracted;
    Memory_Source source{stream};
    if (swell_extract(Memory_Source::read, &source, append_to, &extracted, lower_rate, layout, nullptr) != SWELL_OK)
        broken_property("the extractor rejected a stream the encoder wrote");
    const Decode_Outcome original = decode_in_memory(stream, layout, lower, 0);
    const Decode_Outcome cut = decode_in_memory(extracted, layout, 247, 0);
    if (cut.failed() || cut.frames != original.frames)
        broken_property("the extracted stream decodes differently at its rate");
    return 0;
}
