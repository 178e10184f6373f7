// The encoder program as a user meets it: its command line, the checks on the
// arguments and their order, its file errors, and what it prints.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/test_support.h"
#include "tools/sample_generator.h"

namespace {

constexpr Chroma_Layout LAYOUT = CHROMA_FORMAT == 420 ? Chroma_Layout::yuv420 : Chroma_Layout::yuv422;

using EncoderProgram = Scratch_Dir;

std::string usage_line()
{
    return std::string("Usage: ") + ENCODER_PATH + " infile codefile height width GOP bitrate\n";
}

struct Command_Case {
    const char* label;
    std::vector<std::string> args;  // IN, MISSING, OUT and NODIR stand for paths in the scratch directory
    bool usage;                     // prints the usage line and ends with status 0
    const char* message;            // otherwise the fatal error reported
};

// Every run here stops before a GOP is coded: either on the usage line, on a
// rejected argument, or on opening a file. Cases that pass every argument check
// name a missing input, so that "read error" shows the checks are behind them.
const Command_Case COMMAND_CASES[] = {
    {"no arguments", {}, true, nullptr},
    {"five arguments", {"IN", "OUT", "32", "32", "1"}, true, nullptr},
    {"seven arguments", {"IN", "OUT", "32", "32", "1", "0.5", "extra"}, true, nullptr},

    {"height 8193", {"IN", "OUT", "8193", "32", "1", "0.5"}, false, "image is too large!"},
    {"width 8193", {"IN", "OUT", "32", "8193", "1", "0.5"}, false, "image is too large!"},
    {"8192x8192 passes the checks", {"MISSING", "OUT", "8192", "8192", "1", "0.5"}, false, "read error"},
    {"oversized with every other argument bad", {"IN", "OUT", "8193", "24", "0", "abc"}, false,
     "image is too large!"},

    {"rate 0", {"IN", "OUT", "32", "32", "1", "0"}, false, "input rate needs to be larger than 0!"},
    {"rate -1", {"IN", "OUT", "32", "32", "1", "-1"}, false, "input rate needs to be larger than 0!"},
    {"rate abc", {"IN", "OUT", "32", "32", "1", "abc"}, false, "input rate needs to be larger than 0!"},
    {"rate nan", {"IN", "OUT", "32", "32", "1", "nan"}, false, "input rate needs to be larger than 0!"},
    {"rate 1e30", {"IN", "OUT", "32", "32", "1", "1e30"}, false, "input rate is too large"},
    {"bad rate before bad GOP count and size", {"IN", "OUT", "24", "32", "0", "0"}, false,
     "input rate needs to be larger than 0!"},

    {"GOP 0", {"IN", "OUT", "32", "32", "0", "0.5"}, false, "GOP count must be from 1 to 2048"},
    {"GOP -1", {"IN", "OUT", "32", "32", "-1", "0.5"}, false, "GOP count must be from 1 to 2048"},
    {"GOP 2049", {"IN", "OUT", "32", "32", "2049", "0.5"}, false, "GOP count must be from 1 to 2048"},
    {"GOP abc", {"IN", "OUT", "32", "32", "abc", "0.5"}, false, "GOP count must be from 1 to 2048"},
    {"GOP 2048 passes", {"MISSING", "OUT", "32", "32", "2048", "0.5"}, false, "read error"},
    {"bad GOP count before bad size", {"IN", "OUT", "24", "36", "2049", "0.5"}, false,
     "GOP count must be from 1 to 2048"},

    {"height 24", {"IN", "OUT", "24", "32", "1", "0.5"}, false,
     "image height and width must be multiples of 8, at least 32"},
    {"width 24", {"IN", "OUT", "32", "24", "1", "0.5"}, false,
     "image height and width must be multiples of 8, at least 32"},
    {"height 36", {"IN", "OUT", "36", "32", "1", "0.5"}, false,
     "image height and width must be multiples of 8, at least 32"},
    {"width 44", {"IN", "OUT", "32", "44", "1", "0.5"}, false,
     "image height and width must be multiples of 8, at least 32"},
    {"height 0", {"IN", "OUT", "0", "32", "1", "0.5"}, false,
     "image height and width must be multiples of 8, at least 32"},
    {"negative width", {"IN", "OUT", "32", "-32", "1", "0.5"}, false,
     "image height and width must be multiples of 8, at least 32"},
    {"width 0", {"IN", "OUT", "32", "0", "1", "0.5"}, false,
     "image height and width must be multiples of 8, at least 32"},
    {"height -8", {"IN", "OUT", "-8", "32", "1", "0.5"}, false,
     "image height and width must be multiples of 8, at least 32"},
    {"width -8", {"IN", "OUT", "32", "-8", "1", "0.5"}, false,
     "image height and width must be multiples of 8, at least 32"},
    {"height 30", {"IN", "OUT", "30", "32", "1", "0.5"}, false,
     "image height and width must be multiples of 8, at least 32"},
    {"width 30", {"IN", "OUT", "32", "30", "1", "0.5"}, false,
     "image height and width must be multiples of 8, at least 32"},
    {"width 36", {"IN", "OUT", "32", "36", "1", "0.5"}, false,
     "image height and width must be multiples of 8, at least 32"},
    // Integers are read up to the first character that is not a digit.
    {"height 1e9 reads as 1", {"IN", "OUT", "1e9", "32", "1", "0.5"}, false,
     "image height and width must be multiples of 8, at least 32"},
    {"width 1e9 reads as 1", {"IN", "OUT", "32", "1e9", "1", "0.5"}, false,
     "image height and width must be multiples of 8, at least 32"},
    {"height 1000000000 is too large", {"IN", "OUT", "1000000000", "32", "1", "0.5"}, false, "image is too large!"},
    {"bad size before rate too large", {"IN", "OUT", "32", "36", "1", "1e30"}, false,
     "image height and width must be multiples of 8, at least 32"},
    {"32x32 passes", {"MISSING", "OUT", "32", "32", "1", "0.5"}, false, "read error"},
    {"120x160 passes", {"MISSING", "OUT", "120", "160", "1", "0.5"}, false, "read error"},

    // 2 x 32 x 32 x 2^20 - 1 is the largest budget there is; one more bit per pixel is too many.
    {"largest budget at 32x32", {"MISSING", "OUT", "32", "32", "1", "1048576"}, false, "read error"},
    {"budget over int32 at 32x32", {"IN", "OUT", "32", "32", "1", "1048577"}, false, "input rate is too large"},
    {"rate 16 at 8192x8192", {"MISSING", "OUT", "8192", "8192", "1", "16"}, false, "read error"},
    {"rate 17 at 8192x8192", {"IN", "OUT", "8192", "8192", "1", "17"}, false, "input rate is too large"},
    {"infinite rate", {"IN", "OUT", "32", "32", "1", "inf"}, false, "input rate is too large"},

    {"missing input, uncreatable output", {"MISSING", "NODIR", "32", "32", "1", "0.5"}, false, "read error"},
    {"output in a missing directory", {"IN", "NODIR", "32", "32", "1", "0.5"}, false, "write error"},
};

TEST_F(EncoderProgram, CommandLineTable)
{
    const std::string input = path("in.yuv");
    ASSERT_TRUE(write_sample_file({32, 32, 16, LAYOUT, 3}, input.c_str()));
    const std::string output = path("out.bin");
    for (const Command_Case& c : COMMAND_CASES) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> args;
        for (const std::string& arg : c.args) {
            if (arg == "IN") args.push_back(input);
            else if (arg == "MISSING") args.push_back(path("missing.yuv"));
            else if (arg == "OUT") args.push_back(output);
            else if (arg == "NODIR") args.push_back(path("no/such/dir/out.bin"));
            else args.push_back(arg);
        }
        const Program_Result result = run_program(ENCODER_PATH, args);
        if (c.usage) {
            EXPECT_EQ(result.status, 0);
            EXPECT_EQ(result.out, usage_line());
            EXPECT_EQ(result.err, "");
        } else {
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.out, "");
            EXPECT_EQ(result.err, framed_error(c.message));
        }
        EXPECT_FALSE(file_exists(output)) << "the run created its codefile";
        std::remove(output.c_str());
    }
}

TEST_F(EncoderProgram, ReportsAnInputThatCannotBeRead)
{
    // A directory opens for reading but every read of it fails.
    const Program_Result result = run_program(ENCODER_PATH, {path(""), path("out.bin"), "32", "32", "1", "0.5"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "Encoding GOP 0...\n");
    EXPECT_EQ(result.err, framed_error("read error"));
}

TEST_F(EncoderProgram, ReportsAFullDisk)
{
    if (!file_exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    const std::string input = path("in.yuv");
    ASSERT_TRUE(write_sample_file({32, 32, 32, LAYOUT, 3}, input.c_str()));
    for (const char* rate : {"0.05", "4"}) {  // a file smaller and one larger than a stdio buffer
        SCOPED_TRACE(rate);
        const Program_Result result = run_program(ENCODER_PATH, {input, "/dev/full", "32", "32", "2", rate});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, framed_error("write error"));
        EXPECT_EQ(result.out.find("Compressed file size"), std::string::npos);
    }
}

TEST_F(EncoderProgram, ReportsAFileSizeLimit)
{
    const std::string input = path("in.yuv");
    ASSERT_TRUE(write_sample_file({32, 32, 32, LAYOUT, 3}, input.c_str()));
    // The limit is a few KiB, the stream about 16 KiB: the write fails instead of the signal ending the process.
    const Program_Result result = run_program(
        "/bin/sh", {"-c", "ulimit -f 4 && exec \"$0\" \"$@\"", ENCODER_PATH, input, path("out.bin"), "32", "32", "2", "4"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, framed_error("write error"));
}

struct Summary_Case {
    int32_t height, width, gop_count;
    const char* rate;
};

TEST_F(EncoderProgram, PrintsOneLinePerGopAndTheFileSize)
{
    const Summary_Case cases[] = {{32, 32, 1, "0.25"}, {32, 32, 3, "0.5"}, {48, 80, 2, "1.3"}, {144, 176, 1, "0.1"}};
    for (const Summary_Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.height << "x" << c.width << ", " << c.gop_count << " GOPs at " << c.rate);
        const std::string input = path("in.yuv");
        const std::string stream = path("out.bin");
        ASSERT_TRUE(write_sample_file({c.height, c.width, 16 * c.gop_count, LAYOUT, 5}, input.c_str()));
        const Program_Result result = run_program(
            ENCODER_PATH,
            {input, stream, std::to_string(c.height), std::to_string(c.width), std::to_string(c.gop_count), c.rate});
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");

        const long size = static_cast<long>(read_file(stream).size());
        // The factor 8 / (height x width x 16) is held at single precision.
        const float factor = static_cast<float>(8.0 / (c.height * c.width * 16));
        char summary[128];
        std::snprintf(summary, sizeof summary, "\n  Compressed file size = %ld bytes (%6.3f bits/pixel).\n", size,
                      static_cast<double>(size) * factor / c.gop_count);
        std::string expected;
        for (int32_t g = 0; g < c.gop_count; ++g) expected += "Encoding GOP " + std::to_string(g) + "...\n";
        EXPECT_EQ(result.out, expected + summary);
    }
}

}  // namespace
