// The decoder program as a user meets it: its command line, the rate checks, and
// how it reports files it cannot use (missing, too short, damaged, unwritable).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/numeric.h"
#include "core/stream_format.h"
#include "encoder/arithmetic_encoder.h"
#include "tests/test_support.h"
#include "tools/sample_generator.h"

namespace {

constexpr Chroma_Layout LAYOUT = CHROMA_FORMAT == 420 ? Chroma_Layout::yuv420 : Chroma_Layout::yuv422;

// Bytes of one GOP of decoded frames at this luma size.
size_t gop_bytes(int32_t height, int32_t width)
{
    return static_cast<size_t>(16 * frame_bytes(height, width, LAYOUT));
}

class DecoderProgram : public Scratch_Dir {
protected:
    // Encodes a generated clip with this variant's encoder and returns the stream's path.
    std::string encode(int32_t height, int32_t width, int32_t gop_count, const std::string& rate)
    {
        const std::string input = path("in.yuv");
        const std::string stream = path("stream.bin");
        EXPECT_TRUE(write_sample_file({height, width, 16 * gop_count, LAYOUT, 11}, input.c_str()));
        const Program_Result result = run_program(
            ENCODER_PATH,
            {input, stream, std::to_string(height), std::to_string(width), std::to_string(gop_count), rate});
        EXPECT_EQ(result.status, 0) << result.err;
        return stream;
    }
};

std::string usage_line()
{
    return std::string("Usage: ") + DECODER_PATH + " decoded_file outfile bitrate\n";
}

struct Command_Case {
    const char* label;
    std::vector<std::string> args;  // STREAM, MISSING, OUT and NODIR stand for paths in the scratch directory
    int status;
    bool usage;
    const char* message;  // the fatal error, when status is 1
};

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
};

TEST_F(DecoderProgram, CommandLineTable)
{
    const std::string stream = encode(32, 32, 1, "0.25");
    const std::string output = path("out.yuv");
    for (const Command_Case& c : COMMAND_CASES) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> args;
        for (const std::string& arg : c.args) {
            if (arg == "STREAM") args.push_back(stream);
            else if (arg == "MISSING") args.push_back(path("missing.bin"));
            else if (arg == "OUT") args.push_back(output);
            else if (arg == "NODIR") args.push_back(path("no/such/dir/out.yuv"));
            else args.push_back(arg);
        }
        const Program_Result result = run_program(DECODER_PATH, args);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.out, c.usage ? usage_line() : "");
        EXPECT_EQ(result.err, c.message ? framed_error(c.message) : "");
        EXPECT_FALSE(file_exists(output)) << "the run created its outfile";
        std::remove(output.c_str());
    }
}

TEST_F(DecoderProgram, AcceptsEveryRateUpToTheEncodedOne)
{
    const std::string stream = encode(32, 32, 1, "0.25");
    for (const char* rate : {"0.25", "0.2499", "0.125", "0.001"}) {
        SCOPED_TRACE(rate);
        const std::string output = path("out.yuv");
        const Program_Result result = run_program(DECODER_PATH, {stream, output, rate});
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, "Decoding GOP 0...\n");
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(read_file(output).size(), gop_bytes(32, 32));
    }
}

TEST_F(DecoderProgram, PrintsOneLinePerGopAndNothingElse)
{
    const std::string stream = encode(32, 32, 3, "0.3");
    const Program_Result result = run_program(DECODER_PATH, {stream, path("out.yuv"), "0.2"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "Decoding GOP 0...\nDecoding GOP 1...\nDecoding GOP 2...\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(read_file(path("out.yuv")).size(), 3 * gop_bytes(32, 32));
}

// A stream header of any luma size, followed by one empty GOP.
void write_header_stream(const std::string& path, int32_t rows, int32_t cols)
{
    Arithmetic_Encoder coder;
    start_encoder(coder, path.c_str());
    write_raw_byte(coder, 0x00);
    write_raw_float(coder, 0.25f);
    encode_bits(coder, SIZE_FIELD_BITS, (rows >> 2) - 1);
    encode_bits(coder, SIZE_FIELD_BITS, (cols >> 2) - 1);
    encode_bits(coder, SIZE_FIELD_BITS, 0);
    encode_bits(coder, TOP_PLANE_BITS, 0);
    for (int32_t i = 0; i < 6; ++i) encode_bits(coder, MEAN_BYTE_BITS, 0);
    flush_encoder(coder);
    write_raw_byte(coder, 0x00);
    close_encoder(coder);
}

TEST_F(DecoderProgram, RejectsLumaSizesOutsideTheGeometry)
{
    struct Size_Case {
        int32_t rows, cols;
    };
    const Size_Case cases[] = {{24, 32}, {28, 32}, {36, 32}, {32, 24}, {32, 36}, {4, 4}};
    for (const Size_Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rows << "x" << c.cols);
        const std::string stream = path("header.bin");
        write_header_stream(stream, c.rows, c.cols);
        const Program_Result result = run_program(DECODER_PATH, {stream, path("out.yuv"), "0.25"});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "Decoding GOP 0...\n");
        EXPECT_EQ(result.err, framed_error("invalid Image_BW dimension"));
    }
}

TEST_F(DecoderProgram, RejectsAFileTooShortForItsFirstFiveBytes)
{
    for (size_t length : {0, 1, 4}) {
        SCOPED_TRACE(length);
        const std::string stream = path("short.bin");
        write_file(stream, std::vector<uint8_t>(length, 0x80));
        const std::string output = path("out.yuv");
        const Program_Result result = run_program(DECODER_PATH, {stream, output, "0.25"});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, framed_error("compressed file is too short"));
        EXPECT_FALSE(file_exists(output));
    }
}

TEST_F(DecoderProgram, ReportsABlockOutsideTheFile)
{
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
    // At rate 0.05 the budget is 101 bytes: a patch byte of 0 says the block is 27
    // bytes long, a patch byte of 27 that it is 0 bytes long.
    const Damage_Case cases[] = {
        {"last block claims 127 bytes over", "0.25", "0.25", true, 0xFF, 0, outside},
        {"last block claims 127 bytes over, lower rate", "0.25", "0.1", true, 0xFF, 0, outside},
        {"block 0 ends before it starts", "0.05", "0.05", false, 0x00, 0, "corrupt stream: GOP block shorter than 1 byte"},
        {"block 0 is empty", "0.05", "0.05", false, 27, 0, "corrupt stream: GOP block shorter than 1 byte"},
        {"file cut 20 bytes into block 1", "0.25", "0.005", false, 0, 20, outside},
    };
    for (const Damage_Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string stream = encode(32, 32, 2, c.encoded_rate);
        std::vector<uint8_t> bytes = read_file(stream);
        const int64_t budget = gop_budget_for(32, 32, std::stof(c.encoded_rate));
        const size_t second_block = static_cast<size_t>(budget + bytes[0] - PATCH_BIAS);
        ASSERT_LT(second_block + 2, bytes.size());
        if (c.keep != 0) {
            bytes.resize(second_block + c.keep);
        } else {
            bytes[c.last_block ? second_block : 0] = c.patch;
        }
        write_file(stream, bytes);
        const Program_Result result = run_program(DECODER_PATH, {stream, path("out.yuv"), c.requested_rate});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, framed_error(c.message));
    }
}

TEST_F(DecoderProgram, ReportsAFileSizeLimit)
{
    const std::string stream = encode(32, 32, 2, "0.25");
    // A few KiB, less than one GOP of frames: the write fails instead of the signal ending the process.
    const Program_Result result =
        run_program("/bin/sh", {"-c", "ulimit -f 4 && exec \"$0\" \"$@\"", DECODER_PATH, stream, path("out.yuv"), "0.25"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, framed_error("write error"));
}

TEST_F(DecoderProgram, ReportsAFullDisk)
{
    if (!file_exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    const std::string stream = encode(32, 32, 2, "0.25");
    const Program_Result result = run_program(DECODER_PATH, {stream, "/dev/full", "0.25"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, framed_error("write error"));
}

}  // namespace
