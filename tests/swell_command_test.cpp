// swell's encode, decode, extract and info against the four programs, ffmpeg and the
// library: the same bytes as enc420/enc422 and dec420/dec422, lower-rate streams that
// decode as the original does, block tables that agree with the file, and every
// refusal with its status and message.
#include "tests/test_support.h"
#include "tools/sample_generator.h"
#include "swell/swell.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

using namespace swell;

namespace {

// Asks the shell whether it can find ffmpeg. Only exit status 0 counts as found, so a shell that
// cannot be started also reads as "no ffmpeg", and the tests skip or shorten themselves.
bool have_ffmpeg()
{
    return std::system("command -v ffmpeg >/dev/null 2>&1") == 0;
}

// Two-way mapping: whatever is not yuv420 becomes yuv422. layout_text and pixel_format choose the
// same way, so a third layout would need a change in all three.
swell::Chroma_Layout codec_layout(Chroma_Layout layout)
{
    return layout == Chroma_Layout::yuv420 ? swell::Chroma_Layout::yuv420 : swell::Chroma_Layout::yuv422;
}

const char* layout_text(Chroma_Layout layout)
{
    return layout == Chroma_Layout::yuv420 ? "420" : "422";
}

const char* pixel_format(Chroma_Layout layout)
{
    return layout == Chroma_Layout::yuv420 ? "yuv420p" : "yuv422p";
}

// Text that reads back as the same float.
std::string rate_text(float rate)
{
    // Nine significant digits are enough to tell any two floats apart, which is what makes the
    // round trip exact. The longest such text, with sign and exponent, is well under 32
    // characters.
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", static_cast<double>(rate));
    return text;
}

// A rate whose GOP budget is `budget` bytes.
float rate_for_budget(int32_t height, int32_t width, int64_t budget)
{
    // Starts from the inverse of the budget formula: 2 * height * width bytes is 16 frames at one
    // bit per pixel, and the budget is one byte less. For 32x32 and 4095 bytes this gives 4096 /
    // 2048 = 2.0. Rounding to float can land on the wrong side of a byte boundary, so the two
    // loops step one float at a time, first up until the budget is reached, then down until it is
    // not exceeded.
    float rate = static_cast<float>((static_cast<double>(budget) + 1.0) / (2.0 * height * width));
    while (swell::gop_budget_for(height, width, rate) < budget) rate = std::nextafter(rate, INFINITY);
    while (swell::gop_budget_for(height, width, rate) > budget) rate = std::nextafter(rate, 0.0f);
    return rate;
}

// Serves a byte vector as a stream. The returned function holds references to both arguments, so
// the vector and the position must outlive it, and the position advances in the caller's variable.
swell::Read_Function reader_of(const std::vector<uint8_t>& bytes, size_t& at)
{
    return [&bytes, &at](uint8_t* data, size_t size) {
        // The request is cut to what is left, so the position never passes the end. A read at the
        // end returns 0, which is how the reader signals the end of the stream.
        size = std::min(size, bytes.size() - at);
        std::memcpy(data, bytes.data() + at, size);
        at += size;
        return size;
    };
}

// Every frame of `stream` decoded at `rate` by the library.
std::vector<uint8_t> decoded_at(const std::vector<uint8_t>& stream, float rate, swell::Chroma_Layout layout)
{
    swell::Decoder_Settings settings;
    settings.layout = layout;
    swell::Decoder decoder(settings);
    size_t at = 0;
    // One reader serves both the header and the stream: decode_stream goes on from the position
    // where read_header stopped. A second reader starting at 0 would feed it the header bytes
    // again.
    const swell::Read_Function read = reader_of(stream, at);
    decoder.read_header(read);
    // The rate is set after the header is read and before the first GOP is decoded, so it holds
    // for the whole stream.
    decoder.set_rate(rate);
    std::vector<uint8_t> frames;
    // Frames arrive one at a time as spans. They are appended in order of arrival, so the result
    // has the same shape as a raw output file and can be compared with one directly.
    decoder.decode_stream(read, {}, [&](int32_t, int32_t, std::span<const uint8_t> frame) {
        frames.insert(frames.end(), frame.begin(), frame.end());
    });
    return frames;
}

// Walks the stream with the library and collects one entry per GOP block, with its offset and
// length. The stream's header data goes to the caller through `info`, which is overwritten.
std::vector<swell::Gop_Block> blocks_of(const std::vector<uint8_t>& stream, swell::Stream_Info& info)
{
    std::vector<swell::Gop_Block> blocks;
    size_t at = 0;
    info = swell::walk_stream(reader_of(stream, at), {},
                              [&](const swell::Gop_Block& block, const swell::Gop_Header&) { blocks.push_back(block); });
    return blocks;
}

// Fixture for tests that run the built command in a scratch directory. Inputs are made by sample
// or file_with, reference bytes by encoded_by_program and decoded_by_program, and results are read
// back through made_by. The member function named swell does not hide the namespace in `swell::`,
// because a name before `::` is looked up among namespaces and types only.
class SwellCommand : public Scratch_Dir {
protected:
    // Passes the arguments straight to the program with no shell between, so nothing in them is
    // expanded or split.
    Program_Result swell(const std::vector<std::string>& args) { return run_program(SWELL_PATH, args, 120); }
    // Needed wherever a test uses a pipe, a redirection or a closed descriptor. The tests paste
    // paths into these commands without quotes, so the scratch directory's path must hold no
    // spaces or shell characters.
    Program_Result shell(const std::string& command) { return run_program("/bin/sh", {"-c", command}, 120); }

    // Writes generated frames to the scratch directory and returns the path. Height comes before
    // width here, while the command's --size takes width first. A failed write marks the test as
    // failed but lets it go on.
    std::string sample(const std::string& name, int32_t height, int32_t width, int32_t frames, Chroma_Layout layout,
                       uint32_t seed = 1)
    {
        EXPECT_TRUE(write_sample_file({height, width, frames, layout, seed}, path(name).c_str()));
        return path(name);
    }

    std::string file_with(const std::string& name, const std::vector<uint8_t>& bytes)
    {
        write_file(path(name), bytes);
        return path(name);
    }

    // Runs a command that must succeed and returns the bytes of the file it wrote.
    std::vector<uint8_t> made_by(const Program_Result& result, const std::string& file)
    {
        EXPECT_EQ(result.status, 0) << result.err;
        return file_exists(file) ? read_file(file) : std::vector<uint8_t>();
    }

    // Makes reference streams with enc420 or enc422, chosen by layout. The arguments are
    // positional, height before width, and `gops` must match the frames in the raw file at 16
    // frames a GOP.
    std::vector<uint8_t> encoded_by_program(const std::string& raw, int32_t height, int32_t width, int32_t gops,
                                            Chroma_Layout layout, const std::string& rate)
    {
        // The output name is the same at every call, so each call overwrites the file of the one
        // before. Callers keep the returned bytes, or write them to a name of their own with
        // file_with.
        const std::string out = path("program.bin");
        const char* encoder = layout == Chroma_Layout::yuv420 ? ENC420_PATH : ENC422_PATH;
        return made_by(run_program(encoder, {raw, out, std::to_string(height), std::to_string(width),
                                             std::to_string(gops), rate}),
                       out);
    }

    // Makes reference frames with dec420 or dec422. As in encoded_by_program, the output file is
    // reused, so only the returned bytes last beyond the next call.
    std::vector<uint8_t> decoded_by_program(const std::string& stream, Chroma_Layout layout, const std::string& rate)
    {
        const std::string out = path("program.yuv");
        const char* decoder = layout == Chroma_Layout::yuv420 ? DEC420_PATH : DEC422_PATH;
        return made_by(run_program(decoder, {stream, out, rate}), out);
    }

    // Names in the scratch directory, not its subdirectories. Directory iteration has no fixed
    // order, so the names are sorted to let two listings be compared directly.
    std::vector<std::string> entries() const
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(path(""))) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
};

// ---------------------------------------------------------------------------------
// Encoding and decoding against the four programs

// Y4M from ffmpeg, from a file or a pipe, and raw from a pipe: with --bare, the bytes
// enc420/enc422 write for the same frames, at any thread count.
TEST_F(SwellCommand, EncodesFfmpegY4mAsTheProgramsEncodeTheFrames)
{
    if (!have_ffmpeg()) GTEST_SKIP() << "no ffmpeg";
    for (const Chroma_Layout layout : {Chroma_Layout::yuv420, Chroma_Layout::yuv422}) {
        SCOPED_TRACE(layout_text(layout));
        // 32 frames are exactly two GOPs of 16, so no padding comes into this test. The picture is
        // 64 wide and 48 high, which reads 48, 64 here and 64x48 in the ffmpeg and swell options.
        const std::string raw = sample("clip.yuv", 48, 64, 32, layout, 5);
        // Ends with a space and no output name, so that either a file path or `-` for a pipe can
        // be appended.
        const std::string to_y4m = std::string("ffmpeg -nostdin -loglevel error -f rawvideo -pix_fmt ") +
                                   pixel_format(layout) + " -s 64x48 -r 30000/1001 -i " + raw + " -y -f yuv4mpegpipe ";
        const std::string y4m = path("clip.y4m");
        ASSERT_EQ(shell(to_y4m + y4m).status, 0);
        const std::vector<uint8_t> expected = encoded_by_program(raw, 48, 64, 2, layout, "0.75");
        // Stops here if the reference is empty. A failed encoder gives an empty vector, and so
        // does a missing output file, so the comparisons below could otherwise match nothing with
        // nothing.
        ASSERT_FALSE(expected.empty());

        const std::string out = path("swell.bin");
        const std::string from_file = std::string(SWELL_PATH) + " encode " + y4m + " " + out + " --rate 0.75 --bare";
        const std::string from_pipe = std::string(SWELL_PATH) + " encode - " + out + " --rate 0.75 --bare";
        // The Y4M runs take size and layout from the header, while the raw pipe has to be told
        // both. A pipe's length is unknown until it ends, unless --frames gives it, so both ways
        // are run.
        const struct {
            const char* what;
            std::string shell;
        } runs[] = {
            {"y4m file", from_file},
            {"y4m file, 1 thread", from_file + " --threads 1"},
            {"y4m pipe", to_y4m + "- | " + from_pipe},
            {"y4m pipe, 3 threads", to_y4m + "- | " + from_pipe + " --threads 3"},
            {"y4m pipe with --frames", to_y4m + "- | " + from_pipe + " --frames 32"},
            {"raw pipe", "cat " + raw + " | " + from_pipe + " --size 64x48 --layout " + layout_text(layout)},
        };
        for (const auto& run : runs) {
            SCOPED_TRACE(run.what);
            // Without this, a run that wrote nothing would be compared with the file of the run
            // before it and could pass.
            std::filesystem::remove(out);
            const Program_Result result = shell(run.shell);
            EXPECT_TRUE(made_by(result, out) == expected);
            // The stream goes to a file, so nothing may appear on standard output.
            EXPECT_EQ(result.out, "");
        }
    }
}

// A clip that ends inside a GOP is coded as if its last frame repeated to the end of
// that GOP, however its length became known.
TEST_F(SwellCommand, PartialLastGopRepeatsTheLastFrame)
{
    const int64_t frame = frame_bytes(Chroma_Layout::yuv420, 32, 48);
    const std::string raw = sample("clip.yuv", 32, 48, 40, Chroma_Layout::yuv420, 3);
    // The 40 frames are one clip whose first 20 serve as the short input. The other 20 stay in the
    // file for the --frames 20 runs, where they must have no influence on the result.
    const std::vector<uint8_t> frames = read_file(raw);
    // Frames 0..19, then frame 19 twelve times more.
    std::vector<uint8_t> padded(frames.begin(), frames.begin() + 20 * frame);
    // 20 frames fill one GOP and 4 frames of the next, so 12 copies bring the count to 32. The
    // copies are taken from `frames`, because inserting a vector's own range into itself is not
    // allowed.
    for (int copy = 0; copy < 12; ++copy) padded.insert(padded.end(), frames.begin() + 19 * frame, frames.begin() + 20 * frame);
    const std::string first_20 = file_with("first_20.yuv", std::vector<uint8_t>(frames.begin(), frames.begin() + 20 * frame));
    const std::vector<uint8_t> expected =
        encoded_by_program(file_with("padded.yuv", padded), 32, 48, 2, Chroma_Layout::yuv420, "1.5");

    const std::string out = path("out.bin");
    const std::string encode = std::string(SWELL_PATH) + " encode - " + out + " --rate 1.5 --size 48x32 --layout 420 --bare";
    // The length becomes known in four ways: from the file's size, from --frames on a longer file,
    // from the end of a pipe, and from --frames on a longer pipe. All four must give the bytes of
    // the explicitly padded clip.
    const struct {
        const char* what;
        std::string shell;
    } runs[] = {
        {"file of 20", std::string(SWELL_PATH) + " encode " + first_20 + " " + out + " --rate 1.5 --size 48x32 --layout 420 --bare"},
        {"file of 40, --frames 20", std::string(SWELL_PATH) + " encode " + raw + " " + out +
                                        " --rate 1.5 --size 48x32 --layout 420 --frames 20 --bare"},
        {"pipe of 20", "cat " + first_20 + " | " + encode},
        {"pipe of 40, --frames 20", "cat " + raw + " | " + encode + " --frames 20"},
    };
    for (const auto& run : runs) {
        SCOPED_TRACE(run.what);
        std::filesystem::remove(out);
        const Program_Result result = shell(run.shell);
        EXPECT_TRUE(made_by(result, out) == expected);
        // Frame numbers in the message count from 0, so the last of 20 frames is frame 19.
        EXPECT_NE(result.err.find("the last GOP is completed with 12 copies of the last frame (frame 19)\n"),
                  std::string::npos)
            << result.err;
        EXPECT_NE(result.err.find("encoded 20 frames in "), std::string::npos) << result.err;  // the real ones
    }
}

// Decoded frames are dec420's and dec422's, as Y4M into ffmpeg through a pipe, as Y4M
// and raw files, and cut short by --frames.
TEST_F(SwellCommand, DecodesWhatTheProgramsDecode)
{
    for (const Chroma_Layout layout : {Chroma_Layout::yuv420, Chroma_Layout::yuv422}) {
        SCOPED_TRACE(layout_text(layout));
        const std::string stream = path("clip.bin");
        // The stream is stored at rate 1 so that it can be decoded both at its own rate and at
        // 0.3. It is first written as program.bin, then saved as clip.bin for the runs below.
        const std::vector<uint8_t> encoded = encoded_by_program(sample("clip.yuv", 48, 64, 32, layout, 7), 48, 64, 2, layout, "1");
        file_with("clip.bin", encoded);
        const std::vector<uint8_t> at_stored = decoded_by_program(stream, layout, "1");
        const std::vector<uint8_t> at_lower = decoded_by_program(stream, layout, "0.3");
        // The first 5 frames of the full decode are the reference for --frames 5: cutting a decode
        // short must not change the frames before the cut, even though 5 lies inside the first
        // GOP.
        const std::string frames_5(at_lower.begin(), at_lower.begin() + 5 * frame_bytes(layout, 48, 64));
        const std::string layout_flag = std::string(" --layout ") + layout_text(layout);
        // The `%s` in this text is left for snprintf further down, which puts in the frame rate
        // each run expects. A 4:2:0 stream is expected to be labelled C420jpeg.
        const std::string header = std::string("YUV4MPEG2 W64 H48 F") + "%s Ip A1:1 " +
                                   (layout == Chroma_Layout::yuv420 ? "C420jpeg" : "C422") + "\n";

        const std::string decode = std::string(SWELL_PATH) + " decode " + stream + " ";
        // The output name or --raw decides the format: out.yuv is raw, out.Y4M is Y4M in spite of
        // its capitals, and standard output is Y4M unless --raw is given. Without --fps, the Y4M
        // header is expected to say 25:1.
        const struct {
            const char* what;
            std::string shell;
            std::string output;    // the file it writes, or empty for standard output
            std::vector<uint8_t> frames;
            const char* fps;       // Y4M with this F, or nullptr for raw
            bool ffmpeg = false;
        } runs[] = {
            {"raw file at the stored rate", decode + path("out.yuv") + layout_flag, path("out.yuv"), at_stored, nullptr},
            {"raw file at 0.3", decode + path("out.yuv") + layout_flag + " --rate 0.3", path("out.yuv"), at_lower, nullptr},
            {"y4m file", decode + path("out.Y4M") + layout_flag + " --rate 0.3 --fps 30000:1001", path("out.Y4M"), at_lower,
             "30000:1001"},
            {"y4m to standard output", decode + "-" + layout_flag + " --rate 0.3", "", at_lower, "25:1"},
            {"raw to standard output", decode + "- --raw" + layout_flag + " --rate 0.3", "", at_lower, nullptr},
            {"--frames 5 from a pipe", "cat " + stream + " | " + SWELL_PATH + " decode - - --raw --frames 5 --rate 0.3" +
                                           layout_flag, "", std::vector<uint8_t>(frames_5.begin(), frames_5.end()), nullptr},
            {"y4m piped into ffmpeg", decode + "- --quiet --rate 0.3" + layout_flag +
                                          " | ffmpeg -nostdin -loglevel error -f yuv4mpegpipe -i - -f rawvideo -pix_fmt " +
                                          pixel_format(layout) + " -", "", at_lower, nullptr, true},
        };
        for (const auto& run : runs) {
            SCOPED_TRACE(run.what);
            // Skips only this entry. GTEST_SKIP would leave the test and drop the second layout
            // along with it.
            if (run.ffmpeg && !have_ffmpeg()) continue;
            const Program_Result result = shell(run.shell);
            ASSERT_EQ(result.status, 0) << result.err;
            // Brings both kinds of output to one string, so that the comparison below is the same
            // for files and for standard output.
            std::string got = run.output.empty() ? result.out : [&] {
                const std::vector<uint8_t> bytes = read_file(run.output);
                return std::string(bytes.begin(), bytes.end());
            }();
            std::string expected(run.frames.begin(), run.frames.end());
            if (run.fps) {
                char line[128];
                std::snprintf(line, sizeof line, header.c_str(), run.fps);
                std::string y4m = line;
                const size_t frame = static_cast<size_t>(frame_bytes(layout, 48, 64));
                // Y4M puts a `FRAME` line before each picture. At 64x48 a 4:2:0 frame has 4608
                // bytes, so each one takes 4614 bytes in the expected text.
                for (size_t at = 0; at < expected.size(); at += frame) y4m += "FRAME\n" + expected.substr(at, frame);
                expected = y4m;
            }
            EXPECT_EQ(got.size(), expected.size());
            // Compared inside EXPECT_TRUE so that a mismatch does not print whole videos. The size
            // check before it still gives a useful number when the lengths differ.
            EXPECT_TRUE(got == expected);
            if (!run.output.empty()) {
                EXPECT_EQ(result.out, "");
            }
        }
    }
}

// ---------------------------------------------------------------------------------
// Extraction

// Runs on many threads through the command, with the decoder's input, decode and
// output stages all busy on 40 small GOPs: the bytes of one thread, from a file and a
// pipe, with and without progress. (The ThreadSanitizer build runs this too.)
TEST_F(SwellCommand, ThreadedRunsGiveTheBytesOfOneThread)
{
    // 640 frames are 40 GOPs, far more than the 8 threads. At 32x32 each GOP is little work, which
    // gives the threads many chances to finish out of order.
    const std::string raw = sample("clip.yuv", 32, 32, 640, Chroma_Layout::yuv420, 7);
    const std::string swell_path = SWELL_PATH;
    const std::string encode = swell_path + " encode " + raw + " " + path("one.bin") + " --size 32x32 --layout 420 --rate 1";
    // The one-thread file is the reference for the encodes and, left on disk, the input of every
    // decode below.
    const std::vector<uint8_t> one = made_by(shell(encode + " --threads 1 --quiet"), path("one.bin"));
    ASSERT_FALSE(one.empty());
    const struct {
        const char* what;
        std::string shell;
    } encodes[] = {
        {"file, 8 threads", swell_path + " encode " + raw + " " + path("many.bin") +
                                " --size 32x32 --layout 420 --rate 1 --threads 8 --quiet"},
        {"pipe, 8 threads", "cat " + raw + " | " + swell_path + " encode - " + path("many.bin") +
                                " --size 32x32 --layout 420 --rate 1 --threads 8 --progress"},
    };
    for (const auto& run : encodes) {
        SCOPED_TRACE(run.what);
        std::filesystem::remove(path("many.bin"));
        EXPECT_TRUE(made_by(shell(run.shell), path("many.bin")) == one);
    }

    const std::string decode = swell_path + " decode " + path("one.bin") + " " + path("out.yuv") + " --raw ";
    for (const char* rate : {"1", "0.3"}) {
        SCOPED_TRACE(testing::Message() << "rate " << rate);
        const std::string at = std::string(" --rate ") + rate;
        // The reference is made anew for each rate and held in memory, because the runs below
        // remove and rewrite the same out.yuv.
        const std::vector<uint8_t> frames = made_by(shell(decode + at + " --threads 1 --quiet"), path("out.yuv"));
        // Checking the exact size also rules out an empty reference: 640 frames of 1536 bytes are
        // 983040 bytes.
        ASSERT_EQ(frames.size(), 640u * frame_bytes(Chroma_Layout::yuv420, 32, 32));
        const struct {
            const char* what;
            std::string shell;
        } decodes[] = {
            {"file, 8 threads, quiet", decode + at + " --threads 8 --quiet"},
            {"file, 8 threads, progress", decode + at + " --threads 8 --progress"},
            {"pipe, 8 threads", "cat " + path("one.bin") + " | " + swell_path + " decode - " + path("out.yuv") +
                                    " --raw --threads 8" + at},
        };
        for (const auto& run : decodes) {
            SCOPED_TRACE(run.what);
            std::filesystem::remove(path("out.yuv"));
            EXPECT_TRUE(made_by(shell(run.shell), path("out.yuv")) == frames);
        }
    }
}

// One row of the extraction and info tests: which clip to generate and the rate at which the
// reference encoder stores it.
struct Extract_Stream {
    const char* what;
    // `frames` must be a multiple of 16, since the GOP count is taken as frames / 16 and a
    // remainder would be dropped.
    int32_t height, width, frames;
    Chroma_Layout layout;
    // Kept as text because it goes to the encoder as a command-line argument exactly as written
    // here.
    const char* rate;
    int32_t zero_frames_from;  // frames from here on are all zero; -1: none
};

// For every rate up to the extraction rate, the extracted stream decodes to the frames
// the original decodes to; extracting again equals extracting once at the lower rate;
// at the stored budget the stream is copied as it is. From files and through pipes.
TEST_F(SwellCommand, ExtractedStreamDecodesAsTheOriginal)
{
    const Extract_Stream streams[] = {
        {"3 GOPs, 4:2:0", 48, 64, 48, Chroma_Layout::yuv420, "2", -1},
        {"2 GOPs, 4:2:2", 64, 48, 32, Chroma_Layout::yuv422, "1.5", -1},
        // At this rate the planes of a flat GOP run out far below the budget.
        {"all zero at a high rate", 32, 32, 16, Chroma_Layout::yuv420, "4", 0},
        {"a GOP of content, then a flat one", 32, 32, 32, Chroma_Layout::yuv420, "3", 16},
        {"4:2:2, flat after 8 frames", 32, 48, 32, Chroma_Layout::yuv422, "5", 8},
    };
    for (const Extract_Stream& s : streams) {
        SCOPED_TRACE(s.what);
        const int64_t frame = frame_bytes(s.layout, s.height, s.width);
        std::vector<uint8_t> frames = generate_sample({s.height, s.width, s.frames, s.layout, 11});
        // Clears everything from the given frame to the end of the clip. With 16 of 32 frames, the
        // first GOP keeps its content and the second is flat; with 8, the change falls inside the
        // first GOP.
        if (s.zero_frames_from >= 0) std::fill(frames.begin() + s.zero_frames_from * frame, frames.end(), 0);
        const std::string raw = file_with("clip.yuv", frames);
        const std::vector<uint8_t> original = encoded_by_program(raw, s.height, s.width, s.frames / 16, s.layout, s.rate);
        const std::string stream = file_with("clip.bin", original);
        const swell::Chroma_Layout layout = codec_layout(s.layout);
        swell::Stream_Info info;
        // The blocks' real lengths are needed because a block may be longer or shorter than the
        // budget, and the rates to test are built around those lengths.
        const std::vector<swell::Gop_Block> blocks = blocks_of(original, info);

        // The stored rate, rates just below and above each block's length, and fractions.
        std::vector<float> rates = {info.rate, info.rate * 0.5f, info.rate * 0.1f};
        for (const swell::Gop_Block& block : blocks) {
            // One byte either side of a block's own length is where an extraction goes from
            // cutting that block to keeping it whole, so these budgets test the boundary itself.
            for (const int64_t budget : {block.length - 1, block.length, block.length + 1}) {
                const float rate = rate_for_budget(s.height, s.width, budget);
                // Rates above the stored one are refused by the command, so they are left out.
                // This matters for blocks that are longer than the budget.
                if (rate <= info.rate) rates.push_back(rate);
            }
        }
        const std::string layout_flag = layout_text(s.layout);
        for (size_t i = 0; i < rates.size(); ++i) {
            const float rate = rates[i];
            SCOPED_TRACE("extracted at " + rate_text(rate));
            const std::string out = path("extracted.bin");
            const std::vector<uint8_t> extracted =
                made_by(swell({"extract", stream, out, "--rate", rate_text(rate), "--layout", layout_flag}), out);
            ASSERT_FALSE(extracted.empty());
            // Budgets are compared, not rates, because a budget is a whole number of bytes and
            // many neighbouring floats share it. With the same budget the stream must come out
            // unchanged; with a smaller one it must be shorter.
            if (swell::gop_budget_for(s.height, s.width, rate) == info.gop_budget) {
                EXPECT_TRUE(extracted == original);
            } else {
                EXPECT_LT(extracted.size(), original.size());
            }
            // Through pipes, every other rate.
            if (i % 2 == 0) {
                const Program_Result piped = shell("cat " + stream + " | " + SWELL_PATH + " extract - - --rate " +
                                                   rate_text(rate) + " --layout " + layout_flag);
                EXPECT_EQ(piped.status, 0) << piped.err;
                EXPECT_TRUE(piped.out == std::string(extracted.begin(), extracted.end()));
            }
            const int64_t budget = swell::gop_budget_for(s.height, s.width, rate);
            // Decodes at the extraction rate itself, at a budget one byte smaller, and at a much
            // lower rate. The middle one would show an extraction that cut its blocks in a
            // slightly wrong place.
            for (const float lower : {rate, rate_for_budget(s.height, s.width, budget - 1), rate * 0.3f}) {
                SCOPED_TRACE("decoded at " + rate_text(lower));
                EXPECT_TRUE(decoded_at(extracted, lower, layout) == decoded_at(original, lower, layout));
            }
            // 0.4 of the extraction rate is below both stored rates, so the extracted stream and
            // the original can both be extracted to it.
            const float again = rate * 0.4f;
            const std::string twice = path("twice.bin"), once = path("once.bin");
            // The compiler may run the two extractions in either order. They write to different
            // files, so neither can be read in place of the other.
            EXPECT_TRUE(made_by(swell({"extract", out, twice, "--rate", rate_text(again), "--layout", layout_flag}), twice) ==
                        made_by(swell({"extract", stream, once, "--rate", rate_text(again), "--layout", layout_flag}), once));
        }
    }
}

// ---------------------------------------------------------------------------------
// info

TEST_F(SwellCommand, InfoJsonAgreesWithTheFile)
{
    const Extract_Stream streams[] = {
        {"3 GOPs", 48, 64, 48, Chroma_Layout::yuv420, "0.1", -1},
        {"a padded block", 32, 32, 32, Chroma_Layout::yuv420, "3", 16},
    };
    // Groups 1 to 9 are width, height, GOP count, rate, GOP budget, file size, bits per pixel, the
    // text of the GOP list, and stream bytes. regex_match must cover the whole output, including
    // the final line end. The trailer members are fixed at 0 and null because the input comes from
    // the reference encoder.
    const std::regex layout(
        R"(\{"width": (\d+), "height": (\d+), "gop_count": (\d+), "rate": ([0-9.]+), "gop_budget": (\d+), )"
        R"("file_size": (\d+), "bits_per_pixel": ([0-9.e+-]+), "gops": \[(.*)\], "stream_bytes": (\d+), )"
        R"("trailer_bytes": 0, "trailer": null, "trailer_ignored": null\}\n)");
    // Groups 1 to 4 are index, offset, length and overshoot. Only the overshoot and the means may
    // be negative. The optional comma lets one pattern match the last entry as well as those
    // before it.
    const std::regex gop(
        R"(\{"index": (\d+), "offset": (\d+), "length": (\d+), "overshoot": (-?\d+), "top_plane": (\d+), )"
        R"("means": \[-?\d+, -?\d+, -?\d+\]\}(, )?)");
    for (const Extract_Stream& s : streams) {
        SCOPED_TRACE(s.what);
        const int64_t frame = frame_bytes(s.layout, s.height, s.width);
        std::vector<uint8_t> frames = generate_sample({s.height, s.width, s.frames, s.layout, 2});
        if (s.zero_frames_from >= 0) std::fill(frames.begin() + s.zero_frames_from * frame, frames.end(), 0);
        const std::vector<uint8_t> file =
            encoded_by_program(file_with("clip.yuv", frames), s.height, s.width, s.frames / 16, s.layout, s.rate);
        const std::string stream = file_with("clip.bin", file);
        for (const bool piped : {false, true}) {
            SCOPED_TRACE(piped ? "from a pipe" : "from a file");
            // The same checks run on a pipe, where the command cannot ask for the file's size and
            // has to reach the same number by reading.
            const Program_Result result =
                piped ? shell("cat " + stream + " | " + SWELL_PATH + " info - --json") : swell({"info", stream, "--json"});
            ASSERT_EQ(result.status, 0) << result.err;
            std::smatch top;
            ASSERT_TRUE(std::regex_match(result.out, top, layout)) << result.out;
            const int32_t width = std::stoi(top[1]), height = std::stoi(top[2]), gop_count = std::stoi(top[3]);
            EXPECT_EQ(width, s.width);
            EXPECT_EQ(height, s.height);
            EXPECT_EQ(gop_count, s.frames / 16);
            // The exact decimal reads back as the float in bytes 1 to 4.
            const float rate = static_cast<float>(std::stod(top[4]));
            float stored;
            // Copied byte by byte because offset 1 is not aligned for a float.
            std::memcpy(&stored, file.data() + 1, 4);
            EXPECT_EQ(rate, stored);
            // Stricter than the check before it: the decimal must equal the stored float exactly,
            // with no rounding. For a rate of 0.1 the text therefore has to carry the float's full
            // expansion, not `0.1`.
            EXPECT_EQ(std::stod(top[4]), static_cast<double>(stored));
            const int64_t budget = std::stoll(top[5]);
            EXPECT_EQ(budget, swell::gop_budget_for(height, width, stored));
            EXPECT_EQ(std::stoll(top[6]), static_cast<int64_t>(file.size()));
            EXPECT_EQ(std::stoll(top[9]), static_cast<int64_t>(file.size()));  // a bare file: all stream
            // The file's bits divided by the pixels of all its frames, at 16 frames a GOP. It
            // describes the real file, so it can differ a little from the stored rate.
            EXPECT_DOUBLE_EQ(std::stod(top[7]), file.size() * 8.0 / (16.0 * gop_count * width * height));

            // The iterator keeps pointing into this string, so it has to be a named copy that
            // lives through the loop.
            const std::string gops = top[8];
            int64_t next_offset = 0;
            int32_t index = 0;
            // The iterator passes over text that does not match. The running index and the offset
            // checks make sure that no entry was lost that way.
            for (auto it = std::sregex_iterator(gops.begin(), gops.end(), gop); it != std::sregex_iterator(); ++it, ++index) {
                const std::smatch& g = *it;
                EXPECT_EQ(std::stoi(g[1]), index);
                const int64_t offset = std::stoll(g[2]), length = std::stoll(g[3]);
                // Blocks lie end to end from offset 0, with no gap and no overlap: each must begin
                // where the one before it ended.
                EXPECT_EQ(offset, next_offset);
                EXPECT_EQ(std::stoll(g[4]), length - budget);
                // An assertion, not an expectation, because the offset is used as an index into
                // the file on the next line.
                ASSERT_LT(offset, static_cast<int64_t>(file.size()));
                // The first byte of a block holds its overshoot plus 128. A block exactly as long
                // as the budget begins with 128, and one that is 3 bytes shorter begins with 125.
                EXPECT_EQ(file[static_cast<size_t>(offset)], static_cast<uint8_t>(length - budget + 128));
                next_offset = offset + length;
            }
            EXPECT_EQ(index, gop_count);
            // Two bytes follow the last block and close the stream: 0x00, then 0x02. The size is
            // asserted first so that both can be read.
            ASSERT_EQ(next_offset + 2, static_cast<int64_t>(file.size()));
            EXPECT_EQ(file[static_cast<size_t>(next_offset)], 0x00);
            EXPECT_EQ(file[static_cast<size_t>(next_offset) + 1], 0x02);
        }
    }
}

// ---------------------------------------------------------------------------------
// Refusals

// Each refusal: its status, the one line it prints, and no output left behind.
TEST_F(SwellCommand, RefusalsNameTheirCause)
{
    const std::string stream =
        file_with("s.bin", encoded_by_program(sample("s.yuv", 32, 32, 32, Chroma_Layout::yuv420), 32, 32, 2,
                                              Chroma_Layout::yuv420, "2"));
    const std::vector<uint8_t> bytes = read_file(stream);
    // A third of the file is about 2730 of some 8192 bytes. That falls inside the first block of
    // roughly 4095 bytes, so not one GOP is complete.
    const std::string cut = file_with("cut.bin", std::vector<uint8_t>(bytes.begin(), bytes.begin() + bytes.size() / 3));
    const std::string tiny = file_with("tiny.bin", {1, 2, 3});
    const std::string missing = path("missing.bin");
    const std::string clip = path("s.yuv");
    const std::string out = path("out");
    const std::string swell_path = SWELL_PATH;
    // Reads raw frames from standard input, so the cases below only have to put something in front
    // of it or behind it.
    const std::string raw_encode = swell_path + " encode - " + out + " --size 32x32 --layout 420 --rate 0.05";
    // Status 1 is for work that cannot be done, and status 2 for a wrong command line, whose
    // message ends by pointing to the help. Several inputs sit on a limit: 2.0000002 reads as the
    // next float above 2, 30720 bytes are 20 frames of 1536, and 32769 frames are one too many.
    // For --kbps 500, 500000 / (25 * 32 * 32) gives 19.53125 bits per pixel.
    const struct {
        std::string shell;
        int status;
        std::string err;
    } cases[] = {
        {swell_path + " decode " + stream + " " + out + " --rate 2.5", 1,
         "--rate 2.5 is above the rate of 2 bits per pixel stored in " + stream + ": a stream decodes at that rate or lower"},
        {swell_path + " extract " + stream + " " + out + " --rate 2.0000002", 1,
         "--rate 2.0000002 is above the rate of 2 bits per pixel stored in " + stream +
             ": a stream extracts to that rate or lower"},
        {"cat " + stream + " | " + swell_path + " extract - - --rate 3", 1,
         "--rate 3 is above the rate of 2 bits per pixel stored in standard input: a stream extracts to that rate or lower"},
        {swell_path + " decode " + tiny + " " + out, 1, tiny + ": not a swell stream, or a damaged one: only 3 bytes"},
        {swell_path + " decode " + cut + " " + out, 1, cut + ": stream ends inside GOP 1 of 2 (" + std::to_string(bytes.size() / 3) +
             " of about " + std::to_string(2 * 4095 + 2) + " bytes); 0 frames written"},
        {swell_path + " extract " + cut + " " + out + " --rate 1", 1, cut + ": stream ends inside GOP 1 of 2 (" +
             std::to_string(bytes.size() / 3) + " of about " + std::to_string(2 * 4095 + 2) + " bytes)"},
        {swell_path + " info " + cut, 1, cut + ": stream ends inside GOP 1 of 2 (" + std::to_string(bytes.size() / 3) +
             " of about " + std::to_string(2 * 4095 + 2) + " bytes)"},
        {swell_path + " info " + missing, 1, "cannot open " + missing + ": No such file or directory"},
        {swell_path + " decode " + stream + " /dev/full", 1, "cannot write /dev/full: No space left on device"},
        {swell_path + " extract " + stream + " " + stream + " --rate 1", 1,
         "the output " + stream + " is the input " + stream + ": refusing to overwrite it"},
        {"head -c 30720 " + clip + " | " + raw_encode + " --frames 32", 1,
         "standard input ends after 20 frames, before the 32 that --frames asks for"},
        {raw_encode + " < /dev/null", 1, "standard input holds no frames"},
        // A rate whose blocks are larger than the raw frames they code.
        {swell_path + " encode " + clip + " " + out + " --size 32x32 --layout 420 --rate 13", 1,
         "--rate 13 makes GOP blocks of 26623 bytes, more than the 24576 bytes of the 16 raw 32x32 4:2:0 frames each "
         "codes; the largest useful rate is 12.000488 (-f encodes at this one anyway)"},
        {swell_path + " encode " + clip + " " + out + " --size 32x32 --layout 420 --kbps 500", 1,
         "--kbps 500 (19.53125 bits per pixel) makes GOP blocks of 39999 bytes, more than the 24576 bytes of the 16 raw "
         "32x32 4:2:0 frames each codes; the largest useful rate is 12.000488 (-f encodes at this one anyway)"},
        {swell_path + " encdoe " + clip + " " + out, 2,
         "unknown subcommand 'encdoe' (did you mean 'encode'?)\nRun 'swell --help' for more information."},
        {swell_path + " play " + clip, 2, "unknown subcommand 'play'\nRun 'swell --help' for more information."},
        {"true | " + raw_encode + " --frames 40000", 2,
         "--frames: must be a whole number from 1 to 32768, not '40000'\nRun 'swell encode --help' for more information."},
        {swell_path + " decode " + stream + " " + out + " --frames 0", 2,
         "--frames: must be a whole number from 1 to 32768, not '0'\nRun 'swell decode --help' for more information."},
        // A file shorter than --frames fails as a pipe does.
        {swell_path + " encode " + clip + " " + out + " --size 32x32 --layout 420 --rate 1 --frames 40", 1,
         clip + " ends after 32 frames, before the 40 that --frames asks for"},
        {"head -c " + std::to_string(32769 * 1536) + " /dev/zero | " + raw_encode, 1,
         "standard input has more than 32768 frames (2048 GOPs), more than a stream holds; --frames N encodes the first N"},
        {swell_path + " encode " + clip + " " + out + " --size 32x32 --layout 420 --rate 1e9", 1,
         "cannot encode 32x32 at --rate 1e+09: input rate is too large"},
        {swell_path + " decode " + stream + " " + out + " --rate 0", 2,
         "--rate: must be more than 0 bits per pixel, not '0'\nRun 'swell decode --help' for more information."},
        {swell_path + " extract " + stream + " " + out, 2,
         "--rate is required\nRun 'swell extract --help' for more information."},
    };
    // Taken after all inputs exist. Any name that differs later, a partial output or a temporary
    // file, was left by a case.
    const std::vector<std::string> before = entries();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shell);
        const Program_Result result = shell(c.shell);
        EXPECT_EQ(result.status, c.status);
        // The whole of standard error is compared, so an extra warning or progress line fails the
        // case too.
        EXPECT_EQ(result.err, "swell: error: " + c.err + "\n");
        // This holds for `extract - -` as well: the refusal must come before the first byte of
        // output.
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(entries(), before);
    }
}

// ---------------------------------------------------------------------------------
// Damaged, foreign and untrusted inputs; outputs that are descriptors

std::vector<uint8_t> bytes_of(const std::string& text)
{
    return {text.begin(), text.end()};
}

// Every byte of a literal, zeros included, but its terminating zero.
template <size_t N>
std::vector<uint8_t> literal(const char (&text)[N])
{
    return {text, text + N - 1};
}

// Each case: its status, its one line on standard error (none for a success), and
// the bytes of the file it leaves, where it leaves one.
TEST_F(SwellCommand, DamagedForeignAndUntrustedInputs)
{
    const std::string clip = sample("clip.yuv", 32, 32, 48, Chroma_Layout::yuv420, 4);
    const std::string stream = file_with("s.bin", encoded_by_program(clip, 32, 32, 3, Chroma_Layout::yuv420, "0.5"));
    // Only fixes the name for now. The file is written again below, once the complete Y4M clip has
    // been put together.
    const std::string y4m = file_with("clip.y4m", bytes_of("YUV4MPEG2 W32 H32 F25:1 C420jpeg\n"));
    const std::string swell_path = SWELL_PATH;
    // References, made the plain way.
    const std::string quarter = path("quarter.bin"), frames = path("frames.yuv");
    // These references come from the command itself. The cases below check that limits,
    // descriptors and closed streams do not change the bytes; whether the bytes are right is
    // checked by the other tests.
    ASSERT_EQ(swell({"extract", stream, quarter, "--rate", "0.25", "--quiet"}).status, 0);
    ASSERT_EQ(swell({"decode", stream, frames, "--quiet"}).status, 0);
    const std::vector<uint8_t> quarter_bytes = read_file(quarter), frame_bytes_all = read_file(frames);
    std::vector<uint8_t> y4m_clip = bytes_of("YUV4MPEG2 W32 H32 F25:1 C420jpeg\n");
    {
        const std::vector<uint8_t> raw = read_file(clip);
        // 1536 bytes are one 32x32 4:2:0 frame: 1024 of luma and twice 256 of chroma.
        for (size_t at = 0; at < raw.size(); at += 1536) {
            const std::vector<uint8_t> header = bytes_of("FRAME\n");
            y4m_clip.insert(y4m_clip.end(), header.begin(), header.end());
            y4m_clip.insert(y4m_clip.end(), raw.begin() + static_cast<std::ptrdiff_t>(at),
                            raw.begin() + static_cast<std::ptrdiff_t>(at + 1536));
        }
    }
    // Replaces the header-only file, so `y4m` now names a complete clip of 48 frames.
    file_with("clip.y4m", y4m_clip);
    const std::string encoded = path("encoded.bin"), decoded = path("decoded.y4m");
    ASSERT_EQ(swell({"encode", y4m, encoded, "--rate", "0.5", "--quiet"}).status, 0);
    ASSERT_EQ(swell({"decode", stream, decoded, "--quiet"}).status, 0);
    const std::vector<uint8_t> encoded_bytes = read_file(encoded), decoded_bytes = read_file(decoded);

    // 32 good frames, then a part of a frame, or a Y4M frame header that is wrong.
    std::vector<uint8_t> raw_bytes = read_file(clip);
    raw_bytes.resize(32 * 1536);
    // The reference is encoded from exactly the 32 good frames, before the damage is added.
    const std::vector<uint8_t> first_32 = encoded_by_program(file_with("first_32.yuv", raw_bytes), 32, 32, 2,
                                                             Chroma_Layout::yuv420, "0.5");
    // 100 more bytes are the start of a 33rd frame that never completes.
    raw_bytes.resize(raw_bytes.size() + 100, 7);
    const std::string damaged_raw = file_with("damaged.yuv", raw_bytes);
    // In Y4M a frame takes 1542 bytes: 6 for its `FRAME` line and 1536 of picture. Dropping 16 of
    // them leaves 32 of the 48.
    std::vector<uint8_t> y4m_32(y4m_clip.begin(), y4m_clip.begin() + static_cast<std::ptrdiff_t>(y4m_clip.size() - 16 * 1542));
    const std::vector<uint8_t> wrong = literal("FRAMX\n");
    y4m_32.insert(y4m_32.end(), wrong.begin(), wrong.end());
    const std::string damaged_y4m = file_with("damaged.y4m", y4m_32);

    // Five packets of 188 bytes, each beginning with 0x47. The rest is filler.
    std::vector<uint8_t> ts(5 * 188, 0xFF);
    for (size_t packet = 0; packet < 5; ++packet) ts[packet * 188] = 0x47;
    // Some pairs begin alike and must still be told apart: MP4 and MOV by the text after `ftyp`,
    // Matroska and WebM by the name inside the header. A literal such as "\x20" "ftyp" is split
    // because a hex escape would otherwise take in the `f` as another digit.
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* kind;
    } foreign[] = {
        {"a.y4m", literal("YUV4MPEG2 W32 H32 C420\nFRAME\n"), "a Y4M file (swell encode makes a stream of it)"},
        {"a.png", literal("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x20"), "a PNG image"},
        {"a.jpg", literal("\xff\xd8\xff\xe0\0\x10JFIF\0\x01\x01\0\0\x01"), "a JPEG image"},
        {"a.mp4", literal("\0\0\0\x20" "ftypisom\0\0\x02\0isomiso2"), "an MP4 file"},
        {"a.mov", literal("\0\0\0\x14" "ftypqt  \0\0\x02\0qt  "), "a MOV file"},
        {"a.mkv", literal("\x1a\x45\xdf\xa3\x9f\x42\x86\x81\x01\x42\x82\x88matroska"), "a Matroska file"},
        {"a.webm", literal("\x1a\x45\xdf\xa3\x9f\x42\x86\x81\x01\x42\x82\x84webm\x42\x87"), "a WebM file"},
        {"a.avi", literal("RIFF\x10\0\0\0AVI LIST\0\0\0\0"), "an AVI file"},
        {"a.ts", ts, "an MPEG-TS file"},
        {"a.gz", literal("\x1f\x8b\x08\0\0\0\0\0\0\x03" "xxxxxxxx"), "a gzip file"},
        {"a.zst", literal("\x28\xb5\x2f\xfd\x24\x05\x29\0\0hello"), "a zstd file"},
    };
    // A named type, since two lists of cases are built separately and then joined. The default
    // values let a refusal leave out the file and its bytes.
    struct Case {
        std::string shell;
        int status;
        std::string err;         // without "swell: error: " and the line end; empty for none
        std::string file = {};   // the file it leaves, or empty
        std::vector<uint8_t> bytes = {};
    };
    std::vector<Case> cases;
    for (const auto& f : foreign) {
        const std::string file = file_with(f.name, f.bytes);
        // Each foreign file goes to all three commands that read a stream, and each must name the
        // format in the same words.
        for (const char* command : {" decode ", " info ", " extract "}) {
            // `info` takes neither an output nor a rate, so its command line ends at the input.
            // The std::string makes this a comparison of text instead of pointers.
            const std::string tail =
                std::string(command) == " info " ? "" : std::string(" ").append(path("out")).append(" --rate 0.1");
            cases.push_back({swell_path + command + file + tail, 1, file + ": not a swell stream: this is " + f.kind});
        }
    }
    const std::string text = file_with("notes.txt", bytes_of("root:x:0:0:root:/root:/bin/bash\nmore text\n"));
    const std::string empty = file_with("empty.bin", {});
    // Bytes 1 to 4, where a stream keeps its rate, hold a NaN. The file is filled up to 40 bytes
    // so that the rate, not a short length, is what gets it refused.
    std::vector<uint8_t> nan_rate = {0x80, 0x00, 0x00, 0xC0, 0x7F};
    nan_rate.resize(40, 0x55);
    const std::string bad_rate = file_with("nan.bin", nan_rate);
    const std::string out = path("out");
    const std::string log = path("log");
    // The limits apply to width and height separately: 64x16 has as many pixels as 32x32, yet the
    // picture is too high for it. A limit equal to the stream's own size or GOP count lets it
    // through.
    const std::vector<Case> more = {
        {swell_path + " info " + text, 1, text + ": not a swell stream: this looks like text"},
        {swell_path + " decode " + empty + " " + out, 1, empty + ": not a swell stream: it is empty"},
        {"cat " + bad_rate + " | " + swell_path + " info -", 1, "standard input: not a swell stream, or a damaged one"},
        // Limits for streams from untrusted sources; none by default.
        {swell_path + " decode " + stream + " " + out + " --max-size 64x16", 1,
         stream + ": its pictures are 32x32, more than --max-size 64x16"},
        {swell_path + " info " + stream + " --max-gops 2", 1, stream + ": it has 3 GOPs, more than --max-gops 2"},
        {"cat " + stream + " | " + swell_path + " extract - " + out + " --rate 0.25 --max-size 32x16", 1,
         "standard input: its pictures are 32x32, more than --max-size 32x16"},
        {swell_path + " extract " + stream + " " + out + " --rate 0.25 --max-size 32x32 --max-gops 3 --quiet", 0, "", out,
         quarter_bytes},
        {swell_path + " decode " + stream + " " + out + " --raw --max-gops 3 --max-size 32x32 --quiet", 0, "", out,
         frame_bytes_all},
        {swell_path + " info " + stream + " --max-gops 0", 2,
         "--max-gops: must be a whole number from 1 to 2048, not '0'\nRun 'swell info --help' for more information."},
        // --frames N reads only the frames it uses: what follows them may be damaged.
        {swell_path + " encode " + damaged_raw + " " + out + " --size 32x32 --layout 420 --rate 0.5 --frames 32 --bare --quiet", 0, "",
         out, first_32},
        {swell_path + " encode " + damaged_y4m + " " + out + " --rate 0.5 --frames 32 --bare --quiet", 0, "", out, first_32},
        {"cat " + damaged_y4m + " | " + swell_path + " encode - " + out + " --rate 0.5 --frames 32 --bare --quiet", 0, "", out, first_32},
        // /dev/stdout and /dev/fd/N are the descriptors they name, written where they
        // stand, never replaced through the file they are open on.
        {"echo keep > " + log + "; " + swell_path + " extract " + stream + " /dev/stdout --rate 0.25 --quiet >> " + log, 0,
         "", log, [&] {
             // The line already in the log has to survive. Had the command replaced or truncated
             // the file behind /dev/stdout, `keep` would be gone.
             std::vector<uint8_t> expected = bytes_of("keep\n");
             expected.insert(expected.end(), quarter_bytes.begin(), quarter_bytes.end());
             return expected;
         }()},
        {"(echo head; " + swell_path + " decode " + stream + " /dev/fd/1 --raw --quiet; echo foot) > " + log, 0, "", log,
         [&] {
             // The two echoes and the command share one open file and its position. The frames
             // must start after `head`, and `foot` must follow the last frame, which works only if
             // the command writes through the descriptor it was given.
             std::vector<uint8_t> expected = bytes_of("head\n");
             expected.insert(expected.end(), frame_bytes_all.begin(), frame_bytes_all.end());
             const std::vector<uint8_t> foot = bytes_of("foot\n");
             expected.insert(expected.end(), foot.begin(), foot.end());
             return expected;
         }()},
        // Closed standard descriptors are reopened on /dev/null: neither the progress
        // lines nor anything else reaches the output.
        {"exec " + swell_path + " encode " + y4m + " " + out + " --rate 0.5 --progress >&- 2>&-", 0, "", out,
         encoded_bytes},
        {"exec " + swell_path + " decode " + stream + " " + out + ".y4m --progress <&- 2>&-", 0, "", out + ".y4m",
         decoded_bytes},
    };
    cases.insert(cases.end(), more.begin(), more.end());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shell);
        // Both output names are cleared, so a refusal can be checked by the file's absence and a
        // success cannot pass on an older file. The log needs no clearing, as its cases begin by
        // truncating it.
        std::filesystem::remove(out);
        std::filesystem::remove(out + ".y4m");
        const Program_Result result = shell(c.shell);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.err, c.err.empty() ? "" : "swell: error: " + c.err + "\n");
        if (c.file.empty()) {
            EXPECT_FALSE(file_exists(out));
        } else {
            // The existence check comes first and short-circuits, so a missing file fails the case
            // without being read.
            EXPECT_TRUE(file_exists(c.file) && read_file(c.file) == c.bytes);
        }
    }

    // At 12 bits per pixel a 4:2:0 block is no larger than its raw frames; forced, any
    // rate the encoder takes.
    for (const char* rate : {"12", "13 -f", "13 --force"}) {
        SCOPED_TRACE(rate);
        EXPECT_EQ(shell(swell_path + " encode " + clip + " " + out + " --size 32x32 --layout 420 --quiet --rate " + rate).status,
                  0);
    }

    // A binary stream goes to a terminal only when forced.
    if (std::system("command -v script >/dev/null 2>&1") == 0) {
        // `script` runs the command on a pseudo-terminal, so that its standard output is a
        // terminal, and with -e passes on its exit status. The closing quote is left for the lines
        // below to add.
        const std::string to_terminal = "script -qec '" + swell_path + " extract " + stream + " - --rate 0.25 --quiet";
        const Program_Result refused = shell(to_terminal + "' /dev/null");
        EXPECT_NE(refused.status, 0);
        // On the pseudo-terminal standard error and standard output arrive together, so the
        // message is searched for in the output instead of being compared whole.
        EXPECT_NE(refused.out.find("swell: error: refusing to write a binary stream to a terminal: redirect standard "
                                   "output to a file or a pipe, or pass -f"),
                  std::string::npos)
            << refused.out;
        const Program_Result forced = shell(to_terminal + " -f | wc -c' /dev/null");
        EXPECT_EQ(forced.status, 0);
        EXPECT_NE(forced.out.find(std::to_string(quarter_bytes.size())), std::string::npos) << forced.out;
    }

    // A file that is replaced keeps its mode.
    write_file(out, {1});
    // Set explicitly, so that the result does not depend on the umask. 0600 is narrower than the
    // mode a new file usually gets, so a lost mode would show.
    ASSERT_EQ(chmod(out.c_str(), 0600), 0);
    ASSERT_EQ(swell({"extract", stream, out, "--rate", "0.25", "--quiet"}).status, 0);
    // The word `struct` is required: a function of the same name hides the type.
    struct stat info;
    ASSERT_EQ(stat(out.c_str(), &info), 0);
    // The mask drops the file-type bits that st_mode also carries.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_TRUE(read_file(out) == quarter_bytes);
}

// A download cut anywhere: every complete GOP is written, then status 1 with the place
// the stream ends; the same from a file (passed over by seeking at a lower rate) and a
// pipe.
TEST_F(SwellCommand, CutStreamWritesEveryCompleteGop)
{
    // At rate 0.02 a block has only about 40 bytes, so the whole stream is short enough to try
    // every possible cut, each from a file and from a pipe.
    const std::vector<uint8_t> whole =
        encoded_by_program(sample("clip.yuv", 32, 32, 48, Chroma_Layout::yuv420, 6), 32, 32, 3, Chroma_Layout::yuv420, "0.02");
    swell::Stream_Info info;
    const std::vector<swell::Gop_Block> blocks = blocks_of(whole, info);
    ASSERT_EQ(blocks.size(), 3u);
    // Frames of the uncut stream at the rate used below. Whatever a cut stream yields must be a
    // prefix of these.
    const std::vector<uint8_t> frames = decoded_at(whole, 0.015f, swell::Chroma_Layout::yuv420);
    const size_t gop_bytes = frames.size() / 3;
    const std::string cut = path("cut.bin"), out = path("out.yuv");
    // Starts with an empty file and stops one byte short of the whole, so every run must fail.
    for (size_t length = 0; length < whole.size(); ++length) {
        SCOPED_TRACE("cut at " + std::to_string(length) + " of " + std::to_string(whole.size()));
        write_file(cut, std::vector<uint8_t>(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length)));
        // Counts the blocks that lie wholly within the cut. With two of three complete, 32 frames
        // are expected in the output and in the message.
        size_t complete = 0;
        while (complete < blocks.size() &&
               blocks[complete].offset + blocks[complete].length <= static_cast<int64_t>(length))
            ++complete;
        const std::string written = "; " + std::to_string(16 * complete) + " frames written\n";
        std::string message;
        // The file has to come first: its message is kept and then compared with that of the pipe.
        for (const bool piped : {false, true}) {
            std::filesystem::remove(out);
            const std::string decode = std::string(SWELL_PATH) + " decode " + (piped ? "-" : cut) + " " + out + " --rate 0.015 --threads 2";
            const Program_Result result = shell(piped ? "cat " + cut + " | " + decode : decode);
            EXPECT_EQ(result.status, 1);
            const std::string name = piped ? "standard input" : cut;
            ASSERT_EQ(result.err.rfind("swell: error: " + name + ": ", 0), 0u) << result.err;
            // 16 is the 14 characters of `swell: error: ` plus the 2 of `: ` after the name. The
            // prefix was asserted just before, so the text is long enough to be cut here.
            const std::string text = result.err.substr(name.size() + 16);
            if (piped) {
                EXPECT_EQ(text, message);  // as from the file
            }
            message = text;
            if (complete == 0) {
                // With no complete GOP there is nothing to keep, and not even an empty output file
                // may be left.
                EXPECT_FALSE(file_exists(out));
            } else {
                EXPECT_TRUE(file_exists(out) && read_file(out) == std::vector<uint8_t>(frames.begin(),
                                                                                        frames.begin() +
                                                                                            static_cast<std::ptrdiff_t>(complete * gop_bytes)));
            }
        }
        // Shorter inputs may be refused with other words, as when they are empty or hold only a
        // few bytes, so the place is checked from 16 bytes on.
        if (length >= 16) {
            // After the third block only the two closing bytes can be missing. The full size is
            // then known exactly, so the message drops the `about` that it needs while blocks are
            // still to come.
            const std::string where = complete < 3 ? "stream ends inside GOP " + std::to_string(complete + 1) + " of 3 (" +
                                                         std::to_string(length) + " of about "
                                                   : "stream ends inside the 2 bytes that close it, after GOP 3 of 3 (" +
                                                         std::to_string(length) + " of " + std::to_string(whole.size());
            EXPECT_EQ(message.rfind(where, 0), 0u) << message;
            EXPECT_EQ(message.substr(message.size() - written.size()), written) << message;
        }
    }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC defines the __SANITIZE macros, while Clang answers through __has_feature. That test sits in
// an #if of its own because a compiler without __has_feature could not parse it, even behind a
// defined() check on the same line.
constexpr bool UNDER_SANITIZER = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool UNDER_SANITIZER = true;
#else
constexpr bool UNDER_SANITIZER = false;
#endif
#else
constexpr bool UNDER_SANITIZER = false;
#endif

// Under an address-space limit a run keeps fewer GOPs in flight, however many
// threads it has: 4 GOPs of 2048x2048 (about 400 MB a GOP) decode under 1500 MB as
// on one thread. (Sanitizers reserve address space of their own: release only.)
TEST_F(SwellCommand, GopsInFlightFitTheAddressSpaceLimit)
{
    if (UNDER_SANITIZER) GTEST_SKIP() << "the sanitizers reserve address space";
    if (std::system("command -v prlimit >/dev/null 2>&1") != 0) GTEST_SKIP() << "no prlimit";
    // The stream is made with the library in this process, which is under no limit; only the
    // command that decodes it is.
    swell::Encoder_Settings settings;
    settings.height = settings.width = 2048;
    settings.gop_count = 4;
    settings.rate = 0.005f;
    settings.threads = 0;
    const swell::Encoder encoder(settings);
    std::vector<uint8_t> frames(static_cast<size_t>(encoder.gop_bytes()));
    // A pattern computed from the position alone. The shifted term changes every 2048 bytes, so
    // neighbouring rows of a 2048-wide plane are not simple repeats.
    for (size_t i = 0; i < frames.size(); ++i) frames[i] = static_cast<uint8_t>((i * 7) ^ (i >> 11));
    // Blocks after the first depend only on their frames: GOPs 1 to 3 share one.
    std::vector<uint8_t> stream = encoder.encode_gop(0, frames, frames.size());
    const std::vector<uint8_t> later = encoder.encode_gop(1, frames, frames.size());
    for (int gop = 1; gop < 4; ++gop) stream.insert(stream.end(), later.begin(), later.end());
    const std::span<const uint8_t> tail = swell::Encoder::stream_tail();
    stream.insert(stream.end(), tail.begin(), tail.end());
    const std::string file = file_with("large.bin", stream);
    frames = {};

    std::string digest;
    for (const char* threads : {"1", "4"}) {
        SCOPED_TRACE(std::string("--threads ") + threads);
        // The limit is in bytes, 1500 * 2^20, and covers only the command, not md5sum. At about
        // 400 MB a GOP, four at once would not fit. The status is that of md5sum, the last in the
        // pipe, so a failed decode shows in the error text or the digest. Hashing also spares the
        // test from holding hundreds of megabytes of frames.
        const Program_Result result = shell("prlimit --as=" + std::to_string(1500 << 20) + " " + SWELL_PATH +
                                            " decode " + file + " - --raw --quiet --threads " + threads + " | md5sum");
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "");
        // The one-thread run comes first and supplies the digest that the four-thread run has to
        // match.
        if (digest.empty()) digest = result.out;
        EXPECT_EQ(result.out, digest);
    }
}

// ---------------------------------------------------------------------------------
// What goes to standard error

TEST_F(SwellCommand, ProgressSummaryAndQuiet)
{
    // 40 frames are two GOPs and half of a third, so 8 copies complete it and the progress counts
    // to 48 while the summary says 40.
    const std::string clip = sample("clip.yuv", 32, 32, 40, Chroma_Layout::yuv420);
    const std::string stream = path("clip.bin");
    const std::string encode = "cat " + clip + " | " + SWELL_PATH + " encode - " + stream +
                               " --size 32x32 --layout 420 --rate 1 --threads 1 ";
    const Program_Result progress = shell(encode + "--progress");
    ASSERT_EQ(progress.status, 0) << progress.err;
    // Block 0 of a pipe is coded last, once the count is known.
    EXPECT_EQ(progress.err.rfind("\rGOP 1/? (", 0), 0u) << progress.err;
    EXPECT_NE(progress.err.find("\rGOP 3/3 (48/48 frames), "), std::string::npos) << progress.err;
    // The carriage return puts the notice over the progress line instead of after it.
    EXPECT_NE(progress.err.find("\rthe last GOP is completed with 8 copies of the last frame (frame 39)\nencoded 40 frames in "),
              std::string::npos)
        << progress.err;
    // The output must end with a line end, so that whatever is printed next starts on a line of
    // its own.
    EXPECT_EQ(progress.err.back(), '\n');

    const Program_Result plain = shell(encode);
    // Standard error is captured here and --progress is not given, so no line may be redrawn. The
    // summary is still printed.
    EXPECT_EQ(plain.err.find('\r'), std::string::npos) << plain.err;
    EXPECT_NE(plain.err.find("encoded 40 frames in "), std::string::npos) << plain.err;

    // The encode runs first and writes the stream again, and the decode and extract commands then
    // read it.
    for (const std::string& command :
         {encode + "--quiet", std::string(SWELL_PATH) + " decode " + stream + " " + path("out.yuv") + " --quiet",
          std::string(SWELL_PATH) + " extract " + stream + " " + path("out.bin") + " --rate 0.5 --quiet"}) {
        SCOPED_TRACE(command);
        const Program_Result quiet = shell(command);
        EXPECT_EQ(quiet.status, 0);
        EXPECT_EQ(quiet.err, "");
        EXPECT_EQ(quiet.out, "");
    }
}

// ---------------------------------------------------------------------------------
// The RD plot

TEST_F(SwellCommand, RdCurveRunsThroughSwell)
{
    // Tests the same interpreter that runs the script below, as another python3 on the path might
    // have other modules.
    if (std::system("/usr/bin/python3 -c 'import matplotlib, numpy' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no matplotlib";
    // 20 frames do not fill two GOPs, so the stream decodes to 32, of which the last 12 are
    // padding.
    const std::string clip = sample("clip.yuv", 48, 64, 20, Chroma_Layout::yuv420);
    const std::string stream = path("clip.bin");
    ASSERT_EQ(swell({"encode", clip, stream, "--size", "64x48", "--layout", "420", "--rate", "2", "--quiet"}).status, 0);
    std::vector<std::string> args = {RD_CURVE_PATH, clip, stream, path("rd.png"), "--size", "64x48", "--points", "3",
                                     "--swell", SWELL_PATH};
    // The x264 curve is optional and changes the number of rows expected in the table below.
    if (have_ffmpeg()) args.push_back("--x264");
    const Program_Result result = run_program("/usr/bin/python3", args, 120);
    ASSERT_EQ(result.status, 0) << result.err;
    const std::vector<uint8_t> png = read_file(path("rd.png"));
    ASSERT_GT(png.size(), 8u);
    // A PNG file begins with one byte that is not text, followed by the letters PNG, hence the
    // offset of 1. The size was asserted first so that these bytes exist.
    EXPECT_EQ(std::string(png.begin() + 1, png.begin() + 4), "PNG");
    // Only rd.png is named on the command line; the script puts its table beside it under the same
    // base name.
    const std::vector<uint8_t> csv = read_file(path("rd.csv"));
    const std::string table(csv.begin(), csv.end());
    // One heading line and one line for each of the 3 points, with 6 more when the x264 curve is
    // drawn.
    EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), have_ffmpeg() ? 1 + 3 + 6 : 1 + 3) << table;
    // The 20 frames of the clip, not the 32 the stream decodes to, are measured.
    EXPECT_NE(table.find("swell,2,2.000000,"), std::string::npos) << table;
}

}  // namespace
