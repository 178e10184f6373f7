// What swell does with a file's trailer: reads it from the end of a regular file (after
// walking the stream it must agree with), or from the bytes that follow the tail of a
// stream read from a pipe; describes it for warnings and refusals.
#pragma once
#include "programs/swell/input_file.h"
#include "programs/swell/y4m.h"
#include "swell/swell.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace swell {

struct Input_Trailer {
    Trailer_Status status = Trailer_Status::none;
    Stream_Trailer trailer;  // found only
    bool found() const { return status == Trailer_Status::found; }
    // Whether the file holds bytes after the tail that were ignored.
    bool ignored() const { return status != Trailer_Status::found && status != Trailer_Status::none; }
};

// A regular file: its stream walked (a stream that cannot be walked has no usable
// trailer: the command that reads it reports what is wrong), then its trailer read
// from the end and checked. The file is read again from its start afterwards.
Input_Trailer read_file_trailer(Input_File& input);

// The trailer in `after_tail`, the bytes that followed the stream's tail, checked
// against the stream's header and blocks.
Input_Trailer trailer_after_tail(std::span<const uint8_t> after_tail, const Stream_Info& info,
                                 std::span<const Gop_Block> blocks);

// "NAME: its trailer is ignored: REASON", for a trailer that was ignored.
std::string trailer_warning(const std::string& name, Trailer_Status status);
// Prints "swell: warning: ..." on standard error unless quiet.
void warn_if_ignored(const Input_Trailer& trailer, const std::string& name, bool quiet);

// Reads through the input, keeping the last bytes taken so that those a reader took
// past the end of the stream can be given back: what the stream's reader consumed of
// what follows the tail, then the rest of the input.
class Tail_Recorder {
public:
    explicit Tail_Recorder(Input_File& input) : input_(input) {}
    size_t read(uint8_t* data, size_t size);
    // Everything after `stream_length` bytes: the part already read, then the rest.
    std::vector<uint8_t> rest_after(int64_t stream_length);

private:
    static constexpr size_t KEPT = 1 << 16;  // far more than any block's reads run past its end
    Input_File& input_;
    std::vector<uint8_t> kept_;  // the last bytes read, up to KEPT
};

// The frame rate and aspect as the trailer keeps them, and back.
Ratio ratio_of(Frame_Rate rate);
Frame_Rate frame_rate_of(Ratio ratio);

// "4:2:0, 30000:1001 fps, 854x480, 100 frames": the fields that are set.
std::string fields_text(const Trailer_Fields& fields);

}  // namespace swell
