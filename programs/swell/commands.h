// swell's five commands. Each returns the exit status or throws Program_Error, which
// main prints as one line.
#pragma once
#include "programs/swell/options.h"
#include "programs/swell/video_io.h"

#include <cstdint>
#include <cstdio>

namespace swell {

// What an encode will do, settled from the options and the input's header before
// any frame is read.
struct Encode_Plan {
    Picture_Size size;
    Chroma_Layout layout = Chroma_Layout::yuv420;
    float rate = 0.0f;
    Frame_Rate video_rate = DEFAULT_FRAME_RATE;
    int64_t frames = -1;      // frames of a regular file to code; -1 for a pipe, whose length is unknown
    int64_t first = 0;        // --start: the input's frames before it are passed over
    int64_t frame_limit = -1; // --frames, or -1
    int32_t gop_count = 0;    // 0 for a pipe without --frames: known once the input has ended
};

// Opens the input and settles the plan: Y4M geometry must agree with --size and
// --layout where they are given, raw input needs both; the size must suit the
// encoder; a regular file's frames (limited by --frames), or a pipe's --frames,
// must fill 1 to 2048 GOPs.
Encode_Plan plan_encode(const Encode_Options& options, Video_Input& input);

// "NAME ends after 45 frames, before the 20 from frame 30 that --start and --frames ask
// for" (without --start: "before the 20 that --frames asks for").
std::string short_input_message(const std::string& name, int64_t first, int64_t got, int64_t wanted);

// Refuses an output that would overwrite an input.
void check_output_is_not_input(const std::string& output, const std::string& input);

// Frames are coded as they are read and blocks written as they are coded, except
// from a pipe without --frames: its blocks wait for block 0, which is coded last.
int run_encode(const Encode_Options& options);
int run_decode(const Decode_Options& options);
int run_extract(const Extract_Options& options);
int run_info(const Info_Options& options, std::FILE* out);
int run_psnr(const Psnr_Options& options, std::FILE* out);
// A stream copied unchanged with a new trailer.
int run_tag(const Tag_Options& options);

}  // namespace swell
