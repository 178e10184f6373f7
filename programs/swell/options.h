// swell's command line: the five subcommands and their options, the conversions of
// option text, and what a rejected command line prints and returns.
#pragma once
#include "programs/swell/frame_range.h"
#include "programs/swell/stream_check.h"
#include "programs/swell/y4m.h"
#include "swell/swell.hpp"

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace swell {

// ---------------------------------------------------------------------------------
// Option values

inline constexpr int32_t MAX_THREADS = 256;
inline constexpr int64_t MAX_FRAMES = int64_t{FRAMES_PER_GOP} * MAX_GOP_COUNT;  // 32768

struct Report_Options {
    bool quiet = false;     // nothing but errors
    bool progress = false;  // the progress line even when standard error is not a terminal
    bool json = false;      // --progress=json: one JSON object per GOP instead of the line
};

struct Encode_Options {
    std::string input, output;
    std::optional<float> rate;   // --rate, or from --kbps once the picture size is known
    std::optional<double> kbps;
    std::optional<Frame_Rate> fps;
    std::optional<Picture_Size> size;
    std::optional<Chroma_Layout> layout;
    std::optional<int64_t> frames;
    std::optional<Start_Point> start;  // the first frame of the input to encode
    bool bare = false;    // no trailer: the stream alone, as enc420 and enc422 write it
    int32_t threads = 0;  // 0: as many as the process may run on
    bool force = false;   // a rate beyond the raw size, a stream to a terminal
    bool psnr = false;    // decode every GOP as it is coded and print the PSNR at the end
    std::string stats;    // --stats FILE.csv: per-frame PSNR (implies psnr); empty: none
    Report_Options report;
};

struct Decode_Options {
    std::string input, output;  // output empty: none (only with md5 or framemd5)
    std::optional<float> rate;  // empty: the stored rate
    std::optional<Chroma_Layout> layout;  // empty: the trailer's, else 4:2:0
    std::optional<int64_t> frames;
    std::optional<Start_Point> start;     // the first frame to write
    std::optional<Frame_Rate> fps;        // empty: the trailer's, else 25
    std::optional<Picture_Size> size;     // empty: the trailer's, else the coded size
    bool raw = false;
    bool md5 = false;       // MD5=... of the output's bytes (without an output, of the raw frames)
    bool framemd5 = false;  // one MD5 per frame's raw bytes, in the form other tools print
    int32_t threads = 0;
    Stream_Limits limits;
    Report_Options report;
};

struct Extract_Options {
    std::string input, output;
    float rate = 0.0f;
    std::optional<Chroma_Layout> layout;  // empty: the trailer's, else 4:2:0
    Stream_Limits limits;
    bool force = false;  // a stream to a terminal
    Report_Options report;
};

struct Tag_Options {
    std::string input, output;
    Chroma_Layout layout = Chroma_Layout::yuv420;
    std::optional<Frame_Rate> fps;
    std::optional<int64_t> frames;
    std::optional<Picture_Size> size;
};

struct Info_Options {
    std::string input;
    bool json = false;
    Stream_Limits limits;
};

struct Psnr_Options {
    std::string reference, decoded;
    std::optional<Picture_Size> size;
    std::optional<Chroma_Layout> layout;
    bool per_frame = false;
};

enum class Command { encode, decode, extract, info, psnr, tag };

struct Command_Line {
    Command command = Command::encode;
    Encode_Options encode;
    Decode_Options decode;
    Extract_Options extract;
    Info_Options info;
    Psnr_Options psnr;
    Tag_Options tag;
};

// ---------------------------------------------------------------------------------
// Parsing

// Parses argv[1..]. Returns the exit status when the process should end without
// running a command: 0 after printing help or `version_line` on `out`, 2 after
// printing "swell: error: TEXT" and a hint on `err` for whatever the command line
// gets wrong. Empty when `line` holds a command to run.
std::optional<int> parse_command_line(const std::vector<std::string>& arguments, const std::string& version_line,
                                      Command_Line& line, std::ostream& out, std::ostream& err);

// ---------------------------------------------------------------------------------
// Conversions of option text; each returns the reason the text is refused, or empty.

// A rate in bits per luma pixel, converted as the four programs convert theirs (a
// double, rounded to float, overflow to infinity); the text must be a whole number
// and the float positive.
std::string parse_rate(std::string_view text, float& rate);
// A positive, finite number of kilobits per second.
std::string parse_kbps(std::string_view text, double& kbps);
// "WxH", both whole numbers from 1 to 65536.
std::string parse_picture_size(std::string_view text, Picture_Size& size);
// What the encoder takes: 1 to 8192 each.
std::string check_encoder_size(Picture_Size size);
// "420" or "422".
std::string parse_layout(std::string_view text, Chroma_Layout& layout);
// N, N:D or N/D, both whole numbers from 1 to 2^31 - 1.
std::string parse_frame_rate(std::string_view text, Frame_Rate& rate);
// A whole number from lo to hi.
std::string parse_count(std::string_view text, int64_t lo, int64_t hi, int64_t& count);

// The rate that K kilobits per second make over `frames` real frames at N:D frames per
// second, coded as `gop_count` GOPs of W x H (the coded size): (float)(K x 1000 x F x D
// / (N x 16 x G x W x H)), in double. A length not known yet (frames 0) counts whole GOPs.
float rate_from_kbps(double kbps, Frame_Rate rate, Picture_Size coded_size, int64_t frames, int32_t gop_count);

// The shortest decimal text that reads back as the same float: "0.1", "2", "1e-05".
std::string format_rate(float rate);

}  // namespace swell
