// swell and the trailer after the stream's tail: files with and without one decode to
// the same frames everywhere; Y4M round trips of any size through ffmpeg; damaged
// trailers ignored with a warning; decoding from a pipe; extract and tag.
#include "tests/test_support.h"
#include "tools/sample_generator.h"
#include "swell/swell.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

using namespace swell;

namespace {

// True only when the shell's command -v finds ffmpeg; its output is discarded, so the exit status
// alone decides. The round trip test skips itself when this is false.
bool have_ffmpeg()
{
    return std::system("command -v ffmpeg >/dev/null 2>&1") == 0;
}

// The spelling that swell's --layout option takes. Anything other than yuv420 gives "422", so a
// third layout would need its own case here.
const char* layout_flag(Chroma_Layout layout)
{
    return layout == Chroma_Layout::yuv420 ? "420" : "422";
}

// Decodes a whole file held in memory through the library and returns its frames back to back. The
// header read and the stream decode share one read position, so the second goes on exactly where
// the first stopped; the calls must stay in this order, with the rate set between them.
std::vector<uint8_t> decoded_by_api(const std::vector<uint8_t>& file, Chroma_Layout layout, float rate)
{
    Decoder_Settings settings;
    settings.layout = layout;
    Decoder decoder(settings);
    size_t at = 0;
    const Read_Function read = [&](uint8_t* data, size_t size) {
        // Clamps the request to what is left. Once the file is used up this gives 0, which the
        // reader returns as the end of input, and the subtraction cannot wrap because the position
        // never passes the file's size.
        size = std::min(size, file.size() - at);
        std::memcpy(data, file.data() + at, size);
        at += size;
        return size;
    };
    decoder.read_header(read);
    decoder.set_rate(rate);
    std::vector<uint8_t> frames;
    decoder.decode_stream(read, {}, [&](int32_t, int32_t, std::span<const uint8_t> frame) {
        // The bytes are copied out during the callback, so nothing here depends on the span after
        // it returns.
        frames.insert(frames.end(), frame.begin(), frame.end());
    });
    return frames;
}

// Lists the GOP blocks in the order walk_stream reports them. The tests use the result to rebuild
// a trailer's index and to find where a stream ends, as the last block's offset plus its length
// plus 2. They call back() on it directly, so the stream must hold at least one GOP.
std::vector<Gop_Block> blocks_of(const std::vector<uint8_t>& file)
{
    std::vector<Gop_Block> blocks;
    size_t at = 0;
    walk_stream(
        [&](uint8_t* data, size_t size) {
            size = std::min(size, file.size() - at);
            std::memcpy(data, file.data() + at, size);
            at += size;
            return size;
        },
        {}, [&](const Gop_Block& block, const Gop_Header&) { blocks.push_back(block); });
    return blocks;
}

// Frames of height x width: the top left of generated frames of a codable size.
std::vector<uint8_t> sample_of_size(int32_t height, int32_t width, int32_t frames, Chroma_Layout layout, uint32_t seed)
{
    // Each side is rounded up to a size the codec can code: a 45x30 picture is cut from generated
    // frames of 48x32.
    const int32_t coded_height = coded_size_for(height), coded_width = coded_size_for(width);
    const std::vector<uint8_t> big = generate_sample({coded_height, coded_width, frames, layout, seed});
    std::vector<uint8_t> out;
    // Walks the generated frames plane by plane and is never reset, so each plane has to advance
    // it by its full source size.
    const uint8_t* in = big.data();
    for (int32_t f = 0; f < frames; ++f) {
        for (int32_t plane = 0; plane < 3; ++plane) {
            const Plane_Size from = plane_size(layout, coded_height, coded_width, plane);
            const Plane_Size to = plane_size(layout, height, width, plane);
            // Rows are stepped by the source width but copied at the target width. For 45x30 out
            // of 48x32, the first plane gives 30 rows of 45 samples starting 48 apart: 3 samples
            // are dropped from each row, and the last 2 rows are left out.
            for (int32_t r = 0; r < to.height; ++r) out.insert(out.end(), in + r * from.width, in + r * from.width + to.width);
            in += from.samples();
        }
    }
    return out;
}

std::string text_of(const std::vector<uint8_t>& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

// Fixture that runs the swell program on files in a scratch directory. File names are reused
// between the cases of a test, so a later case replaces the files of an earlier one.
class SwellTrailer : public Scratch_Dir {
protected:
    Program_Result swell(const std::vector<std::string>& args) { return run_program(SWELL_PATH, args, 120); }
    // For commands that need pipes or redirection. The status of a pipeline is that of its last
    // command, so in "cat file | swell ..." it is swell's status that comes back, not cat's.
    Program_Result shell(const std::string& command) { return run_program("/bin/sh", {"-c", command}, 300); }

    // Returns the full path rather than the name, so that the result can go straight into an
    // argument list.
    std::string file_with(const std::string& name, const std::vector<uint8_t>& bytes)
    {
        write_file(path(name), bytes);
        return path(name);
    }

    // Checks the exit status, then reads the file the program wrote. The check does not stop the
    // test, and a missing file gives an empty vector, so the caller's comparison goes on to fail
    // normally. Where a name is reused, a file from an earlier run could still be there; then the
    // status check is what reports the failure.
    std::vector<uint8_t> made_by(const Program_Result& result, const std::string& file)
    {
        EXPECT_EQ(result.status, 0) << result.err;
        return file_exists(file) ? read_file(file) : std::vector<uint8_t>();
    }

    // swell encode of raw frames to NAME, with the trailer or --bare.
    std::vector<uint8_t> encoded(const std::string& raw, const std::string& name, int32_t height, int32_t width,
                                 Chroma_Layout layout, const std::string& rate, bool bare,
                                 const std::vector<std::string>& more = {})
    {
        // The parameters are height then width, but --size is written width first: height 30 and
        // width 45 become "45x30".
        std::vector<std::string> args = {"encode", raw, path(name), "--rate", rate, "--layout", layout_flag(layout),
                                          "--size", std::to_string(width) + "x" + std::to_string(height), "--quiet"};
        if (bare) args.push_back("--bare");
        // Extra options go last, after the fixed ones and --bare.
        args.insert(args.end(), more.begin(), more.end());
        return made_by(swell(args), path(name));
    }
};

// ---------------------------------------------------------------------------------
// Compatibility

struct Compat_Stream {
    // Label for the failure trace only.
    const char* what;
    Chroma_Layout layout;
    int32_t height, width, gops;
    // Kept as text, so that every encoder is given the same spelling; the test converts it to a
    // float when it needs the number.
    const char* rate;
    int32_t flat_from;  // frames from here on are all zero; -1: none
};

// With or without a trailer, a stream decodes to the same frames through dec420 and
// dec422, through swell decode and through the library, from a file and from a pipe,
// at every tested rate; --bare writes what enc420 and enc422 write.
TEST_F(SwellTrailer, FilesWithAndWithoutTrailerDecodeTheSameEverywhere)
{
    const Compat_Stream streams[] = {
        {"4:2:0, 5 GOPs", Chroma_Layout::yuv420, 32, 32, 5, "0.8", -1},
        {"4:2:2, tiny rate", Chroma_Layout::yuv422, 48, 64, 2, "0.02", -1},
        {"4:2:0, blocks out of planes at a high rate", Chroma_Layout::yuv420, 32, 48, 2, "4", 16},
        {"4:2:2, flat after 8 frames, high rate", Chroma_Layout::yuv422, 32, 32, 2, "5", 8},
    };
    for (const Compat_Stream& s : streams) {
        SCOPED_TRACE(s.what);
        // Whole GOPs only. A bare stream has no record of a frame count, so a partly filled last
        // GOP would make its output longer than the tagged file's.
        const int32_t frames = s.gops * FRAMES_PER_GOP;
        const int64_t frame = frame_bytes(s.layout, s.height, s.width);
        std::vector<uint8_t> video = generate_sample({s.height, s.width, frames, s.layout, 21});
        // Zeroes every plane from that frame to the end. With 2 GOPs of 16 frames, 16 makes the
        // whole second GOP flat, while 8 starts the flat part halfway through the first.
        if (s.flat_from >= 0) std::fill(video.begin() + s.flat_from * frame, video.end(), 0);
        const std::string raw = file_with("clip.yuv", video);
        const std::vector<uint8_t> bare = encoded(raw, "bare.bin", s.height, s.width, s.layout, s.rate, true);
        const std::vector<uint8_t> tagged = encoded(raw, "tagged.bin", s.height, s.width, s.layout, s.rate, false);
        const char* encoder = s.layout == Chroma_Layout::yuv420 ? ENC420_PATH : ENC422_PATH;
        const char* decoder = s.layout == Chroma_Layout::yuv420 ? DEC420_PATH : DEC422_PATH;
        // enc420 and enc422 take height before width as separate arguments, unlike swell's --size.
        EXPECT_TRUE(made_by(run_program(encoder, {raw, path("program.bin"), std::to_string(s.height),
                                                  std::to_string(s.width), std::to_string(s.gops), s.rate}),
                            path("program.bin")) == bare);
        // This has to stop the test on failure: the comparison after it reads as many bytes from
        // the tagged file as the bare one has.
        ASSERT_GT(tagged.size(), bare.size());
        EXPECT_TRUE(std::equal(bare.begin(), bare.end(), tagged.begin()));  // the stream's bytes through the tail

        const float stored = std::stof(s.rate);
        // Decodes at the stored rate and at two lower ones. For a stream stored at 0.8 these are
        // 0.8, 0.4 and 0.08.
        for (const float rate : {stored, stored * 0.5f, stored * 0.1f}) {
            char rate_text[32];
            // Nine significant digits are enough to bring a float back exactly, so the programs
            // can be given the same rate as the library call, which takes the float itself.
            std::snprintf(rate_text, sizeof rate_text, "%.9g", static_cast<double>(rate));
            SCOPED_TRACE(std::string("at ") + rate_text);
            // The reference for this rate: the standalone decoder on the bare file. The paths
            // below are all compared with it rather than with each other.
            const std::vector<uint8_t> expected = made_by(
                run_program(decoder, {path("bare.bin"), path("expected.yuv"), rate_text}), path("expected.yuv"));
            // Without this, a decoder that wrote nothing could match another empty result and the
            // comparisons would pass.
            ASSERT_EQ(static_cast<int64_t>(expected.size()), frames * frame);
            for (const char* file : {"bare.bin", "tagged.bin"}) {
                SCOPED_TRACE(file);
                const std::string stream = path(file);
                EXPECT_TRUE(made_by(run_program(decoder, {stream, path("out.yuv"), rate_text}), path("out.yuv")) ==
                            expected);
                // The decoder is given /dev/stdin as its input path, so it reads from a pipe it
                // cannot seek in. Its own standard output is thrown away, since the frames go to
                // the named file.
                const Program_Result piped = shell("cat " + stream + " | " + decoder + " /dev/stdin " +
                                                   path("piped.yuv") + " " + rate_text + " >/dev/null");
                EXPECT_TRUE(made_by(piped, path("piped.yuv")) == expected);
                EXPECT_TRUE(decoded_by_api(read_file(stream), s.layout, rate) == expected);
                EXPECT_TRUE(made_by(swell({"decode", stream, path("swell.yuv"), "--rate", rate_text, "--layout",
                                           layout_flag(s.layout), "--quiet"}),
                                    path("swell.yuv")) == expected);
                // Here the frames come back on standard output instead of in a file, so the status
                // is checked on its own below. --raw leaves out the Y4M headers, which would
                // otherwise break the comparison with plain frames.
                const Program_Result swell_pipe = shell("cat " + stream + " | " + SWELL_PATH + " decode - - --raw --rate " +
                                                        rate_text + " --layout " + layout_flag(s.layout) + " --quiet");
                EXPECT_EQ(swell_pipe.status, 0) << swell_pipe.err;
                EXPECT_TRUE(swell_pipe.out == text_of(expected));
            }
        }
    }
}

// ---------------------------------------------------------------------------------
// Y4M round trips through ffmpeg

struct Round_Trip {
    // Width comes first here, as in --size, whereas Compat_Stream has height first.
    int32_t width, height;
    Chroma_Layout layout;
    int32_t frames;
    const char* fps;  // as ffmpeg takes it
    // The same rate as the Y4M header spells it, with a colon: 30000/1001 becomes 30000:1001.
    const char* y4m_fps;
    const char* rate;
};

// Has ffmpeg's psnr filter compare two files and returns the average in dB, or infinity when they
// are identical. ffmpeg reports on standard error, so that is merged into the pipe for grep to
// pick out the "average:" figure.
double ffmpeg_psnr(const std::string& reference, const std::string& decoded, const std::string& pixel_format,
                   const std::function<Program_Result(const std::string&)>& shell)
{
    const Program_Result result = shell("ffmpeg -nostdin -i " + reference + " -i " + decoded +
                                        " -lavfi psnr -f null - 2>&1 | grep -o 'average:[0-9.inf]*'");
    // Keeps what follows the colon: "average:41.5" leaves "41.5". If grep found nothing the text
    // is empty, and the conversion below throws, which fails the test.
    const std::string text = result.out.substr(result.out.find(':') + 1);
    (void)pixel_format;
    return text.rfind("inf", 0) == 0 ? INFINITY : std::stod(text);
}

// Each size, layout, frame count and frame rate at least once: ffmpeg's Y4M piped into
// swell encode, then swell decode gives a Y4M of the same size, layout, rate and frame
// count, and swell psnr agrees with ffmpeg's psnr filter.
TEST_F(SwellTrailer, Y4mRoundTripsKeepSizeLayoutRateAndFrames)
{
    if (!have_ffmpeg()) GTEST_SKIP() << "no ffmpeg";
    // Covers odd sizes down to a single pixel, sizes that are not codable as they stand, and frame
    // counts of 15, 16 and 17, on either side of one full GOP of 16.
    const Round_Trip trips[] = {
        {1, 1, Chroma_Layout::yuv420, 1, "24", "24:1", "1"},
        {2, 2, Chroma_Layout::yuv422, 100, "30000/1001", "30000:1001", "2"},
        {33, 17, Chroma_Layout::yuv420, 17, "30000/1001", "30000:1001", "1"},
        {176, 144, Chroma_Layout::yuv422, 15, "24", "24:1", "0.5"},
        {854, 480, Chroma_Layout::yuv420, 16, "24", "24:1", "0.2"},
        {1366, 768, Chroma_Layout::yuv422, 1, "30000/1001", "30000:1001", "0.3"},
        {1920, 1080, Chroma_Layout::yuv420, 1, "24", "24:1", "0.2"},
    };
    for (const Round_Trip& t : trips) {
        const std::string size = std::to_string(t.width) + "x" + std::to_string(t.height);
        SCOPED_TRACE(size + " " + layout_flag(t.layout) + ", " + std::to_string(t.frames) + " frames at " + t.fps);
        const std::string pixel_format = t.layout == Chroma_Layout::yuv420 ? "yuv420p" : "yuv422p";
        // Ends before the output name, so the same command can write the reference file or feed
        // the pipe. testsrc is a generated pattern, so both runs give the same frames and the
        // reference is what the encoder received.
        const std::string source = "ffmpeg -nostdin -loglevel error -f lavfi -i testsrc=size=" + size + ":rate=" +
                                   t.fps + " -frames:v " + std::to_string(t.frames) + " -pix_fmt " + pixel_format +
                                   " -f yuv4mpegpipe ";
        const std::string reference = path("source.y4m"), stream = path("s.bin"), decoded = path("d.y4m");
        // -y lets ffmpeg overwrite the source.y4m left by the trip before; without it ffmpeg would
        // refuse.
        ASSERT_EQ(shell(source + "-y " + reference).status, 0);
        const Program_Result encode =
            shell(source + "- | " + SWELL_PATH + " encode - " + stream + " --rate " + t.rate + " --quiet --threads 2");
        ASSERT_EQ(encode.status, 0) << encode.err;
        // No layout, size or frame rate is given, so the decoder must take them from the trailer,
        // where the encoder put what it read from the Y4M header.
        const Program_Result decode = swell({"decode", stream, decoded, "--quiet", "--threads", "2"});
        ASSERT_EQ(decode.status, 0) << decode.err;
        EXPECT_EQ(decode.err, "");

        const std::string y4m = text_of(read_file(decoded)), source_y4m = text_of(read_file(reference));
        // The colour range comes through when the source has one.
        const std::string range = source_y4m.substr(0, source_y4m.find('\n')).find(" XCOLORRANGE=LIMITED") != std::string::npos
                                      ? " XCOLORRANGE=LIMITED"
                                      : "";
        EXPECT_EQ(y4m.substr(0, y4m.find('\n')), "YUV4MPEG2 W" + std::to_string(t.width) + " H" + std::to_string(t.height) +
                                                    " F" + t.y4m_fps + " Ip A1:1 " +
                                                    (t.layout == Chroma_Layout::yuv420 ? "C420jpeg" : "C422") + range);
        const Program_Result psnr = swell({"psnr", reference, decoded});
        ASSERT_EQ(psnr.status, 0) << psnr.err;
        // The newline in the pattern matters: without it, an expected "frames 1" would also be
        // found in "frames 17".
        EXPECT_NE(psnr.out.find("frames " + std::to_string(t.frames) + "\n"), std::string::npos) << psnr.out;
        std::smatch all;
        ASSERT_TRUE(std::regex_search(psnr.out, all, std::regex(R"(all ([0-9.inf]+) dB\n$)"))) << psnr.out;
        // Identical files have no error to measure, so swell psnr may print "inf", which the
        // pattern accepts alongside digits.
        const double ours = all[1] == "inf" ? INFINITY : std::stod(all[1]);
        const double theirs = ffmpeg_psnr(reference, decoded, pixel_format, [&](const std::string& c) { return shell(c); });
        // The difference of two infinities is not a number, so they are compared for equality
        // instead. If only one side is infinite, the tools disagree on whether the files are
        // identical, and this fails.
        if (std::isinf(ours) || std::isinf(theirs)) {
            EXPECT_EQ(ours, theirs);
        } else {
            EXPECT_NEAR(ours, theirs, 0.001);
            EXPECT_GT(ours, 25.0);  // the picture itself, not misplaced planes
        }
    }
}

// ---------------------------------------------------------------------------------
// Damaged trailers

Trailer_Fields layout_only(Chroma_Layout layout)
{
    Trailer_Fields fields;
    fields.layout = layout;
    return fields;
}

// A damaged trailer is ignored by decode, extract and info with a warning naming what
// is wrong, and the frames are those of the stream alone.
TEST_F(SwellTrailer, DamagedTrailersAreIgnoredWithTheirWarning)
{
    // 20 frames fill one GOP of 16 and part of a second. That gives the index two entries, and a
    // trailer that was wrongly obeyed would show in the number of frames decoded.
    const std::string raw = file_with("clip.yuv", generate_sample({32, 40, 20, Chroma_Layout::yuv420, 3}));
    const std::vector<uint8_t> bare = encoded(raw, "bare.bin", 32, 40, Chroma_Layout::yuv420, "1", true);
    const std::vector<uint8_t> good = encoded(raw, "good.bin", 32, 40, Chroma_Layout::yuv420, "1", false);
    // A tagged file is the bare stream with the trailer appended, so whatever lies past the bare
    // length is the trailer.
    const std::vector<uint8_t> trailer(good.begin() + static_cast<std::ptrdiff_t>(bare.size()), good.end());
    const std::vector<Gop_Block> blocks = blocks_of(bare);
    // What each damaged file must decode to. No --layout is given here or below; the default,
    // 4:2:0, is also the clip's layout, so ignoring the trailer still yields the right planes.
    const std::vector<uint8_t> frames = made_by(swell({"decode", path("bare.bin"), path("bare.yuv"), "--quiet"}),
                                                path("bare.yuv"));

    // Appends the given bytes to the intact stream, so the cases differ only in what follows the
    // tail.
    const auto file_of = [&](const std::vector<uint8_t>& after) {
        std::vector<uint8_t> file = bare;
        file.insert(file.end(), after.begin(), after.end());
        return file;
    };
    std::vector<uint8_t> wrong_crc = trailer;
    // The stored CRC begins 12 bytes from the end. XOR changes the byte whatever its value, where
    // a fixed value might happen to be the one already there.
    wrong_crc[trailer.size() - 12] ^= 0x10;
    std::vector<uint8_t> flipped = trailer;
    flipped[9] ^= 0x01;
    std::vector<uint8_t> future = trailer;
    // The version is found 8 bytes from the end. The stored CRC is left as it was, yet the reason
    // expected is the version and not a CRC mismatch.
    future[trailer.size() - 8] = 7;
    std::vector<Gop_Block> elsewhere = blocks;
    // Moves the second GOP's entry only. The trailer is then built by trailer_bytes, so it is well
    // formed and fails only when checked against the stream.
    elsewhere[1].offset = 3;
    Trailer_Fields larger;
    // Height comes first: 33 rows are one more than the 32 coded, while the width of 40 fits
    // exactly.
    larger.picture_size = Plane_Size{33, 40};
    const struct {
        const char* what;
        std::vector<uint8_t> after;
        std::string reason;
    } cases[] = {
        {"a wrong CRC", wrong_crc, "its CRC does not match its records (damaged)"},
        {"a flipped record byte", flipped, "its CRC does not match its records (damaged)"},
        {"a cut", std::vector<uint8_t>(trailer.begin(), trailer.end() - 5),
         "it is cut short (bytes follow the stream's tail but end in no whole trailer)"},
        {"a future version", future, "its version is not one this reader knows"},
        {"an index that points elsewhere", trailer_bytes(layout_only(Chroma_Layout::yuv420), elsewhere),
         "its GOP index disagrees with the stream's blocks"},
        {"a size larger than the coded one", trailer_bytes(larger, {}),
         "its picture size is larger than the stream's coded size"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = file_with("damaged.bin", file_of(c.after));
        const std::string warning = "swell: warning: " + file + ": its trailer is ignored: " + c.reason + "\n";
        const Program_Result decode = swell({"decode", file, path("out.yuv")});
        EXPECT_TRUE(made_by(decode, path("out.yuv")) == frames);
        // Tests that the output starts with the warning, because decode without --quiet goes on to
        // print its own summary. info prints nothing else there, so its error output is compared
        // whole.
        EXPECT_EQ(decode.err.rfind(warning, 0), 0u) << decode.err;
        const Program_Result info = swell({"info", file});
        EXPECT_EQ(info.status, 0);
        EXPECT_EQ(info.err, warning);
        EXPECT_NE(info.out.find("trailer ignored: " + c.reason + "\n"), std::string::npos) << info.out;
        const Program_Result extract = swell({"extract", file, path("low.bin"), "--rate", "0.5"});
        EXPECT_EQ(extract.status, 0);
        EXPECT_EQ(extract.err.rfind(warning, 0), 0u) << extract.err;
        // The ignored trailer is not carried into the new file.
        EXPECT_TRUE(read_file(path("low.bin")) ==
                    made_by(swell({"extract", path("bare.bin"), path("bare_low.bin"), "--rate", "0.5"}),
                            path("bare_low.bin")));
        // --quiet silences the warning too.
        EXPECT_EQ(swell({"decode", file, path("quiet.yuv"), "--quiet"}).err, "");
    }
}

// ---------------------------------------------------------------------------------
// What decode takes from the trailer

TEST_F(SwellTrailer, DecodeTakesLayoutSizeRateAndFramesFromTheTrailer)
{
    // 4:2:2, 45x30 from 21 frames at 30000:1001: coded as 48x32 in 2 GOPs.
    const int32_t height = 30, width = 45, frames = 21;
    const Chroma_Layout layout = Chroma_Layout::yuv422;
    // 21 frames take 2 GOPs, the second holding only 5 real frames, so both the picture size and
    // the frame count differ from what the stream alone would give.
    const std::vector<uint8_t> video = sample_of_size(height, width, frames, layout, 6);
    const std::string raw = file_with("clip.yuv", video);
    const std::vector<uint8_t> file =
        encoded(raw, "s.bin", height, width, layout, "2", false, {"--fps", "30000:1001"});
    const std::string stream = path("s.bin");
    const int64_t frame = frame_bytes(layout, height, width);

    const Program_Result decode = swell({"decode", stream, path("d.y4m")});
    const std::string y4m = text_of(made_by(decode, path("d.y4m")));
    EXPECT_EQ(y4m.substr(0, y4m.find('\n') + 1), "YUV4MPEG2 W45 H30 F30000:1001 Ip A1:1 C422\n");
    // Each Y4M frame is preceded by the 6 bytes of "FRAME" and a newline. The size therefore
    // proves the frame count without parsing the file.
    EXPECT_EQ(static_cast<int64_t>(y4m.size()), static_cast<int64_t>(y4m.find('\n') + 1) + frames * (6 + frame));
    EXPECT_NE(decode.err.find("decoded 21 frames in "), std::string::npos) << decode.err;
    // --fps still overrides; --frames cuts further.
    const std::string over = text_of(made_by(swell({"decode", stream, path("o.y4m"), "--fps", "24", "--frames", "3"}),
                                             path("o.y4m")));
    EXPECT_EQ(over.substr(0, over.find('\n') + 1), "YUV4MPEG2 W45 H30 F24:1 Ip A1:1 C422\n");
    EXPECT_EQ(static_cast<int64_t>(over.size()), static_cast<int64_t>(over.find('\n') + 1) + 3 * (6 + frame));
    // A contradicting --layout or --size is refused, naming both.
    const Program_Result wrong = swell({"decode", stream, path("w.yuv"), "--layout", "420"});
    EXPECT_EQ(wrong.status, 1);
    EXPECT_EQ(wrong.err, "swell: error: --layout 4:2:0 contradicts the trailer of " + stream + ", which records 4:2:2\n");
    // 48x32 is the coded size of this very stream, but the trailer records the picture as 45x30,
    // so it still counts as a contradiction.
    const Program_Result wrong_size = swell({"decode", stream, path("w.yuv"), "--size", "48x32"});
    EXPECT_EQ(wrong_size.status, 1);
    EXPECT_EQ(wrong_size.err, "swell: error: --size 48x32 contradicts the trailer of " + stream + ", which records 45x30\n");
    const Program_Result wrong_extract = swell({"extract", stream, path("w.bin"), "--rate", "1", "--layout", "420"});
    EXPECT_EQ(wrong_extract.status, 1);
    // The refusal comes before any output file is made.
    EXPECT_FALSE(file_exists(path("w.bin")));

    // From a pipe the trailer comes last: the defaults, then a refusal naming both, the
    // frames written kept. The last GOP's frames wait for the trailer: only the real ones
    // are written.
    const Program_Result piped = shell("cat " + stream + " | " + SWELL_PATH + " decode - " + path("p.yuv") + " --quiet");
    EXPECT_EQ(piped.status, 1);
    EXPECT_EQ(piped.err, "swell: error: standard input: the trailer at the end of the stream records 4:2:2, 45x30, "
                         "but the decode used 4:2:0, 48x32 (from a pipe the trailer comes last; "
                         "decode the file, or give those options)\n");
    // The defaults give 4:2:0 at the coded size: 48 x 32 x 1.5 = 2304 bytes a frame. There are 21
    // frames, 16 from the first GOP and 5 from the last, not the 32 that two GOPs hold.
    EXPECT_EQ(static_cast<int64_t>(read_file(path("p.yuv")).size()), 21 * frame_bytes(Chroma_Layout::yuv420, 32, 48));
    // With every option given up front to match the trailer, the piped decode writes the same file
    // as decoding from disk.
    const Program_Result agreed = shell("cat " + stream + " | " + SWELL_PATH + " decode - " + path("a.y4m") +
                                        " --quiet --layout 422 --size 45x30 --fps 30000:1001");
    EXPECT_EQ(agreed.status, 0) << agreed.err;
    EXPECT_TRUE(read_file(path("a.y4m")) == read_file(path("d.y4m")));
    // Only the frame rate is left to its default here. The output is Y4M, whose header states a
    // rate, so 25:1 conflicts with the trailer; the .yuv output above has nowhere to state one,
    // and its message leaves the rate out.
    const Program_Result fps = shell("cat " + stream + " | " + SWELL_PATH + " decode - - --quiet --layout 422 --size 45x30");
    EXPECT_EQ(fps.status, 1);
    EXPECT_NE(fps.err.find("records 30000:1001 fps, but the decode used 25:1 fps ("), std::string::npos)
        << fps.err;

    const Program_Result info = swell({"info", stream, "--json"});
    EXPECT_EQ(info.status, 0) << info.err;
    // The stream ends 2 bytes after its last block, those 2 being the tail. The value of
    // trailer_bytes is not pinned, only its place.
    EXPECT_NE(info.out.find(", \"stream_bytes\": " + std::to_string(blocks_of(file).back().offset +
                                                                    blocks_of(file).back().length + 2) +
                            ", \"trailer_bytes\": "),
              std::string::npos)
        << info.out;
    EXPECT_NE(info.out.find("\"trailer\": {\"layout\": \"422\", \"frame_rate\": [30000, 1001], \"frame_count\": 21, "
                            "\"picture_width\": 45, \"picture_height\": 30, \"indexed\": true}, \"trailer_ignored\": null}"),
              std::string::npos)
        << info.out;
}

// ---------------------------------------------------------------------------------
// extract and tag

// Extracting keeps what a stream decodes to at every lower rate; the new file carries
// the trailer with its own index; at the stored budget it is the input byte for byte;
// a bare input gives a bare output.
TEST_F(SwellTrailer, ExtractCarriesTheTrailerWithTheNewIndex)
{
    for (const Chroma_Layout layout : BOTH_LAYOUTS) {
        SCOPED_TRACE(layout_flag(layout));
        // 40 frames are two and a half GOPs, so the frame count in the trailer carries something
        // the stream cannot.
        const std::string raw = file_with("clip.yuv", generate_sample({24, 40, 40, layout, 8}));
        const std::vector<uint8_t> bare = encoded(raw, "bare.bin", 24, 40, layout, "2", true);
        const std::vector<uint8_t> tagged = encoded(raw, "tagged.bin", 24, 40, layout, "2", false);
        EXPECT_TRUE(made_by(swell({"extract", path("tagged.bin"), path("same.bin"), "--rate", "2"}), path("same.bin")) ==
                    tagged);
        for (const char* rate : {"1", "0.3"}) {
            SCOPED_TRACE(rate);
            // The bare file has no trailer to name its layout, so --layout is given; the tagged
            // file below goes without it.
            const std::vector<uint8_t> low_bare =
                made_by(swell({"extract", path("bare.bin"), path("low_bare.bin"), "--rate", rate, "--layout",
                               layout_flag(layout)}),
                        path("low_bare.bin"));
            const std::vector<uint8_t> low = made_by(swell({"extract", path("tagged.bin"), path("low.bin"), "--rate", rate}),
                                                     path("low.bin"));
            // The bare extraction has nothing after its tail; the other is it plus a trailer.
            EXPECT_EQ(blocks_of(low_bare).back().offset + blocks_of(low_bare).back().length + 2,
                      static_cast<int64_t>(low_bare.size()));
            // Builds the trailer expected after extraction. The fields are those encode recorded,
            // with 25:1 as the rate because no --fps was given, but the index comes from the
            // extracted stream, whose blocks are shorter and so start at other offsets.
            Trailer_Fields fields;
            fields.layout = layout;
            fields.frame_rate = Ratio{25, 1};
            fields.frame_count = 40;
            fields.picture_size = Plane_Size{24, 40};
            std::vector<uint8_t> expected = low_bare;
            const std::vector<uint8_t> trailer = trailer_bytes(fields, blocks_of(low_bare));
            expected.insert(expected.end(), trailer.begin(), trailer.end());
            EXPECT_TRUE(low == expected);
            // Through a pipe: the trailer comes last, and still arrives in the new file.
            const Program_Result piped = shell("cat " + path("tagged.bin") + " | " + SWELL_PATH + " extract - - --rate " +
                                               rate + " --layout " + layout_flag(layout) + " --quiet");
            EXPECT_EQ(piped.status, 0) << piped.err;
            EXPECT_TRUE(piped.out == text_of(expected));
            // The extracted file is decoded at its own rate and at half of it: for 0.3, that is
            // 0.3 and 0.15. Both sides get the same text, so rounding in to_string cannot make
            // them differ.
            for (const float lower : {std::stof(rate), std::stof(rate) * 0.5f}) {
                const std::string lower_text = std::to_string(lower);
                EXPECT_TRUE(made_by(swell({"decode", path("low.bin"), path("a.yuv"), "--rate", lower_text}), path("a.yuv")) ==
                            made_by(swell({"decode", path("tagged.bin"), path("b.yuv"), "--rate", lower_text}), path("b.yuv")));
            }
        }
    }
}

// swell tag on a bare file gives the file swell encode writes; on a tagged file it
// replaces the trailer, keeping what the options do not change.
TEST_F(SwellTrailer, TagGivesTheFileEncodeWrites)
{
    const std::string raw = file_with("clip.yuv", sample_of_size(30, 45, 21, Chroma_Layout::yuv420, 5));
    const std::vector<uint8_t> bare = encoded(raw, "bare.bin", 30, 45, Chroma_Layout::yuv420, "1", true);
    const std::vector<uint8_t> full =
        encoded(raw, "full.bin", 30, 45, Chroma_Layout::yuv420, "1", false, {"--fps", "30000:1001"});
    // A bare file records none of these four values, so each must be given to arrive at the
    // trailer encode wrote.
    EXPECT_TRUE(made_by(swell({"tag", path("bare.bin"), path("t.bin"), "--layout", "420", "--fps", "30000:1001",
                               "--frames", "21", "--size", "45x30"}),
                        path("t.bin")) == full);
    // Replacing: the stream copied unchanged, the other fields kept.
    const std::vector<uint8_t> retagged =
        made_by(swell({"tag", path("full.bin"), path("r.bin"), "--layout", "422"}), path("r.bin"));
    ASSERT_GT(retagged.size(), bare.size());
    EXPECT_TRUE(std::equal(bare.begin(), bare.end(), retagged.begin()));
    const Program_Result info = swell({"info", path("r.bin")});
    EXPECT_NE(info.out.find("trailer 4:2:2, 30000:1001 fps, 45x30, 21 frames, GOP index of 2\n"), std::string::npos)
        << info.out;

    // A whole number of GOPs at a coded size: tag with the layout alone gives encode's file.
    const std::string whole = file_with("whole.yuv", generate_sample({32, 32, 16, Chroma_Layout::yuv422, 5}));
    // Called for the file it writes; the returned bytes are not needed.
    encoded(whole, "whole_bare.bin", 32, 32, Chroma_Layout::yuv422, "1", true);
    // 16 frames of 32x32 are exactly one GOP at its coded size, so the values tag fills in by
    // itself are the same as those encode records.
    const std::vector<uint8_t> whole_full = encoded(whole, "whole_full.bin", 32, 32, Chroma_Layout::yuv422, "1", false);
    EXPECT_TRUE(made_by(swell({"tag", path("whole_bare.bin"), path("w.bin"), "--layout", "422"}), path("w.bin")) ==
                whole_full);

    // 33 frames would need a third GOP, and 16 or fewer would fit in one, hence 17 to 32. For
    // 20x30, the height rounds up to the coded 32, but the width rounds to 32 and not 48.
    const struct {
        std::vector<std::string> args;
        std::string err;
    } refused[] = {
        {{"--frames", "33"}, "--frames 33 does not fit the 2 GOPs of " + path("bare.bin") + " (17 to 32 frames)"},
        {{"--size", "20x30"}, "--size 20x30 is not a picture size of the 48x32 coded in " + path("bare.bin") +
                                  ": it must round up to it (to a multiple of 8, at least 32)"},
    };
    for (const auto& r : refused) {
        // The layout given is acceptable, so the option added from the case is the only ground for
        // refusal.
        std::vector<std::string> args = {"tag", path("bare.bin"), path("no.bin"), "--layout", "420"};
        args.insert(args.end(), r.args.begin(), r.args.end());
        const Program_Result result = swell(args);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "swell: error: " + r.err + "\n");
        EXPECT_FALSE(file_exists(path("no.bin")));
    }
}

}  // namespace
