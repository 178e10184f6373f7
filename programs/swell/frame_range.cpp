/*
 * Turns a start text into a frame number, filters decoded frames down to a range, and decodes a
 * range from the middle of a stream. A parsed Start_Point becomes a frame index through
 * first_frame. During a decode, decode_range passes each frame with its index in the stream to
 * Frame_Range_Writer, whose true result tells it that the range is done. Frames the writer holds
 * back stay there after the decode until release is called, which decode_range leaves to its
 * caller.
 */
#include "programs/swell/frame_range.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

namespace swell {

// ---------------------------------------------------------------------------------
// --start

namespace {

bool all_digits(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A whole number of at most `digits` digits.
bool whole_of(std::string_view text, size_t digits, int64_t& value)
{
    // The digit limit is what keeps the sum below from overflowing: with the largest limit used
    // here, 10, the value stays under 10^10. On refusal the value is left as it was.
    if (!all_digits(text) || text.size() > digits) return false;
    value = 0;
    for (char c : text) value = value * 10 + (c - '0');
    return true;
}

// Splits at the colons, then reads the parts as seconds, minutes and, if there are three, hours.
// "1:02:03.5" gives 3723 seconds and a fraction of 500000000, so 3723500000000 ns.
bool parse_time(std::string_view text, int64_t& nanoseconds)
{
    std::vector<std::string_view> parts;
    for (size_t from = 0;;) {
        const size_t colon = text.find(':', from);
        parts.push_back(text.substr(from, colon == std::string_view::npos ? std::string_view::npos : colon - from));
        if (colon == std::string_view::npos) break;
        from = colon + 1;
    }
    // Empty parts, as in "1::2", are counted here and refused later by all_digits.
    if (parts.size() < 2 || parts.size() > 3) return false;
    std::string_view seconds_text = parts.back();
    std::string_view fraction;
    // Only the last part may have a fraction; a dot in another part fails the digit check.
    if (const size_t dot = seconds_text.find('.'); dot != std::string_view::npos) {
        fraction = seconds_text.substr(dot + 1);
        seconds_text = seconds_text.substr(0, dot);
        if (fraction.empty() || fraction.size() > 9 || !all_digits(fraction)) return false;
    }
    int64_t hours = 0, minutes = 0, seconds = 0;
    if (parts.size() == 3 && !whole_of(parts[0], 6, hours)) return false;
    // Without hours the minutes may have 8 digits and pass 59, so "90:00" is an hour and a half.
    // The longest such time, 99999999:59, is just under 6 x 10^18 ns and still fits in 64 bits.
    if (!whole_of(parts[parts.size() - 2], parts.size() == 3 ? 2 : 8, minutes)) return false;
    if (!whole_of(seconds_text, 2, seconds) || seconds > 59) return false;
    if (parts.size() == 3 && minutes > 59) return false;
    int64_t nanos = 0;
    // Pads the fraction with zeros to nine digits, so ".5" is 500000000 ns and a missing fraction
    // is 0.
    for (size_t i = 0; i < 9; ++i) nanos = nanos * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
    nanoseconds = ((hours * 60 + minutes) * 60 + seconds) * 1000000000 + nanos;
    return true;
}

}  // namespace

// Works on a local copy, so a refused text leaves `start` unchanged. Digits alone are a frame
// number, and a time needs a colon: "50" is frame 50, "0:50" is fifty seconds, and "2.5" is
// refused.
std::string parse_start(std::string_view text, Start_Point& start)
{
    Start_Point parsed;
    parsed.text = std::string(text);
    if (all_digits(text)) {
        // MAX_START_FRAME has ten digits. Longer texts are refused even when the extra digits are
        // leading zeros.
        if (!whole_of(text, 10, parsed.frame) || parsed.frame > MAX_START_FRAME)
            return "must be a frame number from 0 to " + std::to_string(MAX_START_FRAME) + ", not '" +
                   std::string(text) + "'";
    } else if (text.find(':') != std::string_view::npos && parse_time(text, parsed.nanoseconds)) {
        parsed.is_time = true;
    } else {
        return "must be a frame number (0 is the first) or a time [hh:]mm:ss[.frac], not '" + std::string(text) + "'";
    }
    start = parsed;
    return {};
}

int64_t first_frame(const Start_Point& start, Frame_Rate rate)
{
    if (!start.is_time) return start.frame;
    // ceil(ns x N / (D x 10^9)) in 64 bits: ns = s x 10^9 + r with s below 2^32 (hours
    // have at most 6 digits) and N, D below 2^31, and s x N = b x D + c.
    constexpr uint64_t NANO = 1000000000;
    const uint64_t ns = static_cast<uint64_t>(start.nanoseconds);
    const uint64_t n = static_cast<uint64_t>(rate.numerator), d = static_cast<uint64_t>(rate.denominator);
    // Whole seconds and the remainder are scaled apart, because ns x N could overflow. At 25:1,
    // 2.01 s gives whole = 50 and part = 250000000, which rounds up to 1, so frame 51; exactly 2 s
    // gives frame 50. Both rate terms must be positive, as d is a divisor.
    const uint64_t whole = ns / NANO * n;
    const uint64_t part = whole % d * NANO + ns % NANO * n;
    return static_cast<int64_t>(whole / d + (part + d * NANO - 1) / (d * NANO));
}

std::string start_text(const Start_Point& start, int64_t frame)
{
    return "--start " + start.text + (start.is_time ? " (frame " + std::to_string(frame) + ")" : "");
}

// ---------------------------------------------------------------------------------
// The frames a decode writes

Frame_Range_Writer::Frame_Range_Writer(Frame_Sink sink, int64_t first, int64_t end, int64_t held_from)
    : sink_(std::move(sink)), first_(first), end_(end), held_from_(held_from)
{
}

// With first 50 and end 53, frame 49 is dropped, 50 and 51 are written with false, 52 is written
// with true, and 53 is dropped with true.
bool Frame_Range_Writer::take(int64_t frame, std::span<const uint8_t> data)
{
    if (frame < first_) return false;
    if (end_ >= 0 && frame >= end_) return true;
    // A held frame returns false even when it is the last of the range, because it has not gone
    // out yet. Only the first index is stored and one size serves for all, so held frames must
    // come consecutively and be equally long.
    if (held_from_ >= 0 && frame >= held_from_) {
        if (held_count_ == 0) held_first_ = frame;
        frame_size_ = data.size();
        held_.append(data);
        ++held_count_;
        return false;
    }
    sink_(data);
    ++written_;
    return end_ >= 0 && frame + 1 == end_;
}

// Counts the wanted frames from the first one held: with frames 90 to 99 held and 95 real, five
// are written; with 80 real the clamp gives none. Written frames add to written(), and a second
// call finds nothing held and returns.
void Frame_Range_Writer::release(int64_t real_frames)
{
    if (held_count_ == 0) return;
    int64_t wanted = held_count_;
    if (real_frames >= 0) wanted = std::clamp<int64_t>(real_frames - held_first_, 0, held_count_);
    // The store gives its bytes in pieces of any size: whole frames are put together.
    std::vector<uint8_t> frame;
    frame.reserve(frame_size_);
    held_.write_to([&](const uint8_t* data, size_t size) {
        // Once enough frames are out, the remaining bytes of the store are passed over without
        // being copied.
        while (size > 0 && wanted > 0) {
            const size_t part = std::min(size, frame_size_ - frame.size());
            frame.insert(frame.end(), data, data + part);
            data += part;
            size -= part;
            if (frame.size() == frame_size_) {
                sink_(frame);
                ++written_;
                --wanted;
                frame.clear();
            }
        }
    });
    held_count_ = 0;
}

// ---------------------------------------------------------------------------------
// Decoding from a later GOP

namespace {

constexpr int32_t PATCH_BIAS = 128;  // a patch byte is the block's overshoot of its budget, plus this

// One received frame as the packed bytes of frame_bytes(): the decoder's own buffer
// holds its planes packed one after another.
std::span<const uint8_t> packed_frame(const swell_frame& frame, Chroma_Layout layout, Plane_Size size,
                                      std::vector<uint8_t>& scratch)
{
    const int64_t bytes = frame_bytes(layout, size.height, size.width);
    // True only if each plane starts where the one before it ends and no row has padding. Then the
    // decoder's own memory is returned without a copy.
    bool packed = true;
    const uint8_t* next = frame.picture.data[0];
    for (int32_t c = 0; c < 3; ++c) {
        const Plane_Size plane = plane_size(layout, size.height, size.width, c);
        packed = packed && frame.picture.data[c] == next && frame.picture.stride[c] == plane.width;
        next = frame.picture.data[c] + plane.samples();
    }
    if (packed) return {frame.picture.data[0], static_cast<size_t>(bytes)};
    // The scratch buffer is reused for later frames, so the returned span must be used before the
    // next call.
    scratch.resize(static_cast<size_t>(bytes));
    uint8_t* to = scratch.data();
    for (int32_t c = 0; c < 3; ++c) {
        const Plane_Size plane = plane_size(layout, size.height, size.width, c);
        for (int32_t row = 0; row < plane.height; ++row) {
            std::memcpy(to, frame.picture.data[c] + row * frame.picture.stride[c], static_cast<size_t>(plane.width));
            to += plane.width;
        }
    }
    return scratch;
}

}  // namespace

// Works in three steps: place the blocks before the range, give the decoder the header and seek it
// to the first block, then alternate between taking finished frames and sending more input. Damage
// is returned in the result together with the last good position.
Range_Result decode_range(const Range_Decode& range, Input_File& input, Frame_Range_Writer& writer,
                          const Range_Progress& progress)
{
    Range_Result result;
    const Stream_Info& info = range.info;
    const int32_t count = info.gop_count;
    // Called once per GOP, in order from 0, so that blocks[g] is the block of GOP g. The frame
    // loop below relies on this.
    const auto place = [&](int32_t gop, int64_t offset, int64_t length) {
        result.blocks.push_back({gop, offset, length, static_cast<int32_t>(length - info.gop_budget)});
    };
    // The GOP given is the first that is not whole, so it is also the number of complete blocks
    // before it. When a block turns out to run past the end, g - 1 and that block's own offset are
    // passed.
    const auto damaged = [&](Error_Code code, int32_t gop, int64_t block_end) {
        result.damage = code;
        result.gops_complete = gop;
        result.block_end = block_end;
        return result;
    };

    // The blocks before the range: where each starts, from its predecessor's patch byte.
    int64_t offset = 0;
    if (!range.index.empty()) {
        for (int32_t g = 0; g < range.first_gop; ++g) place(g, range.index[g].offset, range.index[g].length);
        offset = range.index[static_cast<size_t>(range.first_gop)].offset;
    } else {
        for (int32_t g = 0; g < range.first_gop; ++g) {
            int patch = -1;
            // Input that has been read is not revisited, so a patch byte among the header's bytes
            // is taken from the head.
            if (offset < input.position()) {
                if (offset >= static_cast<int64_t>(range.head.size()))
                    return damaged(Error_Code::block_shorter_than_header, g - 1, result.blocks.back().offset);
                patch = range.head[static_cast<size_t>(offset)];
            } else {
                // A stream that ends before the block starts ends inside the one before.
                const int64_t gap = offset - input.position();
                if (input.skip(gap) < gap)
                    return damaged(Error_Code::block_outside_file, g - 1, result.blocks.back().offset);
                if ((patch = input.read_byte()) < 0) return damaged(Error_Code::block_outside_file, g, offset);
            }
            // With a budget of 1000, a patch byte of 128 means a block of 1000 bytes, 130 means
            // 1002 and 0 means 872. Lengths below 1 are refused, so the walk moves forward at
            // every step.
            const int64_t length = info.gop_budget + patch - PATCH_BIAS;
            if (length < 1) return damaged(Error_Code::block_shorter_than_one_byte, g, offset);
            place(g, offset, length);
            offset += length;
        }
    }
    // The input must now stand exactly at the first block, since the next bytes read are sent to
    // the decoder as that block's start.
    const int64_t gap = offset - input.position();
    if (gap < 0) return damaged(Error_Code::block_shorter_than_header, range.first_gop - 1, result.blocks.back().offset);
    if (input.skip(gap) < gap)
        return damaged(Error_Code::block_outside_file, range.first_gop - 1, result.blocks.back().offset);
    // Blocks passed over count as complete, so damage in the first decoded GOP still reports a
    // usable end.
    result.gops_complete = range.first_gop;
    result.block_end = offset;

    Frame_Decoder decoder(range.settings);
    std::vector<uint8_t> scratch;
    try {
        decoder.send(range.head);
        swell_stream_info stream;
        if (!decoder.info(stream)) {
            decoder.finish();
            decoder.info(stream);
        }
        decoder.set_budget(0, range.budget);
        decoder.seek(range.first_gop, offset);

        // The blocks of the range are placed as their bytes pass. Past the last GOP
        // wanted, only what makes its block ready is sent, so that no later GOP is
        // decoded for nothing; should the decoder want more, it gets more.
        const int64_t fetch = swell_bytes_for_budget(std::numeric_limits<int64_t>::max(), range.budget);
        const int32_t threads = range.settings.threads > 0 ? range.settings.threads : default_thread_count();
        // Room for about one block per thread, as no block exceeds the budget by more than 127
        // bytes, kept between 1 MiB and 64 MiB. Eight threads at a budget of 100000 need 802048
        // bytes, which is raised to 1048576.
        const int64_t chunk_bytes =
            std::clamp<int64_t>(int64_t{threads} * (info.gop_budget + 256), int64_t{1} << 20, int64_t{1} << 26);
        std::vector<uint8_t> chunk(static_cast<size_t>(chunk_bytes));
        int32_t next_gop = range.first_gop;
        int64_t next_start = offset, at = offset;
        int64_t limit = -1, stream_end = -1;
        bool input_done = false, finished = false;
        const int32_t range_gops = range.last_gop - range.first_gop + 1;
        // Each round takes every frame that is ready before reading on. After the input ends,
        // finish() is called once and one more round collects the remaining frames.
        for (;;) {
            bool stop = false;
            for (;;) {
                swell_frame frame;
                int status = SWELL_OK;
                if (!decoder.receive(frame, nullptr, &status)) {
                    if (status == SWELL_ERROR_END_OF_STREAM) {
                        result.stream_ended = true;
                        stop = true;
                    }
                    break;
                }
                const int64_t index = int64_t{frame.gop_index} * FRAMES_PER_GOP + frame.frame_index;
                const bool enough = writer.take(index, packed_frame(frame, range.layout, range.picture, scratch));
                // Progress moves only at a GOP's last frame, or when the writer has enough. The
                // total grows with the count if decoding runs past last_gop.
                if (frame.frame_index == FRAMES_PER_GOP - 1 || enough) {
                    const Gop_Block& block = result.blocks[static_cast<size_t>(frame.gop_index)];
                    result.gops_complete = frame.gop_index + 1;
                    result.block_end = block.offset + block.length;
                    if (progress)
                        progress(frame.gop_index - range.first_gop + 1, std::max(range_gops, frame.gop_index - range.first_gop + 1),
                                 writer.written(), result.bytes_decoded);
                }
                // The last GOP's frames are followed to the end of the stream, which is checked.
                if (enough && frame.gop_index < count - 1) {
                    stop = true;
                    break;
                }
            }
            if (stop || finished) break;
            if (input_done) {
                decoder.finish();
                finished = true;
                continue;
            }
            size_t want = chunk.size();
            if (limit >= 0) {
                // The limit is reached but the writer still wants frames, so it is lifted for good
                // and reading goes on in full chunks.
                if (at >= limit) {
                    limit = -1;
                } else {
                    want = static_cast<size_t>(std::min<int64_t>(limit - at, static_cast<int64_t>(want)));
                }
            }
            const size_t got = input.read(chunk.data(), want);
            if (got == 0) {
                input_done = true;
                continue;
            }
            const int64_t chunk_end = at + static_cast<int64_t>(got);
            // One chunk may hold several block starts. For a chunk of bytes 5000 to 5999 and
            // blocks of 300 from 5100, those at 5100, 5400 and 5700 are placed, and 6000 waits for
            // the next chunk.
            while (next_gop < count && next_start >= at && next_start < chunk_end) {
                const int64_t length = info.gop_budget + chunk[static_cast<size_t>(next_start - at)] - PATCH_BIAS;
                if (length < 1) break;  // the decoder says so when it gets there
                place(next_gop, next_start, length);
                // The stream's last GOP sets no limit, so that its tail and whatever follows are
                // read too.
                if (next_gop == range.last_gop && next_gop < count - 1) limit = next_start + std::max(length, fetch);
                next_start += length;
                if (++next_gop == count) stream_end = next_start + 2;
            }
            if (stream_end >= 0 && chunk_end > stream_end) {
                // Keeps only the bytes past the two-byte tail. With the stream ending at 9000 and
                // a chunk of 4096 bytes from 8192, copying starts at chunk byte 808.
                const int64_t from = std::max(stream_end, at);
                result.after_tail.insert(result.after_tail.end(), chunk.begin() + (from - at), chunk.begin() + static_cast<std::ptrdiff_t>(got));
            }
            result.bytes_decoded += static_cast<int64_t>(got);
            decoder.send({chunk.data(), got});
            at = chunk_end;
        }
    } catch (const Codec_Error& e) {
        // Memory errors concern the machine, not the stream, so they go to the caller. Other codec
        // errors become damage, with the counts left at the last complete GOP.
        if (e.code() == Error_Code::insufficient_memory || e.code() == Error_Code::scratch_allocation) throw;
        result.damage = e.code();
    }
    return result;
}

}  // namespace swell
