/*
 * Finds the trailer that may follow a stream's tail and judges it against the stream it came with.
 * A regular file is walked, read again from its end and rewound; piped input passes through a
 * recorder of the latest bytes, so that what follows the stream can be gathered once the stream's
 * length is known. Both routes end in the same check, and the trailer's contents reach the result
 * only when it passes, otherwise just the status does. The remaining functions word the outcome
 * and convert rates.
 */
#include "programs/swell/trailer_io.h"

#include <algorithm>
#include <cstdio>

namespace swell {

Input_Trailer read_file_trailer(Input_File& input)
{
    Input_Trailer result;
    Stream_Info info;
    std::vector<Gop_Block> blocks;
    try {
        // The walk keeps every block, because check_trailer compares the trailer with the blocks
        // as well as with the header.
        info = walk_stream([&](uint8_t* data, size_t size) { return input.read(data, size); },
                           [&](int64_t count) { return input.skip(count); },
                           [&](const Gop_Block& block, const Gop_Header&) { blocks.push_back(block); });
    } catch (const Codec_Error&) {
        // The status is still none, so ignored() is false and no warning is printed for this file.
        input.seek(0);
        return result;
    }
    const Trailer_Read read = read_trailer(
        [&](int64_t offset, uint8_t* data, size_t size) { return input.read_at(offset, data, size); }, input.size());
    result.status = check_trailer(read, info, blocks, input.size());
    if (result.found()) result.trailer = read.trailer;
    input.seek(0);
    return result;
}

Input_Trailer trailer_after_tail(std::span<const uint8_t> after_tail, const Stream_Info& info,
                                 std::span<const Gop_Block> blocks)
{
    Input_Trailer result;
    // A pipe has no size to ask for, so it is worked out from the blocks and the bytes that came
    // after the tail.
    const int64_t file_size = stream_length(blocks) + static_cast<int64_t>(after_tail.size());
    const Trailer_Read read = parse_trailer(after_tail, file_size);
    result.status = check_trailer(read, info, blocks, file_size);
    if (result.found()) result.trailer = read.trailer;
    return result;
}

std::string trailer_warning(const std::string& name, Trailer_Status status)
{
    return name + ": its trailer is ignored: " + trailer_status_text(status);
}

void warn_if_ignored(const Input_Trailer& trailer, const std::string& name, bool quiet)
{
    if (!trailer.ignored() || quiet) return;
    std::fflush(stdout);
    std::fprintf(stderr, "swell: warning: %s\n", trailer_warning(name, trailer.status).c_str());
}

size_t Tail_Recorder::read(uint8_t* data, size_t size)
{
    const size_t got = input_.read(data, size);
    // A read of KEPT bytes or more replaces everything held. A smaller one drops just enough from
    // the front: with 65000 bytes held and 1000 new ones, 464 go and 65536 remain.
    if (got >= KEPT) {
        kept_.assign(data + got - KEPT, data + got);
    } else {
        const size_t drop = kept_.size() + got > KEPT ? kept_.size() + got - KEPT : 0;
        kept_.erase(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(drop));
        kept_.insert(kept_.end(), data, data + got);
    }
    return got;
}

std::vector<uint8_t> Tail_Recorder::rest_after(int64_t stream_length)
{
    std::vector<uint8_t> rest;
    // How far reading ran past the stream's end. At position 1000 with a stream of 990 bytes, the
    // last 10 bytes kept are the first 10 after the tail; a negative value means that the stream's
    // own end must still be skipped.
    const int64_t over = input_.position() - stream_length;
    if (over > 0) {
        // A reader takes bytes past the tail only by reading them.
        const size_t taken = static_cast<size_t>(std::min<int64_t>(over, static_cast<int64_t>(kept_.size())));
        rest.assign(kept_.end() - static_cast<std::ptrdiff_t>(taken), kept_.end());
    } else if (over < 0) {
        input_.skip(-over);
    }
    uint8_t buffer[1 << 14];
    // Reads the input directly, not through read(), and goes on until it ends, so on a pipe this
    // waits for the writer to close.
    for (size_t got; (got = input_.read(buffer, sizeof buffer)) > 0;) rest.insert(rest.end(), buffer, buffer + got);
    return rest;
}

Ratio ratio_of(Frame_Rate rate)
{
    return {static_cast<uint32_t>(rate.numerator), static_cast<uint32_t>(rate.denominator)};
}

Frame_Rate frame_rate_of(Ratio ratio)
{
    // The trailer's terms are u32; Y4M's are at most 2^31 - 1.
    const auto term = [](uint32_t n) { return static_cast<int32_t>(std::min<uint32_t>(n, 2147483647u)); };
    // Each term is clamped alone, not scaled with the other: 4000000000:2 becomes 2147483647:2.
    return {term(ratio.numerator), term(ratio.denominator)};
}

std::string fields_text(const Trailer_Fields& fields)
{
    std::string text;
    const auto add = [&](const std::string& part) { text += (text.empty() ? "" : ", ") + part; };
    if (fields.layout) add(layout_name(*fields.layout));
    if (fields.frame_rate)
        add(std::to_string(fields.frame_rate->numerator) + ":" + std::to_string(fields.frame_rate->denominator) + " fps");
    if (fields.picture_size)
        add(std::to_string(fields.picture_size->width) + "x" + std::to_string(fields.picture_size->height));
    if (fields.frame_count) add(std::to_string(*fields.frame_count) + (*fields.frame_count == 1 ? " frame" : " frames"));
    if (fields.sample_aspect)
        add("aspect " + std::to_string(fields.sample_aspect->numerator) + ":" +
            std::to_string(fields.sample_aspect->denominator));
    if (fields.colour_range) add(*fields.colour_range == Colour_Range::full ? "full range" : "limited range");
    return text;
}

}  // namespace swell
