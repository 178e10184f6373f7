// Frame ranges: where --start begins (a frame, or a time at the frame rate used), which
// decoded frames a decode writes, and the decode of a range that starts after the first
// GOP, which passes over the blocks before it without decoding them.
#pragma once
#include "programs/swell/block_store.h"
#include "programs/swell/input_file.h"
#include "programs/swell/y4m.h"
#include "swell/swell.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace swell {

// ---------------------------------------------------------------------------------
// --start

struct Start_Point {
    std::string text;          // as given, for messages
    bool is_time = false;
    int64_t frame = 0;         // a frame index, from 0
    int64_t nanoseconds = 0;   // a time
};

inline constexpr int64_t MAX_START_FRAME = 2147483647;

// A whole number from 0 (a frame index) or a time [[hh:]mm:]ss[.fraction] with at least
// one colon; returns the reason the text is refused, or empty.
std::string parse_start(std::string_view text, Start_Point& start);

// The frame: the index given, or the first frame shown at or after the time, frame f
// being shown from f x D / N seconds at N:D frames per second.
int64_t first_frame(const Start_Point& start, Frame_Rate rate);

// "--start 50", or "--start 0:02 (frame 50)" for a time.
std::string start_text(const Start_Point& start, int64_t frame);

// ---------------------------------------------------------------------------------
// The frames a decode writes

using Frame_Sink = std::function<void(std::span<const uint8_t> frame)>;

// Frames `first` to `end` - 1 of the stream go to the sink in order (`end` -1: all the
// rest). Those from `held_from` on (-1: none) wait until release() names how many
// frames are real: from a pipe, the last GOP's frames wait for the trailer, which
// comes after them (in memory, or for large pictures in a temporary file).
class Frame_Range_Writer {
public:
    Frame_Range_Writer(Frame_Sink sink, int64_t first, int64_t end, int64_t held_from);
    // True once the last frame of the range has gone out: the decode may stop.
    bool take(int64_t frame, std::span<const uint8_t> data);
    // Writes the frames held that are below `real_frames` (-1: all of them).
    void release(int64_t real_frames);
    int64_t written() const { return written_; }
    int64_t first() const { return first_; }

private:
    Frame_Sink sink_;
    int64_t first_, end_, held_from_;
    int64_t written_ = 0;
    Block_Store held_;
    int64_t held_first_ = -1;  // the first frame held; those after it follow it
    int64_t held_count_ = 0;
    size_t frame_size_ = 0;
};

// ---------------------------------------------------------------------------------
// Decoding from a later GOP

struct Range_Decode {
    Stream_Info info;
    std::span<const uint8_t> head;     // the stream's first bytes, all that was read of it: its header
    swell_decoder_settings settings{};  // layout, threads, limits, picture size
    Plane_Size picture;                // the size frames come out at
    Chroma_Layout layout = Chroma_Layout::yuv420;
    int64_t budget = 0;                // of every block decoded
    std::span<const Index_Entry> index;  // the trailer's, or empty: the patch bytes are walked
    int32_t first_gop = 0;             // above 0
    int32_t last_gop = 0;              // the last GOP with a frame wanted
};

struct Range_Result {
    std::optional<Error_Code> damage;
    int32_t gops_complete = 0;       // blocks passed over or decoded whole before the damage
    int64_t block_end = 0;           // where the last of them ends
    int64_t bytes_decoded = 0;       // bytes given to the decoder
    bool stream_ended = false;       // the last block was decoded and its tail read
    std::vector<Gop_Block> blocks;   // every block placed, in order
    std::vector<uint8_t> after_tail; // with stream_ended: what followed the tail
};

// GOP progress: the GOPs of the range done so far, their count, the frames written
// and the bytes decoded.
using Range_Progress = std::function<void(int32_t gops_done, int32_t gop_count, int64_t frames, int64_t bytes)>;

// Decodes GOPs first_gop to last_gop (and on, until `writer` has its frames), from
// `input`, whose reading has passed its first input.position() bytes (the header's)
// and nothing more. Blocks before the range are placed by the trailer's index or by
// their patch bytes and passed over (by seeking in a file). The library's errors
// other than damage (memory) are thrown; damage ends the decode after the frames of
// every GOP before it.
Range_Result decode_range(const Range_Decode& range, Input_File& input, Frame_Range_Writer& writer,
                          const Range_Progress& progress);

}  // namespace swell
