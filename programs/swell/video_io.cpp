/*
 * Moves whole frames between swell and its files or pipes. On input, the first bytes decide
 * between Y4M, whose header gives the frame size, and raw video, which needs set_raw_format before
 * anything that depends on that size. Skipping to a start frame comes next, then counting, then
 * reading one frame at a time; first_ + frames_read_ is the position in the whole input that error
 * messages use. Output goes to a file, to a copy callback or to both, and a file needs commit at
 * the end.
 */
#include "programs/swell/video_io.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

namespace swell {

namespace {

std::string frames_text(int64_t count)
{
    return std::to_string(count) + (count == 1 ? " frame" : " frames");
}

}  // namespace

void Video_Input::open(const std::string& path)
{
    file_.open(path);
    std::array<uint8_t, Y4M_SIGNATURE.size()> first;
    // Peeking leaves these bytes in place: the Y4M header reader expects the signature, and in raw
    // video they are the first samples.
    const size_t got = file_.peek(first.data(), first.size());
    y4m_ = starts_with_y4m_signature(std::span(first.data(), got));
    if (!y4m_) return;
    try {
        header_ = read_y4m_header([this] { return file_.read_byte(); });
    } catch (const Format_Error& e) {
        throw Program_Error(name() + ": " + e.what());
    }
    frame_bytes_ = raw_frame_bytes(header_.size, header_.layout);
}

int64_t Video_Input::frame_count(int64_t frame_limit)
{
    // The walk starts at the current position, so it must come before the first read_frame or it
    // would miss frames. The count is made once: later calls return it even when they give another
    // limit.
    if (y4m_ && !counted_ && file_.is_regular() && frames_read_ == 0) count_y4m_frames(frame_limit);
    counted_ = true;
    return frame_count_;
}

void Video_Input::set_raw_format(Picture_Size size, Chroma_Layout layout, int64_t frame_limit)
{
    header_.size = size;
    header_.layout = layout;
    frame_bytes_ = raw_frame_bytes(size, layout);
    raw_limit_ = frame_limit;
    if (file_.is_regular()) count_raw_frames();
}

void Video_Input::count_raw_frames()
{
    // Only whole frames from first_ on are counted. A file of 1000 bytes with 150-byte frames
    // holds 6, so a start at frame 2 leaves 4.
    frame_count_ = std::max<int64_t>(file_.size() / frame_bytes_ - first_, 0);
    counted_ = true;
    // The limit is tested before the remainder, so a partial frame after the last wanted one is no
    // error: in a file of 4 whole frames and a part, a limit of 3 passes and no limit throws.
    if (raw_limit_ >= 0 && frame_count_ >= raw_limit_) {
        frame_count_ = raw_limit_;
    } else if (file_.size() % frame_bytes_ != 0) {
        throw Program_Error(name() + " " + partial_frame_message(file_.size(), header_.size, header_.layout));
    }
}

void Video_Input::start_at(int64_t first)
{
    if (first == 0) return;
    const auto ended = [&](int64_t frames) {
        return Program_Error(name() + " ends after " + frames_text(frames) + ", before frame " + std::to_string(first) +
                             " where --start begins");
    };
    if (file_.is_regular() && !y4m_) {
        const int64_t whole = file_.size() / frame_bytes_;
        // Frames are numbered from 0, so a file of 6 whole frames has no frame 6 and a start there
        // is refused.
        if (whole <= first) throw ended(whole);
        first_ = first;
        file_.seek(first * frame_bytes_);
        // The count made by set_raw_format did not allow for first_, so it is made again.
        count_raw_frames();
        return;
    }
    if (file_.is_regular()) {
        // Frames of a fixed size put frame `first` here, if a frame header is there.
        const int64_t frames_start = file_.position();
        const int64_t framed_bytes = static_cast<int64_t>(Y4M_FRAME_HEADER.size()) + frame_bytes_;
        // Dividing the file size first keeps the product from overflowing for a huge `first`; such
        // a start gets the file's size as its offset, which fails the test below and leads to the
        // walk.
        const int64_t at = first <= file_.size() / framed_bytes ? frames_start + first * framed_bytes : file_.size();
        std::array<uint8_t, 6> found{};
        // FRAME must be followed by a newline or a space, the same two bytes that
        // read_y4m_frame_header accepts.
        const bool fixed = at < file_.size() &&
                           file_.read_at(at, found.data(), found.size()) == found.size() &&
                           std::memcmp(found.data(), "FRAME", 5) == 0 && (found[5] == '\n' || found[5] == ' ');
        int64_t end = at;
        if (!fixed) {
            const int64_t passed = walk_y4m_frames(frames_start, first, end);
            // Passing `first` frames is not enough: when the walk ends at the file's end, there is
            // no frame left to start with.
            if (passed < first || end >= file_.size()) throw ended(passed);
        }
        first_ = first;
        file_.seek(end);
        return;
    }
    std::vector<uint8_t> frame(static_cast<size_t>(frame_bytes_));
    // first_ is still 0 in this loop, so errors from read_frame count the dropped frames
    // correctly. Both counters are set only afterwards, when frames_read_ starts again from 0.
    for (int64_t f = 0; f < first; ++f) {
        if (!read_frame(frame)) throw ended(f);
    }
    uint8_t next = 0;
    // Peeks, so that the byte is still there for the next read_frame.
    if (file_.peek(&next, 1) == 0) throw ended(first);
    first_ = first;
    frames_read_ = 0;
}

// Walks the frame headers with positioned reads, leaving the read buffer where the
// frames start.
void Video_Input::count_y4m_frames(int64_t frame_limit)
{
    int64_t end = 0;
    frame_count_ = walk_y4m_frames(file_.position(), frame_limit, end);
}

int64_t Video_Input::walk_y4m_frames(int64_t from, int64_t frame_limit, int64_t& end)
{
    std::array<uint8_t, 256> chunk;
    size_t chunk_used = 0, chunk_length = 0;
    int64_t next_read = from;
    int64_t consumed = 0;
    // Hands out header bytes from small positioned reads. `consumed` counts the bytes handed out,
    // not those fetched, so it is the header's exact length even when the chunk reaches into the
    // picture data.
    const Byte_Source source = [&]() -> int {
        if (chunk_used == chunk_length) {
            chunk_length = file_.read_at(next_read, chunk.data(), chunk.size());
            next_read += static_cast<int64_t>(chunk_length);
            chunk_used = 0;
            if (chunk_length == 0) return -1;
        }
        ++consumed;
        return chunk[chunk_used++];
    };
    int64_t frame_start = from;
    int64_t frames = 0;
    // `frames` counts up from 0 and never equals -1, so that limit walks to the end.
    while (frames != frame_limit) {
        consumed = 0;
        // The rest of the chunk is picture data of the frame just passed, so each header starts
        // with a fresh read.
        chunk_used = chunk_length = 0;
        next_read = frame_start;
        try {
            if (!read_y4m_frame_header(source, first_ + frames)) break;
        } catch (const Format_Error& e) {
            throw Program_Error(name() + ": " + e.what());
        }
        const int64_t data_start = frame_start + consumed;
        const int64_t left = file_.size() - data_start;
        // The picture data is checked against the file's size, not read. A 6-byte header at 100
        // puts the data at 106, and with 150-byte frames the next header is due at 256.
        if (left < frame_bytes_)
            throw Program_Error(name() + " ends inside the frame after " + frames_text(first_ + frames) + ": it has " +
                                std::to_string(left) + " of " + std::to_string(frame_bytes_) + " bytes");
        frame_start = data_start + frame_bytes_;
        ++frames;
    }
    end = frame_start;
    return frames;
}

bool Video_Input::read_frame(std::span<uint8_t> frame)
{
    if (y4m_) {
        try {
            if (!read_y4m_frame_header([this] { return file_.read_byte(); }, first_ + frames_read_)) return false;
        } catch (const Format_Error& e) {
            throw Program_Error(name() + ": " + e.what());
        }
    }
    const size_t got = file_.read(frame.data(), static_cast<size_t>(frame_bytes_));
    // Raw video may end between frames. In Y4M a header has already promised a frame, so even 0
    // bytes of data is an error.
    if (got == 0 && !y4m_) return false;
    if (got != static_cast<size_t>(frame_bytes_)) {
        if (!y4m_)
            throw Program_Error(name() + " " +
                                partial_frame_message((first_ + frames_read_) * frame_bytes_ + static_cast<int64_t>(got),
                                                      header_.size, header_.layout));
        throw Program_Error(name() + " ends inside the frame after " + frames_text(first_ + frames_read_) + ": it has " +
                            std::to_string(got) + " of " + std::to_string(frame_bytes_) + " bytes");
    }
    ++frames_read_;
    return true;
}

void complete_gop(std::span<uint8_t> gop, int32_t frames, int64_t frame_bytes)
{
    const size_t bytes = static_cast<size_t>(frame_bytes);
    // `frames` must be at least 1, or there is no last frame to copy. With room for 8 frames and 5
    // read, frame 4 is copied to places 5, 6 and 7; a full GOP is left as it is.
    const uint8_t* last = gop.data() + static_cast<size_t>(frames - 1) * bytes;
    for (size_t offset = static_cast<size_t>(frames) * bytes; offset + bytes <= gop.size(); offset += bytes)
        std::memcpy(gop.data() + offset, last, bytes);
}

bool wants_y4m_output(const std::string& path, bool force_raw)
{
    if (force_raw) return false;
    if (path == "-") return true;
    if (path.size() < 4) return false;
    std::string suffix = path.substr(path.size() - 4);
    // Only A to Z are lowered, whatever the locale, so CLIP.Y4M counts as a Y4M name.
    for (char& c : suffix) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return suffix == ".y4m";
}

void Video_Output::open(const std::string& path, bool y4m, Picture_Size size, Chroma_Layout layout, Frame_Rate rate,
                        Frame_Rate aspect, std::optional<Colour_Range> range)
{
    name_ = path == "-" ? "standard output" : path;
    y4m_ = y4m;
    // Raw output leaves this empty, so the header write in write_frame adds no bytes.
    stream_header_ = y4m ? y4m_stream_header(size, layout, rate, aspect, range) : std::string();
    to_file_ = !path.empty();
    if (to_file_ && !file_.open(path)) fail_with_errno("cannot create " + name_, errno);
}

void Video_Output::fail_write(int error)
{
    // The error number was taken by the caller, so nothing that discard does to errno can change
    // the reason given.
    file_.discard();
    fail_with_errno("cannot write " + name_, error);
}

void Video_Output::write(const void* data, size_t size)
{
    if (to_file_ && !file_.write(data, size)) fail_write(errno);
    // Reached only when the file took the bytes, since fail_write does not return.
    if (copy_) copy_({static_cast<const uint8_t*>(data), size});
}

void Video_Output::write_frame(std::span<const uint8_t> frame)
{
    if (frames_written_ == 0) write(stream_header_.data(), stream_header_.size());
    if (y4m_) write(Y4M_FRAME_HEADER.data(), Y4M_FRAME_HEADER.size());
    write(frame.data(), frame.size());
    ++frames_written_;
}

void Video_Output::commit()
{
    if (to_file_ && !file_.commit()) fail_with_errno("cannot write " + name_, errno);
}

}  // namespace swell
