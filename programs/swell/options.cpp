/*
 * Turns the program's arguments into a filled Command_Line, or into a message and an exit status.
 * The conversions share one contract: an empty string means success, anything else is the reason
 * for refusing, and the output is then left as it was. The define_ functions register the
 * subcommands with CLI11, which stores option values as text in Texts and runs the conversions as
 * checks while parsing. finish then converts the accepted text again into the chosen command's
 * options and applies the rules that span several options. Positional paths and boolean flags are
 * bound straight to the option structs.
 */
#include "programs/swell/options.h"

#include <CLI/CLI.hpp>

#include <algorithm>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ostream>

namespace swell {

// ---------------------------------------------------------------------------------
// Conversions

namespace {

std::string quoted(std::string_view text)
{
    return "'" + std::string(text) + "'";
}

// The whole text as one number, or false.
bool parse_number(std::string_view text, double& value)
{
    // strtod skips leading blanks; a blank here is more likely a quoting mistake.
    if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) return false;
    // strtod needs a terminated string, which a string_view does not promise.
    const std::string copy(text);
    char* end = nullptr;
    value = std::strtod(copy.c_str(), &end);
    // strtod must have used the whole text, so '1.5x' is refused. Its other spellings pass, such
    // as '1e3', 'inf' and 'nan', and the callers have to deal with the last two.
    return end == copy.c_str() + copy.size();
}

// Digits only, within 1..hi.
bool parse_whole(std::string_view text, int64_t hi, int64_t& value)
{
    // Eighteen digits are at most 999999999999999999, below the int64_t limit of about 9.2e18, so
    // the loop cannot overflow. Leading zeros count towards the eighteen.
    if (text.empty() || text.size() > 18) return false;
    int64_t parsed = 0;
    for (const char c : text) {
        // Signs, blanks and decimal points end here too, so '+5' and '2.0' are not whole numbers.
        if (c < '0' || c > '9') return false;
        parsed = parsed * 10 + (c - '0');
    }
    // Zero is refused whatever range the caller has in mind, and value is written only after this
    // last test.
    if (parsed < 1 || parsed > hi) return false;
    value = parsed;
    return true;
}

// Rounded to float as the four programs round a rate: overflow goes to infinity
// instead of being undefined.
float to_rate_float(double value)
{
    // Converting a double beyond the float range is undefined in C++, so 1e39 is turned into
    // infinity by hand. NaN fails both comparisons and goes through the cast as NaN.
    if (value > FLT_MAX) return INFINITY;
    if (value < -FLT_MAX) return -INFINITY;
    return static_cast<float>(value);
}

// The limit for a side in parse_picture_size, apart from the encoder's own limit in
// check_encoder_size. Within it the casts to int32_t lose nothing.
constexpr int64_t LARGEST_DIMENSION = 65536;
// The largest int32_t, so both terms of a frame rate survive the cast in parse_frame_rate.
constexpr int64_t LARGEST_RATE_TERM = 2147483647;

}  // namespace

std::string parse_rate(std::string_view text, float& rate)
{
    double value = 0.0;
    if (!parse_number(text, value)) return quoted(text) + " is not a number";
    const float converted = to_rate_float(value);
    // Tested after the rounding to float: 1e-50 is above 0 as a double but becomes 0 and is
    // refused. The negated comparison also catches NaN. Infinity passes, so 'inf' and '1e39' are
    // valid rates.
    if (!(converted > 0.0f)) return "must be more than 0 bits per pixel, not " + quoted(text);
    rate = converted;
    return {};
}

std::string parse_kbps(std::string_view text, double& kbps)
{
    double value = 0.0;
    if (!parse_number(text, value)) return quoted(text) + " is not a number";
    // Unlike parse_rate, this refuses infinity. NaN is caught by the negated comparison, as it is
    // not above 0.
    if (!(value > 0.0) || !std::isfinite(value)) return "must be a finite number above 0, not " + quoted(text);
    kbps = value;
    return {};
}

std::string parse_picture_size(std::string_view text, Picture_Size& size)
{
    // The split is at the first x, so in '352x288x2' the height would be '288x2', which
    // parse_whole refuses. An empty side, as in 'x288', fails the same way.
    const size_t x = text.find_first_of("xX");
    int64_t width = 0, height = 0;
    if (x == std::string_view::npos || !parse_whole(text.substr(0, x), LARGEST_DIMENSION, width) ||
        !parse_whole(text.substr(x + 1), LARGEST_DIMENSION, height))
        return quoted(text) + " is not WIDTHxHEIGHT, e.g. 352x288";
    size = {static_cast<int32_t>(width), static_cast<int32_t>(height)};
    return {};
}

// Separate from the syntax: PICTURE_SIZE_CHECK applies both, while --max-size and the --size of
// psnr use parse_picture_size alone.
std::string check_encoder_size(Picture_Size size)
{
    const auto fits = [](int32_t n) { return n >= 1 && n <= MAX_LUMA_SIZE; };
    if (fits(size.width) && fits(size.height)) return {};
    return "width and height must be from 1 to " + std::to_string(MAX_LUMA_SIZE) + ", not " +
           std::to_string(size.width) + "x" + std::to_string(size.height);
}

// The match is exact, so '4:2:0' and 'yuv420' are refused.
std::string parse_layout(std::string_view text, Chroma_Layout& layout)
{
    if (text == "420") {
        layout = Chroma_Layout::yuv420;
    } else if (text == "422") {
        layout = Chroma_Layout::yuv422;
    } else {
        return "must be 420 or 422, not " + quoted(text);
    }
    return {};
}

std::string parse_frame_rate(std::string_view text, Frame_Rate& rate)
{
    // '30000:1001' gives 30000 and 1001, while '25' keeps the denominator at 1. '29.97' has no
    // separator and fails as a whole number. The fraction is not reduced: '50:2' stays 50 over 2.
    const size_t split = text.find_first_of(":/");
    int64_t numerator = 0, denominator = 1;
    const bool ok = split == std::string_view::npos
                        ? parse_whole(text, LARGEST_RATE_TERM, numerator)
                        : parse_whole(text.substr(0, split), LARGEST_RATE_TERM, numerator) &&
                              parse_whole(text.substr(split + 1), LARGEST_RATE_TERM, denominator);
    if (!ok) return quoted(text) + " is not N, N:D or N/D in whole numbers, e.g. 25 or 30000:1001";
    rate = {static_cast<int32_t>(numerator), static_cast<int32_t>(denominator)};
    return {};
}

// parse_whole starts at 1, so lo can raise the floor but not lower it to 0. The message names the
// full range and so covers text that is no number, too small or too large.
std::string parse_count(std::string_view text, int64_t lo, int64_t hi, int64_t& count)
{
    int64_t value = 0;
    if (!parse_whole(text, hi, value) || value < lo)
        return "must be a whole number from " + std::to_string(lo) + " to " + std::to_string(hi) + ", not " + quoted(text);
    count = value;
    return {};
}

// Spreads the bits of the real frames over the luma samples of the coded GOPs, which include the
// frames repeated at the end. At 1000 kbps, 25:1 and 352x288, 40 frames in 3 GOPs make 40000000 /
// (25 x 48 x 101376), about 0.329 bits per pixel; with the length unknown it is 16000000 / (25 x
// 16 x 101376), about 0.395.
float rate_from_kbps(double kbps, Frame_Rate rate, Picture_Size coded_size, int64_t frames, int32_t gop_count)
{
    // Of unknown length: every GOP whole, F = 16 x G.
    const double gops = frames > 0 && gop_count > 0 ? gop_count : 1.0;
    // Falls back under the same condition as gops. One real figure beside one default would scale
    // the rate by a length that the clip does not have.
    const double real_frames = frames > 0 && gop_count > 0 ? static_cast<double>(frames) : double{FRAMES_PER_GOP};
    const double bits = kbps * 1000.0 * real_frames * static_cast<double>(rate.denominator);
    // The leading cast makes the whole product a double. In 32 bits 25 x 48 x 8192 x 8192 would
    // overflow.
    const double samples = static_cast<double>(rate.numerator) * FRAMES_PER_GOP * gops * coded_size.width *
                           coded_size.height;
    return to_rate_float(bits / samples);
}

std::string format_rate(float rate)
{
    // Infinity is a rate that parse_rate accepts, and it gets a spelling that parse_number reads
    // back.
    if (std::isinf(rate)) return rate > 0 ? "inf" : "-inf";
    char text[32];
    // Finds the shortest text that reads back as the same float: 0.75 prints as 0.8 with one
    // digit, which differs, and as 0.75 with two. Nine significant digits are enough for any
    // finite float, so the last round gives an exact text if no earlier one did.
    for (int precision = 1; precision <= 9; ++precision) {
        std::snprintf(text, sizeof text, "%.*g", precision, static_cast<double>(rate));
        if (std::strtof(text, nullptr) == rate) break;
    }
    return text;
}

// ---------------------------------------------------------------------------------
// The command line

namespace {

// The name within two edits of `word` (a letter added, dropped, changed, or two
// neighbours swapped), the closest first; empty when none is.
std::string nearest_name(const std::string& word, const std::vector<std::string>& names)
{
    std::string best;
    // Starting at 3 lets in distances of 0 to 2. The comparison below is strict, so the first name
    // wins a tie: 'code' is two letters from both 'encode' and 'decode' and gives 'encode'.
    size_t best_distance = 3;
    for (const std::string& name : names) {
        // Optimal string alignment distance.
        std::vector<std::vector<size_t>> d(word.size() + 1, std::vector<size_t>(name.size() + 1));
        // The borders are distances to an empty text: i letters of word dropped, or j letters of
        // name added.
        for (size_t i = 0; i <= word.size(); ++i) d[i][0] = i;
        for (size_t j = 0; j <= name.size(); ++j) d[0][j] = j;
        for (size_t i = 1; i <= word.size(); ++i) {
            for (size_t j = 1; j <= name.size(); ++j) {
                const size_t change = word[i - 1] == name[j - 1] ? 0 : 1;
                // The three ways to reach this cell: drop a letter of word, add one of name, or
                // match or change the last pair.
                d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
                // Two swapped neighbours cost 1 where the steps above would cost 2, so 'enocde' is
                // one edit from 'encode'. The guard keeps i - 2 and j - 2 within the table.
                if (i > 1 && j > 1 && word[i - 1] == name[j - 2] && word[i - 2] == name[j - 1])
                    d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
        if (d[word.size()][name.size()] < best_distance) {
            best_distance = d[word.size()][name.size()];
            best = name;
        }
    }
    return best;
}

const char* const DESCRIPTION =
    "swell: a rate-scalable wavelet video codec. A stream encoded at a rate decodes at that rate or at any\n"
    "lower one, and extracts to a smaller stream for any lower rate.";

const char* const MAIN_FOOTER = "Run 'swell COMMAND --help' for the options of each command.";

// The formula is the one rate_from_kbps computes and has to change with it. Limits such as 8192
// and 32768 are written out, while the checks use MAX_LUMA_SIZE and MAX_FRAMES, so a changed
// constant needs a changed text.
const char* const ENCODE_FOOTER =
    "One of --rate and --kbps is required: K kilobits per second over F frames at N:D frames per\n"
    "second, coded as G GOPs of WxH (the coded size), make K*1000*F*D/(N*16*G*W*H) bits per luma\n"
    "pixel (from a pipe of unknown length, F = 16*G).\n"
    "Input: a Y4M stream, recognised by its signature whatever its name (progressive, 8 bits, 4:2:0 as\n"
    "C420jpeg, C420mpeg2, C420paldv, C420 or no C tag, or 4:2:2 as C422), or else raw planar 8-bit YUV,\n"
    "which needs --size and --layout. Width and height: 1 to 8192 (4:2:0 chroma of odd sides rounded\n"
    "up); each frame is coded at the next multiple of 8 (at least 32), padded by repeating its last row\n"
    "and column, and decoded back to its own size.\n"
    "After the stream the file gets a trailer: layout, frame rate, frame count, picture size, the Y4M\n"
    "header's sample aspect and colour range, and an index of the GOP blocks. --bare leaves it out:\n"
    "the file is then what enc420 or enc422 write from the same frames.\n"
    "Frames are coded in GOPs of 16: a last GOP with fewer frames is completed by repeating the last\n"
    "frame, so the stream decodes to a whole number of GOPs. At most 32768 frames (2048 GOPs).\n"
    "From a pipe without --frames the GOP count is known only at the end of the input: the blocks wait\n"
    "(in memory, beyond 256 MiB in a temporary file) for the first, which carries it. With --frames N\n"
    "they are written as they are coded, and the input must hold N frames.\n"
    "--start T encodes from frame T of the input (a time picks the first frame at or after it, at the\n"
    "frame rate: --fps, else the Y4M header's, else 25): a file is entered by seeking, a pipe read past\n"
    "the frames before it. With --frames N the stream holds frames T to T+N-1, a segment for a batch\n"
    "job; its trailer counts those.\n"
    "--psnr decodes each GOP's block at the stored rate right after it is coded, beside the encode on\n"
    "as many threads, and prints the PSNR of Y, U, V and all samples over the real frames of the\n"
    "picture on standard error at the end, also with --quiet (as swell psnr prints it for the decoded\n"
    "file). --stats FILE.csv also writes frame,gop,gop_bytes,psnr_y,psnr_u,psnr_v and a line per frame.";

// The last paragraph is the reason for a rule in finish: the digests go to standard output, so
// OUTPUT - is refused along with them.
const char* const DECODE_FOOTER =
    "OUTPUT ending in .y4m, or -, gets Y4M (YUV4MPEG2 W H F Ip A C420jpeg or C422, and FRAME before\n"
    "each frame); any other name gets raw planar YUV. The file's trailer gives the layout, the frame\n"
    "rate, aspect and colour range of the Y4M header, the real frame count and the picture size; a\n"
    "--layout or --size that contradicts it is refused, --fps overrides it. A damaged trailer is\n"
    "ignored with a warning. From a pipe the trailer comes last: the decode uses the options (or 4:2:0,\n"
    "25 fps, the coded size) and fails at the end if the trailer says otherwise; the last GOP's frames\n"
    "wait for it, so that only the real ones are written.\n"
    "--start T --frames N writes frames T to T+N-1 (a time picks the first frame at or after it, at the\n"
    "frame rate used: --fps, else the trailer's, else 25); only the GOPs that hold them are decoded, the\n"
    "blocks before them passed over.\n"
    "--md5 prints MD5=<32 hex digits> of the bytes OUTPUT gets (a Y4M file's headers included) or,\n"
    "without OUTPUT, of the raw frames as --raw writes them; --framemd5 prints one line per frame with\n"
    "the MD5 of its raw bytes, under a header, as ffmpeg's framemd5 does. Both go to standard output,\n"
    "--framemd5 lines as frames come and MD5= once the decode has succeeded.";

const char* const EXTRACT_FOOTER =
    "Every GOP block is cut to what a decoder at the new rate reads of it, so decoding the result at any\n"
    "rate up to the new one gives the frames that decoding the original gives. No picture is decoded.\n"
    "The layout comes from the file's trailer; the new file gets the trailer with its own GOP index (a\n"
    "file without one gives a file without one). At the stored rate the file is copied as it is.";

// The key names are spelled out for readers of the JSON, so a renamed or added key has to be
// entered here by hand.
const char* const INFO_FOOTER =
    "For every GOP block: its offset and length in bytes, how far it overshot the budget, its top bit\n"
    "plane and the means of Y, U and V; then the file's size, the stream's bytes (through its tail) and\n"
    "its real rate in bits per luma pixel of the real frames, and the trailer's size apart. The trailer's\n"
    "fields follow, or that there is none (a damaged one is ignored with a warning).\n"
    "--json keys: width, height, gop_count, rate, gop_budget, file_size, bits_per_pixel, gops (index,\n"
    "offset, length, overshoot, top_plane, means), then stream_bytes, trailer_bytes (0 without one),\n"
    "trailer (null, or an object of the fields it holds: layout \"420\"|\"422\", frame_rate [N, D],\n"
    "frame_count, picture_width, picture_height, sample_aspect [N, D], colour_range \"limited\"|\"full\",\n"
    "indexed true|false), and trailer_ignored (null, or why it was).\n"
    "bits_per_pixel counts the stream's bytes over the real frames at the coded size.";

// The defaults named here are not settled while the line is parsed: finish leaves fps, frames and
// size empty when they are not given, as the old trailer is not known by then.
const char* const TAG_FOOTER =
    "Copies the stream of INPUT unchanged and gives it a new trailer, as swell encode writes one: the\n"
    "layout, the frame rate (default: the old trailer's, else 25), the real frame count (default: the\n"
    "old trailer's, else every frame of the GOPs), the picture size (default: the old trailer's, else\n"
    "the coded size), the old trailer's aspect and colour range, and the GOP index.";

// The geometry may come from the other input's header, so define_psnr marks neither --size nor
// --layout as required.
const char* const PSNR_FOOTER =
    "Prints the PSNR (peak 255) of Y, U, V and all samples, each from the total squared error over the\n"
    "whole clip, not from the mean of per-frame figures; identical planes print inf. Either input may be\n"
    "Y4M or raw; a raw input takes its geometry from --size and --layout or from the other input's Y4M\n"
    "header.";

// Turns a conversion that returns its reason for refusing into a CLI11 check.
template <typename Value, typename Parse>
CLI::Validator check_with(Parse parse)
{
    // CLI11 takes an empty string from a validator as acceptance and anything else as the error
    // text, the same contract as that of the conversions. The converted value is dropped here and
    // the text stays as typed, for finish to convert.
    return CLI::Validator(
        [parse](std::string& text) {
            Value value{};
            return parse(text, value);
        },
        "");
}

// The lambdas from here on give the conversions one shape, text in and value out with the reason
// returned, so that one object can serve both check_with during parsing and converted afterwards.
const auto RATE_CHECK = [](const std::string& text, float& value) { return parse_rate(text, value); };
const auto KBPS_CHECK = [](const std::string& text, double& value) { return parse_kbps(text, value); };
const auto SIZE_CHECK = [](const std::string& text, Picture_Size& value) { return parse_picture_size(text, value); };
// The syntax comes first and the encoder's range second, so malformed text gets the message about
// its form. finish converts the same text with SIZE_CHECK, since the range has been tested by
// then.
const auto PICTURE_SIZE_CHECK = [](const std::string& text, Picture_Size& value) {
    const std::string refused = parse_picture_size(text, value);
    return refused.empty() ? check_encoder_size(value) : refused;
};
const auto LAYOUT_CHECK = [](const std::string& text, Chroma_Layout& value) { return parse_layout(text, value); };
const auto FPS_CHECK = [](const std::string& text, Frame_Rate& value) { return parse_frame_rate(text, value); };
const auto FRAMES_CHECK = [](const std::string& text, int64_t& value) {
    return parse_count(text, 1, MAX_FRAMES, value);
};
const auto START_CHECK = [](const std::string& text, Start_Point& value) { return parse_start(text, value); };
// The upper bound is what lets threads_of narrow the count to int32_t.
const auto THREADS_CHECK = [](const std::string& text, int64_t& value) {
    return parse_count(text, 1, MAX_THREADS, value);
};
const auto MAX_GOPS_CHECK = [](const std::string& text, int64_t& value) {
    return parse_count(text, 1, MAX_GOP_COUNT, value);
};

// Option text as CLI11 collects it, converted once the whole line has been checked.
struct Option_Text {
    // Stays null for an option that the command does not define, which given() treats as not
    // given.
    CLI::Option* option = nullptr;
    std::string text;
    bool given() const { return option != nullptr && option->count() > 0; }
};

// One struct serves all the commands, and a command registers just the members it uses. The others
// keep a null option and read as absent, so helpers such as limits_of need not know which command
// they work for.
struct Texts {
    Option_Text rate, kbps, fps, size, layout, frames, start, threads, max_size, max_gops, progress, stats;
};

CLI::Option* add_text(CLI::App& command, const char* name, Option_Text& target, const char* type, const char* help)
{
    // CLI11 keeps a reference to target.text and writes it during parsing, so target has to stay
    // at its address until then. The returned option lets callers chain a check or required().
    target.option = command.add_option(name, target.text, help)->type_name(type);
    return target.option;
}

void add_path(CLI::App& command, const char* name, std::string& path, const char* help)
{
    // A path needs no conversion, so it is bound to the options struct itself. The OUTPUT of
    // decode does not go through here, because it may be left out.
    command.add_option(name, path, help)->required()->type_name("");
}

// --progress takes its value only after '=' (--progress=json), so that it never eats the
// next argument.
const auto PROGRESS_CHECK = [](const std::string& text, bool& json) -> std::string {
    // Assigned before the test, so json is false for a plain --progress.
    json = text == "json";
    if (json || text == "true") return {};  // CLI11's value for a flag given alone
    return "must be --progress (the progress line) or --progress=json, not '" + text + "'";
};

void add_report_flags(CLI::App& command, Texts& texts, Report_Options& report)
{
    // A flag bound to a string keeps what follows the '='. The option is stored as well, so that
    // settle_report can tell whether --progress was given at all.
    texts.progress.option = command.add_flag("--progress", texts.progress.text,
                                             "Show progress even when standard error is not a terminal; "
                                             "--progress=json: one JSON object per GOP")
                                ->check(check_with<bool>(PROGRESS_CHECK));
    command.add_flag("--quiet", report.quiet, "Print nothing but errors");
}


void add_threads(CLI::App& command, Texts& texts)
{
    // The help spells out 256 while the check takes MAX_THREADS, so the two have to be kept in
    // step.
    add_text(command, "--threads", texts.threads, "N",
             "Worker threads, 1 to 256 (default: one per processor it may use)")
        ->check(check_with<int64_t>(THREADS_CHECK));
}

// --max-size and --max-gops, for streams from untrusted sources.
void add_limits(CLI::App& command, Texts& texts)
{
    // Takes the syntax check alone, without the encoder's range: this is a limit and not a picture
    // to encode, so sides from 1 to 65536 are accepted.
    add_text(command, "--max-size", texts.max_size, "WxH",
             "Refuse a stream whose pictures are wider than W or taller than H")
        ->check(check_with<Picture_Size>(SIZE_CHECK));
    add_text(command, "--max-gops", texts.max_gops, "N", "Refuse a stream of more than N GOPs (16 frames each)")
        ->check(check_with<int64_t>(MAX_GOPS_CHECK));
}

// The reason that parse returns is discarded, so the text must have passed a check at least as
// strict during parsing. A refusal at this point would go unnoticed and leave the caller with a
// value that nobody typed.
template <typename Value, typename Parse>
Value converted(const Option_Text& text, Parse parse)
{
    Value value{};
    parse(text.text, value);
    return value;
}

// Keeps "not given" apart from a given value, so that a default from a trailer or a header can
// still be chosen later.
template <typename Value, typename Parse>
std::optional<Value> converted_if_given(const Option_Text& text, Parse parse)
{
    if (!text.given()) return std::nullopt;
    return converted<Value>(text, parse);
}

// Has to run before check_report_flags, which reads the bool set here and not the text. Without
// the flag both progress and json keep what they had.
void settle_report(const Texts& texts, Report_Options& report)
{
    if (!texts.progress.given()) return;
    report.progress = true;
    report.json = converted<bool>(texts.progress, PROGRESS_CHECK);
}

// An absent --max-size gives nullopt, while an absent --max-gops leaves max_gops as Stream_Limits
// sets it. The cast to int32_t relies on the upper bound in MAX_GOPS_CHECK.
Stream_Limits limits_of(const Texts& texts)
{
    Stream_Limits limits;
    limits.max_size = converted_if_given<Picture_Size>(texts.max_size, SIZE_CHECK);
    if (texts.max_gops.given()) limits.max_gops = static_cast<int32_t>(converted<int64_t>(texts.max_gops, MAX_GOPS_CHECK));
    return limits;
}

// Zero stands for "not given". It cannot be confused with a typed count, as THREADS_CHECK starts
// at 1.
int32_t threads_of(const Texts& texts)
{
    return texts.threads.given() ? static_cast<int32_t>(converted<int64_t>(texts.threads, THREADS_CHECK)) : 0;
}

// The App pointers belong to the main App and are null until the define_ functions have run. CLI11
// holds references into the Texts, so parsing writes into this very object and not into a copy of
// it.
struct Commands {
    CLI::App* encode = nullptr;
    CLI::App* decode = nullptr;
    CLI::App* extract = nullptr;
    CLI::App* info = nullptr;
    CLI::App* psnr = nullptr;
    CLI::App* tag = nullptr;
    Texts encode_texts, decode_texts, extract_texts, info_texts, psnr_texts, tag_texts;
};

// Registers names, help and the checks that concern one value. What depends on two options, or on
// one option implying another, waits for finish.
void define_encode(CLI::App& app, Commands& commands, Encode_Options& options)
{
    CLI::App& command = *app.add_subcommand("encode", "Encode Y4M or raw YUV video into a swell stream");
    commands.encode = &command;
    Texts& texts = commands.encode_texts;
    command.footer(ENCODE_FOOTER);
    add_path(command, "INPUT", options.input, "Y4M or raw video; - reads standard input");
    add_path(command, "OUTPUT", options.output, "The stream to write; - writes standard output");
    // Neither this nor --kbps is marked required, as CLI11 would then demand both; finish asks for
    // exactly one.
    add_text(command, "--rate", texts.rate, "BPP", "Rate in bits per luma pixel")->check(check_with<float>(RATE_CHECK));
    add_text(command, "--kbps", texts.kbps, "K", "Rate in kilobits per second at the frame rate")
        ->check(check_with<double>(KBPS_CHECK));
    add_text(command, "--fps", texts.fps, "F", "Frame rate: N, N:D or N/D (default: the Y4M header's, else 25)")
        ->check(check_with<Frame_Rate>(FPS_CHECK));
    // The encoder's range applies here as well as the syntax, so a side that is too large is
    // refused while the line is parsed.
    add_text(command, "--size", texts.size, "WxH", "Luma width and height of raw input")
        ->check(check_with<Picture_Size>(PICTURE_SIZE_CHECK));
    add_text(command, "--layout", texts.layout, "420|422", "Chroma layout of raw input")
        ->check(check_with<Chroma_Layout>(LAYOUT_CHECK));
    add_text(command, "--frames", texts.frames, "N", "Encode at most the first N frames (from --start)")
        ->check(check_with<int64_t>(FRAMES_CHECK));
    add_text(command, "--start", texts.start, "T",
             "Begin at frame T (0 is the first) or at the first frame at or after the time [hh:]mm:ss[.frac]")
        ->check(check_with<Start_Point>(START_CHECK));
    command.add_flag("--bare", options.bare, "Write the stream alone, without a trailer");
    command.add_flag("-f,--force", options.force,
                     "Encode at a rate beyond the size of the raw video, or write the stream to a terminal");
    command.add_flag("--psnr", options.psnr,
                     "Decode every GOP as it is coded, at the stored rate, and print the PSNR of Y, U, V and all "
                     "samples at the end (costs about one decode more)");
    // The path has no check to pass. finish copies its text as it is and switches psnr on.
    add_text(command, "--stats", texts.stats, "FILE.csv",
             "Write a line per frame to FILE.csv: frame, GOP, bytes of its GOP, PSNR of Y, U, V (implies --psnr)");
    add_threads(command, texts);
    add_report_flags(command, texts, options.report);
}

void define_decode(CLI::App& app, Commands& commands, Decode_Options& options)
{
    CLI::App& command = *app.add_subcommand("decode", "Decode a swell stream to Y4M or raw YUV");
    commands.decode = &command;
    Texts& texts = commands.decode_texts;
    command.footer(DECODE_FOOTER);
    add_path(command, "INPUT", options.input, "The stream; - reads standard input");
    // Registered without add_path, which would make it required. finish insists on it unless --md5
    // or --framemd5 gives the run something to print.
    command.add_option("OUTPUT", options.output, "The video to write; - writes Y4M to standard output")->type_name("");
    // Checks the number alone: the stored rate is in the stream, so the comparison with it cannot
    // happen here.
    add_text(command, "--rate", texts.rate, "BPP", "Decode at this rate, at most the stored one (default: that one)")
        ->check(check_with<float>(RATE_CHECK));
    add_text(command, "--layout", texts.layout, "420|422",
             "Chroma layout the stream was encoded with (default: the trailer's, else 420)")
        ->check(check_with<Chroma_Layout>(LAYOUT_CHECK));
    add_text(command, "--frames", texts.frames, "N", "Write only the first N frames (from --start)")
        ->check(check_with<int64_t>(FRAMES_CHECK));
    add_text(command, "--start", texts.start, "T",
             "Begin at frame T (0 is the first) or at the first frame at or after the time [hh:]mm:ss[.frac]")
        ->check(check_with<Start_Point>(START_CHECK));
    add_text(command, "--fps", texts.fps, "F",
             "Frame rate for the Y4M header: N, N:D or N/D (default: the trailer's, else 25)")
        ->check(check_with<Frame_Rate>(FPS_CHECK));
    // Has the same range as the --size of encode, so a picture size that encode takes on its
    // command line is accepted here too.
    add_text(command, "--size", texts.size, "WxH", "Crop to this picture size (default: the trailer's, else the coded size)")
        ->check(check_with<Picture_Size>(PICTURE_SIZE_CHECK));
    command.add_flag("--raw", options.raw, "Write raw YUV, also to standard output");
    command.add_flag("--md5", options.md5,
                     "Print the MD5 of the output's bytes on standard output (MD5=...); without OUTPUT, of the raw "
                     "frames");
    // May be given together with --md5; finish refuses neither flag because of the other.
    command.add_flag("--framemd5", options.framemd5,
                     "Print the MD5 of every frame's raw bytes on standard output, one line per frame");
    add_limits(command, texts);
    add_threads(command, texts);
    add_report_flags(command, texts, options.report);
}

void define_extract(CLI::App& app, Commands& commands, Extract_Options& options)
{
    CLI::App& command = *app.add_subcommand("extract", "Copy a stream as a smaller stream at a lower rate");
    commands.extract = &command;
    Texts& texts = commands.extract_texts;
    command.footer(EXTRACT_FOOTER);
    add_path(command, "INPUT", options.input, "The stream; - reads standard input");
    add_path(command, "OUTPUT", options.output, "The new stream; - writes standard output");
    // required() is what lets finish convert the rate without asking whether it was given.
    add_text(command, "--rate", texts.rate, "BPP", "Rate of the new stream, at most the stored one")
        ->check(check_with<float>(RATE_CHECK))
        ->required();
    add_text(command, "--layout", texts.layout, "420|422",
             "Chroma layout the stream was encoded with (default: the trailer's, else 420)")
        ->check(check_with<Chroma_Layout>(LAYOUT_CHECK));
    add_limits(command, texts);
    command.add_flag("-f,--force", options.force, "Write the stream to a terminal");
    add_report_flags(command, texts, options.report);
}

void define_tag(CLI::App& app, Commands& commands, Tag_Options& options)
{
    CLI::App& command = *app.add_subcommand("tag", "Copy a stream with a new trailer: layout, frame rate, frames, size");
    commands.tag = &command;
    Texts& texts = commands.tag_texts;
    command.footer(TAG_FOOTER);
    add_path(command, "INPUT", options.input, "The stream, a regular file");
    add_path(command, "OUTPUT", options.output, "The file to write; - writes standard output");
    // The one required option of this command, so finish converts it directly, while --fps,
    // --frames and --size become optional values.
    add_text(command, "--layout", texts.layout, "420|422", "Chroma layout the stream was encoded with")
        ->check(check_with<Chroma_Layout>(LAYOUT_CHECK))
        ->required();
    add_text(command, "--fps", texts.fps, "F", "Frame rate: N, N:D or N/D")->check(check_with<Frame_Rate>(FPS_CHECK));
    // The check allows 1 to MAX_FRAMES. Whether the count falls within the last GOP depends on the
    // stream and cannot be tested here.
    add_text(command, "--frames", texts.frames, "N", "The real frame count, within the last GOP")
        ->check(check_with<int64_t>(FRAMES_CHECK));
    add_text(command, "--size", texts.size, "WxH", "The picture size, which rounds up to the coded size")
        ->check(check_with<Picture_Size>(PICTURE_SIZE_CHECK));
}

// Registers limits but neither report flags nor threads, so finish has no report to settle for
// this command.
void define_info(CLI::App& app, Commands& commands, Info_Options& options)
{
    CLI::App& command =
        *app.add_subcommand("info", "Describe a stream: picture size, GOP count, stored rate and every GOP block");
    commands.info = &command;
    command.footer(INFO_FOOTER);
    add_path(command, "INPUT", options.input, "The stream; - reads standard input");
    command.add_flag("--json", options.json, "Print JSON instead of text");
    add_limits(command, commands.info_texts);
}

void define_psnr(CLI::App& app, Commands& commands, Psnr_Options& options)
{
    CLI::App& command = *app.add_subcommand("psnr", "PSNR of a decoded clip against its source");
    commands.psnr = &command;
    Texts& texts = commands.psnr_texts;
    command.footer(PSNR_FOOTER);
    add_path(command, "REFERENCE", options.reference, "The source, Y4M or raw; - reads standard input");
    add_path(command, "DECODED", options.decoded, "The clip to measure, Y4M or raw; - reads standard input");
    // Uses SIZE_CHECK, so sides up to 65536 are accepted and the encoder's range plays no part.
    add_text(command, "--size", texts.size, "WxH", "Luma width and height of raw input")
        ->check(check_with<Picture_Size>(SIZE_CHECK));
    add_text(command, "--layout", texts.layout, "420|422", "Chroma layout of raw input")
        ->check(check_with<Chroma_Layout>(LAYOUT_CHECK));
    command.add_flag("--per-frame", options.per_frame, "Print one line per frame before the totals");
}

// Called after settle_report, as --quiet is a bound bool while --progress arrives as text. The
// exception is a CLI::ParseError, so parse_command_line reports it like CLI11's own refusals.
void check_report_flags(const Report_Options& report)
{
    if (report.quiet && report.progress) throw CLI::ExcludesError("--quiet", "--progress");
}

// The values CLI11 has checked, converted; and the checks that span several options.
void finish(Commands& commands, Command_Line& line)
{
    // Settles the report of all three commands that have one, whichever was chosen. The options of
    // a command that was not parsed have a count of 0 and read as not given, so its report is left
    // as it was.
    settle_report(commands.encode_texts, line.encode.report);
    settle_report(commands.decode_texts, line.decode.report);
    settle_report(commands.extract_texts, line.extract.report);
    check_report_flags(line.encode.report);
    check_report_flags(line.decode.report);
    check_report_flags(line.extract.report);
    // parsed() tells which subcommand stood on the line; require_subcommand(1) lets exactly one
    // through.
    if (commands.encode->parsed()) {
        const Texts& texts = commands.encode_texts;
        Encode_Options& options = line.encode;
        line.command = Command::encode;
        // After these two tests exactly one of rate and kbps receives a value below.
        if (!texts.rate.given() && !texts.kbps.given()) throw CLI::RequiredError("--rate BPP or --kbps K");
        if (texts.rate.given() && texts.kbps.given()) throw CLI::ExcludesError("--rate", "--kbps");
        options.rate = converted_if_given<float>(texts.rate, RATE_CHECK);
        options.kbps = converted_if_given<double>(texts.kbps, KBPS_CHECK);
        options.fps = converted_if_given<Frame_Rate>(texts.fps, FPS_CHECK);
        options.size = converted_if_given<Picture_Size>(texts.size, SIZE_CHECK);
        options.layout = converted_if_given<Chroma_Layout>(texts.layout, LAYOUT_CHECK);
        options.frames = converted_if_given<int64_t>(texts.frames, FRAMES_CHECK);
        options.start = converted_if_given<Start_Point>(texts.start, START_CHECK);
        options.threads = threads_of(texts);
        // Done after parsing, so --stats implies --psnr wherever it stands on the line. Without
        // it, psnr keeps what its own flag set.
        if (texts.stats.given()) {
            options.stats = texts.stats.text;
            options.psnr = true;
        }
    } else if (commands.decode->parsed()) {
        const Texts& texts = commands.decode_texts;
        Decode_Options& options = line.decode;
        line.command = Command::decode;
        options.rate = converted_if_given<float>(texts.rate, RATE_CHECK);
        options.layout = converted_if_given<Chroma_Layout>(texts.layout, LAYOUT_CHECK);
        options.frames = converted_if_given<int64_t>(texts.frames, FRAMES_CHECK);
        options.start = converted_if_given<Start_Point>(texts.start, START_CHECK);
        options.fps = converted_if_given<Frame_Rate>(texts.fps, FPS_CHECK);
        options.size = converted_if_given<Picture_Size>(texts.size, SIZE_CHECK);
        options.threads = threads_of(texts);
        options.limits = limits_of(texts);
        // An empty OUTPUT is taken as none given. A run that prints digests can do without one;
        // any other would have nowhere to put its frames.
        if (options.output.empty() && !options.md5 && !options.framemd5) throw CLI::RequiredError("OUTPUT");
        // The video and the digest lines would mix on one stream. With both flags given, the
        // message names --md5.
        if (options.output == "-" && (options.md5 || options.framemd5))
            throw CLI::ValidationError(std::string(options.md5 ? "--md5" : "--framemd5") +
                                       " prints on standard output, which OUTPUT - would take: name a file, or "
                                       "leave OUTPUT out");
    } else if (commands.extract->parsed()) {
        const Texts& texts = commands.extract_texts;
        line.command = Command::extract;
        // Needs no test for presence: CLI11 refuses a line without --rate before finish runs.
        line.extract.rate = converted<float>(texts.rate, RATE_CHECK);
        line.extract.layout = converted_if_given<Chroma_Layout>(texts.layout, LAYOUT_CHECK);
        line.extract.limits = limits_of(texts);
    } else if (commands.info->parsed()) {
        line.command = Command::info;
        line.info.limits = limits_of(commands.info_texts);
    } else if (commands.tag->parsed()) {
        const Texts& texts = commands.tag_texts;
        line.command = Command::tag;
        // Present for the same reason as the rate of extract: define_tag marks it required.
        line.tag.layout = converted<Chroma_Layout>(texts.layout, LAYOUT_CHECK);
        line.tag.fps = converted_if_given<Frame_Rate>(texts.fps, FPS_CHECK);
        line.tag.frames = converted_if_given<int64_t>(texts.frames, FRAMES_CHECK);
        line.tag.size = converted_if_given<Picture_Size>(texts.size, SIZE_CHECK);
    } else {
        // Reached for psnr alone, as one of the six subcommands must have been parsed. A new
        // command needs a branch of its own above, or its line would be taken for psnr.
        const Texts& texts = commands.psnr_texts;
        line.command = Command::psnr;
        line.psnr.size = converted_if_given<Picture_Size>(texts.size, SIZE_CHECK);
        line.psnr.layout = converted_if_given<Chroma_Layout>(texts.layout, LAYOUT_CHECK);
    }
}

}  // namespace

// Returns nullopt when the command should run, with line filled in. Otherwise it returns the
// status to exit with: 0 after help or version, 2 after a usage error. In that case line may be
// partly filled and must not be acted on.
std::optional<int> parse_command_line(const std::vector<std::string>& arguments, const std::string& version_line,
                                      Command_Line& line, std::ostream& out, std::ostream& err)
{
    CLI::App app{DESCRIPTION, "swell"};
    app.set_version_flag("--version", version_line, "Print the version and exit");
    app.set_help_flag("-h,--help", "Print this help and exit");
    app.footer(MAIN_FOOTER);
    // A bare 'swell' is therefore a usage error too, with status 2.
    app.require_subcommand(1);
    app.get_formatter()->column_width(26);

    // The options registered in app refer to members of commands and line, so both have to stay
    // alive and in place until parse and finish are done.
    Commands commands;
    define_encode(app, commands, line.encode);
    define_decode(app, commands, line.decode);
    define_extract(app, commands, line.extract);
    define_info(app, commands, line.info);
    define_psnr(app, commands, line.psnr);
    define_tag(app, commands, line.tag);
    for (CLI::App* command :
         {commands.encode, commands.decode, commands.extract, commands.info, commands.psnr, commands.tag})
        command->set_help_flag("-h,--help", "Print this help and exit");

    // A first word that is no subcommand is most often a typing slip.
    if (!arguments.empty() && !arguments.front().empty() && arguments.front().front() != '-') {
        // Words that begin with a dash never get here and are left to CLI11, as --help and
        // --version come without a subcommand.
        const std::string& word = arguments.front();
        // Has to list the same names as the define_ functions: a command missing here would be
        // refused as unknown before CLI11 saw it. The order decides ties in nearest_name.
        const std::vector<std::string> names = {"encode", "decode", "extract", "info", "psnr", "tag"};
        if (std::find(names.begin(), names.end(), word) == names.end()) {
            err << "swell: error: unknown subcommand '" << word << "'";
            // 'enocde' brings the hint 'encode'; a word more than two edits away from all the
            // names gets no hint.
            const std::string near = nearest_name(word, names);
            if (!near.empty()) err << " (did you mean '" << near << "'?)";
            err << "\nRun 'swell --help' for more information.\n";
            return 2;
        }
    }
    // The name in front fills the place of argv[0], which CLI11 does not parse as an argument. The
    // pointers lead into arguments, which stays unchanged while argv is in use.
    std::vector<const char*> argv{"swell"};
    for (const std::string& argument : arguments) argv.push_back(argument.c_str());
    try {
        app.parse(static_cast<int>(argv.size()), argv.data());
        // Inside the try, since finish throws CLI11's error types for its own rules and they
        // should end in the same message and status.
        finish(commands, line);
    } catch (const CLI::ParseError& e) {
        // CLI11 throws for --help and --version as well, with the Success code, so a ParseError is
        // not by itself a failure.
        if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
            app.exit(e, out, err);  // help or version, on standard output
            return 0;
        }
        // Holds the subcommand that was recognised before the error, so a bad option of decode
        // points to 'swell decode --help'. With none recognised the hint is the main help.
        const std::vector<CLI::App*> chosen = app.get_subcommands();
        const std::string help = chosen.empty() ? "swell --help" : "swell " + chosen.front()->get_name() + " --help";
        err << "swell: error: " << e.what() << "\nRun '" << help << "' for more information.\n";
        return 2;
    }
    return std::nullopt;
}

}  // namespace swell
