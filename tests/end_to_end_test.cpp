// Whole runs of the encoder and decoder programs on generated clips: frame counts
// and sizes, quality against the requested rate, constant and short inputs, repeatability, and
// what the other chroma layout makes of a stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/layout_programs.h"
#include "tests/test_support.h"
#include "tools/sample_generator.h"
#include "support/yuv_quality.h"

using namespace swell;

namespace {

size_t gop_bytes(int32_t height, int32_t width, Chroma_Layout layout)
{
    return static_cast<size_t>(16 * frame_bytes(layout, height, width));
}

class EndToEnd : public Layout_Test {
protected:
    void encode(const std::string& input, const std::string& stream, int32_t height, int32_t width,
                int32_t gop_count, const std::string& rate)
    {
        const Program_Result result = run_program(
            encoder(), {input, stream, std::to_string(height), std::to_string(width), std::to_string(gop_count), rate});
        ASSERT_EQ(result.status, 0) << result.err;
    }
    std::vector<uint8_t> decode(const std::string& stream, const std::string& rate, const char* program = nullptr)
    {
        const std::string frames = path("frames.yuv");
        const Program_Result result = run_program(program != nullptr ? program : decoder(), {stream, frames, rate});
        EXPECT_EQ(result.status, 0) << result.err;
        return read_file(frames);
    }
    size_t gop_bytes(int32_t height, int32_t width) const { return ::gop_bytes(height, width, layout()); }
};

struct Size_Case {
    int32_t height, width;
    int32_t distinct_frames;  // generated, then repeated to fill the GOP
    const char* encoded_rate;
    std::vector<const char*> decoded_rates;  // rising, the last one the encoded rate
};

// 120 rows is an odd number of 8-row blocks, made even by the luma padding. The large
// sizes repeat a short clip and decode at fewer rates, to keep the run short.
const Size_Case SIZE_CASES[] = {
    {32, 32, 16, "1.0", {"0.05", "0.2", "0.5", "1.0"}},
    {120, 160, 16, "0.5", {"0.1", "0.5"}},
    {144, 176, 16, "0.6", {"0.05", "0.2", "0.6"}},
    {288, 352, 8, "0.25", {"0.05", "0.25"}},
    {360, 640, 4, "0.1", {"0.02", "0.1"}},
    {480, 720, 4, "0.1", {"0.1"}},
};

// A GOP of 16 frames made of the first `distinct` frames of a generated clip, repeated.
std::vector<uint8_t> sample_gop(Chroma_Layout layout, int32_t height, int32_t width, int32_t distinct, uint32_t seed)
{
    const std::vector<uint8_t> clip = generate_sample({height, width, distinct, layout, seed});
    std::vector<uint8_t> gop;
    gop.reserve(gop_bytes(height, width, layout));
    for (int32_t i = 0; i < 16 / distinct; ++i) gop.insert(gop.end(), clip.begin(), clip.end());
    return gop;
}

TEST_P(EndToEnd, DecodesEverySizeAtEveryRateWithQualityRisingWithRate)
{
    for (const Size_Case& c : SIZE_CASES) {
        SCOPED_TRACE(testing::Message() << c.height << "x" << c.width << " encoded at " << c.encoded_rate);
        const std::vector<uint8_t> original = sample_gop(layout(), c.height, c.width, c.distinct_frames, 7);
        ASSERT_EQ(original.size(), gop_bytes(c.height, c.width));
        const std::string input = path("in.yuv");
        const std::string stream = path("stream.bin");
        write_file(input, original);
        encode(input, stream, c.height, c.width, 1, c.encoded_rate);

        double previous_psnr = 0;
        for (const char* rate : c.decoded_rates) {
            SCOPED_TRACE(testing::Message() << "decoded at " << rate);
            const std::vector<uint8_t> decoded = decode(stream, rate);
            ASSERT_EQ(decoded.size(), gop_bytes(c.height, c.width));
            const Quality_Report report = compare_buffers(original, decoded, c.height, c.width, layout(), false);
            const double psnr = psnr_of(combined(report));
            // Textured input: every step up in rate decodes more refinements.
            EXPECT_GT(psnr, previous_psnr);
            previous_psnr = psnr;
        }
        // Well above what a wrong frame layout or a lost GOP would give.
        EXPECT_GT(previous_psnr, 24.0);
    }
}

TEST_P(EndToEnd, ConstantMidGreyDecodesToMidGreyEverywhere)
{
    struct Grey_Case {
        int32_t height, width;
        const char* encoded_rate;
        const char* decoded_rate;
    };
    const Grey_Case cases[] = {{32, 32, "0.5", "0.5"}, {32, 32, "0.5", "0.01"}, {40, 40, "1.0", "1.0"},
                               {144, 176, "0.2", "0.02"}};
    for (const Grey_Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.height << "x" << c.width << " at " << c.encoded_rate << ", decoded at "
                                        << c.decoded_rate);
        const std::vector<uint8_t> grey(gop_bytes(c.height, c.width), 128);
        const std::string input = path("grey.yuv");
        write_file(input, grey);
        encode(input, path("stream.bin"), c.height, c.width, 1, c.encoded_rate);
        EXPECT_EQ(decode(path("stream.bin"), c.decoded_rate), grey);
    }
}

TEST_P(EndToEnd, GopsBeyondTheEndOfTheInputDecodeToBlack)
{
    // 16 frames coded as 2 GOPs: the second GOP is made of -1 samples.
    const std::vector<uint8_t> original = generate_sample({32, 32, 16, layout(), 9});
    const std::string input = path("in.yuv");
    write_file(input, original);
    encode(input, path("stream.bin"), 32, 32, 2, "0.5");
    for (const char* rate : {"0.5", "0.1"}) {
        SCOPED_TRACE(rate);
        const std::vector<uint8_t> decoded = decode(path("stream.bin"), rate);
        ASSERT_EQ(decoded.size(), 2 * gop_bytes(32, 32));
        const std::vector<uint8_t> first(decoded.begin(), decoded.begin() + static_cast<long>(original.size()));
        EXPECT_GT(psnr_of(combined(compare_buffers(original, first, 32, 32, layout(), false))), 20.0);
        EXPECT_TRUE(std::all_of(decoded.begin() + static_cast<long>(original.size()), decoded.end(),
                                [](uint8_t b) { return b == 0; }));
    }
}

TEST_P(EndToEnd, RunsAreRepeatable)
{
    const std::string input = path("in.yuv");
    ASSERT_TRUE(write_sample_file({48, 64, 32, layout(), 13}, input.c_str()));
    encode(input, path("a.bin"), 48, 64, 2, "0.7");
    encode(input, path("b.bin"), 48, 64, 2, "0.7");
    const std::vector<uint8_t> stream = read_file(path("a.bin"));
    ASSERT_FALSE(stream.empty());
    EXPECT_EQ(read_file(path("b.bin")), stream);
    for (const char* rate : {"0.7", "0.3"}) {
        SCOPED_TRACE(rate);
        const std::vector<uint8_t> once = decode(path("a.bin"), rate);
        EXPECT_EQ(decode(path("a.bin"), rate), once);
    }
}

TEST_P(EndToEnd, TheOtherLayoutDecodesToItsOwnFrameSize)
{
    // The stream does not say which chroma layout wrote it: the other decoder reads it
    // with its own geometry, without failing.
    const std::string input = path("in.yuv");
    ASSERT_TRUE(write_sample_file({32, 32, 16, layout(), 17}, input.c_str()));
    encode(input, path("stream.bin"), 32, 32, 1, "0.5");
    const std::vector<uint8_t> own = decode(path("stream.bin"), "0.5");
    const std::vector<uint8_t> other = decode(path("stream.bin"), "0.5", programs_for(other_layout(layout())).decoder);
    EXPECT_EQ(own.size(), gop_bytes(32, 32));
    EXPECT_EQ(other.size(), ::gop_bytes(32, 32, other_layout(layout())));
    EXPECT_NE(other.size(), own.size());
}

// Either program may write its own standard output, named /dev/stdout or /dev/fd/1:
// the bytes that arrive through a pipe, or after what a file already held, are the
// bytes a named file gets, and the progress lines and summary go to standard error.
TEST_P(EndToEnd, WritesItsOwnStandardOutputWithTheTextOnStandardError)
{
    const std::string input = path("in.yuv");
    ASSERT_TRUE(write_sample_file({32, 32, 32, layout(), 4}, input.c_str()));
    const std::string stream = path("s.bin");
    encode(input, stream, 32, 32, 2, "0.5");
    const std::vector<uint8_t> frames = decode(stream, "0.3");
    const std::string encode_args = " " + input + " %s 32 32 2 0.5";
    const std::string decode_args = " " + stream + " %s 0.3";
    const std::string encoding = "Encoding GOP 0...\nEncoding GOP 1...\n\n  Compressed file size = ";
    const std::string decoding = "Decoding GOP 0...\nDecoding GOP 1...\n";
    const struct {
        const char* program;
        const std::string& args;
        const std::vector<uint8_t> expected;
        const std::string& text;
    } runs[] = {
        {encoder(), encode_args, read_file(stream), encoding},
        {decoder(), decode_args, frames, decoding},
    };
    const std::string log = path("log");
    for (const auto& run : runs) {
        const struct {
            const char* name;
            std::string redirect;
        } layouts[] = {{"/dev/stdout", " | cat > " + log}, {"/dev/stdout", " > " + log}, {"/dev/fd/1", " >> " + log}};
        for (const auto& layout : layouts) {
            SCOPED_TRACE(std::string(run.program) + " " + layout.name + layout.redirect);
            char command[1024];
            std::snprintf(command, sizeof command, run.args.c_str(), layout.name);
            const std::string redirect = layout.redirect;
            const bool appends = redirect.find(">>") != std::string::npos;
            write_file(log, {'h', 'e', 'a', 'd', '\n'});
            const Program_Result result = run_shell(std::string(run.program) + command + redirect, {});
            ASSERT_EQ(result.status, 0) << result.err;
            std::vector<uint8_t> expected = run.expected;
            if (appends) expected.insert(expected.begin(), {'h', 'e', 'a', 'd', '\n'});
            EXPECT_TRUE(read_file(log) == expected);
            EXPECT_EQ(result.err.substr(0, run.text.size()), run.text);
            EXPECT_EQ(result.out, "");
        }
    }
}

INSTANTIATE_FOR_BOTH_LAYOUTS(EndToEnd);

}  // namespace
