// Synthetic test video for the codec: deterministic raw planar YUV that looks like
// camera footage (texture, hard-edged moving objects, gradients, sensor noise).
#pragma once

#include <cstdint>
#include <vector>

#include "swell/swell.hpp"

struct Sample_Request {
    int32_t height = 0, width = 0, frames = 0;
    swell::Chroma_Layout layout = swell::Chroma_Layout::yuv420;
    uint32_t seed = 1;
};

// Largest height or width accepted, so that every size and position stays inside int64.
constexpr int32_t MAX_SAMPLE_SIDE = 1 << 16;

// Height and width positive multiples of 8 up to MAX_SAMPLE_SIDE, and at least one frame.
bool is_valid_request(const Sample_Request& request);

// The frames back to back, each its Y plane, then U, then V. The same request gives the
// same bytes on every machine. Throws std::invalid_argument for an invalid request.
std::vector<uint8_t> generate_sample(const Sample_Request& request);

// Writes the same bytes as generate_sample, one frame at a time. False on any
// open/write/close failure; throws std::invalid_argument for an invalid request.
bool write_sample_file(const Sample_Request& request, const char* path);
