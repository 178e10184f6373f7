// swell's command line: what each option takes and refuses, the exit statuses and
// where help, versions and errors are printed.
#include "programs/swell/options.h"

#include "programs/program_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace swell;

TEST(OptionText, RateConvertsAsTheProgramsDo)
{
    // Accepted texts include hexadecimal and values too large for a float, which become infinity
    // instead of being refused. The last one lies just under halfway between 1 and the next float,
    // so it exposes a difference in rounding.
    for (const char* text : {"1", "0.5", "0.1", "2.0000001", "1e-3", "0x1p-4", "3.4028235e38", "3.5e38", "1e400", "inf",
                             "1.00000005960464477539"}) {
        SCOPED_TRACE(text);
        float rate = 0;
        EXPECT_EQ(parse_rate(text, rate), "");
        // Exact equality is intended: both conversions must pick the same float, and two
        // infinities also compare equal.
        EXPECT_EQ(rate, swell::parse_rate_argument(text));  // the four programs' conversion
    }
    // The sign test applies to the converted float, not to the text, and has to be one that NaN
    // fails. Trailing characters and a leading blank are refused, although strtof by itself would
    // skip the blank and stop at the x.
    const struct {
        const char* text;
        const char* refusal;
    } refused[] = {
        {"", "'' is not a number"},
        {"x", "'x' is not a number"},
        {"1x", "'1x' is not a number"},
        {" 1", "' 1' is not a number"},
        {"0", "must be more than 0 bits per pixel, not '0'"},
        {"-0.5", "must be more than 0 bits per pixel, not '-0.5'"},
        {"1e-50", "must be more than 0 bits per pixel, not '1e-50'"},  // 0 as a float
        {"nan", "must be more than 0 bits per pixel, not 'nan'"},
        {"-inf", "must be more than 0 bits per pixel, not '-inf'"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.text);
        // A recognisable starting value shows that a refused text leaves the caller's variable
        // untouched.
        float rate = 7;
        EXPECT_EQ(parse_rate(c.text, rate), c.refusal);
        EXPECT_EQ(rate, 7);
    }
}

TEST(OptionText, SizesLayoutsFrameRatesAndCounts)
{
    // These parsers share one convention: an empty string means success and the value is stored,
    // anything else is the message for the user.
    Picture_Size size;
    EXPECT_EQ(parse_picture_size("352x288", size), "");
    EXPECT_EQ(size, (Picture_Size{352, 288}));
    EXPECT_EQ(parse_picture_size("64X32", size), "");
    EXPECT_EQ(size, (Picture_Size{64, 32}));
    // Here 0x288 means a width of zero, not a hexadecimal number. 65537 is refused by the parser
    // itself, apart from the tighter encoder limit checked below.
    for (const char* text : {"352", "352x", "x288", "352x288x1", "-352x288", "0x288", "352x65537", "352*288", "352x 288"})
        EXPECT_EQ(parse_picture_size(text, size), std::string("'").append(text) + "' is not WIDTHxHEIGHT, e.g. 352x288") << text;

    // Encoder sizes need not be multiples of anything: 1x1 and 33x17 pass. The limit of 8192 is
    // inclusive and applies to width and height separately.
    for (const Picture_Size good : {Picture_Size{32, 8192}, Picture_Size{1, 1}, Picture_Size{33, 17}})
        EXPECT_EQ(check_encoder_size(good), "");
    for (const Picture_Size bad : {Picture_Size{8193, 32}, Picture_Size{32, 8200}})
        EXPECT_NE(check_encoder_size(bad).find("from 1 to 8192"), std::string::npos);

    // Starts at 420 so that parsing 422 has to change it, and the second call has to change it
    // back.
    Chroma_Layout layout = Chroma_Layout::yuv420;
    EXPECT_EQ(parse_layout("422", layout), "");
    EXPECT_EQ(layout, Chroma_Layout::yuv422);
    EXPECT_EQ(parse_layout("420", layout), "");
    EXPECT_EQ(layout, Chroma_Layout::yuv420);
    EXPECT_EQ(parse_layout("4:2:2", layout), "must be 420 or 422, not '4:2:2'");

    // A lone number gets the denominator 1. 2147483647 is the largest int32 and must pass, while
    // one more is among the refusals below.
    const struct {
        const char* text;
        Frame_Rate rate;
    } rates[] = {{"25", {25, 1}}, {"30000:1001", {30000, 1001}}, {"24000/1001", {24000, 1001}}, {"2147483647", {2147483647, 1}}};
    for (const auto& c : rates) {
        // Declared inside the loop so that a value from the previous case cannot make this one
        // pass.
        Frame_Rate rate;
        EXPECT_EQ(parse_frame_rate(c.text, rate), "") << c.text;
        EXPECT_EQ(rate, c.rate) << c.text;
    }
    for (const char* text : {"29.97", "0", "25:0", "25:", ":1", "2147483648", "-25", "25:1:1"}) {
        Frame_Rate rate;
        EXPECT_EQ(parse_frame_rate(text, rate),
                  std::string("'").append(text) + "' is not N, N:D or N/D in whole numbers, e.g. 25 or 30000:1001")
            << text;
    }

    int64_t count = 0;
    EXPECT_EQ(parse_count("256", 1, 256, count), "");
    EXPECT_EQ(count, 256);
    // Both bounds are inclusive, so 0 and 257 are the nearest refusals. The last text is too large
    // for 64 bits and must be refused, not wrapped into range; a plus sign is refused too, though
    // strtoll would take it.
    for (const char* text : {"0", "257", "-1", "+1", "1.0", "", "99999999999999999999"})
        EXPECT_EQ(parse_count(text, 1, 256, count), "must be a whole number from 1 to 256, not '" + std::string(text) + "'")
            << text;
}

// The last two arguments are the real frame count and the GOP count, with zeros for an unknown
// length. GOPs are coded as 16 frames, so 100 frames in 7 GOPs cost 112 coded frames, and the rate
// per pixel shrinks by 100 / 112 to keep the requested bits per second.
TEST(OptionText, KilobitsPerSecondToBitsPerPixel)
{
    // Of unknown length, or whole GOPs: K x 1000 x D / (N x W x H).
    EXPECT_EQ(rate_from_kbps(1024, {1000, 1}, {32, 32}, 0, 0), 1.0f);
    // 32 frames fill 2 GOPs exactly, so no correction applies: 512 x 1000 / (500 x 32 x 32) = 1.
    EXPECT_EQ(rate_from_kbps(512, {500, 1}, {32, 32}, 32, 2), 1.0f);
    // 1000 x 1000 x 1001 / (30000 x 64 x 64): the denominator of the frame rate scales the bits.
    EXPECT_EQ(rate_from_kbps(1000, {30000, 1001}, {64, 64}, 0, 0), static_cast<float>(8.14615885416666667));
    // The quotient still fits a double but exceeds the float range, and is expected to come out as
    // infinity.
    EXPECT_EQ(rate_from_kbps(1e300, {1, 1}, {32, 32}, 0, 0), INFINITY);
    // 100 real frames in 7 GOPs of 864 x 480: K x 1000 x 100 x 1001 / (30000 x 16 x 7 x 864 x 480), so
    // that the 112 coded frames carry K kb/s over the 100 real ones.
    EXPECT_EQ(rate_from_kbps(2000, {30000, 1001}, {864, 480}, 100, 7),
              static_cast<float>(2000.0 * 1000 * 100 * 1001 / (30000.0 * 16 * 7 * 864 * 480)));
}

TEST(OptionText, RateTextIsTheShortestThatReadsBack)
{
    // 0.1f is really 0.10000000149, yet 0.1 is enough to read it back. 2.0000002 is the float
    // right after 2, so fewer digits would return a different number.
    const struct {
        float rate;
        const char* text;
    } cases[] = {{0.1f, "0.1"}, {1.0f, "1"}, {0.25f, "0.25"}, {1e-5f, "1e-05"}, {2.0000002f, "2.0000002"},
                 {3.4028235e38f, "3.4028235e+38"}, {INFINITY, "inf"}};
    for (const auto& c : cases) {
        EXPECT_EQ(format_rate(c.rate), c.text);
        // Reading the text back has to give the identical float, infinity included.
        EXPECT_EQ(std::strtof(format_rate(c.rate).c_str(), nullptr), c.rate);
    }
}

// What one parse produced. The status is empty when the command should go on to run, 0 after help
// or version text, and 2 after a rejection.
struct Parse_Result {
    std::optional<int> status;
    std::string out, err;
    Command_Line line;
};

// Runs the parser on string streams in place of the real ones, so a test can see which stream each
// text went to. The arguments start at the subcommand, without a program name.
Parse_Result parse(const std::vector<std::string>& arguments)
{
    Parse_Result result;
    std::ostringstream out, err;
    result.status = parse_command_line(arguments, "swell 1.2.3", result.line, out, err);
    result.out = out.str();
    result.err = err.str();
    return result;
}

TEST(CommandLine, HelpAndVersionGoToStandardOutput)
{
    // Help wins over other complaints: decode with an input but no output would be an error on its
    // own, yet with --help it prints usage and exits 0.
    const struct {
        std::vector<std::string> arguments;
        const char* usage;
    } cases[] = {
        {{"--help"}, "Usage: swell [OPTIONS] SUBCOMMAND"},
        {{"-h"}, "Usage: swell [OPTIONS] SUBCOMMAND"},
        {{"encode", "--help"}, "Usage: swell encode [OPTIONS] INPUT OUTPUT"},
        {{"decode", "x", "--help"}, "Usage: swell decode [OPTIONS] INPUT [OUTPUT]"},
        {{"extract", "-h"}, "Usage: swell extract [OPTIONS] INPUT OUTPUT"},
        {{"info", "--help"}, "Usage: swell info [OPTIONS] INPUT"},
        {{"psnr", "--help"}, "Usage: swell psnr [OPTIONS] REFERENCE DECODED"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.back());
        const Parse_Result result = parse(c.arguments);
        EXPECT_EQ(result.status, 0);
        EXPECT_NE(result.out.find(c.usage), std::string::npos) << result.out;
        EXPECT_EQ(result.err, "");
    }
    // Pins two phrases of the help text that describe behaviour users rely on, so rewording the
    // help means updating these.
    EXPECT_NE(parse({"encode", "--help"}).out.find("repeating the last"), std::string::npos);
    EXPECT_NE(parse({"decode", "--help"}).out.find("else 420)"), std::string::npos);

    const Parse_Result version = parse({"--version"});
    EXPECT_EQ(version.status, 0);
    // The version text is the string handed to the parser by the helper, followed by a newline.
    EXPECT_EQ(version.out, "swell 1.2.3\n");
    EXPECT_EQ(version.err, "");
}

TEST(CommandLine, RejectionsExitTwoWithOneErrorAndAHint)
{
    const struct {
        std::vector<std::string> arguments;
        // Only the beginning of the message is compared, so an entry may stop early, as the
        // --frames one does before its upper limit.
        const char* error;
        // The hint names the subcommand once one has been recognised, and the bare program
        // otherwise.
        const char* help;
    } cases[] = {
        {{}, "A subcommand is required", "swell --help"},
        {{"transcode", "a", "b"}, "unknown subcommand 'transcode'", "swell --help"},
        {{"encdoe", "a", "b"}, "unknown subcommand 'encdoe' (did you mean 'encode'?)", "swell --help"},
        {{"encode", "in.y4m"}, "OUTPUT is required", "swell encode --help"},
        {{"encode", "in.y4m", "out.bin"}, "--rate BPP or --kbps K is required", "swell encode --help"},
        {{"encode", "in.y4m", "out.bin", "--rate", "1", "--kbps", "500"}, "--rate excludes --kbps", "swell encode --help"},
        {{"encode", "in.y4m", "out.bin", "--rate"}, "--rate: 1 required BPP missing", "swell encode --help"},
        {{"encode", "in.y4m", "out.bin", "--rate", "fast"}, "--rate: 'fast' is not a number", "swell encode --help"},
        {{"encode", "in.y4m", "out.bin", "--rate", "-1"}, "--rate: must be more than 0 bits per pixel, not '-1'",
         "swell encode --help"},
        {{"encode", "in.y4m", "out.bin", "--kbps", "0"}, "--kbps: must be a finite number above 0, not '0'",
         "swell encode --help"},
        {{"encode", "in", "out", "--rate", "1", "--size", "350x8193"},
         "--size: width and height must be from 1 to 8192, not 350x8193", "swell encode --help"},
        {{"tag", "in", "out"}, "--layout is required", "swell tag --help"},
        {{"encode", "in", "out", "--rate", "1", "--threads", "0"}, "--threads: must be a whole number from 1 to 256, not '0'",
         "swell encode --help"},
        {{"encode", "in", "out", "--rate", "1", "--frames", "0"}, "--frames: must be a whole number from 1 to", "swell encode --help"},
        {{"encode", "in", "out", "--rate", "1", "--quiet", "--progress"}, "--quiet excludes --progress", "swell encode --help"},
        {{"encode", "in", "out", "--rate", "1", "--crf", "20"}, "The following arguments were not expected: 20 --crf",
         "swell encode --help"},
        {{"decode", "in", "out", "--layout", "444"}, "--layout: must be 420 or 422, not '444'", "swell decode --help"},
        {{"decode", "in", "out", "--fps", "29.97"}, "--fps: '29.97' is not N, N:D or N/D", "swell decode --help"},
        {{"extract", "in", "out"}, "--rate is required", "swell extract --help"},
        {{"info"}, "INPUT is required", "swell info --help"},
        {{"decode", "in.bin"}, "OUTPUT is required", "swell decode --help"},
        {{"decode", "in.bin", "-", "--md5"}, "--md5 prints on standard output, which OUTPUT - would take",
         "swell decode --help"},
        {{"decode", "in.bin", "-", "--framemd5"}, "--framemd5 prints on standard output", "swell decode --help"},
        {{"encode", "in", "out", "--rate", "1", "--progress=xml"},
         "--progress: must be --progress (the progress line) or --progress=json, not 'xml'", "swell encode --help"},
        {{"decode", "in", "out", "--quiet", "--progress=json"}, "--quiet excludes --progress", "swell decode --help"},
        {{"psnr", "a", "b", "--size", "352"}, "--size: '352' is not WIDTHxHEIGHT", "swell psnr --help"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        const Parse_Result result = parse(c.arguments);
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.out, "");
        // Searching backwards from position 0 can match at the start only, which makes this a test
        // for a prefix.
        EXPECT_EQ(result.err.rfind(std::string("swell: error: ") + c.error, 0), 0u) << result.err;
        const std::string hint = std::string("\nRun '") + c.help + "' for more information.\n";
        // Checked before the subtraction below, which would wrap around for a message shorter than
        // the hint and make substr throw.
        ASSERT_GE(result.err.size(), hint.size());
        EXPECT_EQ(result.err.substr(result.err.size() - hint.size()), hint) << result.err;
        // One newline ends the error and one ends the hint, so the message itself has to stay on a
        // single line.
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 2) << result.err;
    }
}

TEST(CommandLine, ValuesReachTheCommand)
{
    // A lone dash is an ordinary positional argument here, not the start of an option, and may
    // stand for both input and output.
    const Parse_Result encode = parse({"encode", "-", "-", "--kbps", "1500.5", "--fps", "30000/1001", "--size", "720x480",
                                       "--layout", "422", "--frames", "100", "--threads", "8", "--progress"});
    // An empty status means the line was accepted; on failure the parser's own message is printed
    // as the explanation.
    ASSERT_EQ(encode.status, std::nullopt) << encode.err;
    const Encode_Options& e = encode.line.encode;
    EXPECT_EQ(encode.line.command, Command::encode);
    EXPECT_EQ(e.input, "-");
    EXPECT_EQ(e.output, "-");
    // Just one of --rate and --kbps is filled in; the conversion to bits per pixel is not done
    // while parsing.
    EXPECT_EQ(e.rate, std::nullopt);
    EXPECT_EQ(e.kbps, 1500.5);
    EXPECT_EQ(e.fps, (Frame_Rate{30000, 1001}));
    EXPECT_EQ(e.size, (Picture_Size{720, 480}));
    EXPECT_EQ(e.layout, Chroma_Layout::yuv422);
    EXPECT_EQ(e.frames, 100);
    EXPECT_EQ(e.threads, 8);
    EXPECT_TRUE(e.report.progress);
    EXPECT_FALSE(e.report.quiet);

    const Parse_Result plain = parse({"encode", "in.y4m", "out.bin", "--rate", "0.1"});
    ASSERT_EQ(plain.status, std::nullopt) << plain.err;
    // The rate is stored as a float, so it is compared with 0.1f; the double 0.1 would differ.
    EXPECT_EQ(plain.line.encode.rate, 0.1f);
    EXPECT_EQ(plain.line.encode.fps, std::nullopt);
    EXPECT_EQ(plain.line.encode.size, std::nullopt);
    // 0 marks an option that was not given. It cannot be confused with user input, because
    // --threads 0 is rejected.
    EXPECT_EQ(plain.line.encode.threads, 0);

    const Parse_Result decode = parse({"decode", "in.bin", "-", "--quiet"});
    ASSERT_EQ(decode.status, std::nullopt) << decode.err;
    const Decode_Options& d = decode.line.decode;
    EXPECT_EQ(decode.line.command, Command::decode);
    EXPECT_EQ(d.rate, std::nullopt);
    EXPECT_EQ(d.layout, std::nullopt);  // the trailer's, else 4:2:0
    EXPECT_EQ(d.fps, std::nullopt);
    EXPECT_FALSE(d.raw);
    EXPECT_TRUE(d.report.quiet);

    const Parse_Result raw = parse({"decode", "in.bin", "-", "--raw", "--rate", "0.25", "--layout", "422", "--frames", "3"});
    ASSERT_EQ(raw.status, std::nullopt) << raw.err;
    EXPECT_TRUE(raw.line.decode.raw);
    EXPECT_EQ(raw.line.decode.rate, 0.25f);
    EXPECT_EQ(raw.line.decode.layout, Chroma_Layout::yuv422);
    EXPECT_EQ(raw.line.decode.frames, 3);

    const Parse_Result extract = parse({"extract", "in.bin", "out.bin", "--rate", "0.5"});
    ASSERT_EQ(extract.status, std::nullopt) << extract.err;
    EXPECT_EQ(extract.line.command, Command::extract);
    EXPECT_EQ(extract.line.extract.rate, 0.5f);

    const Parse_Result info = parse({"info", "-", "--json"});
    ASSERT_EQ(info.status, std::nullopt) << info.err;
    EXPECT_EQ(info.line.command, Command::info);
    EXPECT_TRUE(info.line.info.json);

    // --progress takes a value only after '=': the next word stays the output.
    const Parse_Result json = parse({"encode", "in.y4m", "--progress", "out.bin", "--rate", "1", "--stats", "s.csv"});
    ASSERT_EQ(json.status, std::nullopt) << json.err;
    EXPECT_EQ(json.line.encode.output, "out.bin");
    EXPECT_TRUE(json.line.encode.report.progress);
    EXPECT_FALSE(json.line.encode.report.json);
    EXPECT_EQ(json.line.encode.stats, "s.csv");
    EXPECT_TRUE(json.line.encode.psnr);  // implied by --stats
    // Giving --md5 or --framemd5 makes the output optional: it stays empty here, while a plain
    // decode without OUTPUT is rejected. The =json form switches on both progress flags.
    const Parse_Result json_decode = parse({"decode", "in.bin", "--progress=json", "--md5", "--framemd5"});
    ASSERT_EQ(json_decode.status, std::nullopt) << json_decode.err;
    EXPECT_TRUE(json_decode.line.decode.report.progress);
    EXPECT_TRUE(json_decode.line.decode.report.json);
    EXPECT_EQ(json_decode.line.decode.output, "");
    EXPECT_TRUE(json_decode.line.decode.md5);
    EXPECT_TRUE(json_decode.line.decode.framemd5);
    // Counterpart to the --stats case: without that option, the quality measurement stays off.
    EXPECT_FALSE(parse({"encode", "in.y4m", "out.bin", "--rate", "1"}).line.encode.psnr);

    const Parse_Result psnr = parse({"psnr", "a.yuv", "b.y4m", "--size", "64x48", "--per-frame"});
    ASSERT_EQ(psnr.status, std::nullopt) << psnr.err;
    EXPECT_EQ(psnr.line.command, Command::psnr);
    EXPECT_EQ(psnr.line.psnr.reference, "a.yuv");
    EXPECT_EQ(psnr.line.psnr.size, (Picture_Size{64, 48}));
    // An option left out stays empty instead of taking a default, so later code can tell the two
    // apart.
    EXPECT_EQ(psnr.line.psnr.layout, std::nullopt);
    EXPECT_TRUE(psnr.line.psnr.per_frame);
}

}  // namespace
