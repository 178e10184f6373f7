// The conformance streams: the encoder must write each one byte for byte, and the
// decoder must turn each one into the published frames at every listed rate.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/gop_volume.h"
#include "tests/test_support.h"

namespace {

struct Decoded_Rate {
    const char* rate;
    const char* frames_md5;
};

struct Vector_Case {
    const char* id;
    int chroma_format;
    const char* input;
    const char* height;
    const char* width;
    const char* gop_count;
    const char* rate;
    const char* stream_md5;
    std::vector<Decoded_Rate> decoded;
};

const Vector_Case VECTORS[] = {
    {"v1", 420, "moving_32x32_420.yuv", "32", "32", "2", "0.4", "35f5338f1f3b11370a4ee859aaad5ea0",
     {{"0.4", "d863d1f4217c10f38ad08b79aa257f4b"}, {"0.15", "d3fc2b77c853f0f1095b5e9516fe6a2b"}}},
    {"v2", 422, "moving_48x48_422.yuv", "48", "48", "1", "1.5", "1e6cd0c6cf54cd91dd14f71dcfa63b92",
     {{"1.5", "75470aceef66307fce976b79e49d7d3d"}, {"0.4", "7177e30cc35d08da68ea0f9912f6ab2b"}}},
    {"v3", 420, "noise_80x48_420.yuv", "48", "80", "1", "0.8", "49001b7ac09bf3bb430be63bccdaa80a",
     {{"0.8", "2818dacbd8146fb031f0017607dc91e7"}, {"0.1", "e049322d60334ecadf8de03f8add83c5"}}},
    {"v4", 422, "moving_40x40_422.yuv", "40", "40", "1", "0.6", "d6d99e0c5171679922d3ce601b6b4153",
     {{"0.6", "6d64f65893bedabd2b382a8367a4af35"}, {"0.3", "b3ead1fc088b35fbfd5a1902a8d88f90"}}},
    {"v5", 420, "zero_32x32_420.yuv", "32", "32", "1", "2.0", "2a6874dfa000d949fc9e418c6c557ba8",
     {{"2.0", "91ff0dac5df86e798bfef5e573536b08"}, {"0.5", "91ff0dac5df86e798bfef5e573536b08"}}},
};

std::string vector_path(const std::string& name)
{
    return std::string(TEST_DATA_DIR) + "/vectors/" + name;
}

using Conformance = Scratch_Dir;

TEST_F(Conformance, EncoderWritesEveryStreamByteForByte)
{
    for (const Vector_Case& v : VECTORS) {
        if (v.chroma_format != CHROMA_FORMAT) continue;
        SCOPED_TRACE(v.id);
        const std::string stream = path(std::string(v.id) + ".bin");
        const Program_Result result =
            run_program(ENCODER_PATH, {vector_path(v.input), stream, v.height, v.width, v.gop_count, v.rate});
        ASSERT_EQ(result.status, 0) << result.err;
        const std::vector<uint8_t> written = read_file(stream);
        EXPECT_EQ(md5_hex(written), v.stream_md5);
        EXPECT_EQ(written, read_file(vector_path(std::string(v.id) + ".bin")));
    }
}

TEST_F(Conformance, DecoderGivesThePublishedFramesAtEveryRate)
{
    for (const Vector_Case& v : VECTORS) {
        if (v.chroma_format != CHROMA_FORMAT) continue;
        for (const Decoded_Rate& decoded : v.decoded) {
            SCOPED_TRACE(std::string(v.id) + " at " + decoded.rate);
            const std::string frames = path("frames.yuv");
            const Program_Result result =
                run_program(DECODER_PATH, {vector_path(std::string(v.id) + ".bin"), frames, decoded.rate});
            ASSERT_EQ(result.status, 0) << result.err;
            EXPECT_EQ(md5_hex(read_file(frames)), decoded.frames_md5);
        }
    }
}

}  // namespace
