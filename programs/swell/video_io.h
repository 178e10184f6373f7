// Frames in and out of swell: a Y4M stream or raw planar YUV, from a file or a pipe,
// and the decoder's output in either form.
#pragma once
#include "programs/output_file.h"
#include "programs/swell/input_file.h"
#include "programs/swell/y4m.h"

#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace swell {

class Video_Input {
public:
    // Opens `path` ("-": standard input) and, when it starts with the Y4M signature
    // (whatever its name), reads its header; anything else is raw video. Throws
    // Program_Error with the file's name.
    void open(const std::string& path);
    const std::string& name() const { return file_.name(); }
    bool is_y4m() const { return y4m_; }
    const Y4m_Header& y4m_header() const { return header_; }

    // Raw video only: the geometry given on the command line. Throws when a regular
    // file is not a whole number of frames (it may end any way after its first
    // `frame_limit` frames, when that is given).
    void set_raw_format(Picture_Size size, Chroma_Layout layout, int64_t frame_limit = -1);

    // Moves to frame `first` before any frame is read. A regular file seeks there: raw
    // frames have a fixed size, and so do Y4M frames whose FRAME lines carry no
    // parameters (others are found by walking their headers); a pipe reads and drops the
    // frames before it. Frame counts and frames read start from it. Throws when the
    // input ends first.
    void start_at(int64_t first);
    int64_t first() const { return first_; }

    Picture_Size size() const { return header_.size; }
    Chroma_Layout layout() const { return header_.layout; }
    int64_t frame_bytes() const { return frame_bytes_; }
    // A regular file's frames, counted on the first call, before any frame is read
    // (every Y4M frame header checked on the way), but no more than `frame_limit`
    // when that is given: nothing after them is looked at. -1 for a pipe, whose end
    // is found by reading it.
    int64_t frame_count(int64_t frame_limit = -1);

    // The next frame, frame_bytes() bytes; false once the input has ended.
    bool read_frame(std::span<uint8_t> frame);
    int64_t frames_read() const { return frames_read_; }

private:
    void count_raw_frames();
    void count_y4m_frames(int64_t frame_limit);
    // Walks Y4M frame headers with positioned reads from `from`, up to `frame_limit`
    // frames (-1: all); returns the frames passed and sets `end` where the next starts.
    int64_t walk_y4m_frames(int64_t from, int64_t frame_limit, int64_t& end);

    Input_File file_;
    bool y4m_ = false;
    Y4m_Header header_;
    int64_t frame_bytes_ = 0;
    int64_t frame_count_ = -1;
    bool counted_ = false;
    int64_t frames_read_ = 0;
    int64_t first_ = 0;       // frames before the first one read
    int64_t raw_limit_ = -1;  // set_raw_format's frame_limit
};

// Fills the frames of a GOP after the first `frames` with copies of the last one read:
// a clip that ends inside its last GOP is completed by repeating its last frame.
void complete_gop(std::span<uint8_t> gop, int32_t frames, int64_t frame_bytes);

// Decoded frames go out as Y4M to a name ending in ".y4m" and to "-", unless raw is
// forced; any other name gets raw planar YUV.
bool wants_y4m_output(const std::string& path, bool force_raw);

class Video_Output {
public:
    // Throws "cannot create NAME: reason". A Y4M output gets its stream header with
    // the first frame. An empty path writes no file: the frames are only counted (and
    // copied, see copy_to).
    void open(const std::string& path, bool y4m, Picture_Size size, Chroma_Layout layout, Frame_Rate rate,
              Frame_Rate aspect = {1, 1}, std::optional<Colour_Range> range = std::nullopt);
    const std::string& name() const { return name_; }
    void write_frame(std::span<const uint8_t> frame);
    // Every byte written is also passed to `copy`, headers included.
    void copy_to(std::function<void(std::span<const uint8_t>)> copy) { copy_ = std::move(copy); }
    int64_t frames_written() const { return frames_written_; }
    // Completes the output (a file appears under its name only now); until then a
    // failure anywhere leaves no file behind.
    void commit();

private:
    [[noreturn]] void fail_write(int error);
    void write(const void* data, size_t size);

    Output_File file_;
    std::string name_;
    bool y4m_ = false;
    std::string stream_header_;
    int64_t frames_written_ = 0;
    bool to_file_ = true;
    std::function<void(std::span<const uint8_t>)> copy_;
};

}  // namespace swell
