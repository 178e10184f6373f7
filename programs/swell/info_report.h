// What `swell info` prints about a stream: its header and every GOP block, as text
// for people or as JSON for scripts.
#pragma once
#include "swell/swell.h"

#include <cstdint>
#include <string>
#include <vector>

namespace swell {

struct Stream_Report {
    Stream_Info info;
    int64_t stream_bytes = 0;
    std::vector<Gop_Block> blocks;
    std::vector<Gop_Header> headers;  // one per block, or none when they were not read
};

// Several lines, ending in a line end.
std::string info_text(const Stream_Report& report);
// One JSON object and a line end: width, height, gop_count, frames, rate, gop_budget,
// bytes, and "gops", an array of {index, offset, length, overshoot[, top_plane, means]}.
std::string info_json(const Stream_Report& report);

}  // namespace swell
