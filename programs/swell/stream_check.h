// What swell says about an input that should be a stream: a file of another kind,
// named by its signature; a header that no encoder writes; a stream beyond the
// limits given for untrusted input; and, once the library has stopped on damage,
// where the stream ends or breaks and how much of it was of use.
#pragma once
#include "programs/swell/input_file.h"
#include "programs/swell/y4m.h"
#include "swell/swell.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace swell {

// --max-size and --max-gops: empty for no limit.
struct Stream_Limits {
    std::optional<Picture_Size> max_size;  // luma width and height, each at most
    std::optional<int32_t> max_gops;
};

// The library's bounds for the same limits: the picture area of the largest size.
Decoder_Limits decoder_limits(const Stream_Limits& limits);

// "a PNG image", "a Y4M file", ... for the first bytes of a file of a common kind
// (Y4M, PNG, JPEG, MP4 and MOV, Matroska and WebM, RIFF and AVI, MPEG-TS, gzip,
// zstd); empty for anything else. Each signature is one that no stream starts with:
// its bytes would give a rate no encoder writes, or it spans several packets.
std::string recognised_format(std::span<const uint8_t> start);

// What the start of an input shows: its header, and whether its first bytes are all
// text (which a stream's may be too, so this only words an error found later).
struct Stream_Start {
    Stream_Info info;
    bool text = false;
};

// Looks at the start of `input` without consuming it, before the library reads it,
// and throws Program_Error naming the file for: a file of a known kind ("not a swell
// stream: this is a PNG image"), an empty one, a header that fails the checks ("not a
// swell stream, or a damaged one"), and a stream beyond `limits`.
Stream_Start check_stream_start(Input_File& input, const Stream_Limits& limits);

// Where a run over a stream stopped on an error from the library.
struct Stream_Damage {
    Stream_Start start;
    Error_Code code = Error_Code::internal_fault;
    int32_t gops_complete = 0;          // GOPs read whole before the error
    int64_t block_end = 0;              // where the last of them ends in the stream; -1: not known
    int64_t stream_bytes = 0;           // the input's length: all there was
    std::optional<int64_t> frames_written;  // decode only
};

// Whether the error is the input ending before the blocks that its header promises.
bool ends_early(const Stream_Damage& damage);

// "stream ends inside GOP 3 of 3 (2000000 of about 2432018 bytes); 32 frames
// written", or the library's message with the GOP it stopped at; "not a swell stream:
// this looks like text" for text that fails in its first GOP. Without the file's name.
std::string damage_message(const Stream_Damage& damage);

// For a run that read every block: the message when the input ends inside the two
// bytes after the last one, empty when it does not.
std::string tail_message(const Stream_Info& info, int64_t block_end, int64_t stream_bytes,
                         std::optional<int64_t> frames_written);

}  // namespace swell
