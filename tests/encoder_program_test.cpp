// The encoder program as a user meets it: its command line, the checks on the
// arguments and their order, its file errors, how it replaces its output, and what
// it prints.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/layout_programs.h"
#include "tests/test_support.h"
#include "tools/sample_generator.h"

using namespace swell;

namespace {

using EncoderProgram = Layout_Test;

// The line holds the program path exactly as it is passed to run_program, so the test expects the
// encoder to print back the name it was started by. The whole of standard output is compared with
// this string, including the newline.
std::string usage_line(const char* encoder)
{
    return std::string("Usage: ") + encoder + " infile codefile height width GOP bitrate\n";
}

// One row of the command-line table. The words IN, MISSING and so on in args are replaced by real
// paths just before the run; any other argument reaches the program unchanged.
struct Command_Case {
    const char* label;
    // IN, MISSING, OUT, NODIR, LINK (a hard link to IN) and SYMLINK (a symbolic link
    // to IN) stand for paths in the scratch directory.
    std::vector<std::string> args;
    bool usage;           // prints the usage line and ends with status 0
    // Null in the usage rows, where it is not read. A row with usage false must set it, because it
    // is passed to framed_error.
    const char* message;  // otherwise the error reported
};

// The two halves of the rule fail separately in the table: 24 is a multiple of 8 but below 32, 36
// is above 32 but not a multiple of 8, and 30 breaks both.
const char* const BAD_SIZE = "image height and width must be multiples of 8, at least 32";
// Expected for a count outside 1 to 256 and for text that is not purely digits, such as "+4", "4x"
// or " 4". Leading zeros are accepted, so "007" passes.
const char* const BAD_THREADS = "invalid thread count";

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

    {"height 24", {"IN", "OUT", "24", "32", "1", "0.5"}, false, BAD_SIZE},
    {"width 24", {"IN", "OUT", "32", "24", "1", "0.5"}, false, BAD_SIZE},
    {"height 36", {"IN", "OUT", "36", "32", "1", "0.5"}, false, BAD_SIZE},
    {"width 44", {"IN", "OUT", "32", "44", "1", "0.5"}, false, BAD_SIZE},
    {"height 0", {"IN", "OUT", "0", "32", "1", "0.5"}, false, BAD_SIZE},
    {"negative width", {"IN", "OUT", "32", "-32", "1", "0.5"}, false, BAD_SIZE},
    {"width 0", {"IN", "OUT", "32", "0", "1", "0.5"}, false, BAD_SIZE},
    {"height -8", {"IN", "OUT", "-8", "32", "1", "0.5"}, false, BAD_SIZE},
    {"width -8", {"IN", "OUT", "32", "-8", "1", "0.5"}, false, BAD_SIZE},
    {"height 30", {"IN", "OUT", "30", "32", "1", "0.5"}, false, BAD_SIZE},
    {"width 30", {"IN", "OUT", "32", "30", "1", "0.5"}, false, BAD_SIZE},
    {"width 36", {"IN", "OUT", "32", "36", "1", "0.5"}, false, BAD_SIZE},
    // Integers are read up to the first character that is not a digit.
    {"height 1e9 reads as 1", {"IN", "OUT", "1e9", "32", "1", "0.5"}, false, BAD_SIZE},
    {"width 1e9 reads as 1", {"IN", "OUT", "32", "1e9", "1", "0.5"}, false, BAD_SIZE},
    {"height 1000000000 is too large", {"IN", "OUT", "1000000000", "32", "1", "0.5"}, false, "image is too large!"},
    {"bad size before rate too large", {"IN", "OUT", "32", "36", "1", "1e30"}, false, BAD_SIZE},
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

    // The output may not name the input, by any path; the arguments are checked first.
    {"output is the input", {"IN", "IN", "32", "32", "1", "0.5"}, false, "output file is the input file"},
    {"output is a hard link to the input", {"IN", "LINK", "32", "32", "1", "0.5"}, false,
     "output file is the input file"},
    {"output is a symbolic link to the input", {"IN", "SYMLINK", "32", "32", "1", "0.5"}, false,
     "output file is the input file"},
    {"input is a symbolic link to the output", {"SYMLINK", "IN", "32", "32", "1", "0.5"}, false,
     "output file is the input file"},
    {"bad size before output is the input", {"IN", "IN", "24", "32", "1", "0.5"}, false, BAD_SIZE},
    {"missing input named twice", {"MISSING", "MISSING", "32", "32", "1", "0.5"}, false, "read error"},

    // An optional thread count comes first: "--threads N" or "--threads=N", N from 1 to 256.
    {"--threads 4 passes", {"--threads", "4", "MISSING", "OUT", "32", "32", "1", "0.5"}, false, "read error"},
    {"--threads=4 passes", {"--threads=4", "MISSING", "OUT", "32", "32", "1", "0.5"}, false, "read error"},
    {"--threads 1 passes", {"--threads", "1", "MISSING", "OUT", "32", "32", "1", "0.5"}, false, "read error"},
    {"--threads=256 passes", {"--threads=256", "MISSING", "OUT", "32", "32", "1", "0.5"}, false, "read error"},
    {"--threads 007 passes", {"--threads", "007", "MISSING", "OUT", "32", "32", "1", "0.5"}, false, "read error"},
    {"--threads 0", {"--threads", "0", "IN", "OUT", "32", "32", "1", "0.5"}, false, BAD_THREADS},
    {"--threads 257", {"--threads", "257", "IN", "OUT", "32", "32", "1", "0.5"}, false, BAD_THREADS},
    {"--threads -1", {"--threads", "-1", "IN", "OUT", "32", "32", "1", "0.5"}, false, BAD_THREADS},
    {"--threads +4", {"--threads", "+4", "IN", "OUT", "32", "32", "1", "0.5"}, false, BAD_THREADS},
    {"--threads 4x", {"--threads", "4x", "IN", "OUT", "32", "32", "1", "0.5"}, false, BAD_THREADS},
    {"--threads empty", {"--threads", "", "IN", "OUT", "32", "32", "1", "0.5"}, false, BAD_THREADS},
    {"--threads 4294967297", {"--threads", "4294967297", "IN", "OUT", "32", "32", "1", "0.5"}, false, BAD_THREADS},
    {"--threads=", {"--threads=", "IN", "OUT", "32", "32", "1", "0.5"}, false, BAD_THREADS},
    {"--threads=abc", {"--threads=abc", "IN", "OUT", "32", "32", "1", "0.5"}, false, BAD_THREADS},
    {"--threads= 4", {"--threads= 4", "IN", "OUT", "32", "32", "1", "0.5"}, false, BAD_THREADS},
    {"bad thread count before every other check", {"--threads", "0", "MISSING", "NODIR", "8193", "24", "0", "abc"},
     false, BAD_THREADS},
    {"bad thread count before output is the input", {"--threads=0", "IN", "IN", "32", "32", "1", "0.5"}, false,
     BAD_THREADS},
    {"--threads and five more arguments", {"--threads", "4", "IN", "OUT", "32", "32", "1"}, true, nullptr},
    {"--threads and seven more arguments", {"--threads", "4", "IN", "OUT", "32", "32", "1", "0.5", "x"}, true,
     nullptr},
    {"--threads=4 and seven more arguments", {"--threads=4", "IN", "OUT", "32", "32", "1", "0.5", "x"}, true,
     nullptr},
    {"--threads without its count", {"--threads", "IN", "OUT", "32", "32", "1", "0.5"}, true, nullptr},
    {"--threads second", {"IN", "--threads", "4", "OUT", "32", "32", "1", "0.5"}, true, nullptr},
    {"bad thread count on a line of the wrong length", {"--threads", "0", "IN", "OUT"}, true, nullptr},
};

// Runs each row against one shared scratch directory. That works only because no row may change
// the directory: every iteration ends by comparing the listing and the input bytes with what they
// were before the loop.
TEST_P(EncoderProgram, CommandLineTable)
{
    const std::string input = path("in.yuv");
    // The fields are height, width, frame count, layout and seed. Sixteen frames make exactly one
    // GOP, matching the GOP count of 1 that most rows pass.
    ASSERT_TRUE(write_sample_file({32, 32, 16, layout(), 3}, input.c_str()));
    const std::vector<uint8_t> original = read_file(input);
    // A hard link is a second name for the same file, with no link to resolve, so comparing path
    // names could not reveal that it is the input.
    ASSERT_EQ(link(input.c_str(), path("in.link").c_str()), 0);
    ASSERT_EQ(symlink(input.c_str(), path("in.symlink").c_str()), 0);
    // Taken after the input and both links exist and before the first run, so that anything a run
    // adds, such as a codefile or a temporary file, shows up as a difference.
    const std::vector<std::string> entries = directory_entries(directory());
    const std::string output = path("out.bin");
    for (const Command_Case& c : COMMAND_CASES) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> args;
        for (const std::string& arg : c.args) {
            // Only a whole argument is matched, so the empty string in the "--threads empty" row
            // falls through to the last branch and still reaches the program as an argument of its
            // own.
            if (arg == "IN") args.push_back(input);
            else if (arg == "MISSING") args.push_back(path("missing.yuv"));
            else if (arg == "OUT") args.push_back(output);
            else if (arg == "NODIR") args.push_back(path("no/such/dir/out.bin"));
            else if (arg == "LINK") args.push_back(path("in.link"));
            else if (arg == "SYMLINK") args.push_back(path("in.symlink"));
            else args.push_back(arg);
        }
        const Program_Result result = run_program(encoder(), args);
        // Usage rows go to standard output with status 0, error rows to standard error with status
        // 1. Each branch also checks that the other stream is empty.
        if (c.usage) {
            EXPECT_EQ(result.status, 0);
            EXPECT_EQ(result.out, usage_line(encoder()));
            EXPECT_EQ(result.err, "");
        } else {
            EXPECT_EQ(result.status, 1);
            // Empty output also shows that the run stopped before the first GOP, since "Encoding
            // GOP 0..." would appear here otherwise.
            EXPECT_EQ(result.out, "");
            EXPECT_EQ(result.err, framed_error(c.message));
        }
        // No codefile, no temporary file beside it, the input as it was.
        EXPECT_EQ(directory_entries(directory()), entries);
        // Matters most for the rows where the output names the input: opening it for writing
        // before noticing would have truncated the input, and the listing alone would not show
        // that.
        EXPECT_EQ(read_file(input), original);
        // Normally there is nothing to remove and the failure is ignored. If a row did leave a
        // codefile, this keeps it from failing the rows after it as well.
        std::remove(output.c_str());
    }
}

// Covers a failure later than the table can reach: the input opens, coding begins, and only then
// does the read fail.
TEST_P(EncoderProgram, ReportsAnInputThatCannotBeRead)
{
    // A directory opens for reading but every read of it fails.
    ASSERT_EQ(mkdir(path("folder").c_str(), 0700), 0);
    const Program_Result result = run_program(encoder(), {path("folder"), path("out.bin"), "32", "32", "1", "0.5"});
    EXPECT_EQ(result.status, 1);
    // The progress line is printed before the frames of that GOP are read, so it is present
    // although the read fails. The summary is not.
    EXPECT_EQ(result.out, "Encoding GOP 0...\n");
    EXPECT_EQ(result.err, framed_error("read error"));
    // Only the directory made above is left: neither out.bin nor a temporary file remains after
    // the failed read.
    EXPECT_EQ(directory_entries(directory()), std::vector<std::string>{"folder"});
}

// /dev/full accepts being opened but fails every write with "no space left on device", which
// stands in for a disk that fills up during the run.
TEST_P(EncoderProgram, ReportsAFullDisk)
{
    // The device is not present on every system, so the test is skipped there instead of failing.
    if (!file_exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    const std::string input = path("in.yuv");
    ASSERT_TRUE(write_sample_file({32, 32, 32, layout(), 3}, input.c_str()));
    // Two GOPs of 32x32 are 2 x 16 x 1024 = 32768 pixels. At 0.05 bits each that is about 205
    // bytes, which may not reach the device until the buffer is flushed; at 4 bits it is about
    // 16384 bytes, enough to fail during a write.
    for (const char* rate : {"0.05", "4"}) {  // a file smaller and one larger than a write buffer
        SCOPED_TRACE(rate);
        const Program_Result result = run_program(encoder(), {input, "/dev/full", "32", "32", "2", rate});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, framed_error("write error"));
        // The size line reports a finished file, so it must not appear when the bytes could not be
        // stored. The progress lines are left unchecked.
        EXPECT_EQ(result.out.find("Compressed file size"), std::string::npos);
    }
}

// Fixture for the tests of how the output file is created and replaced. Each test starts with
// in.yuv alone in its directory and the bytes of one plain successful run in memory, and compares
// later runs with those bytes. This relies on the encoder giving the same stream for the same
// input and arguments.
class EncoderOutput : public Layout_Test {
protected:
    void SetUp() override
    {
        // The base set-up goes first because path(), layout() and encoder(), used below, are
        // inherited from it.
        Layout_Test::SetUp();
        // A fatal failure during SetUp keeps the test body from running, so no test works with a
        // missing input or an empty reference.
        ASSERT_TRUE(write_sample_file({32, 32, 32, layout(), 3}, input().c_str()));
        const Program_Result result = run_program(encoder(), command(path("reference.bin")));
        ASSERT_EQ(result.status, 0) << result.err;
        reference_ = read_file(path("reference.bin"));
        // The tests that force a write error limit files to 1000 bytes. The stream has to be
        // larger than that, or those runs would succeed.
        ASSERT_GT(reference_.size(), 1000u);
        // Removed so that the exact directory listings in the tests do not have to include it.
        std::remove(path("reference.bin").c_str());
    }

    std::string input() const { return path("in.yuv"); }
    // Two GOPs of 32x32 at rate 0.5: a stream of about 2 kB.
    std::vector<std::string> command(const std::string& output) const
    {
        // The GOP count of 2 matches the 32 frames written in SetUp, and these sizes must stay in
        // step with that clip.
        return {input(), output, "32", "32", "2", "0.5"};
    }
    const std::vector<uint8_t>& reference() const { return reference_; }

private:
    std::vector<uint8_t> reference_;
};

// Gives the permission bits together with the set-id and sticky bits; the mask 07777 drops the
// file type. A symbolic link is followed to its target. A failed stat gives 0, which matches none
// of the modes expected here.
mode_t mode_of(const std::string& path)
{
    struct stat status;
    return stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

// Two failing runs and then a successful one use the same output path. The old contents must
// survive both failures and be replaced completely by the success.
TEST_P(EncoderOutput, ReplacesAnExistingFileOnlyWhenTheRunSucceeds)
{
    const std::string output = path("out.bin");
    const std::vector<uint8_t> old = {'o', 'l', 'd'};
    write_file(output, old);
    ASSERT_EQ(mkdir(path("folder").c_str(), 0700), 0);

    // A read error after the output was opened, and a write error from a file-size
    // limit, leave the old file as it was and nothing beside it.
    const Program_Result unreadable = run_program(encoder(), {path("folder"), output, "32", "32", "2", "0.5"});
    EXPECT_EQ(unreadable.err, framed_error("read error"));
    Run_Options limited;
    // The stream is about 32768 x 0.5 / 8 = 2048 bytes, so a limit of 1000 makes writing fail
    // before the file is complete.
    limited.file_size_limit = 1000;
    const Program_Result too_large = run_program(encoder(), command(output), limited);
    EXPECT_EQ(too_large.status, 1);
    EXPECT_EQ(too_large.err, framed_error("write error"));
    // Checked once after both failures, so the three old bytes must have outlived the read error
    // as well as the write error.
    EXPECT_EQ(read_file(output), old);
    EXPECT_EQ(directory_entries(directory()), (std::vector<std::string>{"folder", "in.yuv", "out.bin"}));

    // The same command without the limit, which shows that the earlier failures came from the
    // limit and not from the arguments.
    const Program_Result result = run_program(encoder(), command(output));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(read_file(output), reference());
    EXPECT_EQ(directory_entries(directory()), (std::vector<std::string>{"folder", "in.yuv", "out.bin"}));
}

// The counterpart of the replacement test for an output that did not exist before: a failed run
// must not leave a partial codefile under the requested name, nor a temporary one.
TEST_P(EncoderOutput, AFailedRunLeavesNoFile)
{
    Run_Options limited;
    limited.file_size_limit = 1000;
    const Program_Result result = run_program(encoder(), command(path("out.bin")), limited);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, framed_error("write error"));
    EXPECT_EQ(result.out.find("Compressed file size"), std::string::npos);
    EXPECT_EQ(directory_entries(directory()), std::vector<std::string>{"in.yuv"});
}

// A file that is replaced keeps its permissions.
TEST_P(EncoderOutput, NewFilesTakeTheModeTheUmaskLeavesAndReplacedOnesKeepTheirs)
{
    // The umask is kept as text because it is handed to the shell, which reads it as octal. The
    // mode is what a new file should get, 0666 without the bits in the mask: 0666 without 027 is
    // 0640.
    struct Mask_Case {
        const char* umask;
        mode_t mode;
    };
    for (const Mask_Case& c : {Mask_Case{"022", 0644}, Mask_Case{"027", 0640}, Mask_Case{"0", 0666}}) {
        SCOPED_TRACE(testing::Message() << "umask " << c.umask);
        for (const bool existing : {false, true}) {
            const std::string output = path("out.bin");
            // Each pass leaves its codefile behind. Without this the new-file case would replace
            // the file of the previous pass and inherit its mode of 0600.
            std::remove(output.c_str());
            if (existing) {
                write_file(output, {1, 2, 3});
                // 0600 differs from all three modes a new file can get here, so a kept mode cannot
                // be mistaken for a freshly created one. An explicit chmod is needed because the
                // mode from write_file is not fixed by this test.
                ASSERT_EQ(chmod(output.c_str(), 0600), 0);
            }
            std::vector<std::string> args = {c.umask, encoder()};
            for (const std::string& arg : command(output)) args.push_back(arg);
            // The shell takes the umask as $1, shifts it away and runs the rest as the command.
            // The mask is set only in that shell, not in the test process, and exec makes the
            // status that of the encoder.
            const Program_Result result = run_shell("umask \"$1\"; shift; exec \"$@\"", args);
            ASSERT_EQ(result.status, 0) << result.err;
            EXPECT_EQ(read_file(output), reference());
            EXPECT_EQ(mode_of(output), existing ? 0600 : c.mode) << (existing ? "replacing a file" : "a new file");
        }
    }
}

// The link and its target are in different directories, so the test can tell whether the link
// itself was replaced and whether anything was left beside either of them.
TEST_P(EncoderOutput, WritesThroughASymbolicLinkBesideItsTarget)
{
    ASSERT_EQ(mkdir(path("real").c_str(), 0700), 0);
    const std::string target = path("real/out.bin");
    const std::string link_path = path("out.link");
    write_file(target, {'o', 'l', 'd'});
    ASSERT_EQ(symlink(target.c_str(), link_path.c_str()), 0);

    // Twice over the file the link names; a failed run leaves the link, the target and
    // both directories as they were.
    for (int32_t run = 0; run < 2; ++run) {
        SCOPED_TRACE(testing::Message() << "run " << run);
        const Program_Result result = run_program(encoder(), command(link_path));
        ASSERT_EQ(result.status, 0) << result.err;
        struct stat status;
        // lstat describes the link itself, where stat would follow it. Had the encoder renamed its
        // new file over the link, this would report a regular file.
        ASSERT_EQ(lstat(link_path.c_str(), &status), 0);
        EXPECT_TRUE(S_ISLNK(status.st_mode));
        EXPECT_EQ(read_file(target), reference());
    }
    Run_Options limited;
    limited.file_size_limit = 1000;
    const Program_Result failed = run_program(encoder(), command(link_path), limited);
    EXPECT_EQ(failed.err, framed_error("write error"));
    // The target holds the stream of the two good runs, so the limited run must not have shortened
    // it.
    EXPECT_EQ(read_file(target), reference());
    EXPECT_EQ(directory_entries(directory()), (std::vector<std::string>{"in.yuv", "out.link", "real"}));
    EXPECT_EQ(directory_entries(path("real")), std::vector<std::string>{"out.bin"});
}

TEST_P(EncoderOutput, ClosedStandardDescriptorsNeverReceiveTheStream)
{
    // With 0, 1 and 2 closed, the output file could be opened as descriptor 1 and get
    // the progress lines; they go to /dev/null instead.
    std::vector<std::string> args = {encoder()};
    for (const std::string& arg : command(path("out.bin"))) args.push_back(arg);
    // The redirections close descriptors 0, 1 and 2 in the shell, and exec passes that state on to
    // the encoder. An open call returns the lowest free descriptor, so the first files opened
    // would otherwise take those numbers.
    const Program_Result result = run_shell("exec \"$@\" <&- >&- 2>&-", args);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    // A byte-for-byte comparison, so a single progress line mixed into the stream would fail it.
    EXPECT_EQ(read_file(path("out.bin")), reference());
}

// The thread count may affect speed but not output: one, three and 256 threads must all give the
// stream of the run without the option.
TEST_P(EncoderOutput, AThreadCountChangesNoByte)
{
    for (const std::vector<std::string>& option : {std::vector<std::string>{"--threads", "1"},
                                                   std::vector<std::string>{"--threads=3"},
                                                   std::vector<std::string>{"--threads", "256"}}) {
        SCOPED_TRACE(option.back());
        // The option has to come before the six usual arguments; placed later, it is answered with
        // the usage line.
        std::vector<std::string> args = option;
        for (const std::string& arg : command(path("out.bin"))) args.push_back(arg);
        const Program_Result result = run_program(encoder(), args);
        ASSERT_EQ(result.status, 0) << result.err;
        // Each progress line is 18 characters with its newline, so 36 covers both. They must come
        // in GOP order whatever the thread count.
        EXPECT_EQ(result.out.substr(0, 36), "Encoding GOP 0...\nEncoding GOP 1...\n");
        EXPECT_EQ(read_file(path("out.bin")), reference());
    }
}

struct Summary_Case {
    int32_t height, width, gop_count;
    // Passed to the program as text. It is not compared with the printed bits per pixel, which are
    // worked out from the actual file size.
    const char* rate;
};

TEST_P(EncoderProgram, PrintsOneLinePerGopAndTheFileSize)
{
    const Summary_Case cases[] = {{32, 32, 1, "0.25"}, {32, 32, 3, "0.5"}, {48, 80, 2, "1.3"}, {144, 176, 1, "0.1"}};
    for (const Summary_Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.height << "x" << c.width << ", " << c.gop_count << " GOPs at " << c.rate);
        const std::string input = path("in.yuv");
        const std::string stream = path("out.bin");
        // Sixteen frames for each GOP, so no GOP runs past the end of the input.
        ASSERT_TRUE(write_sample_file({c.height, c.width, 16 * c.gop_count, layout(), 5}, input.c_str()));
        const Program_Result result = run_program(
            encoder(),
            {input, stream, std::to_string(c.height), std::to_string(c.width), std::to_string(c.gop_count), c.rate});
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");

        const long size = static_cast<long>(read_file(stream).size());
        // The factor 8 / (height x width x 16) is held at single precision.
        const float factor = static_cast<float>(8.0 / (c.height * c.width * 16));
        char summary[128];
        // The bits per pixel are averaged over all GOPs, hence the division by their number. For
        // one 32x32 GOP the factor is 8 / 16384, so a file of 512 bytes would print as 0.250. The
        // order of the operations and the single-precision factor matter, because the text is
        // compared exactly and a different rounding could change the last digit.
        std::snprintf(summary, sizeof summary, "\n  Compressed file size = %ld bytes (%6.3f bits/pixel).\n", size,
                      static_cast<double>(size) * factor / c.gop_count);
        std::string expected;
        for (int32_t g = 0; g < c.gop_count; ++g) expected += "Encoding GOP " + std::to_string(g) + "...\n";
        // Compares the complete output. The summary begins with a newline, which leaves an empty
        // line after the last progress line.
        EXPECT_EQ(result.out, expected + summary);
    }
}

// The TEST_P bodies run only through an instantiation, so a new fixture in this file needs its own
// line here.
INSTANTIATE_FOR_BOTH_LAYOUTS(EncoderProgram);
INSTANTIATE_FOR_BOTH_LAYOUTS(EncoderOutput);

}  // namespace
