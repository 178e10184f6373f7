// Fuzz target of the encoder, and of the round trip through the decoder and the
// extractor. The input is one selector byte for a lower rate and the layout, then the
// four numbers of the command line (height, width, GOP count, rate) as text lines,
// then the raw YUV input. The numbers go through the programs' own conversions and
// the encoder's checks; an accepted stream must decode at the encoded rate and at the
// lower one to frames of the right size, and the stream extracted at the lower rate
// must decode there to exactly the same frames.
#include <cstdint>
#include <cstring>
#include <string>

#include "support/argument_numbers.h"
#include "swell/swell.hpp"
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    const uint8_t selector = data[0] & 0x7F;
    const Chroma_Layout layout = (data[0] & 0x80) ? Chroma_Layout::yuv422 : Chroma_Layout::yuv420;
    ++data;
    --size;
    std::string arguments[4];
    for (std::string& argument : arguments)
        if (!take_line(data, size, argument)) return 0;

    Encoder_Settings settings;
    settings.height = parse_int_argument(arguments[0].c_str());
    settings.width = parse_int_argument(arguments[1].c_str());
    settings.gop_count = parse_int_argument(arguments[2].c_str());
    settings.rate = parse_rate_argument(arguments[3].c_str());
    settings.layout = layout;
    const int64_t area = int64_t{settings.height} * settings.width;
    std::unique_ptr<Encoder> encoder;
    try {
        encoder = std::make_unique<Encoder>(settings);
    } catch (const Codec_Error&) {
        return 0;
    }
    if (area > MAX_FUZZ_PICTURE_AREA || settings.gop_count > MAX_FUZZ_GOP_COUNT || encoder->gop_budget() > 16 * area)
        return 0;

    std::vector<uint8_t> stream;
    Memory_Source raw{std::span<const uint8_t>(data, size)};
    const Read_Function read_raw = [&](uint8_t* bytes, size_t n) {
        return static_cast<size_t>(Memory_Source::read(&raw, bytes, n));
    };
    try {
        const int64_t length = encoder->encode_stream(read_raw, [&](int32_t, std::span<const uint8_t> block) {
            stream.insert(stream.end(), block.begin(), block.end());
        });
        if (length != static_cast<int64_t>(stream.size())) broken_property("reported size is not the stream's size");
    } catch (const Codec_Error&) {
        broken_property("the encoder rejected input it had accepted");
    }
    const std::span<const uint8_t> tail = Encoder::stream_tail();
    stream.insert(stream.end(), tail.begin(), tail.end());

    const int64_t expected = int64_t{settings.gop_count} * FRAMES_PER_GOP * frame_bytes(layout, settings.height, settings.width);
    const uint8_t lower = static_cast<uint8_t>(selector * 247 / 127);  // a fraction of the stored rate
    const int32_t c_layout = layout == Chroma_Layout::yuv422 ? SWELL_LAYOUT_422 : SWELL_LAYOUT_420;
    for (const uint8_t rate : {uint8_t{247}, lower}) {
        const Decode_Outcome decoded = decode_in_memory(stream, c_layout, rate, 0);
        if (decoded.failed()) broken_property("the decoder rejected a stream the encoder wrote");
        if (decoded.info.height != settings.height || decoded.info.width != settings.width ||
            decoded.info.gop_count != settings.gop_count)
            broken_property("stream header does not hold the encoded size");
        if (static_cast<int64_t>(decoded.frames.size()) != expected) broken_property("decoded stream of the wrong size");
    }

    const float lower_rate = requested_rate_for(lower, settings.rate);
    std::vector<uint8_t> extracted;
    Memory_Source source{stream};
    const Read_Function read_stream = [&](uint8_t* bytes, size_t n) {
        return static_cast<size_t>(Memory_Source::read(&source, bytes, n));
    };
    try {
        extract_stream(read_stream, [&](const uint8_t* bytes, size_t n) { extracted.insert(extracted.end(), bytes, bytes + n); },
                       lower_rate, layout);
    } catch (const Codec_Error&) {
        broken_property("the extractor rejected a stream the encoder wrote");
    }
    const Decode_Outcome original = decode_in_memory(stream, c_layout, lower, 0);
    const Decode_Outcome cut = decode_in_memory(extracted, c_layout, 247, 0);
    if (cut.failed() || cut.frames != original.frames)
        broken_property("the extracted stream decodes differently at its rate");
    return 0;
}
