// The conformance streams through the library's API with the kernels forced to each
// target this machine runs: every stream must be written and decoded byte for byte
// the same on every one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/dsp/kernels.h"
#include "swell/swell.hpp"
#include "tests/test_support.h"

namespace {

using namespace swell;

// One encoding and the decodes checked against it. In each entry the first decode rate equals the
// encoding rate and the second is lower, so one stream is also read at less than its full rate.
struct Vector_Case {
    const char* id;
    Chroma_Layout layout;
    const char* input;
    int32_t height, width, gop_count;
    float rate;
    const char* stream_md5;
    std::vector<std::pair<float, const char*>> decoded;  // rate, md5 of the frames
};

// Height comes before width here, while the input names put width first: noise_80x48 is entered as
// 48, 80. The all-zero v5 expects the same digest at both rates.
const Vector_Case VECTORS[] = {
    {"v1", Chroma_Layout::yuv420, "moving_32x32_420.yuv", 32, 32, 2, 0.4f, "35f5338f1f3b11370a4ee859aaad5ea0",
     {{0.4f, "d863d1f4217c10f38ad08b79aa257f4b"}, {0.15f, "d3fc2b77c853f0f1095b5e9516fe6a2b"}}},
    {"v2", Chroma_Layout::yuv422, "moving_48x48_422.yuv", 48, 48, 1, 1.5f, "1e6cd0c6cf54cd91dd14f71dcfa63b92",
     {{1.5f, "75470aceef66307fce976b79e49d7d3d"}, {0.4f, "7177e30cc35d08da68ea0f9912f6ab2b"}}},
    {"v3", Chroma_Layout::yuv420, "noise_80x48_420.yuv", 48, 80, 1, 0.8f, "49001b7ac09bf3bb430be63bccdaa80a",
     {{0.8f, "2818dacbd8146fb031f0017607dc91e7"}, {0.1f, "e049322d60334ecadf8de03f8add83c5"}}},
    {"v4", Chroma_Layout::yuv422, "moving_40x40_422.yuv", 40, 40, 1, 0.6f, "d6d99e0c5171679922d3ce601b6b4153",
     {{0.6f, "6d64f65893bedabd2b382a8367a4af35"}, {0.3f, "b3ead1fc088b35fbfd5a1902a8d88f90"}}},
    {"v5", Chroma_Layout::yuv420, "zero_32x32_420.yuv", 32, 32, 1, 2.0f, "2a6874dfa000d949fc9e418c6c557ba8",
     {{2.0f, "91ff0dac5df86e798bfef5e573536b08"}, {0.5f, "91ff0dac5df86e798bfef5e573536b08"}}},
};

std::string vector_path(const std::string& name)
{
    return std::string(TEST_DATA_DIR) + "/vectors/" + name;
}

// Builds a whole stream in memory: one block per GOP in index order, then the tail.
std::vector<uint8_t> encode(const Vector_Case& v, const std::vector<uint8_t>& raw)
{
    Encoder_Settings settings;
    settings.layout = v.layout;
    settings.height = v.height;
    settings.width = v.width;
    settings.gop_count = v.gop_count;
    settings.rate = v.rate;
    const Encoder encoder(settings);
    std::vector<uint8_t> stream;
    const size_t gop = static_cast<size_t>(encoder.gop_bytes());
    std::vector<uint8_t> frames(gop);
    for (int32_t g = 0; g < v.gop_count; ++g) {
        // Both minimums keep short input in range. With a GOP of 100 bytes and 150 bytes of input,
        // g = 1 gives start 100 and valid 50, and g = 2 gives start 150 and valid 0; without the
        // clamp, raw.size() - start would wrap around.
        const size_t start = std::min(raw.size(), g * gop);
        const size_t valid = std::min(gop, raw.size() - start);
        // The buffer is reused, so a partly filled GOP would otherwise carry bytes of the previous
        // one after its valid part.
        std::fill(frames.begin(), frames.end(), 0);
        std::copy_n(raw.begin() + static_cast<long>(start), valid, frames.begin());
        const std::vector<uint8_t> block = encoder.encode_gop(g, frames, valid);
        stream.insert(stream.end(), block.begin(), block.end());
    }
    const std::span<const uint8_t> tail = Encoder::stream_tail();
    stream.insert(stream.end(), tail.begin(), tail.end());
    return stream;
}

std::vector<uint8_t> decode(const std::vector<uint8_t>& stream, Chroma_Layout layout, float rate)
{
    Decoder_Settings settings;
    settings.layout = layout;
    Decoder decoder(settings);
    decoder.feed(stream);
    decoder.finish();
    // EXPECT rather than ASSERT, since ASSERT's bare return does not compile in a function that
    // returns a value.
    EXPECT_TRUE(decoder.read_header());
    decoder.set_rate(rate);
    std::vector<uint8_t> frames;
    // The callback does the work, appending frames in the order they arrive; the loop ends at the
    // first false, and done() below then tells whether the stream was finished.
    while (decoder.decode_next_gop(
        [&](int32_t, int32_t, std::span<const uint8_t> frame) { frames.insert(frames.end(), frame.begin(), frame.end()); })) {
    }
    EXPECT_TRUE(decoder.done());
    return frames;
}

class Dispatch : public testing::Test {
protected:
    // The forced target outlives a test, so it is reset here, which also runs when an ASSERT
    // leaves the test early.
    void TearDown() override { force_dsp_target(BEST_DSP_TARGET); }
};

TEST_F(Dispatch, ConformanceStreamsWithEveryTarget)
{
    const std::vector<int64_t> targets = dsp_targets();
    ASSERT_GE(targets.size(), 1u);
    for (const int64_t target : targets) {
        ASSERT_TRUE(force_dsp_target(target));
        SCOPED_TRACE(dsp_kernels().target_name);
        for (const Vector_Case& v : VECTORS) {
            SCOPED_TRACE(v.id);
            // Encoded anew under each target, so the decodes below read that target's own stream.
            const std::vector<uint8_t> stream = encode(v, read_file(vector_path(v.input)));
            EXPECT_EQ(md5_hex(stream), v.stream_md5);
            for (const auto& [rate, md5] : v.decoded) EXPECT_EQ(md5_hex(decode(stream, v.layout, rate)), md5) << rate;
        }
    }
}

}  // namespace
