// What swell measures of its own work: encode --psnr and --stats against the frames a
// decode of the file gives, decode --md5 and --framemd5 against the bytes written (and
// ffmpeg's checksums where it is installed), and the JSON progress objects from files
// and pipes, whose figures count the GOPs done, not the input read ahead.
#include "support/md5.h"
#include "tests/test_support.h"
#include "tools/sample_generator.h"
#include "swell/swell.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

using namespace swell;

namespace {

bool have_ffmpeg()
{
    return std::system("command -v ffmpeg >/dev/null 2>&1") == 0;
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::span<const uint8_t> span_of(const std::vector<uint8_t>& bytes, size_t offset = 0, size_t size = SIZE_MAX)
{
    return std::span<const uint8_t>(bytes).subspan(offset, std::min(size, bytes.size() - offset));
}

class SwellMeasure : public Scratch_Dir {
protected:
    Program_Result swell(const std::vector<std::string>& args) { return run_program(SWELL_PATH, args, 60); }

    // swell reading `input` through a pipe.
    Program_Result swell_from(const std::string& input, const std::vector<std::string>& args)
    {
        std::vector<std::string> all = {input, SWELL_PATH};
        all.insert(all.end(), args.begin(), args.end());
        return run_shell("f=$1; shift; cat \"$f\" | \"$@\"", all, 60);
    }

    // A raw clip of any size: generated at the next multiples of 8, then cropped.
    std::string clip(const std::string& name, int32_t width, int32_t height, int32_t frames, Chroma_Layout layout)
    {
        const int32_t coded_width = (width + 7) / 8 * 8, coded_height = (height + 7) / 8 * 8;
        const std::vector<uint8_t> full = generate_sample({coded_height, coded_width, frames, layout, 7});
        std::vector<uint8_t> cropped;
        size_t at = 0;
        for (int32_t f = 0; f < frames; ++f) {
            for (int32_t c = 0; c < 3; ++c) {
                const Plane_Size from = plane_size(layout, coded_height, coded_width, c);
                const Plane_Size to = plane_size(layout, height, width, c);
                for (int32_t row = 0; row < to.height; ++row) {
                    const auto start = full.begin() + static_cast<std::ptrdiff_t>(at + size_t(row) * from.width);
                    cropped.insert(cropped.end(), start, start + to.width);
                }
                at += static_cast<size_t>(from.samples());
            }
        }
        write_file(path(name), cropped);
        return path(name);
    }

    // The lengths of a stream file's blocks, in GOP order.
    static std::vector<int64_t> block_lengths(const std::string& stream_path)
    {
        const std::vector<uint8_t> stream = read_file(stream_path);
        size_t at = 0;
        std::vector<int64_t> lengths;
        walk_stream(
            [&](uint8_t* data, size_t size) {
                size = std::min(size, stream.size() - at);
                std::memcpy(data, stream.data() + at, size);
                at += size;
                return size;
            },
            {}, [&](const Gop_Block& block, const Gop_Header&) { lengths.push_back(block.length); });
        return lengths;
    }
};

// The PSNR and the per-frame table of an encode are those of swell psnr on the file a
// decode writes: the picture without its padding, the real frames without the copies
// that complete the last GOP, from a file or a pipe (whose GOP 0 is coded last), at any
// thread count; and the stream is the one written without them.
TEST_F(SwellMeasure, EncodePsnrIsWhatTheDecodedFileMeasures)
{
    const struct {
        Chroma_Layout layout;
        const char* threads;
        bool pipe;
    } cases[] = {
        {Chroma_Layout::yuv420, "1", false},
        {Chroma_Layout::yuv422, "3", false},
        {Chroma_Layout::yuv420, "2", true},
    };
    for (const auto& c : cases) {
        const std::string layout = c.layout == Chroma_Layout::yuv420 ? "420" : "422";
        SCOPED_TRACE(layout + " threads " + c.threads + (c.pipe ? " from a pipe" : ""));
        const std::string raw = clip("clip.yuv", 50, 30, 20, c.layout);
        const std::vector<std::string> common = {"--size", "50x30", "--layout", layout, "--rate", "1", "--threads",
                                                 c.threads, "--quiet"};
        std::vector<std::string> args = {"encode", c.pipe ? "-" : raw, path("s.bin"), "--psnr", "--stats",
                                         path("s.csv")};
        args.insert(args.end(), common.begin(), common.end());
        const Program_Result run = c.pipe ? swell_from(raw, args) : swell(args);
        ASSERT_EQ(run.status, 0) << run.err;

        std::vector<std::string> plain = {"encode", raw, path("plain.bin")};
        plain.insert(plain.end(), common.begin(), common.end());
        ASSERT_EQ(swell(plain).status, 0);
        EXPECT_EQ(read_file(path("s.bin")), read_file(path("plain.bin")));

        ASSERT_EQ(swell({"decode", path("s.bin"), path("d.yuv"), "--quiet"}).status, 0);
        const Program_Result measured =
            swell({"psnr", raw, path("d.yuv"), "--size", "50x30", "--layout", layout, "--per-frame"});
        ASSERT_EQ(measured.status, 0) << measured.err;
        const std::vector<std::string> lines = lines_of(measured.out);
        ASSERT_EQ(lines.size(), 22u);
        // Printed even with --quiet: it was asked for.
        EXPECT_EQ(run.err, lines.back() + "\n");

        const std::vector<int64_t> lengths = block_lengths(path("s.bin"));
        ASSERT_EQ(lengths.size(), 2u);
        std::string csv = "frame,gop,gop_bytes,psnr_y,psnr_u,psnr_v\n";
        const std::regex frame_line(R"(frame (\d+)  Y (\S+) dB  U (\S+) dB  V (\S+) dB  all \S+ dB)");
        for (size_t f = 0; f < 20; ++f) {
            std::smatch m;
            ASSERT_TRUE(std::regex_match(lines[f], m, frame_line)) << lines[f];
            csv += m[1].str() + "," + std::to_string(f / 16) + "," + std::to_string(lengths[f / 16]) + "," + m[2].str() +
                   "," + m[3].str() + "," + m[4].str() + "\n";
        }
        const std::vector<uint8_t> stats = read_file(path("s.csv"));
        EXPECT_EQ(std::string(stats.begin(), stats.end()), csv);
    }
}

TEST_F(SwellMeasure, EncodeStatsNeedAFileOfTheirOwn)
{
    const std::string raw = clip("clip.yuv", 32, 32, 4, Chroma_Layout::yuv420);
    const std::string out = path("out.bin");
    const struct {
        std::string stats, message;
    } cases[] = {
        {out, "--stats " + out + " is the output " + out + ": give the statistics a file of their own"},
        {raw, "the output " + raw + " is the input " + raw + ": refusing to overwrite it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stats);
        const Program_Result run =
            swell({"encode", raw, out, "--size", "32x32", "--layout", "420", "--rate", "1", "--stats", c.stats});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "swell: error: " + c.message + "\n");
        EXPECT_FALSE(file_exists(out));
        EXPECT_EQ(read_file(raw).size(), 4u * 1536);
    }
}

// --md5 sums what the output gets (raw frames without one), --framemd5 each frame's raw
// bytes; both on standard output, from a file or a pipe, at any rate and frame count.
TEST_F(SwellMeasure, DecodeChecksumsAreThoseOfTheBytesWritten)
{
    const std::string raw = clip("clip.yuv", 64, 48, 20, Chroma_Layout::yuv420);
    const std::string stream = path("s.bin");
    ASSERT_EQ(swell({"encode", raw, stream, "--size", "64x48", "--layout", "420", "--rate", "1", "--quiet"}).status, 0);
    ASSERT_EQ(swell({"decode", stream, path("d.yuv"), "--quiet"}).status, 0);
    ASSERT_EQ(swell({"decode", stream, path("d.y4m"), "--quiet"}).status, 0);
    ASSERT_EQ(swell({"decode", stream, path("low.yuv"), "--rate", "0.25", "--quiet"}).status, 0);
    const std::vector<uint8_t> frames = read_file(path("d.yuv"));
    const size_t frame = 64 * 48 * 3 / 2;
    ASSERT_EQ(frames.size(), 20 * frame);

    const std::string header = "#format: frame checksums\n#version: 2\n#hash: MD5\n#tb 0: 1/25\n"
                               "#media_type 0: video\n#codec_id 0: rawvideo\n#dimensions 0: 64x48\n#sar 0: 1/1\n"
                               "#stream#, dts,        pts, duration,     size, hash\n";
    const auto table = [&](size_t count) {
        std::string text = header;
        for (size_t f = 0; f < count; ++f) {
            char line[64];
            std::snprintf(line, sizeof line, "0, %10zu, %10zu,        1,     4608, ", f, f);
            text += line + md5_hex(span_of(frames, f * frame, frame)) + "\n";
        }
        return text;
    };
    const std::string whole = "MD5=" + md5_hex(frames) + "\n";
    const struct {
        std::vector<std::string> args;
        bool pipe;
        std::string out;
    } cases[] = {
        {{"decode", stream, "--md5"}, false, whole},
        {{"decode", "-", "--md5", "--frames", "20"}, true, whole},  // the trailer comes last
        {{"decode", stream, path("again.y4m"), "--md5"}, false, "MD5=" + md5_hex(read_file(path("d.y4m"))) + "\n"},
        {{"decode", stream, "--md5", "--rate", "0.25"}, false, "MD5=" + md5_hex(read_file(path("low.yuv"))) + "\n"},
        {{"decode", stream, "--framemd5"}, false, table(20)},
        {{"decode", stream, "--framemd5", "--md5", "--frames", "5"}, false,
         table(5) + "MD5=" + md5_hex(span_of(frames, 0, 5 * frame)) + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[1] + " " + c.args[2]);
        std::vector<std::string> args = c.args;
        args.push_back("--quiet");
        const Program_Result run = c.pipe ? swell_from(stream, args) : swell(args);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, "");
    }
    EXPECT_EQ(read_file(path("again.y4m")), read_file(path("d.y4m")));

    // A cut stream: the lines of the frames written, then the error, and no total.
    const std::vector<uint8_t> bytes = read_file(stream);
    const std::vector<int64_t> lengths = block_lengths(stream);
    write_file(path("cut.bin"), std::vector<uint8_t>(bytes.begin(), bytes.begin() + lengths[0] + 100));
    const Program_Result cut = swell({"decode", path("cut.bin"), "--framemd5", "--md5"});
    EXPECT_EQ(cut.status, 1);
    EXPECT_EQ(cut.out, table(16));
    EXPECT_NE(cut.err.find("16 frames written"), std::string::npos) << cut.err;

    if (!have_ffmpeg()) GTEST_SKIP() << "no ffmpeg";
    const auto ffmpeg = [&](const char* format) {
        return run_shell("ffmpeg -nostdin -loglevel error -i \"$1\" -f \"$2\" -", {path("d.y4m"), format}, 60);
    };
    const Program_Result ffmpeg_md5 = ffmpeg("md5");
    ASSERT_EQ(ffmpeg_md5.status, 0) << ffmpeg_md5.err;
    EXPECT_EQ(ffmpeg_md5.out, whole);
    std::string ffmpeg_rows, our_rows;
    for (const std::string& line : lines_of(ffmpeg("framemd5").out))
        if (line.rfind("#", 0) != 0) ffmpeg_rows += line + "\n";
    for (const std::string& line : lines_of(table(20)))
        if (line.rfind("#", 0) != 0) our_rows += line + "\n";
    EXPECT_EQ(ffmpeg_rows, our_rows);
}

struct Json_Progress {
    int64_t gop, gops, frames, kbps;
    bool eta_known;
};

std::vector<Json_Progress> json_progress(const std::string& err)
{
    std::vector<Json_Progress> objects;
    const std::regex object(
        R"(\{"gop":(\d+),"gops":(\d+),"frames":(\d+),"fps":\d+\.\d,"kbps":(\d+),"eta_s":(null|\d+)\})");
    for (const std::string& line : lines_of(err)) {
        std::smatch m;
        if (!std::regex_match(line, m, object)) break;
        objects.push_back({std::stoll(m[1]), std::stoll(m[2]), std::stoll(m[3]), std::stoll(m[4]), m[5] != "null"});
    }
    return objects;
}

// kb/s of `bytes` over `frames` played at 25 frames per second, as the progress rounds it.
int64_t kbps_of(int64_t bytes, int64_t frames)
{
    return std::llround(static_cast<double>(bytes) * 8.0 / (frames / 25.0) / 1000.0);
}

// One object per GOP, then the summary line. An encode counts the frames coded (16 a
// GOP, with the copies that complete the last) and the bytes of their blocks: from a
// pipe without --frames, GOP 0 comes last, so the first objects count the GOPs after
// it, with the total unknown until then.
TEST_F(SwellMeasure, JsonProgressCountsTheGopsDone)
{
    const std::string raw = clip("clip.yuv", 64, 48, 36, Chroma_Layout::yuv420);
    const std::vector<std::string> geometry = {"--size", "64x48", "--layout", "420", "--rate", "2", "--threads", "3",
                                               "--progress=json"};
    std::vector<std::string> args = {"encode", raw, path("s.bin")};
    args.insert(args.end(), geometry.begin(), geometry.end());
    const Program_Result from_file = swell(args);
    ASSERT_EQ(from_file.status, 0) << from_file.err;
    args[1] = "-";
    args[2] = path("p.bin");
    const Program_Result from_pipe = swell_from(raw, args);
    ASSERT_EQ(from_pipe.status, 0) << from_pipe.err;
    const std::vector<int64_t> l = block_lengths(path("s.bin"));
    ASSERT_EQ(l.size(), 3u);

    const struct {
        const char* label;
        const Program_Result& run;
        std::vector<Json_Progress> expected;
    } encodes[] = {
        {"file", from_file,
         {{1, 3, 16, kbps_of(l[0], 16), true},
          {2, 3, 32, kbps_of(l[0] + l[1], 32), true},
          {3, 3, 48, kbps_of(l[0] + l[1] + l[2], 48), true}}},
        {"pipe", from_pipe,
         {{1, 0, 16, kbps_of(l[1], 16), false},
          {2, 0, 32, kbps_of(l[1] + l[2], 32), false},
          {3, 3, 48, kbps_of(l[0] + l[1] + l[2], 48), true}}},
    };
    for (const auto& c : encodes) {
        SCOPED_TRACE(c.label);
        const std::vector<Json_Progress> got = json_progress(c.run.err);
        ASSERT_EQ(got.size(), c.expected.size()) << c.run.err;
        for (size_t i = 0; i < got.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(got[i].gop, c.expected[i].gop);
            EXPECT_EQ(got[i].gops, c.expected[i].gops);
            EXPECT_EQ(got[i].frames, c.expected[i].frames);
            EXPECT_EQ(got[i].kbps, c.expected[i].kbps);
            EXPECT_EQ(got[i].eta_known, c.expected[i].eta_known);
        }
        EXPECT_EQ(lines_of(c.run.err).size(), got.size() + 2);  // the note on the copies, the summary
    }

    // A decode shows the bytes read by each GOP's end, however far ahead the input
    // runs: never the whole stream after the first GOP. (From a pipe, a bare stream:
    // every frame is decoded, with no trailer to end on.)
    args.push_back("--bare");
    args[2] = path("bare.bin");
    ASSERT_EQ(swell_from(raw, args).status, 0);
    for (const bool pipe : {false, true}) {
        SCOPED_TRACE(pipe ? "decode from a pipe" : "decode a file");
        const std::vector<std::string> decode = {"decode", pipe ? "-" : path("s.bin"), path("d.yuv"),
                                                 "--threads", "3", "--progress=json"};
        const Program_Result run = pipe ? swell_from(path("bare.bin"), decode) : swell(decode);
        ASSERT_EQ(run.status, 0) << run.err;
        const std::vector<Json_Progress> got = json_progress(run.err);
        ASSERT_EQ(got.size(), 3u) << run.err;
        int64_t through = 0;
        for (size_t g = 0; g < 3; ++g) {
            SCOPED_TRACE(g);
            through += l[g];
            EXPECT_EQ(got[g].gop, static_cast<int64_t>(g + 1));
            EXPECT_EQ(got[g].gops, 3);
            EXPECT_EQ(got[g].frames, static_cast<int64_t>(16 * (g + 1)));
            EXPECT_GE(got[g].kbps, kbps_of(through, got[g].frames));
            if (g < 2) {
                EXPECT_LT(got[g].kbps, kbps_of(through + l[g + 1], got[g].frames));
            }
        }
    }
}

}  // namespace
