// The decoder program as a user meets it: its command line, the rate checks, how it
// reports files it cannot use (missing, too short, damaged, unwritable), and when it
// touches its output.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/numeric.h"
#include "core/stream_format.h"
#include "encoder/arithmetic_encoder.h"
#include "tests/layout_programs.h"
#include "tests/test_support.h"
#include "tools/sample_generator.h"

using namespace swell;

namespace {

// Every test here runs the real programs once for each chroma layout, the test parameter. The
// usual path is encode() to make a valid stream, a change to the file or the arguments, then a
// decoder run whose exit status, output text and files are compared.
class DecoderProgram : public Layout_Test {
protected:
    // Bytes of one GOP of decoded frames at this luma size.
    size_t gop_bytes(int32_t height, int32_t width) const
    {
        // A GOP is 16 frames, the same number that encode() generates for each GOP.
        return static_cast<size_t>(16 * frame_bytes(layout(), height, width));
    }

    // Encodes a generated clip with this layout's encoder and returns the stream's path.
    std::string encode(int32_t height, int32_t width, int32_t gop_count, const std::string& rate)
    {
        // Both names are fixed, so a second call in the same test replaces the earlier stream,
        // including one the test has damaged.
        const std::string input = path("in.yuv");
        const std::string stream = path("stream.bin");
        EXPECT_TRUE(write_sample_file({height, width, 16 * gop_count, layout(), 11}, input.c_str()));
        const Program_Result result = run_program(
            encoder(),
            {input, stream, std::to_string(height), std::to_string(width), std::to_string(gop_count), rate});
        // A fatal ASSERT can only be used in a function returning void, so a failed encode is
        // recorded here and the test carries on with the path.
        EXPECT_EQ(result.status, 0) << result.err;
        std::remove(input.c_str());
        return stream;
    }

    // The usage text is expected on standard output and names the program by the same path that
    // run_program is given.
    std::string usage_line() const { return std::string("Usage: ") + decoder() + " decoded_file outfile bitrate\n"; }
};

// One decoder run and what it must report. A wrong number of arguments prints the usage line and
// exits with 0, while an error exits with 1 and prints its message on standard error.
struct Command_Case {
    const char* label;
    // STREAM, MISSING, OUT, NODIR, LINK (a hard link to STREAM) and SYMLINK (a
    // symbolic link to STREAM) stand for paths in the scratch directory.
    std::vector<std::string> args;
    int status;
    bool usage;
    const char* message;  // the error, when status is 1
};

const char* const BAD_THREADS = "invalid thread count";

// STREAM is one GOP of 32x32 luma at rate 0.25.
const Command_Case COMMAND_CASES[] = {
    {"no arguments", {}, 0, true, nullptr},
    {"two arguments", {"STREAM", "OUT"}, 0, true, nullptr},
    {"four arguments", {"STREAM", "OUT", "0.25", "extra"}, 0, true, nullptr},

    {"rate 0", {"STREAM", "OUT", "0"}, 1, false, "request rate is less or equal to 0"},
    {"rate x", {"STREAM", "OUT", "x"}, 1, false, "request rate is less or equal to 0"},
    {"rate -0.5", {"STREAM", "OUT", "-0.5"}, 1, false, "request rate is less or equal to 0"},
    {"rate -1", {"STREAM", "OUT", "-1"}, 1, false, "request rate is less or equal to 0"},
    {"rate nan", {"STREAM", "OUT", "nan"}, 1, false, "request rate is less or equal to 0"},
    {"rate 0.251", {"STREAM", "OUT", "0.251"}, 1, false, "request rate larger than encoded rate."},
    {"rate inf", {"STREAM", "OUT", "inf"}, 1, false, "request rate larger than encoded rate."},
    {"rate 1e30", {"STREAM", "OUT", "1e30"}, 1, false, "request rate larger than encoded rate."},

    {"missing input", {"MISSING", "OUT", "0.25"}, 1, false, "read error"},
    {"missing input before a bad rate", {"MISSING", "OUT", "0"}, 1, false, "read error"},
    {"output in a missing directory", {"STREAM", "NODIR", "0.25"}, 1, false, "write error"},

    // The output may not name the input, by any path; the rate is checked first.
    {"output is the input", {"STREAM", "STREAM", "0.25"}, 1, false, "output file is the input file"},
    {"output is a hard link to the input", {"STREAM", "LINK", "0.25"}, 1, false, "output file is the input file"},
    {"output is a symbolic link to the input", {"STREAM", "SYMLINK", "0.25"}, 1, false,
     "output file is the input file"},
    {"bad rate before output is the input", {"STREAM", "STREAM", "0.5"}, 1, false,
     "request rate larger than encoded rate."},

    // An optional thread count comes first: "--threads N" or "--threads=N", N from 1 to 256.
    {"--threads 2 passes", {"--threads", "2", "MISSING", "OUT", "0.25"}, 1, false, "read error"},
    {"--threads=256 passes", {"--threads=256", "MISSING", "OUT", "0.25"}, 1, false, "read error"},
    {"--threads 0", {"--threads", "0", "STREAM", "OUT", "0.25"}, 1, false, BAD_THREADS},
    {"--threads=257", {"--threads=257", "STREAM", "OUT", "0.25"}, 1, false, BAD_THREADS},
    {"--threads=-3", {"--threads=-3", "STREAM", "OUT", "0.25"}, 1, false, BAD_THREADS},
    {"--threads 2.5", {"--threads", "2.5", "STREAM", "OUT", "0.25"}, 1, false, BAD_THREADS},
    {"bad thread count before every other check", {"--threads", "x", "MISSING", "NODIR", "0"}, 1, false,
     BAD_THREADS},
    {"--threads and two more arguments", {"--threads", "2", "STREAM", "OUT"}, 0, true, nullptr},
    {"--threads=2 and four more arguments", {"--threads=2", "STREAM", "OUT", "0.25", "x"}, 0, true, nullptr},
    {"--threads last", {"STREAM", "OUT", "0.25", "--threads=2"}, 0, true, nullptr},
};

// No row decodes anything: each one ends in the usage line or an error. That is why all rows can
// share one stream and why the outfile must not exist after any of them.
TEST_P(DecoderProgram, CommandLineTable)
{
    const std::string stream = encode(32, 32, 1, "0.25");
    // This copy is compared after each run, which would reveal a write to the stream through its
    // own name, the hard link or the symbolic link.
    const std::vector<uint8_t> original = read_file(stream);
    ASSERT_EQ(link(stream.c_str(), path("stream.link").c_str()), 0);
    ASSERT_EQ(symlink(stream.c_str(), path("stream.symlink").c_str()), 0);
    const std::string output = path("out.yuv");
    for (const Command_Case& c : COMMAND_CASES) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> args;
        for (const std::string& arg : c.args) {
            // Only a whole word is replaced by a path. Anything else, such as "0.25" or
            // "--threads", reaches the program as written.
            if (arg == "STREAM") args.push_back(stream);
            else if (arg == "MISSING") args.push_back(path("missing.bin"));
            else if (arg == "OUT") args.push_back(output);
            else if (arg == "NODIR") args.push_back(path("no/such/dir/out.yuv"));
            else if (arg == "LINK") args.push_back(path("stream.link"));
            else if (arg == "SYMLINK") args.push_back(path("stream.symlink"));
            else args.push_back(arg);
        }
        const Program_Result result = run_program(decoder(), args);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.out, c.usage ? usage_line() : "");
        EXPECT_EQ(result.err, c.message ? framed_error(c.message) : "");
        EXPECT_FALSE(file_exists(output)) << "the run created its outfile";
        EXPECT_EQ(read_file(stream), original);
        // If a run did create the outfile, removing it keeps that one failure from spreading to
        // the rows after it.
        std::remove(output.c_str());
    }
}

// The encoded rate itself is allowed: 0.25 passes here, while the command table has 0.251 refused.
TEST_P(DecoderProgram, AcceptsEveryRateUpToTheEncodedOne)
{
    const std::string stream = encode(32, 32, 1, "0.25");
    for (const char* rate : {"0.25", "0.2499", "0.125", "0.001"}) {
        SCOPED_TRACE(rate);
        const std::string output = path("out.yuv");
        const Program_Result result = run_program(decoder(), {stream, output, rate});
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, "Decoding GOP 0...\n");
        EXPECT_EQ(result.err, "");
        // A lower rate costs quality, not frames: even at 0.001 the output holds all 16 frames at
        // full size.
        EXPECT_EQ(read_file(output).size(), gop_bytes(32, 32));
    }
}

TEST_P(DecoderProgram, PrintsOneLinePerGopAndNothingElse)
{
    const std::string stream = encode(32, 32, 3, "0.3");
    const Program_Result result = run_program(decoder(), {stream, path("out.yuv"), "0.2"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "Decoding GOP 0...\nDecoding GOP 1...\nDecoding GOP 2...\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(read_file(path("out.yuv")).size(), 3 * gop_bytes(32, 32));
}

// A stream header of any luma size, followed by one empty GOP.
void write_header_stream(const std::string& path, int32_t rows, int32_t cols)
{
    Arithmetic_Encoder coder;
    start_encoder(coder);
    // The first five bytes of a stream are the patch byte and the encoded rate as a float. The
    // rate of 0.25 written next lets the tests' request for 0.25 pass the rate check, so the run
    // gets as far as the picture size.
    write_raw_byte(coder, 0x00);
    write_raw_float(coder, 0.25f);
    // Sizes are stored in units of four, less one: 32 becomes 7, 24 becomes 5 and 4 becomes 0. The
    // field can therefore hold sizes the decoder must refuse.
    encode_bits(coder, SIZE_FIELD_BITS, (rows >> 2) - 1);
    encode_bits(coder, SIZE_FIELD_BITS, (cols >> 2) - 1);
    encode_bits(coder, SIZE_FIELD_BITS, 0);
    encode_bits(coder, TOP_PLANE_BITS, 0);
    for (int32_t i = 0; i < 6; ++i) encode_bits(coder, MEAN_BYTE_BITS, 0);
    // An arithmetic coder holds back its last bits until it is flushed, so the flush has to come
    // before the raw byte that follows the header.
    flush_encoder(coder);
    write_raw_byte(coder, 0x00);
    flush_encoder(coder);
    write_file(path, coder.block);
}

// The sizes are all multiples of four, so the header stores them exactly and the refusal comes
// from the decoder's own check. Each case has at least one bad side, and the first five pair it
// with a valid 32, in either position.
TEST_P(DecoderProgram, RejectsLumaSizesOutsideTheGeometry)
{
    struct Size_Case {
        int32_t rows, cols;
    };
    const Size_Case cases[] = {{24, 32}, {28, 32}, {36, 32}, {32, 24}, {32, 36}, {4, 4}};
    for (const Size_Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rows << "x" << c.cols);
        const std::string stream = path("header.bin");
        write_header_stream(stream, c.rows, c.cols);
        const Program_Result result = run_program(decoder(), {stream, path("out.yuv"), "0.25"});
        EXPECT_EQ(result.status, 1);
        // The progress line is already out when the size is refused, so this error differs from
        // the rate and length errors, which leave standard output empty.
        EXPECT_EQ(result.out, "Decoding GOP 0...\n");
        EXPECT_EQ(result.err, framed_error("invalid Image_BW dimension"));
    }
}

TEST_P(DecoderProgram, RejectsAFileTooShortForItsFirstFiveBytes)
{
    // These are an empty file, a patch byte with no rate, and a rate that lacks its last byte.
    for (size_t length : {0, 1, 4}) {
        SCOPED_TRACE(length);
        const std::string stream = path("short.bin");
        write_file(stream, std::vector<uint8_t>(length, 0x80));
        const std::string output = path("out.yuv");
        const Program_Result result = run_program(decoder(), {stream, output, "0.25"});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, framed_error("compressed file is too short"));
        EXPECT_FALSE(file_exists(output));
    }
}

TEST_P(DecoderProgram, ReportsABlockThatCannotBeOne)
{
    // One way to damage a two-GOP stream. Either a patch byte is overwritten or, when keep is not
    // 0, the file is cut and patch is ignored.
    struct Damage_Case {
        const char* label;
        const char* encoded_rate;
        const char* requested_rate;
        bool last_block;  // damage the last block's patch byte, else block 0's
        uint8_t patch;
        size_t keep;  // bytes kept after block 0 (0: the whole file)
        const char* message;
    };
    const char* const outside = "corrupt stream: GOP block outside the file";
    const char* const empty = "corrupt stream: GOP block shorter than 1 byte";
    const char* const headerless = "corrupt stream: GOP block shorter than its header";
    // At rate 0.05 the budget is 101 bytes: a patch byte of 0 says the block is 27
    // bytes long before it starts, a patch byte of 27 that it is 0 bytes long, and
    // 27 + n that it is n bytes long. Block 0 holds at least 17 bytes, the others 8.
    const Damage_Case cases[] = {
        {"last block claims 127 bytes over", "0.25", "0.25", true, 0xFF, 0, outside},
        {"last block claims 127 bytes over, lower rate", "0.25", "0.1", true, 0xFF, 0, outside},
        {"block 0 ends before it starts", "0.05", "0.05", false, 0x00, 0, empty},
        {"block 0 is empty", "0.05", "0.05", false, 27, 0, empty},
        {"block 0 is 1 byte long", "0.05", "0.05", false, 28, 0, headerless},
        {"block 0 is 16 bytes long", "0.05", "0.05", false, 43, 0, headerless},
        {"block 0 is 16 bytes long, lower rate", "0.05", "0.01", false, 43, 0, headerless},
        {"last block is empty", "0.05", "0.05", true, 27, 0, empty},
        {"last block is 7 bytes long", "0.05", "0.05", true, 34, 0, headerless},
        {"file cut 20 bytes into block 1", "0.25", "0.005", false, 0, 20, outside},
    };
    // Each case encodes afresh, because the rates differ and the case before left a damaged file
    // under the same name.
    for (const Damage_Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string stream = encode(32, 32, 2, c.encoded_rate);
        std::vector<uint8_t> bytes = read_file(stream);
        // The budget follows from the encoded rate, not the requested one, since the encoder laid
        // out the blocks by it.
        const int64_t budget = gop_budget_for(32, 32, std::stof(c.encoded_rate));
        // A block's length is the budget plus its patch byte less PATCH_BIAS, and block 0 starts
        // the file, so its length is also the offset of block 1. This must be worked out before
        // bytes[0] is overwritten. At a budget of 101, a patch byte of 43 gives 16 bytes, one
        // short of block 0's header, and 34 gives 7, one short of a later block's header.
        const size_t second_block = static_cast<size_t>(budget + bytes[0] - PATCH_BIAS);
        // Block 1's patch byte must lie inside the file, or the write below would go past the end
        // of the vector.
        ASSERT_LT(second_block + 2, bytes.size());
        if (c.keep != 0) {
            // The cut keeps block 1's patch byte, so its length is still known and reaches beyond
            // the file. The requested rate of 0.005 needs little of the block, yet the missing
            // part must still be reported.
            bytes.resize(second_block + c.keep);
        } else {
            bytes[c.last_block ? second_block : 0] = c.patch;
        }
        write_file(stream, bytes);
        const Program_Result result = run_program(decoder(), {stream, path("out.yuv"), c.requested_rate});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, framed_error(c.message));
    }
}

TEST_P(DecoderProgram, ReportsAFileSizeLimit)
{
    const std::string stream = encode(32, 32, 2, "0.25");
    // A few KiB, less than one GOP of frames: the write fails instead of the signal ending the process.
    Run_Options limited;
    // Passing the limit raises SIGXFSZ, which by default kills the process. An exit status of 1
    // with the message shows that the decoder was still running to report the failed write.
    limited.file_size_limit = 4096;
    const Program_Result result = run_program(decoder(), {stream, path("out.yuv"), "0.25"}, limited);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, framed_error("write error"));
}

TEST_P(DecoderProgram, ReportsAFullDisk)
{
    // On Linux, /dev/full opens normally but fails each write with "no space left", so the error
    // has to be noticed when writing or closing rather than when opening. Other systems may lack
    // the device.
    if (!file_exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    const std::string stream = encode(32, 32, 2, "0.25");
    const Program_Result result = run_program(decoder(), {stream, "/dev/full", "0.25"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, framed_error("write error"));
}

TEST_P(DecoderProgram, ReadsItsInputFrontToBack)
{
    // A pipe cannot seek: the decoder reads the unread part of each block and drops it.
    const std::string stream = encode(32, 32, 3, "0.4");
    for (const char* rate : {"0.4", "0.1"}) {
        SCOPED_TRACE(rate);
        const Program_Result direct = run_program(decoder(), {stream, path("direct.yuv"), rate});
        ASSERT_EQ(direct.status, 0) << direct.err;
        // The paths are passed as positional parameters, so the shell does not split or interpret
        // them. A pipeline returns the status of its last command, which here is the decoder and
        // not cat.
        const Program_Result piped =
            run_shell("cat \"$1\" | \"$2\" /dev/stdin \"$3\" \"$4\"", {stream, decoder(), path("piped.yuv"), rate});
        EXPECT_EQ(piped.status, 0) << piped.err;
        EXPECT_EQ(piped.out, direct.out);
        EXPECT_EQ(piped.err, "");
        EXPECT_EQ(read_file(path("piped.yuv")), read_file(path("direct.yuv")));
    }
}

TEST_P(DecoderProgram, TouchesAnExistingOutputOnlyFromTheFirstFrameOn)
{
    const std::string output = path("out.yuv");
    // The old content is three GOPs long and the new output at most two, so any old bytes left
    // behind the new frames would show up in the comparison.
    const std::vector<uint8_t> old(3 * gop_bytes(32, 32), 0x55);
    const std::string stream = encode(32, 32, 2, "0.25");
    const std::vector<uint8_t> good = read_file(stream);

    // Errors before any frame: the file keeps every byte.
    struct Early_Case {
        const char* label;
        std::vector<uint8_t> bytes;
        const char* rate;
        const char* message;
    };
    // The header gives 24 rows, one of the sizes refused by the geometry test, and a rate of 0.25
    // that the request matches. The run thus fails on the picture size alone.
    write_header_stream(path("header.bin"), 24, 32);
    const Early_Case early[] = {
        {"a rate above the stored one", good, "0.5", "request rate larger than encoded rate."},
        {"a file too short", {0x80, 0x00}, "0.25", "compressed file is too short"},
        {"a picture size no encoder writes", read_file(path("header.bin")), "0.25", "invalid Image_BW dimension"},
    };
    for (const Early_Case& c : early) {
        SCOPED_TRACE(c.label);
        // Both files are written again for every case, so each run starts from the full old output
        // and its own stream.
        write_file(output, old);
        write_file(stream, c.bytes);
        const Program_Result result = run_program(decoder(), {stream, output, c.rate});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, framed_error(c.message));
        EXPECT_EQ(read_file(output), old);
    }

    // An error in GOP 1 leaves GOP 0's frames, and a clean run the frames alone.
    write_file(stream, good);
    ASSERT_EQ(run_program(decoder(), {stream, path("reference.yuv"), "0.25"}).status, 0);
    const std::vector<uint8_t> frames = read_file(path("reference.yuv"));
    ASSERT_EQ(frames.size(), 2 * gop_bytes(32, 32));
    // This is the offset of block 1, found from the budget and block 0's patch byte as in the
    // damage test. Keeping 20 bytes beyond it leaves GOP 0 whole and GOP 1 incomplete.
    const int64_t second_block = gop_budget_for(32, 32, 0.25f) + good[0] - PATCH_BIAS;
    write_file(stream, std::vector<uint8_t>(good.begin(), good.begin() + second_block + 20));
    write_file(output, old);
    const Program_Result cut = run_program(decoder(), {stream, output, "0.25"});
    EXPECT_EQ(cut.err, framed_error("corrupt stream: GOP block outside the file"));
    // The output must be exactly one GOP long. This shows that the old three GOPs were cut away
    // once frames arrived, and that the failed run kept the frames it had already written.
    EXPECT_EQ(read_file(output), std::vector<uint8_t>(frames.begin(), frames.begin() + gop_bytes(32, 32)));

    write_file(stream, good);
    write_file(output, old);
    EXPECT_EQ(run_program(decoder(), {stream, output, "0.25"}).status, 0);
    EXPECT_EQ(read_file(output), frames);
}

TEST_P(DecoderProgram, ClosedStandardDescriptorsNeverReceiveTheFrames)
{
    const std::string stream = encode(32, 32, 2, "0.25");
    ASSERT_EQ(run_program(decoder(), {stream, path("reference.yuv"), "0.25"}).status, 0);
    // The shell closes descriptors 0, 1 and 2 and then becomes the decoder. Since open() returns
    // the lowest free number, a file opened by the decoder could become descriptor 1 and take in
    // the progress lines, which the comparison with the reference would reveal.
    const Program_Result result =
        run_shell("exec \"$@\" <&- >&- 2>&-", {decoder(), stream, path("out.yuv"), "0.25"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(read_file(path("out.yuv")), read_file(path("reference.yuv")));
}

TEST_P(DecoderProgram, AThreadCountChangesNoFrame)
{
    const std::string stream = encode(32, 32, 3, "0.3");
    // The reference run has no thread option, so the runs below are compared with the program's
    // default behaviour.
    ASSERT_EQ(run_program(decoder(), {stream, path("reference.yuv"), "0.2"}).status, 0);
    // One run uses the two-word form of the option and the other the form with an equals sign.
    for (const std::vector<std::string>& option :
         {std::vector<std::string>{"--threads", "1"}, std::vector<std::string>{"--threads=4"}}) {
        SCOPED_TRACE(option.back());
        std::vector<std::string> args = option;
        // The option has to stand before the three file and rate arguments; placed last, it only
        // brings up the usage line.
        for (const std::string& arg : {stream, path("out.yuv"), std::string("0.2")}) args.push_back(arg);
        const Program_Result result = run_program(decoder(), args);
        EXPECT_EQ(result.status, 0) << result.err;
        // The progress lines must stay complete and in GOP order, even when four threads share the
        // work.
        EXPECT_EQ(result.out, "Decoding GOP 0...\nDecoding GOP 1...\nDecoding GOP 2...\n");
        EXPECT_EQ(read_file(path("out.yuv")), read_file(path("reference.yuv")));
    }
}

// A TEST_P body runs only for the parameters it is instantiated with, so this line is what makes
// the tests above run, once for each layout.
INSTANTIATE_FOR_BOTH_LAYOUTS(DecoderProgram);

}  // namespace
