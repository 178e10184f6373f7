// The conformance streams: the encoder must write each one byte for byte, and the
// decoder must turn each one into the published frames at every listed rate, both
// as programs and through the library's stream API.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "swell/swell.hpp"
#include "tests/layout_programs.h"
#include "tests/test_support.h"

using namespace swell;

namespace {

// The rate is kept as text, since the decoder program takes it on its command line, while the
// library test turns the same text into a number with std::stof. The digest covers the whole
// output, every frame joined in order, so a lost, repeated or swapped frame changes it.
struct Decoded_Rate {
    const char* rate;
    const char* frames_md5;
};

// One published stream with the settings that produce it. The numbers are strings so they can go
// straight onto the encoder's command line, height before width. The id also names the stored
// stream: "v1" stands for vectors/v1.bin.
struct Vector_Case {
    const char* id;
    Chroma_Layout layout;
    const char* input;
    const char* height;
    const char* width;
    const char* gop_count;
    const char* rate;
    const char* stream_md5;
    // The first entry repeats the encoded rate and the second is lower, so each stream is decoded
    // once in full and once cut short.
    std::vector<Decoded_Rate> decoded;
};

// v1 is the one row with two GOPs, and v3 the one whose height and width differ, so it alone would
// show the two being swapped. v5 has the same digest at both rates.
const Vector_Case VECTORS[] = {
    {"v1", Chroma_Layout::yuv420, "moving_32x32_420.yuv", "32", "32", "2", "0.4", "35f5338f1f3b11370a4ee859aaad5ea0",
     {{"0.4", "d863d1f4217c10f38ad08b79aa257f4b"}, {"0.15", "d3fc2b77c853f0f1095b5e9516fe6a2b"}}},
    {"v2", Chroma_Layout::yuv422, "moving_48x48_422.yuv", "48", "48", "1", "1.5", "1e6cd0c6cf54cd91dd14f71dcfa63b92",
     {{"1.5", "75470aceef66307fce976b79e49d7d3d"}, {"0.4", "7177e30cc35d08da68ea0f9912f6ab2b"}}},
    {"v3", Chroma_Layout::yuv420, "noise_80x48_420.yuv", "48", "80", "1", "0.8", "49001b7ac09bf3bb430be63bccdaa80a",
     {{"0.8", "2818dacbd8146fb031f0017607dc91e7"}, {"0.1", "e049322d60334ecadf8de03f8add83c5"}}},
    {"v4", Chroma_Layout::yuv422, "moving_40x40_422.yuv", "40", "40", "1", "0.6", "d6d99e0c5171679922d3ce601b6b4153",
     {{"0.6", "6d64f65893bedabd2b382a8367a4af35"}, {"0.3", "b3ead1fc088b35fbfd5a1902a8d88f90"}}},
    {"v5", Chroma_Layout::yuv420, "zero_32x32_420.yuv", "32", "32", "1", "2.0", "2a6874dfa000d949fc9e418c6c557ba8",
     {{"2.0", "91ff0dac5df86e798bfef5e573536b08"}, {"0.5", "91ff0dac5df86e798bfef5e573536b08"}}},
};

std::string vector_path(const std::string& name)
{
    return std::string(TEST_DATA_DIR) + "/vectors/" + name;
}

// A read function over bytes in memory, handing out at most `chunk` bytes a call.
Read_Function memory_reader(const std::vector<uint8_t>& bytes, size_t& position, size_t chunk)
{
    // The lambda refers to the caller's bytes and position, so both must outlive it. Keeping the
    // position with the caller means copies of the function share one place in the data.
    return [&bytes, &position, chunk](uint8_t* data, size_t size) {
        // The position never passes the end, so the subtraction cannot wrap. With 2500 bytes, a
        // chunk of 1000 and large requests, the calls return 1000, 1000, 500 and then 0, which
        // marks the end.
        const size_t n = std::min({size, chunk, bytes.size() - position});
        std::memcpy(data, bytes.data() + position, n);
        position += n;
        return n;
    };
}

using Conformance = Scratch_Dir;

TEST_F(Conformance, EncoderWritesEveryStreamByteForByte)
{
    for (const Vector_Case& v : VECTORS) {
        SCOPED_TRACE(v.id);
        const std::string stream = path(std::string(v.id) + ".bin");
        const Program_Result result = run_program(programs_for(v.layout).encoder,
                                                  {vector_path(v.input), stream, v.height, v.width, v.gop_count, v.rate});
        ASSERT_EQ(result.status, 0) << result.err;
        const std::vector<uint8_t> written = read_file(stream);
        EXPECT_EQ(md5_hex(written), v.stream_md5);
        // The stored file is what the decoder tests read. Checking the output against both the
        // digest and that file also ties the table to the file.
        EXPECT_EQ(written, read_file(vector_path(std::string(v.id) + ".bin")));
    }
}

TEST_F(Conformance, DecoderGivesThePublishedFramesAtEveryRate)
{
    for (const Vector_Case& v : VECTORS) {
        for (const Decoded_Rate& decoded : v.decoded) {
            SCOPED_TRACE(std::string(v.id) + " at " + decoded.rate);
            const std::string frames = path("frames.yuv");
            // The input is the stored stream, not one the encoder has just written, so an error
            // shared by both programs cannot cancel out.
            const Program_Result result = run_program(programs_for(v.layout).decoder,
                                                      {vector_path(std::string(v.id) + ".bin"), frames, decoded.rate});
            ASSERT_EQ(result.status, 0) << result.err;
            EXPECT_EQ(md5_hex(read_file(frames)), decoded.frames_md5);
        }
    }
}

TEST(ConformanceThroughTheLibrary, EncodeStreamWritesEveryStreamByteForByte)
{
    for (const Vector_Case& v : VECTORS) {
        // The thread count may change how the work is shared out, but not one byte of the result.
        for (const int32_t threads : {1, 3}) {
            SCOPED_TRACE(testing::Message() << v.id << " on " << threads << " threads");
            Encoder_Settings settings;
            settings.height = std::stoi(v.height);
            settings.width = std::stoi(v.width);
            settings.gop_count = std::stoi(v.gop_count);
            settings.rate = std::stof(v.rate);
            settings.layout = v.layout;
            settings.threads = threads;
            const Encoder encoder(settings);
            const std::vector<uint8_t> input = read_file(vector_path(v.input));
            size_t position = 0;
            std::vector<uint8_t> stream;
            std::vector<int32_t> order;
            // Reads stop at 1000 bytes, less than the 1024 luma samples of a single 32x32 picture,
            // so the encoder has to gather its input over several short reads.
            const int64_t size = encoder.encode_stream(
                memory_reader(input, position, 1000), [&](int32_t gop, std::span<const uint8_t> block) {
                    order.push_back(gop);
                    stream.insert(stream.end(), block.begin(), block.end());
                });
            // The returned size counts only the blocks handed to the callback, so it is compared
            // before the tail is added.
            EXPECT_EQ(size, static_cast<int64_t>(stream.size()));
            // The caller appends the tail itself; the published digest includes it.
            const std::span<const uint8_t> tail = Encoder::stream_tail();
            stream.insert(stream.end(), tail.begin(), tail.end());
            EXPECT_EQ(md5_hex(stream), v.stream_md5);
            EXPECT_EQ(order.size(), static_cast<size_t>(settings.gop_count));
            // Blocks must arrive as GOP 0, 1 and so on, even with three threads. The loop is
            // bounded by the list itself, so a missing block is not read past the end.
            for (size_t g = 0; g < order.size(); ++g) EXPECT_EQ(order[g], static_cast<int32_t>(g));
        }
    }
}

TEST(ConformanceThroughTheLibrary, DecodeStreamGivesThePublishedFrames)
{
    for (const Vector_Case& v : VECTORS) {
        const std::vector<uint8_t> stream = read_file(vector_path(std::string(v.id) + ".bin"));
        for (const Decoded_Rate& decoded : v.decoded) {
            // Reads of one byte at a time and of any size at once give the same frames.
            for (const size_t chunk : {size_t{1}, size_t{1} << 20}) {
                SCOPED_TRACE(testing::Message() << v.id << " at " << decoded.rate << ", reads of " << chunk);
                Decoder_Settings settings;
                // Only the layout has to be given; the sizes and the GOP count come out of the
                // stream header.
                settings.layout = v.layout;
                Decoder decoder(settings);
                size_t position = 0;
                const Read_Function read = memory_reader(stream, position, chunk);
                // The header must be read before info() has anything to compare. Decoding later
                // goes on with the same read function, from the position where the header read
                // left it.
                decoder.read_header(read);
                EXPECT_EQ(decoder.info().height, std::stoi(v.height));
                EXPECT_EQ(decoder.info().width, std::stoi(v.width));
                EXPECT_EQ(decoder.info().gop_count, std::stoi(v.gop_count));
                decoder.set_rate(std::stof(decoded.rate));
                std::vector<uint8_t> frames;
                // The frame is copied inside the callback and the two index arguments are ignored,
                // so the digest depends on the order of arrival.
                decoder.decode_stream(read, {}, [&](int32_t, int32_t, std::span<const uint8_t> frame) {
                    frames.insert(frames.end(), frame.begin(), frame.end());
                });
                EXPECT_TRUE(decoder.done());
                EXPECT_EQ(decoder.gops_decoded(), std::stoi(v.gop_count));
                EXPECT_EQ(md5_hex(frames), decoded.frames_md5);
            }
        }
    }
}

}  // namespace
