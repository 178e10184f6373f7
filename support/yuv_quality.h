// Objective quality of a decoded raw YUV clip against its original: PSNR per plane
// and overall, from the squared error summed over the whole clip.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "swell/swell.hpp"

struct Plane_Error {
    double squared_error = 0;  // sum of squared sample differences
    int64_t samples = 0;
};

struct Quality_Report {
    Plane_Error y, u, v;  // totals over all frames
    int64_t frames = 0;
    std::vector<std::array<Plane_Error, 3>> per_frame;  // Y, U, V; filled only on request
};

// 10 log10(255^2 / MSE); +infinity when squared_error is 0, NaN when there are no samples.
double psnr_of(const Plane_Error& error);

// The errors of several planes pooled, as for the "all samples" figure.
Plane_Error combined(const Plane_Error& a, const Plane_Error& b, const Plane_Error& c);
Plane_Error combined(const Quality_Report& report);

// "inf" for infinity, otherwise fixed with 3 decimals ("38.412").
std::string format_psnr(double psnr);

// Adds one frame (frame_bytes bytes in each buffer) to the report.
void add_frame(const uint8_t* reference, const uint8_t* decoded, int32_t height, int32_t width,
               swell::Chroma_Layout layout, bool keep_per_frame, Quality_Report& report);

// Both buffers hold the same whole number of frames back to back; throws
// std::invalid_argument otherwise.
Quality_Report compare_buffers(std::span<const uint8_t> reference, std::span<const uint8_t> decoded,
                               int32_t height, int32_t width, swell::Chroma_Layout layout, bool keep_per_frame);

struct File_Comparison {
    bool ok = false;
    std::string error;  // one line, set when !ok
    Quality_Report report;
};

// Reads both files one frame at a time. Fails when a file cannot be read, when the
// lengths differ, when a length is not a whole number of frames, or when there are no frames.
File_Comparison compare_files(const char* reference_path, const char* decoded_path, int32_t height,
                              int32_t width, swell::Chroma_Layout layout, bool keep_per_frame);
