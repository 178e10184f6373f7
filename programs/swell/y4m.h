// Video as swell reads and writes it: the Y4M (YUV4MPEG2) stream and frame headers,
// and raw planar 8-bit YUV, whose geometry comes from the command line.
#pragma once
#include "programs/swell/program_error.h"
#include "swell/swell.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace swell {

struct Picture_Size {
    int32_t width = 0;
    int32_t height = 0;
    bool operator==(const Picture_Size&) const = default;
};

struct Frame_Rate {
    int32_t numerator = 25;
    int32_t denominator = 1;
    bool operator==(const Frame_Rate&) const = default;
};

inline constexpr Frame_Rate DEFAULT_FRAME_RATE{25, 1};

// A header or a geometry refused. Its text leaves out the input's name, which the
// reader of the input puts in front.
class Format_Error : public Program_Error {
public:
    using Program_Error::Program_Error;
};

// ---------------------------------------------------------------------------------
// Raw frames

// "4:2:0" or "4:2:2".
const char* layout_name(Chroma_Layout layout);
// Bytes of one frame: the Y plane, then U and V at half the width, and for 4:2:0
// half the height, each half rounded up as Y4M has it.
int64_t raw_frame_bytes(Picture_Size size, Chroma_Layout layout);
// For an input of `total_bytes` that is not a whole number of frames, the rest of
// the message that follows its name: "is 1000 bytes, not a whole number of 32x32
// 4:2:0 frames of 1536 bytes: its last frame has 1000 bytes".
std::string partial_frame_message(int64_t total_bytes, Picture_Size size, Chroma_Layout layout);

// ---------------------------------------------------------------------------------
// Reading Y4M

inline constexpr std::string_view Y4M_SIGNATURE = "YUV4MPEG2 ";
// Longest header line taken, so that a stream without line ends is refused early.
inline constexpr size_t Y4M_MAX_LINE = 65536;

struct Y4m_Header {
    Picture_Size size;
    Chroma_Layout layout = Chroma_Layout::yuv420;
    std::optional<Frame_Rate> frame_rate;  // empty when F is missing or F0:0
    std::optional<Frame_Rate> aspect;      // A, the sample aspect; empty when missing or A0:0
    std::optional<Colour_Range> colour_range;  // XCOLORRANGE=LIMITED or FULL
};

// The next byte of a stream, or -1 at its end. The readers take exactly the bytes of
// the header they read, so the frame data that follows stays in the stream.
using Byte_Source = std::function<int()>;

bool starts_with_y4m_signature(std::span<const uint8_t> first_bytes);

// Reads the stream header line, signature included, through its line end. Throws
// Format_Error with the reason a stream is refused: an interlaced or non-8-bit
// stream, a chroma layout other than 4:2:0 and 4:2:2, a missing or malformed size.
Y4m_Header read_y4m_header(const Byte_Source& next);
// The parameters after the signature, without the line end.
Y4m_Header parse_y4m_parameters(std::string_view parameters);

// Reads the header of the frame that follows `frames_before` whole frames: "FRAME",
// then a line end or parameters (which are ignored) and a line end. False when the
// stream ends before its first byte.
bool read_y4m_frame_header(const Byte_Source& next, int64_t frames_before);

// ---------------------------------------------------------------------------------
// Writing Y4M

// "YUV4MPEG2 W352 H288 F25:1 Ip A1:1 C420jpeg\n" (C422 for 4:2:2), with
// " XCOLORRANGE=FULL" or "=LIMITED" before the line end when a range is given.
std::string y4m_stream_header(Picture_Size size, Chroma_Layout layout, Frame_Rate rate,
                              Frame_Rate aspect = {1, 1}, std::optional<Colour_Range> range = std::nullopt);
inline constexpr std::string_view Y4M_FRAME_HEADER = "FRAME\n";

}  // namespace swell
