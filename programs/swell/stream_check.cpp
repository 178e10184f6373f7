/*
 * Judges the first bytes of an input before it is decoded, and words the messages for streams that
 * are damaged or end too soon. check_stream_start looks for other file formats first, then has a
 * Decoder read the header, and last applies the user's limits; it throws Program_Error for what it
 * refuses. The Stream_Start it returns also notes whether the bytes look like text, which
 * damage_message uses later if decoding fails. damage_message and tail_message return their text
 * instead of throwing it.
 */
#include "programs/swell/stream_check.h"

#include "programs/program_messages.h"
#include "programs/swell/program_error.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

namespace swell {

namespace {

// The stream header is within a stream's first 16 bytes; the signature of MPEG-TS
// spans five of its 188-byte packets.
constexpr size_t HEADER_BYTES = 16;
constexpr size_t TS_PACKET = 188;
constexpr size_t TS_PACKETS = 5;
// Enough for the MPEG-TS test, which needs 4 x 188 + 1 = 753 bytes.
constexpr size_t LOOK_BYTES = 1024;

// The length is tested first, so memcmp never reads past the span; input that is too short simply
// does not match.
bool has_at(std::span<const uint8_t> bytes, size_t offset, std::string_view text)
{
    return bytes.size() >= offset + text.size() && std::memcmp(bytes.data() + offset, text.data(), text.size()) == 0;
}

std::string frames_text(int64_t count)
{
    return std::to_string(count) + (count == 1 ? " frame" : " frames");
}

std::string gop_text(int32_t number, int32_t count)
{
    return "GOP " + std::to_string(number) + " of " + std::to_string(count);
}

std::string written_text(const std::optional<int64_t>& frames)
{
    // An absent count adds nothing, while a count of zero still prints "; 0 frames written".
    return frames ? "; " + frames_text(*frames) + " written" : "";
}

}  // namespace

// A limit the user did not set keeps the default of Decoder_Limits. The size becomes an area here,
// so 1920x1080 would also admit 1080x1920; check_stream_start compares the sides one by one.
// Widening to 64 bits before the product matters because 65536 x 65536 does not fit 32 bits.
Decoder_Limits decoder_limits(const Stream_Limits& limits)
{
    Decoder_Limits bounds;
    if (limits.max_size) bounds.max_picture_area = int64_t{limits.max_size->width} * limits.max_size->height;
    if (limits.max_gops) bounds.max_gop_count = *limits.max_gops;
    return bounds;
}

// The first match wins, and an empty result means that no known format was found.
std::string recognised_format(std::span<const uint8_t> start)
{
    // A stream starts with its patch byte and its rate as a little-endian float: bytes
    // 1 to 4 of every signature but gzip's and MPEG-TS's make a rate that is negative,
    // absurdly small or large, or beyond any budget.
    if (has_at(start, 0, "YUV4MPEG2")) return "a Y4M file (swell encode makes a stream of it)";
    if (has_at(start, 0, "\x89PNG\r\n\x1a\n")) return "a PNG image";
    if (has_at(start, 0, "\xff\xd8\xff")) return "a JPEG image";
    // The type box of these files starts with a four-byte length, so its name is at offset 4 and
    // the brand at 8.
    if (has_at(start, 4, "ftyp")) return has_at(start, 8, "qt  ") ? "a MOV file" : "an MP4 file";
    if (has_at(start, 0, "\x1a\x45\xdf\xa3")) {
        // WebM and Matroska share this signature and differ in the document type that follows, so
        // that name is searched for in the first 64 bytes, or fewer if the input is shorter.
        const std::string_view head(reinterpret_cast<const char*>(start.data()), std::min<size_t>(start.size(), 64));
        return head.find("webm") != std::string_view::npos ? "a WebM file" : "a Matroska file";
    }
    // The form type takes bytes 8 to 11; a shorter RIFF start is left unrecognised.
    if (has_at(start, 0, "RIFF") && start.size() >= 12) {
        if (has_at(start, 8, "AVI ")) return "an AVI file";
        if (has_at(start, 8, "WAVE")) return "a WAV file";
        if (has_at(start, 8, "WEBP")) return "a WebP image";
        return "a RIFF file";
    }
    if (has_at(start, 0, "\x28\xb5\x2f\xfd")) return "a zstd file";
    // gzip with deflate and no reserved flag: a stream would need a first block 97
    // bytes short of its budget and a rate with these low bits.
    if (has_at(start, 0, "\x1f\x8b\x08") && start.size() >= 4 && (start[3] & 0xE0) == 0) return "a gzip file";
    // A sync byte at the start of five packets in a row.
    if (start.size() >= (TS_PACKETS - 1) * TS_PACKET + 1) {
        // Reads offsets 0, 188, 376, 564 and 752, so the fifth packet need not be complete.
        bool synced = true;
        for (size_t packet = 0; packet < TS_PACKETS; ++packet) synced = synced && start[packet * TS_PACKET] == 0x47;
        if (synced) return "an MPEG-TS file";
    }
    return {};
}

Stream_Start check_stream_start(Input_File& input, const Stream_Limits& limits)
{
    std::array<uint8_t, LOOK_BYTES> start;
    // The array is not initialised, so only its first `got` bytes may be used from here on.
    const size_t got = input.peek(start.data(), start.size());
    const std::string& name = input.name();
    if (got == 0) throw Program_Error(name + ": not a swell stream: it is empty");
    // Comes before the header is decoded, so that the user learns what the file is instead of
    // reading about a bad rate.
    const std::string format = recognised_format(std::span(start.data(), got));
    if (!format.empty()) throw Program_Error(name + ": not a swell stream: this is " + format);

    // A local decoder that reads the header only. It is not given the user's limits, because they
    // are tested below, where the message can quote the option.
    Decoder decoder;
    decoder.feed(std::span(start.data(), std::min(got, HEADER_BYTES)));
    // Fewer than 16 bytes means the input has ended, and the decoder is told so before it reads
    // the header.
    if (got < HEADER_BYTES) decoder.finish();
    try {
        decoder.read_header();
    } catch (const Codec_Error& e) {
        // This code and the next suggest that the file may be no stream at all, so they get their
        // own wording; other codes keep the decoder's usual message.
        if (e.code() == Error_Code::compressed_file_too_short)
            throw Program_Error(name + ": not a swell stream, or a damaged one: only " + std::to_string(got) +
                                (got == 1 ? " byte" : " bytes"));
        if (e.code() == Error_Code::invalid_encoded_rate)
            throw Program_Error(name + ": not a swell stream, or a damaged one");
        throw Program_Error(name + ": " + program_message(e.code(), Program_Side::decoder));
    }
    const Stream_Info& info = decoder.info();
    Stream_Start result{info, true};
    // One byte outside printable ASCII, tab, line feed and carriage return clears the flag. The
    // flag refuses nothing here; it only changes the wording of a later failure.
    for (size_t i = 0; i < std::min<size_t>(got, 64); ++i) {
        const uint8_t c = start[i];
        if ((c < 0x20 || c > 0x7E) && c != '\t' && c != '\n' && c != '\r') result.text = false;
    }
    // Either side alone can exceed the limit, and an equal size passes: with 1920x1080 allowed, a
    // 1080x1920 stream is refused for its height.
    if (limits.max_size && (info.width > limits.max_size->width || info.height > limits.max_size->height))
        throw Program_Error(name + ": its pictures are " + std::to_string(info.width) + "x" +
                            std::to_string(info.height) + ", more than --max-size " +
                            std::to_string(limits.max_size->width) + "x" + std::to_string(limits.max_size->height));
    if (limits.max_gops && info.gop_count > *limits.max_gops)
        throw Program_Error(name + ": it has " + std::to_string(info.gop_count) + " GOPs, more than --max-gops " +
                            std::to_string(*limits.max_gops));
    return result;
}

bool ends_early(const Stream_Damage& damage)
{
    if (damage.code == Error_Code::block_outside_file) return true;
    // A block cut before its patch byte reads as one far too short.
    const bool too_short = damage.code == Error_Code::block_shorter_than_one_byte ||
                           damage.code == Error_Code::block_shorter_than_header;
    // A negative block_end means the position is unknown. A short block counts as a cut only if
    // the stream has no bytes beyond that position; otherwise it is reported as damage.
    return too_short && damage.block_end >= 0 && damage.stream_bytes <= damage.block_end;
}

std::string damage_message(const Stream_Damage& damage)
{
    const Stream_Info& info = damage.start.info;
    const int32_t count = info.gop_count;
    const std::string written = written_text(damage.frames_written);
    // Tested first, but only while no GOP is complete: a stream that has yielded a GOP is not
    // plain text, whatever its first bytes look like.
    if (damage.start.text && damage.gops_complete == 0) return "not a swell stream: this looks like text";
    if (ends_early(damage)) {
        // The blocks not read yet have about the budget each, and the tail two bytes.
        const int64_t expected = damage.block_end < 0
                                     ? int64_t{count} * info.gop_budget + 2
                                     : damage.block_end + int64_t{count - damage.gops_complete} * info.gop_budget + 2;
        // With 22 GOPs, 7 complete, a budget of 1000 and block_end 7100, the estimate is 7100 + 15
        // x 1000 + 2 = 22102 bytes, and the GOP named is 8 of 22.
        return "stream ends inside " + gop_text(damage.gops_complete + 1, count) + " (" +
               std::to_string(damage.stream_bytes) + " of about " + std::to_string(expected) + " bytes)" + written;
    }
    // Once all GOPs are complete, adding one would name a GOP past the count, so the place is
    // given in words.
    const std::string where = damage.gops_complete < count ? " in " + gop_text(damage.gops_complete + 1, count)
                                                           : " after the last GOP";
    return std::string(program_message(damage.code, Program_Side::decoder)) + where + written;
}

std::string tail_message(const Stream_Info& info, int64_t block_end, int64_t stream_bytes,
                         std::optional<int64_t> frames_written)
{
    const int64_t expected = block_end + 2;
    // Empty means nothing is missing; extra bytes are not reported here. With block_end 5000, a
    // stream of 5001 bytes is reported as 5001 of 5002.
    if (stream_bytes >= expected) return {};
    return "stream ends inside the 2 bytes that close it, after " + gop_text(info.gop_count, info.gop_count) + " (" +
           std::to_string(stream_bytes) + " of " + std::to_string(expected) + " bytes)" + written_text(frames_written);
}

}  // namespace swell
