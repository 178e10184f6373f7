// Frame ranges of swell decode and encode: --start as a frame or a time, the frames a
// range writes against those of a whole decode, the segment an encode makes against
// the encode of those frames alone, from files and pipes; and the refusals.
#include "programs/swell/frame_range.h"
#include "tests/test_support.h"
#include "tools/sample_generator.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

using namespace swell;

namespace {

// Calls the parser directly, without running the program. parse_start returns an empty string on
// success and a message otherwise; first_frame then turns the parsed point into a frame number at
// a given rate.
TEST(StartPoint, FramesAndTimesAtTheFrameRate)
{
    // A plain number is the frame itself, whatever the rate. A time becomes seconds * rate rounded
    // up: at 25 frames per second 0:00.041 is 1.025, so frame 2, and at 30000/1001 0:01 is 29.97,
    // so frame 30. The last case gives a result that still fits 64 bits, though a product in
    // nanoseconds would not.
    const struct {
        const char* text;
        Frame_Rate rate;
        int64_t frame;
    } cases[] = {
        {"0", {25, 1}, 0},
        {"40", {25, 1}, 40},
        {"2147483647", {25, 1}, 2147483647},
        {"0:01", {25, 1}, 25},
        {"0:00.04", {25, 1}, 1},
        {"0:00.039", {25, 1}, 1},      // the first frame at or after the time
        {"0:00.041", {25, 1}, 2},
        {"1:00:00", {25, 1}, 90000},
        {"01:02:03.5", {24, 1}, (3600 + 120 + 3) * 24 + 12},
        {"0:01", {30000, 1001}, 30},   // frame 29 shows at 0.9676 s
        {"0:01.001", {30000, 1001}, 30},
        {"0:01.000000001", {30000, 1001}, 30},
        {"75:00", {1, 1}, 4500},       // minutes may pass 59 without hours
        {"999999:59:59.999999999", {2147483647, 1}, 7730941129199999998},  // no overflow
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Start_Point start;
        // Fatal, since the start point is used on the next line and means nothing if parsing
        // failed.
        ASSERT_EQ(parse_start(c.text, start), "");
        EXPECT_EQ(first_frame(start, c.rate), c.frame);
    }
    // Values just past a limit: one more than the largest frame number, 60 seconds, 60 minutes
    // once hours are given, and a tenth decimal. The rest are malformed, such as 1.5, which is
    // neither a whole frame nor a time with a colon.
    for (const char* text : {"", "-1", "1.5", "2147483648", "0:60", "1:60:00", ":30", "0:1x", "0:01.", "0:01.1234567890",
                             "1:2:3:4", "1e3", " 5"}) {
        SCOPED_TRACE(text);
        Start_Point start;
        EXPECT_NE(parse_start(text, start), "");
    }
    Start_Point time;
    ASSERT_EQ(parse_start("0:02", time), "");
    // The text shows what the user typed along with the frame it came to. The frame is passed in
    // by the caller: 2 seconds at 25 frames per second is 50.
    EXPECT_EQ(start_text(time, 50), "--start 0:02 (frame 50)");
}

// Fixture for tests that compare the bytes of one run of the program with those of another.
// Commands go through the shell because most of these tests repeat a file case with the same data
// coming through a pipe.
class SwellRange : public Scratch_Dir {
protected:
    Program_Result shell(const std::string& command) { return run_program("/bin/sh", {"-c", command}, 120); }

    std::string sample(const std::string& name, int32_t height, int32_t width, int32_t frames, uint32_t seed)
    {
        EXPECT_TRUE(write_sample_file({height, width, frames, Chroma_Layout::yuv420, seed}, path(name).c_str()));
        return path(name);
    }

    // Runs the command and returns what it wrote to file. The file is removed first, so output
    // left by an earlier command can't pass for this one's. If the command fails or writes
    // nothing, the result is empty and the caller's comparison fails as well.
    std::vector<uint8_t> made_by(const std::string& command, const std::string& file)
    {
        std::filesystem::remove(file);
        const Program_Result result = shell(command);
        EXPECT_EQ(result.status, 0) << command << "\n" << result.err;
        return file_exists(file) ? read_file(file) : std::vector<uint8_t>();
    }

    // A std::string, so that commands can be built with + from string literals.
    const std::string swell_path = SWELL_PATH;
};

// Cuts frames first to first + count - 1 out of a buffer of raw frames. The end is limited to the
// frames there are: 100 frames from 40 out of 56 gives 16. The start is not limited, so first must
// not be past the total.
std::vector<uint8_t> frames_of(const std::vector<uint8_t>& frames, int64_t frame_bytes, int64_t first, int64_t count)
{
    const int64_t total = static_cast<int64_t>(frames.size()) / frame_bytes;
    const int64_t end = std::min(total, first + count);
    return {frames.begin() + first * frame_bytes, frames.begin() + end * frame_bytes};
}

// Frames T to T+N-1 of a whole decode, at the stored rate and a lower one, from a file
// with a trailer (56 real frames in 4 GOPs), a bare file (64) and a pipe of either;
// from the first GOP or a later one, inside one GOP or across several, to the end.
TEST_F(SwellRange, DecodeWritesTheFramesOfTheWholeDecode)
{
    const int64_t frame = frame_bytes(Chroma_Layout::yuv420, 32, 32);
    // 56 frames fill three GOPs of 16 and half of a fourth. The stream therefore holds 64 coded
    // frames, of which only the first 56 are real.
    const std::string clip = sample("clip.yuv", 32, 32, 56, 3);
    const std::string stream = path("clip.bin"), bare = path("bare.bin");
    const std::string encode = swell_path + " encode " + clip + " --size 32x32 --layout 420 --rate 0.5 --quiet ";
    ASSERT_EQ(shell(encode + stream).status, 0);
    // Without the trailer nothing in the stream says that the last 8 frames are padding, so a
    // decode of this file writes all 64.
    ASSERT_EQ(shell(encode + bare + " --bare").status, 0);
    const std::string out = path("out.yuv");

    // Chosen around the GOP edges at 16, 32 and 48: 20 to 24 lies inside the second GOP, 16 starts
    // exactly on one, and 47 to 48 takes one frame from each side of an edge. The times assume 25
    // frames per second, so 1.2 s is frame 30 and 1.24 s frame 31. The last range asks for more
    // than is left and gets what there is.
    const struct {
        std::string options;
        int64_t first, count;  // count -1: to the end
    } ranges[] = {
        {"", 0, -1},
        {"--start 3 --frames 10", 3, 10},
        {"--start 20 --frames 5", 20, 5},
        {"--start 16", 16, -1},
        {"--start 47 --frames 2", 47, 2},
        {"--start 50", 50, -1},
        {"--start 0:01.2", 30, -1},
        {"--start 0:00:01.240 --frames 3", 31, 3},
        {"--start 40 --frames 100", 40, 100},
    };
    for (const std::string& file : {stream, bare}) {
        // 0.5 is the rate the stream was made at; 0.2 decodes it at less.
        for (const char* rate : {"0.5", "0.2"}) {
            const std::string at = std::string(" --rate ") + rate + " ";
            const std::vector<uint8_t> whole = made_by(swell_path + " decode " + file + " " + out + at + "--quiet", out);
            // Checks the reference itself first: were it short, the expected ranges would be cut
            // from too few frames.
            ASSERT_EQ(static_cast<int64_t>(whole.size()), (file == stream ? 56 : 64) * frame);
            for (const auto& r : ranges) {
                // -1 becomes 64, at least as many as can follow any start, and frames_of stops at
                // the real end.
                const std::vector<uint8_t> expected = frames_of(whole, frame, r.first, r.count < 0 ? 64 : r.count);
                // The same range three ways: with the default threads, with one thread, and from a
                // pipe with three. The result must not depend on the thread count or on being able
                // to seek.
                for (const std::string& command :
                     {swell_path + " decode " + file + " " + out + at + r.options,
                      swell_path + " decode " + file + " " + out + at + r.options + " --threads 1",
                      "cat " + file + " | " + swell_path + " decode - " + out + at + r.options + " --threads 3"}) {
                    SCOPED_TRACE(command);
                    EXPECT_TRUE(made_by(command + " --quiet", out) == expected);
                }
            }
        }
    }

    // Y4M: the header, then the frames of the range.
    const std::vector<uint8_t> y4m = made_by(swell_path + " decode " + stream + " " + path("whole.y4m") + " --quiet",
                                             path("whole.y4m"));
    // The stream header is the first line, so the frames start right after the first newline.
    const size_t header = std::string(y4m.begin(), y4m.end()).find('\n') + 1;
    std::vector<uint8_t> expected(y4m.begin(), y4m.begin() + static_cast<std::ptrdiff_t>(header));
    const auto frames = y4m.begin() + static_cast<std::ptrdiff_t>(header);
    // 6 is the length of the plain "FRAME" line with its newline, so a frame takes 6 + 1536 = 1542
    // bytes. Frames 33 to 36 run from byte 50886 to byte 57054 after the header.
    expected.insert(expected.end(), frames + 33 * (6 + frame), frames + 37 * (6 + frame));
    // Both ends are streams here: the input comes from cat, and the output goes to standard
    // output, which the shell redirects to the file.
    EXPECT_TRUE(made_by("cat " + stream + " | " + swell_path + " decode - - --start 33 --frames 4 --quiet > " +
                            path("part.y4m"),
                        path("part.y4m")) == expected);

    // Only the GOPs of the range go through the decoder.
    const Program_Result progress =
        shell(swell_path + " decode " + stream + " " + out + " --start 40 --frames 10 --progress");
    // Frames 40 to 49 touch the GOPs of 32 to 47 and 48 to 63, so the progress counts to 2 and not
    // to the 4 GOPs of the stream.
    EXPECT_NE(progress.err.find("GOP 2/2 ("), std::string::npos) << progress.err;
    EXPECT_NE(progress.err.find("decoded 10 frames in "), std::string::npos) << progress.err;
}

// A cut download decoded from frame 20: every complete GOP of the range is written,
// then the place the stream ends, as a whole decode says it; the same from a file and
// a pipe.
TEST_F(SwellRange, CutStreamDecodedFromALaterFrame)
{
    // 48 frames are exactly three GOPs, so no padding comes into the counts below.
    const std::string clip = sample("clip.yuv", 32, 32, 48, 6);
    const std::string stream = path("s.bin");
    // The very low rate keeps the stream short, which matters because the loop below runs three
    // decodes for each length it cuts to.
    ASSERT_EQ(shell(swell_path + " encode " + clip + " " + stream + " --size 32x32 --layout 420 --rate 0.02 --bare --quiet")
                  .status,
              0);
    const std::vector<uint8_t> whole = read_file(stream);
    const std::string cut = path("cut.bin"), out = path("out.yuv");
    const std::vector<uint8_t> frames = made_by(swell_path + " decode " + stream + " " + out + " --quiet", out);
    const int64_t frame = frame_bytes(Chroma_Layout::yuv420, 32, 32);
    // Stops one byte short of the full length, so the stream is incomplete in each round and a
    // decode has to return 1.
    for (size_t length = 16; length < whole.size(); ++length) {
        SCOPED_TRACE("cut at " + std::to_string(length) + " of " + std::to_string(whole.size()));
        write_file(cut, std::vector<uint8_t>(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length)));
        const Program_Result full = shell(swell_path + " decode " + cut + " " + out);
        ASSERT_EQ(full.status, 1);
        // The whole decode's error ends in "; N frames written". What stands before the last
        // semicolon says where the stream ends, and is reused as the expected text for the range.
        const size_t where_end = full.err.rfind("; ");
        const std::string where = full.err.substr(0, where_end);
        // stoll reads the number after the semicolon and stops at the space. Divided by 16 it
        // gives the GOPs that were complete.
        const int64_t complete = std::stoll(full.err.substr(where_end + 2)) / 16;
        // The frames from 20 on that the complete GOPs cover. With one GOP, 16 - 20 is negative
        // and counts as 0; with two, 32 - 20 leaves 12, frames 20 to 31.
        const int64_t written = std::max<int64_t>(0, 16 * complete - 20);
        for (const bool piped : {false, true}) {
            // The whole decode above used the same output path, and its file would spoil the check
            // that nothing was written.
            std::filesystem::remove(out);
            const std::string decode =
                swell_path + " decode " + (piped ? "-" : cut) + " " + out + " --start 20 --threads 2";
            const Program_Result result = shell(piped ? "cat " + cut + " | " + decode : decode);
            EXPECT_EQ(result.status, 1);
            std::string expected = where + "; " + std::to_string(written) + " frames written\n";
            // A piped decode has no file name to show, so the message names standard input in its
            // place.
            if (piped) expected.replace(expected.find(cut), cut.size(), "standard input");
            EXPECT_EQ(result.err, expected);
            // When the stream ends before any frame of the range is complete, the output must not
            // exist at all, not even as an empty file.
            if (written == 0) {
                EXPECT_FALSE(file_exists(out));
            } else {
                EXPECT_TRUE(file_exists(out) && read_file(out) == frames_of(frames, frame, 20, written));
            }
        }
    }
}

// A segment of the input encodes as the encode of those frames alone would: raw and
// Y4M, from a file (seeking; Y4M FRAME lines with parameters are walked) and a pipe.
TEST_F(SwellRange, EncodeSegmentIsTheEncodeOfItsFrames)
{
    const int64_t frame = frame_bytes(Chroma_Layout::yuv420, 32, 32);
    const std::string clip = sample("clip.yuv", 32, 32, 70, 9);
    const std::vector<uint8_t> raw = read_file(clip);
    // Builds a Y4M file from raw frames. With parameters set, frames 1, 4, 7 and so on get a
    // longer FRAME line, so the place of a frame can't be found by multiplication: seven such
    // lines precede frame 20 and push it 35 bytes further.
    const auto y4m_of = [&](const std::vector<uint8_t>& frames, bool parameters) {
        const std::string header = "YUV4MPEG2 W32 H32 F25:1 Ip A1:1 C420jpeg\n";
        std::vector<uint8_t> bytes(header.begin(), header.end());
        for (int64_t f = 0; f * frame < static_cast<int64_t>(frames.size()); ++f) {
            const std::string line = parameters && f % 3 == 1 ? "FRAME Ixyz\n" : "FRAME\n";
            bytes.insert(bytes.end(), line.begin(), line.end());
            bytes.insert(bytes.end(), frames.begin() + f * frame, frames.begin() + (f + 1) * frame);
        }
        return bytes;
    };
    const std::string y4m = path("clip.y4m"), with_parameters = path("parameters.y4m");
    write_file(y4m, y4m_of(raw, false));
    write_file(with_parameters, y4m_of(raw, true));
    const std::string out = path("out.bin"), reference = path("reference.bin");

    // Starts that are not on a multiple of 16, so the segment's GOPs do not line up with those of
    // the whole clip. The lengths give a partial last GOP (30 frames), exactly one GOP (16) and
    // less than one (5, to the end of the clip).
    const struct {
        std::string options;
        int64_t first, count;
    } segments[] = {
        {"--start 20 --frames 30", 20, 30},
        {"--start 0:01.2 --frames 16", 30, 16},
        {"--start 65", 65, 5},
    };
    for (const auto& s : segments) {
        // The trailer of a Y4M input keeps its header's aspect: each kind has its reference.
        const std::vector<uint8_t> segment = frames_of(raw, frame, s.first, s.count);
        write_file(path("segment.yuv"), segment);
        write_file(path("segment.y4m"), y4m_of(segment, false));
        // The reference is the encode of a file that holds only these frames, with no range
        // options.
        const std::vector<uint8_t> expected_raw = made_by(
            swell_path + " encode " + path("segment.yuv") + " " + reference + " --size 32x32 --layout 420 --rate 0.5",
            reference);
        const std::vector<uint8_t> expected_y4m =
            made_by(swell_path + " encode " + path("segment.y4m") + " " + reference + " --rate 0.5", reference);
        const std::string raw_options = " --size 32x32 --layout 420 --rate 0.5 --quiet " + s.options;
        const std::string options = " --rate 0.5 --quiet " + s.options;
        // From a file the program can seek to the segment; from a pipe it has to read through the
        // frames before it. Both must give the same bytes.
        for (const std::string& command : {swell_path + " encode " + clip + " " + out + raw_options,
                                           "cat " + clip + " | " + swell_path + " encode - " + out + raw_options}) {
            SCOPED_TRACE(command);
            // Equality covers the complete output, so nothing of the clip around the segment may
            // show, neither in the coded frames nor in what follows them.
            EXPECT_TRUE(made_by(command, out) == expected_raw);
        }
        // The third command reads the file whose FRAME lines differ in length, yet the expected
        // stream is the same: the parameters must not affect the encode.
        for (const std::string& command : {swell_path + " encode " + y4m + " " + out + options,
                                           "cat " + y4m + " | " + swell_path + " encode - " + out + options,
                                           swell_path + " encode " + with_parameters + " " + out + options}) {
            SCOPED_TRACE(command);
            EXPECT_TRUE(made_by(command, out) == expected_y4m);
        }
    }
}

// From a pipe the trailer comes after the last GOP: a decode still writes only its real
// frames, and the summaries count those, as from the file.
TEST_F(SwellRange, PipesCountTheRealFramesAsFilesDo)
{
    // 40 frames are two and a half GOPs, so the stream is padded to 48.
    const std::string clip = sample("clip.yuv", 32, 32, 40, 5);
    const std::string stream = path("s.bin");
    ASSERT_EQ(shell(swell_path + " encode " + clip + " " + stream + " --size 32x32 --layout 420 --rate 0.5 --quiet").status, 0);
    const std::vector<uint8_t> frames = made_by(swell_path + " decode " + stream + " " + path("f.yuv"), path("f.yuv"));
    // The decode from the file must already leave out the 8 padding frames, because its output is
    // the reference for the piped runs.
    EXPECT_EQ(static_cast<int64_t>(frames.size()), 40 * frame_bytes(Chroma_Layout::yuv420, 32, 32));
    // --frames 45 falls between the 40 real frames and the 48 coded ones. The last GOP does hold
    // frames 40 to 44, but they are padding and must be neither written nor counted.
    const struct {
        std::string shell, file, summary;
    } runs[] = {
        {"cat " + stream + " | " + swell_path + " decode - " + path("p.yuv"), path("p.yuv"), "decoded 40 frames in "},
        {"cat " + stream + " | " + swell_path + " decode - " + path("p.yuv") + " --frames 45", path("p.yuv"),
         "decoded 40 frames in "},
        {swell_path + " decode " + stream + " " + path("p.yuv") + " --frames 45", path("p.yuv"), "decoded 40 frames in "},
        {"cat " + stream + " | " + swell_path + " extract - " + path("x.bin") + " --rate 0.25", path("x.bin"),
         "extracted 40 frames in "},
    };
    for (const auto& run : runs) {
        SCOPED_TRACE(run.shell);
        std::filesystem::remove(run.file);
        const Program_Result result = shell(run.shell);
        EXPECT_EQ(result.status, 0) << result.err;
        // The summary goes to standard error, and only its start is matched since the time that
        // follows varies.
        EXPECT_NE(result.err.find(run.summary), std::string::npos) << result.err;
        // Extract writes a stream and not frames, so for that run only the status and the summary
        // are checked.
        if (run.file == path("p.yuv")) {
            EXPECT_TRUE(file_exists(run.file) && read_file(run.file) == frames);
        }
    }
}

// Each refusal: its status and its one line, the same for a file and a pipe, and no
// output left behind.
TEST_F(SwellRange, RangesOutsideTheInputAreRefused)
{
    const std::string clip = sample("clip.yuv", 32, 32, 56, 2);
    const std::string stream = path("s.bin"), bare = path("bare.bin"), y4m = path("clip.y4m");
    const std::string encode = swell_path + " encode " + clip + " --size 32x32 --layout 420 --rate 0.5 --quiet ";
    ASSERT_EQ(shell(encode + stream).status, 0);
    ASSERT_EQ(shell(encode + bare + " --bare").status, 0);
    // A Y4M input of the 56 real frames, for the encode cases below.
    ASSERT_EQ(shell(swell_path + " decode " + stream + " " + y4m + " --quiet").status, 0);
    const std::string out = path("out");
    const std::string decode = " decode ", to = " " + out + " ";
    const std::string raw = " --size 32x32 --layout 420 --rate 0.5";
    // Through a pipe, frame 56 lies within the fourth GOP (48 to 63), so only the trailer can rule
    // it out and the message gives 56 frames. Frame 64 is beyond what 4 GOPs can hold, and the
    // message says that instead. An encode is refused when the input can't fill the range (40 + 20
    // is more than 56), whereas a decode writes what there is. A malformed --start is a usage
    // error with status 2.
    const struct {
        std::string shell;
        int status;
        std::string err;
    } cases[] = {
        {swell_path + decode + stream + to + "--start 56", 1, "--start 56 is past the end of " + stream + ", which has 56 frames"},
        {"cat " + stream + " | " + swell_path + decode + "-" + to + "--start 56", 1,
         "--start 56 is past the end of standard input, which has 56 frames"},
        {"cat " + stream + " | " + swell_path + decode + "-" + to + "--start 64", 1,
         "--start 64 is past the end of standard input, whose 4 GOPs hold at most 64 frames"},
        {swell_path + decode + bare + to + "--start 64", 1, "--start 64 is past the end of " + bare + ", which has 64 frames"},
        {swell_path + decode + stream + to + "--start 0:03", 1,
         "--start 0:03 (frame 75) is past the end of " + stream + ", which has 56 frames"},
        {swell_path + decode + stream + to + "--start 1.5", 2,
         "--start: must be a frame number (0 is the first) or a time [hh:]mm:ss[.frac], not '1.5'\n"
         "Run 'swell decode --help' for more information."},
        {swell_path + " encode " + y4m + to + "--rate 0.5 --start 56", 1,
         y4m + " ends after 56 frames, before frame 56 where --start begins"},
        {"cat " + y4m + " | " + swell_path + " encode -" + to + "--rate 0.5 --start 56", 1,
         "standard input ends after 56 frames, before frame 56 where --start begins"},
        {swell_path + " encode " + clip + to + raw + " --start 100", 1,
         clip + " ends after 56 frames, before frame 100 where --start begins"},
        {"cat " + clip + " | " + swell_path + " encode -" + to + raw + " --start 100", 1,
         "standard input ends after 56 frames, before frame 100 where --start begins"},
        {swell_path + " encode " + y4m + to + "--rate 0.5 --start 40 --frames 20", 1,
         y4m + " ends after 56 frames, before the 20 from frame 40 that --start and --frames ask for"},
        {"cat " + clip + " | " + swell_path + " encode -" + to + raw + " --start 40 --frames 20", 1,
         "standard input ends after 56 frames, before the 20 from frame 40 that --start and --frames ask for"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shell);
        // Clears what an earlier case may have left, so the last check speaks for this command
        // alone.
        std::filesystem::remove(out);
        const Program_Result result = shell(c.shell);
        EXPECT_EQ(result.status, c.status);
        // The full text is compared, so nothing else may be printed, from the file or from the
        // pipe.
        EXPECT_EQ(result.err, "swell: error: " + c.err + "\n");
        EXPECT_FALSE(file_exists(out));
    }
}

}  // namespace
