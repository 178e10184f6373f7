// swell's encode, decode, extract and info against the four programs, ffmpeg and the
// library: the same bytes as enc420/enc422 and dec420/dec422, lower-rate streams that
// decode as the original does, block tables that agree with the file, and every
// refusal with its status and message.
#include "tests/test_support.h"
#include "tools/sample_generator.h"
#include "swell/swell.hpp"

#include <gtest/gtest.h>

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

bool have_ffmpeg()
{
    return std::system("command -v ffmpeg >/dev/null 2>&1") == 0;
}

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
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", static_cast<double>(rate));
    return text;
}

// A rate whose GOP budget is `budget` bytes.
float rate_for_budget(int32_t height, int32_t width, int64_t budget)
{
    float rate = static_cast<float>((static_cast<double>(budget) + 1.0) / (2.0 * height * width));
    while (swell::gop_budget_for(height, width, rate) < budget) rate = std::nextafter(rate, INFINITY);
    while (swell::gop_budget_for(height, width, rate) > budget) rate = std::nextafter(rate, 0.0f);
    return rate;
}

swell::Read_Function reader_of(const std::vector<uint8_t>& bytes, size_t& at)
{
    return [&bytes, &at](uint8_t* data, size_t size) {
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
    const swell::Read_Function read = reader_of(stream, at);
    decoder.read_header(read);
    decoder.set_rate(rate);
    std::vector<uint8_t> frames;
    decoder.decode_stream(read, {}, [&](int32_t, int32_t, std::span<const uint8_t> frame) {
        frames.insert(frames.end(), frame.begin(), frame.end());
    });
    return frames;
}

std::vector<swell::Gop_Block> blocks_of(const std::vector<uint8_t>& stream, swell::Stream_Info& info)
{
    std::vector<swell::Gop_Block> blocks;
    size_t at = 0;
    info = swell::walk_stream(reader_of(stream, at), {},
                              [&](const swell::Gop_Block& block, const swell::Gop_Header&) { blocks.push_back(block); });
    return blocks;
}

class SwellCommand : public Scratch_Dir {
protected:
    Program_Result swell(const std::vector<std::string>& args) { return run_program(SWELL_PATH, args, 120); }
    Program_Result shell(const std::string& command) { return run_program("/bin/sh", {"-c", command}, 120); }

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

    std::vector<uint8_t> encoded_by_program(const std::string& raw, int32_t height, int32_t width, int32_t gops,
                                            Chroma_Layout layout, const std::string& rate)
    {
        const std::string out = path("program.bin");
        const char* encoder = layout == Chroma_Layout::yuv420 ? ENC420_PATH : ENC422_PATH;
        return made_by(run_program(encoder, {raw, out, std::to_string(height), std::to_string(width),
                                             std::to_string(gops), rate}),
                       out);
    }

    std::vector<uint8_t> decoded_by_program(const std::string& stream, Chroma_Layout layout, const std::string& rate)
    {
        const std::string out = path("program.yuv");
        const char* decoder = layout == Chroma_Layout::yuv420 ? DEC420_PATH : DEC422_PATH;
        return made_by(run_program(decoder, {stream, out, rate}), out);
    }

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
        const std::string raw = sample("clip.yuv", 48, 64, 32, layout, 5);
        const std::string to_y4m = std::string("ffmpeg -nostdin -loglevel error -f rawvideo -pix_fmt ") +
                                   pixel_format(layout) + " -s 64x48 -r 30000/1001 -i " + raw + " -y -f yuv4mpegpipe ";
        const std::string y4m = path("clip.y4m");
        ASSERT_EQ(shell(to_y4m + y4m).status, 0);
        const std::vector<uint8_t> expected = encoded_by_program(raw, 48, 64, 2, layout, "0.75");
        ASSERT_FALSE(expected.empty());

        const std::string out = path("swell.bin");
        const std::string from_file = std::string(SWELL_PATH) + " encode " + y4m + " " + out + " --rate 0.75 --bare";
        const std::string from_pipe = std::string(SWELL_PATH) + " encode - " + out + " --rate 0.75 --bare";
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
            std::filesystem::remove(out);
            const Program_Result result = shell(run.shell);
            EXPECT_TRUE(made_by(result, out) == expected);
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
    const std::vector<uint8_t> frames = read_file(raw);
    // Frames 0..19, then frame 19 twelve times more.
    std::vector<uint8_t> padded(frames.begin(), frames.begin() + 20 * frame);
    for (int copy = 0; copy < 12; ++copy) padded.insert(padded.end(), frames.begin() + 19 * frame, frames.begin() + 20 * frame);
    const std::string first_20 = file_with("first_20.yuv", std::vector<uint8_t>(frames.begin(), frames.begin() + 20 * frame));
    const std::vector<uint8_t> expected =
        encoded_by_program(file_with("padded.yuv", padded), 32, 48, 2, Chroma_Layout::yuv420, "1.5");

    const std::string out = path("out.bin");
    const std::string encode = std::string(SWELL_PATH) + " encode - " + out + " --rate 1.5 --size 48x32 --layout 420 --bare";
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
        const std::vector<uint8_t> encoded = encoded_by_program(sample("clip.yuv", 48, 64, 32, layout, 7), 48, 64, 2, layout, "1");
        file_with("clip.bin", encoded);
        const std::vector<uint8_t> at_stored = decoded_by_program(stream, layout, "1");
        const std::vector<uint8_t> at_lower = decoded_by_program(stream, layout, "0.3");
        const std::string frames_5(at_lower.begin(), at_lower.begin() + 5 * frame_bytes(layout, 48, 64));
        const std::string layout_flag = std::string(" --layout ") + layout_text(layout);
        const std::string header = std::string("YUV4MPEG2 W64 H48 F") + "%s Ip A1:1 " +
                                   (layout == Chroma_Layout::yuv420 ? "C420jpeg" : "C422") + "\n";

        const std::string decode = std::string(SWELL_PATH) + " decode " + stream + " ";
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
            if (run.ffmpeg && !have_ffmpeg()) continue;
            const Program_Result result = shell(run.shell);
            ASSERT_EQ(result.status, 0) << result.err;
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
                for (size_t at = 0; at < expected.size(); at += frame) y4m += "FRAME\n" + expected.substr(at, frame);
                expected = y4m;
            }
            EXPECT_EQ(got.size(), expected.size());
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
    const std::string raw = sample("clip.yuv", 32, 32, 640, Chroma_Layout::yuv420, 7);
    const std::string swell_path = SWELL_PATH;
    const std::string encode = swell_path + " encode " + raw + " " + path("one.bin") + " --size 32x32 --layout 420 --rate 1";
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
        const std::vector<uint8_t> frames = made_by(shell(decode + at + " --threads 1 --quiet"), path("out.yuv"));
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

struct Extract_Stream {
    const char* what;
    int32_t height, width, frames;
    Chroma_Layout layout;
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
        if (s.zero_frames_from >= 0) std::fill(frames.begin() + s.zero_frames_from * frame, frames.end(), 0);
        const std::string raw = file_with("clip.yuv", frames);
        const std::vector<uint8_t> original = encoded_by_program(raw, s.height, s.width, s.frames / 16, s.layout, s.rate);
        const std::string stream = file_with("clip.bin", original);
        const swell::Chroma_Layout layout = codec_layout(s.layout);
        swell::Stream_Info info;
        const std::vector<swell::Gop_Block> blocks = blocks_of(original, info);

        // The stored rate, rates just below and above each block's length, and fractions.
        std::vector<float> rates = {info.rate, info.rate * 0.5f, info.rate * 0.1f};
        for (const swell::Gop_Block& block : blocks) {
            for (const int64_t budget : {block.length - 1, block.length, block.length + 1}) {
                const float rate = rate_for_budget(s.height, s.width, budget);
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
            for (const float lower : {rate, rate_for_budget(s.height, s.width, budget - 1), rate * 0.3f}) {
                SCOPED_TRACE("decoded at " + rate_text(lower));
                EXPECT_TRUE(decoded_at(extracted, lower, layout) == decoded_at(original, lower, layout));
            }
            const float again = rate * 0.4f;
            const std::string twice = path("twice.bin"), once = path("once.bin");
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
    const std::regex layout(
        R"(\{"width": (\d+), "height": (\d+), "gop_count": (\d+), "rate": ([0-9.]+), "gop_budget": (\d+), )"
        R"("file_size": (\d+), "bits_per_pixel": ([0-9.e+-]+), "gops": \[(.*)\], "stream_bytes": (\d+), )"
        R"("trailer_bytes": 0, "trailer": null, "trailer_ignored": null\}\n)");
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
            std::memcpy(&stored, file.data() + 1, 4);
            EXPECT_EQ(rate, stored);
            EXPECT_EQ(std::stod(top[4]), static_cast<double>(stored));
            const int64_t budget = std::stoll(top[5]);
            EXPECT_EQ(budget, swell::gop_budget_for(height, width, stored));
            EXPECT_EQ(std::stoll(top[6]), static_cast<int64_t>(file.size()));
            EXPECT_EQ(std::stoll(top[9]), static_cast<int64_t>(file.size()));  // a bare file: all stream
            EXPECT_DOUBLE_EQ(std::stod(top[7]), file.size() * 8.0 / (16.0 * gop_count * width * height));

            const std::string gops = top[8];
            int64_t next_offset = 0;
            int32_t index = 0;
            for (auto it = std::sregex_iterator(gops.begin(), gops.end(), gop); it != std::sregex_iterator(); ++it, ++index) {
                const std::smatch& g = *it;
                EXPECT_EQ(std::stoi(g[1]), index);
                const int64_t offset = std::stoll(g[2]), length = std::stoll(g[3]);
                EXPECT_EQ(offset, next_offset);
                EXPECT_EQ(std::stoll(g[4]), length - budget);
                ASSERT_LT(offset, static_cast<int64_t>(file.size()));
                EXPECT_EQ(file[static_cast<size_t>(offset)], static_cast<uint8_t>(length - budget + 128));
                next_offset = offset + length;
            }
            EXPECT_EQ(index, gop_count);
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
    const std::string cut = file_with("cut.bin", std::vector<uint8_t>(bytes.begin(), bytes.begin() + bytes.size() / 3));
    const std::string tiny = file_with("tiny.bin", {1, 2, 3});
    const std::string missing = path("missing.bin");
    const std::string clip = path("s.yuv");
    const std::string out = path("out");
    const std::string swell_path = SWELL_PATH;
    const std::string raw_encode = swell_path + " encode - " + out + " --size 32x32 --layout 420 --rate 0.05";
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
        {swell_path + " decode " + tiny + " " + out, 1, tiny + ": compressed file is too short"},
        {swell_path + " decode " + cut + " " + out, 1, cut + ": corrupt stream: GOP block outside the file"},
        {swell_path + " extract " + cut + " " + out + " --rate 1", 1, cut + ": corrupt stream: GOP block outside the file"},
        {swell_path + " info " + cut, 1, cut + ": corrupt stream: GOP block outside the file"},
        {swell_path + " info " + missing, 1, "cannot open " + missing + ": No such file or directory"},
        {swell_path + " decode " + stream + " /dev/full", 1, "cannot write /dev/full: No space left on device"},
        {swell_path + " extract " + stream + " " + stream + " --rate 1", 1,
         "the output " + stream + " is the input " + stream + ": refusing to overwrite it"},
        {"head -c 30720 " + clip + " | " + raw_encode + " --frames 32", 1,
         "standard input ends after 20 frames, before the 32 that --frames asks for"},
        {raw_encode + " < /dev/null", 1, "standard input holds no frames"},
        {"true | " + raw_encode + " --frames 40000", 1,
         "--frames 40000 is more than the 32768 frames (2048 GOPs) a stream holds"},
        {"head -c " + std::to_string(32769 * 1536) + " /dev/zero | " + raw_encode, 1,
         "standard input has more than 32768 frames (2048 GOPs), more than a stream holds; --frames N encodes the first N"},
        {swell_path + " encode " + clip + " " + out + " --size 32x32 --layout 420 --rate 1e9", 1,
         "cannot encode 32x32 at --rate 1e+09: input rate is too large"},
        {swell_path + " decode " + stream + " " + out + " --rate 0", 2,
         "--rate: must be more than 0 bits per pixel, not '0'\nRun 'swell decode --help' for more information."},
        {swell_path + " extract " + stream + " " + out, 2,
         "--rate is required\nRun 'swell extract --help' for more information."},
    };
    const std::vector<std::string> before = entries();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shell);
        const Program_Result result = shell(c.shell);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.err, "swell: error: " + c.err + "\n");
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(entries(), before);
    }
}

// ---------------------------------------------------------------------------------
// What goes to standard error

TEST_F(SwellCommand, ProgressSummaryAndQuiet)
{
    const std::string clip = sample("clip.yuv", 32, 32, 40, Chroma_Layout::yuv420);
    const std::string stream = path("clip.bin");
    const std::string encode = "cat " + clip + " | " + SWELL_PATH + " encode - " + stream +
                               " --size 32x32 --layout 420 --rate 1 --threads 1 ";
    const Program_Result progress = shell(encode + "--progress");
    ASSERT_EQ(progress.status, 0) << progress.err;
    // Block 0 of a pipe is coded last, once the count is known.
    EXPECT_EQ(progress.err.rfind("\rGOP 1/? (", 0), 0u) << progress.err;
    EXPECT_NE(progress.err.find("\rGOP 3/3 (48/48 frames), "), std::string::npos) << progress.err;
    EXPECT_NE(progress.err.find("\rthe last GOP is completed with 8 copies of the last frame (frame 39)\nencoded 40 frames in "),
              std::string::npos)
        << progress.err;
    EXPECT_EQ(progress.err.back(), '\n');

    const Program_Result plain = shell(encode);
    EXPECT_EQ(plain.err.find('\r'), std::string::npos) << plain.err;
    EXPECT_NE(plain.err.find("encoded 40 frames in "), std::string::npos) << plain.err;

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
    if (std::system("/usr/bin/python3 -c 'import matplotlib, numpy' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no matplotlib";
    const std::string clip = sample("clip.yuv", 48, 64, 20, Chroma_Layout::yuv420);
    const std::string stream = path("clip.bin");
    ASSERT_EQ(swell({"encode", clip, stream, "--size", "64x48", "--layout", "420", "--rate", "2", "--quiet"}).status, 0);
    std::vector<std::string> args = {RD_CURVE_PATH, clip, stream, path("rd.png"), "--size", "64x48", "--points", "3",
                                     "--swell", SWELL_PATH};
    if (have_ffmpeg()) args.push_back("--x264");
    const Program_Result result = run_program("/usr/bin/python3", args, 120);
    ASSERT_EQ(result.status, 0) << result.err;
    const std::vector<uint8_t> png = read_file(path("rd.png"));
    ASSERT_GT(png.size(), 8u);
    EXPECT_EQ(std::string(png.begin() + 1, png.begin() + 4), "PNG");
    const std::vector<uint8_t> csv = read_file(path("rd.csv"));
    const std::string table(csv.begin(), csv.end());
    EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), have_ffmpeg() ? 1 + 3 + 6 : 1 + 3) << table;
    // The 20 frames of the clip, not the 32 the stream decodes to, are measured.
    EXPECT_NE(table.find("swell,2,2.000000,"), std::string::npos) << table;
}

}  // namespace
