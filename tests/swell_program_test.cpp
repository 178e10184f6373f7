// The swell program as a user meets it: exit statuses, where its text goes, the
// inputs it refuses and why, and psnr against the quality tool.
#include "tests/test_support.h"
#include "tools/sample_generator.h"
#include "swell/swell_version.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

using namespace swell;

namespace {

// Fixture for tests that run the built program as a child process and judge it by exit status,
// standard output and standard error. The helpers that make files return the full path, so a test
// can pass the result straight on as an argument or build an expected message from it.
class SwellProgram : public Scratch_Dir {
protected:
    // For commands without redirection. Arguments go over one by one, so a path needs no quoting
    // here, unlike in shell().
    Program_Result swell(const std::vector<std::string>& args) { return run_program(SWELL_PATH, args, 60); }

    // A shell command line, for standard input from a file.
    Program_Result shell(const std::string& command) { return run_program("/bin/sh", {"-c", command}, 60); }

    // Writes the characters byte for byte, with no newline added, so a cut or empty clip has
    // exactly the length the test gave it. Returning the path lets a case table create its input
    // in the same expression that lists it.
    std::string file_with(const std::string& name, const std::string& content)
    {
        write_file(path(name), std::vector<uint8_t>(content.begin(), content.end()));
        return path(name);
    }

    // A raw sample clip, and the same frames wrapped as Y4M.
    std::string raw_sample(const std::string& name, int32_t height, int32_t width, int32_t frames, Chroma_Layout layout,
                           uint32_t seed)
    {
        // Height comes before width here, the reverse of the program's --size WxH. The check is
        // EXPECT and not ASSERT because a fatal googletest assertion can only stand in a function
        // that returns void.
        EXPECT_TRUE(write_sample_file({height, width, frames, layout, seed}, path(name).c_str()));
        return path(name);
    }

    // Puts a header line before the raw frames and frame_header before each of them. The raw file
    // must hold a whole number of frames of this layout and size: the loop takes full frames only,
    // and a partial last one would make it read past the end of the buffer.
    std::string as_y4m(const std::string& raw, const std::string& name, int32_t height, int32_t width,
                       Chroma_Layout layout, const std::string& frame_header = "FRAME\n")
    {
        const std::vector<uint8_t> frames = read_file(raw);
        // For 64x48 this is 4608 bytes in 4:2:0 (3072 luma and half as much chroma) and 6144 in
        // 4:2:2 (as much chroma as luma).
        const size_t frame = static_cast<size_t>(frame_bytes(layout, height, width));
        // Tags beyond the size and chroma, such as the rate, aspect and colour range, are there
        // for the reader to get past. Ip marks the clip progressive; an interlaced tag such as It
        // is refused.
        std::string y4m = "YUV4MPEG2 W" + std::to_string(width) + " H" + std::to_string(height) + " F25:1 Ip A1:1 " +
                          (layout == Chroma_Layout::yuv420 ? "C420mpeg2" : "C422") + " XCOLORRANGE=LIMITED\n";
        for (size_t offset = 0; offset < frames.size(); offset += frame)
            y4m += frame_header + std::string(frames.begin() + static_cast<std::ptrdiff_t>(offset),
                                              frames.begin() + static_cast<std::ptrdiff_t>(offset + frame));
        return file_with(name, y4m);
    }

    // File names without their directory. They are sorted because a directory iterator promises no
    // order, and the caller compares the whole list at once.
    std::vector<std::string> entries() const
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(path(""))) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
};

// Status 2 goes with a command line that can't be used, status 1 with a well-formed command that
// fails on its files. Help and version count as success and print on standard output only.
TEST_F(SwellProgram, ExitStatusAndStreams)
{
    const struct {
        std::vector<std::string> args;
        int status;
        bool text_on_stdout;
        const char* err_start;  // nullptr: nothing on standard error
    } cases[] = {
        {{"--help"}, 0, true, nullptr},
        {{"psnr", "--help"}, 0, true, nullptr},
        {{"--version"}, 0, true, nullptr},
        {{"encode", "in", "out"}, 2, false, "swell: error: --rate BPP or --kbps K is required\nRun 'swell encode --help'"},
        {{"decode", "in", "out", "--bogus"}, 2, false, "swell: error: The following argument was not expected: --bogus\n"},
        {{"psnr", "MISSING", "MISSING"}, 1, false, "swell: error: cannot open MISSING: No such file or directory\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front() + " " + c.args.back());
        std::vector<std::string> args = c.args;
        for (std::string& arg : args) {
            // The scratch path is put in at run time; the word MISSING stands for it both in the
            // arguments and in the expected message.
            if (arg == "MISSING") arg = path("missing.yuv");
        }
        const Program_Result result = swell(args);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(!result.out.empty(), c.text_on_stdout) << result.out;
        // With no error expected this is the empty string, which any output starts with, so the
        // prefix comparison below passes whatever was printed. The separate check for an empty
        // standard error is what covers those cases.
        std::string expected_err = c.err_start ? c.err_start : "";
        const size_t missing = expected_err.find("MISSING");
        // 7 is the length of MISSING. Only the first occurrence is replaced, which is enough while
        // a message names the file once.
        if (missing != std::string::npos) expected_err.replace(missing, 7, path("missing.yuv"));
        // Compares only as many characters as the table gives, so a usage error may go on with
        // further help text.
        EXPECT_EQ(result.err.substr(0, expected_err.size()), expected_err);
        if (!c.err_start) {
            EXPECT_EQ(result.err, "");
        }
    }
    // rfind with position 0 can match only at the start, so this asks whether the text begins with
    // the program's name.
    EXPECT_EQ(swell({"--version"}).out.rfind("swell ", 0), 0u);
}

// One version, the project's: in the header's macros, in version() and in --version.
TEST_F(SwellProgram, VersionIsTheProjectVersion)
{
    EXPECT_STREQ(SWELL_VERSION_STRING, PROJECT_VERSION);
    // The three numbers joined by dots must give the whole version, as 1, 2 and 3 give 1.2.3. A
    // project version with a suffix would fail here even if the string macro carried it too.
    EXPECT_EQ(std::to_string(SWELL_VERSION_MAJOR) + "." + std::to_string(SWELL_VERSION_MINOR) + "." +
                  std::to_string(SWELL_VERSION_PATCH),
              PROJECT_VERSION);
    EXPECT_STREQ(version(), PROJECT_VERSION);
    EXPECT_EQ(swell({"--version"}).out, std::string("swell ") + PROJECT_VERSION + "\n");
}

// Refusals that need the input's content: one line naming the file, status 1, no file
// left behind.
TEST_F(SwellProgram, EncodeRefusesInputsByName)
{
    // One 32x32 frame in 4:2:0: 1024 luma bytes and 512 chroma bytes, 1536 in all.
    const std::string frame(32 * 32 * 3 / 2, 'y');
    const std::string out = path("out.bin");
    // Three frames, 4608 bytes. Read as 4:2:2, with 2048 bytes to a frame, that is two frames and
    // 512 bytes over, which is the remainder one of the refusals below reports.
    const std::string clip = raw_sample("clip.yuv", 32, 32, 3, Chroma_Layout::yuv420, 1);
    const std::string large = path("large.yuv");  // sparse: 32769 frames of 32x32 4:2:0
    {
        const int fd = open(large.c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        // Extending the file by its length alone gives 50333184 bytes without writing them. The
        // count is one frame past the limit of 2048 GOPs of 16 frames, so it tests the edge
        // itself.
        ASSERT_EQ(ftruncate(fd, off_t{32769} * 1536), 0);
        close(fd);
    }
    const std::string ok = file_with("ok.y4m", "YUV4MPEG2 W32 H32 C420\nFRAME\n" + frame);
    // The 4:4:4 and 10-bit clips end after their header, so those refusals have to come from the
    // header alone. The cut clip has one full frame and 10 bytes of a second, hence "after 1
    // frame" and "10 of 1536 bytes".
    const struct {
        std::string input;
        std::vector<std::string> options;
        std::string message;
        // Makes the input path the output path as well, for the case that must not overwrite its
        // own source.
        bool onto_input = false;
    } cases[] = {
        {file_with("tff.y4m", "YUV4MPEG2 W32 H32 It C420jpeg\nFRAME\n" + frame), {},
         path("tff.y4m") + ": interlaced Y4M (It, top field first) is not supported; swell takes progressive video (Ip)"},
        {file_with("444.y4m", "YUV4MPEG2 W32 H32 C444\n"), {},
         path("444.y4m") + ": Y4M chroma 'C444' is not supported; swell takes 8-bit 4:2:0 (C420jpeg, C420mpeg2, "
                           "C420paldv, C420 or no C tag) and 4:2:2 (C422)"},
        {file_with("p10.y4m", "YUV4MPEG2 W32 H32 C420p10 XYSCSS=420P10\n"), {},
         path("p10.y4m") + ": Y4M chroma 'C420p10' has 10 bits per sample; swell takes 8-bit"},
        {file_with("wide.y4m", "YUV4MPEG2 W8200 H32\nFRAME\n"), {},
         path("wide.y4m") + ": width and height must be from 1 to 8192, not 8200x32"},
        {file_with("cut.y4m", "YUV4MPEG2 W32 H32\nFRAME\n" + frame + "FRAME\n" + frame.substr(0, 10)), {},
         path("cut.y4m") + " ends inside the frame after 1 frame: it has 10 of 1536 bytes"},
        {file_with("empty.y4m", "YUV4MPEG2 W32 H32\n"), {}, path("empty.y4m") + " holds no frames"},
        {ok, {"--size", "64x32"}, "--size 64x32 does not match the Y4M header of " + ok + " (32x32)"},
        {ok, {"--layout", "422"}, "--layout 4:2:2 does not match the Y4M header of " + ok + " (4:2:0)"},
        {clip, {}, clip + " is not a Y4M stream (it does not start with YUV4MPEG2), so it is read as raw video, which "
                          "needs --size WxH and --layout 420|422"},
        {clip, {"--size", "32x32", "--layout", "422"},
         clip + " is 4608 bytes, not a whole number of 32x32 4:2:2 frames of 2048 bytes: its last frame has 512 bytes"},
        {large, {"--size", "32x32", "--layout", "420"},
         large + " has 32769 frames, more than the 32768 (2048 GOPs) a stream holds; --frames N encodes the first N"},
        {clip, {"--size", "32x32", "--layout", "420"},
         "the output " + clip + " is the input " + clip + ": refusing to overwrite it", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // A rate is passed in each case; without one the command would stop at the missing --rate,
        // with status 2, before the refusal under test.
        std::vector<std::string> args = {"encode", c.input, c.onto_input ? c.input : out, "--rate", "1"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const Program_Result result = swell(args);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        // The message is matched as a prefix, and the newline count after it makes sure that
        // whatever follows stays on the same line.
        EXPECT_EQ(result.err.rfind("swell: error: " + c.message, 0), 0u) << result.err;
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        EXPECT_FALSE(file_exists(out));
    }
    // Only the inputs remain: no output and no temporary.
    EXPECT_EQ(entries(), (std::vector<std::string>{"444.y4m", "clip.yuv", "cut.y4m", "empty.y4m", "large.yuv", "ok.y4m",
                                                   "p10.y4m", "tff.y4m", "wide.y4m"}));
}

// The same file can be reached by its own name, by a hard link and by a symbolic link, so
// comparing path strings would not catch all three.
TEST_F(SwellProgram, OutputThatNamesTheInputIsRefusedThroughLinks)
{
    // The expected error concerns the output path only, so the content need not be a stream that
    // decodes. Its length is what matters, as the sign that nothing has written to it.
    const std::string stream = file_with("in.bin", std::string(100, 's'));
    ASSERT_EQ(link(stream.c_str(), path("hard.bin").c_str()), 0);
    // A relative link target is resolved from the directory that holds the link, so this points at
    // the in.bin beside it.
    std::filesystem::create_symlink("in.bin", path("soft.bin"));
    for (const char* command : {"decode", "extract"}) {
        for (const char* output : {"in.bin", "hard.bin", "soft.bin"}) {
            SCOPED_TRACE(std::string(command) + " onto " + output);
            const Program_Result result = swell({command, stream, path(output), "--rate", "1"});
            EXPECT_EQ(result.status, 1);
            // The message repeats both paths as they were typed: for hard.bin it names hard.bin as
            // the output, not the file behind it.
            EXPECT_EQ(result.err, "swell: error: the output " + path(output) + " is the input " + stream +
                                      ": refusing to overwrite it\n");
            // Opening the output for writing with truncation, through any of the three names,
            // would have left 0 bytes here.
            EXPECT_EQ(read_file(stream).size(), 100u);
        }
    }
}

// swell psnr reads Y4M or raw, from files or standard input, and prints what yuv_psnr prints.
TEST_F(SwellProgram, PsnrMatchesTheQualityTool)
{
    for (const Chroma_Layout layout : {Chroma_Layout::yuv420, Chroma_Layout::yuv422}) {
        const char* layout_text = layout == Chroma_Layout::yuv420 ? "420" : "422";
        SCOPED_TRACE(layout_text);
        // Same size and frame count as the decoded clip but another seed, since the two clips play
        // the two sides of the comparison. The arguments are height 48, then width 64.
        const std::string reference = raw_sample("ref.yuv", 48, 64, 5, layout, 3);
        const std::string decoded = raw_sample("dec.yuv", 48, 64, 5, layout, 4);
        // Frame lines with a parameter on this side and plain ones on the other, so both forms are
        // read in one comparison.
        const std::string reference_y4m = as_y4m(reference, "ref.y4m", 48, 64, layout, "FRAME Ixx\n");
        // The name has no .y4m ending on purpose of the check: the runs below give no --size for
        // it, so it has to be recognised by its first bytes.
        const std::string decoded_y4m = as_y4m(decoded, "dec", 48, 64, layout);
        for (const bool per_frame : {false, true}) {
            // The quality tool takes height and then width as separate arguments, while swell
            // takes --size 64x48 for the same clip.
            std::vector<std::string> tool_args = {reference, decoded, "48", "64", layout_text};
            if (per_frame) tool_args.push_back("--per-frame");
            const Program_Result expected = run_program(YUV_PSNR_PATH, tool_args);
            // Fatal, because without the tool's output the runs below have nothing to be compared
            // with.
            ASSERT_EQ(expected.status, 0) << expected.err;
            const std::string flag = per_frame ? " --per-frame" : "";
            // Covers raw with raw, Y4M with Y4M, and the two mixed in either order. Only the pairs
            // without a Y4M file need --size; in a mixed pair the header supplies it, and a
            // --layout given as well has to agree. The last two runs feed one side through
            // standard input, first as Y4M, then as raw.
            const struct {
                std::vector<std::string> args;
                std::string shell;  // instead, with standard input
            } runs[] = {
                {{"psnr", reference, decoded, "--size", "64x48", "--layout", layout_text}, ""},
                {{"psnr", reference_y4m, decoded_y4m}, ""},
                {{"psnr", reference, decoded_y4m}, ""},
                {{"psnr", reference_y4m, decoded, "--layout", layout_text}, ""},
                {{}, std::string(SWELL_PATH) + " psnr - " + decoded + " < " + reference_y4m},
                {{}, std::string(SWELL_PATH) + " psnr " + reference + " - --size 64x48 --layout " + layout_text + " < " + decoded},
            };
            for (const auto& run : runs) {
                // A shell run has an empty argument list, so args may be indexed only when the
                // shell string is empty.
                SCOPED_TRACE(run.shell.empty() ? run.args[1] + " " + run.args[2] : run.shell);
                std::vector<std::string> args = run.args;
                if (per_frame && run.shell.empty()) args.push_back("--per-frame");
                const Program_Result result = run.shell.empty() ? swell(args) : shell(run.shell + flag);
                EXPECT_EQ(result.status, 0) << result.err;
                // Compares the text itself, so the number format and line layout have to match the
                // tool's and not just the values.
                EXPECT_EQ(result.out, expected.out);
                EXPECT_EQ(result.err, "");
            }
        }
    }
}

TEST_F(SwellProgram, PsnrRefusesInputsThatDoNotPair)
{
    const std::string a = raw_sample("a.yuv", 32, 32, 4, Chroma_Layout::yuv420, 1);
    // One frame fewer than the first clip, with the same size and seed, so the frame count is what
    // sets them apart.
    const std::string shorter = raw_sample("b.yuv", 32, 32, 3, Chroma_Layout::yuv420, 1);
    const std::string a_y4m = as_y4m(a, "a.y4m", 32, 32, Chroma_Layout::yuv420);
    const std::string wide = as_y4m(raw_sample("w.yuv", 32, 64, 4, Chroma_Layout::yuv420, 1), "w.y4m", 32, 64,
                                    Chroma_Layout::yuv420);
    // The 33x32 case checks how an odd width is counted: chroma rounds up to 17x16 per plane, so a
    // frame is 1056 + 2 * 272 = 1600 bytes. The clip of 4 * 1536 = 6144 bytes then holds three
    // such frames and 1344 bytes.
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{a, shorter, "--size", "32x32", "--layout", "420"}, a + " has 4 frames but " + shorter + " has 3"},
        {{a_y4m, wide}, a_y4m + " is 32x32 4:2:0 but " + wide + " is 64x32 4:2:0"},
        {{a, shorter}, a + " is not a Y4M stream (it does not start with YUV4MPEG2), so it is read as raw video, which "
                           "needs --size WxH and --layout 420|422"},
        {{a, a_y4m, "--size", "64x32"}, "--size 64x32 does not match the Y4M header of " + a_y4m + " (32x32)"},
        {{a, shorter, "--size", "33x32", "--layout", "420"},
         a + " is 6144 bytes, not a whole number of 33x32 4:2:0 frames of 1600 bytes: its last frame has 1344 bytes"},
        {{"-", "-"}, "only one of the two inputs can be standard input"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<std::string> args = {"psnr"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Program_Result result = swell(args);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        // The whole of standard error is compared, so a second line or a trailing hint would fail.
        EXPECT_EQ(result.err, "swell: error: " + c.message + "\n");
    }
    // A pipe's length shows only at its end.
    const Program_Result piped = shell("cat " + shorter + " | " + SWELL_PATH + " psnr " + a_y4m + " - --layout 420");
    // A shell pipeline returns the status of its last command, which is swell here and not cat.
    EXPECT_EQ(piped.status, 1);
    // For two files both counts are named, "has 4 frames but ... has 3". With a pipe the program
    // can only tell how many frames came before the end and that the other side has more.
    EXPECT_EQ(piped.err, "swell: error: standard input ends after 3 frames, " + a_y4m + " has more\n");
}

// Y4M written by another program: frame headers with parameters, X tags, C420jpeg.
TEST_F(SwellProgram, ReadsY4mThatFfmpegWrites)
{
    // A non-zero status from the lookup means there is no ffmpeg on the PATH; the test is then
    // skipped and not failed.
    if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0) GTEST_SKIP() << "no ffmpeg";
    const std::string raw = raw_sample("clip.yuv", 48, 64, 6, Chroma_Layout::yuv420, 9);
    const std::string y4m = path("clip.y4m");
    // Raw video carries no description, so pixel format, size and rate are spelled out for ffmpeg.
    // -nostdin keeps it from reading the terminal, and -loglevel error leaves only real errors for
    // the message below.
    const Program_Result made = run_program("/bin/sh", {"-c", "ffmpeg -nostdin -loglevel error -f rawvideo -pix_fmt yuv420p "
                                                              "-s 64x48 -r 30000/1001 -i " + raw + " -f yuv4mpegpipe " + y4m});
    ASSERT_EQ(made.status, 0) << made.err;
    // The raw side gets its size and layout from the Y4M header, so no options are needed.
    const Program_Result result = swell({"psnr", y4m, raw});
    EXPECT_EQ(result.status, 0) << result.err;
    // PSNR is infinite only when the squared error is zero. A frame line parsed one byte too long
    // or too short would shift the samples and give finite numbers.
    EXPECT_EQ(result.out, "frames 6\nPSNR Y inf dB  U inf dB  V inf dB  all inf dB\n");
}

}  // namespace
