// What `swell info` prints about a stream: its header, every GOP block with its GOP
// header, and the totals, as text for people or as JSON for scripts.
#pragma once
#include "swell/swell.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace swell {

struct Stream_Report {
    Stream_Info info;
    int64_t file_size = 0;             // bytes of the input, the tail and anything after it included
    std::vector<Gop_Block> blocks;
    std::vector<Gop_Header> headers;  // one per block
    int64_t stream_bytes = 0;          // through the tail
    Trailer_Status trailer_status = Trailer_Status::none;
    Stream_Trailer trailer;            // when found
};

// The real rate: the stream's bits (through its tail) per luma pixel of the coded size,
// over the real frames (the trailer's count, else every frame of the GOPs).
double bits_per_pixel(const Stream_Report& report);

// Several lines, ending in a line end.
std::string info_text(const Stream_Report& report);
// One JSON object on one line, then a line end: width, height, gop_count, rate,
// gop_budget, file_size, bits_per_pixel, and "gops", an array of {index, offset,
// length, overshoot, top_plane, means: [Y, U, V]}; then stream_bytes, trailer_bytes,
// trailer (null or its fields) and trailer_ignored (null or why).
std::string info_json(const Stream_Report& report);

// The exact decimal value of a float, without trailing zeros: 0.1f is
// "0.100000001490116119384765625", 2.0f is "2". JSON has no infinity or NaN: "null".
std::string exact_decimal(float value);

}  // namespace swell
