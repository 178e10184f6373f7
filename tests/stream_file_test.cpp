// The compressed file as written by the encoder program: blocks chained by their
// patch bytes, the stream header, the tail, the padding of short blocks, and the
// decoder's move from block to block at any budget.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/gop_volume.h"
#include "core/numeric.h"
#include "core/set_partitioning.h"
#include "core/stream_format.h"
#include "decoder/arithmetic_decoder.h"
#include "decoder/set_partition_decoder.h"
#include "tests/test_support.h"
#include "tools/sample_generator.h"

namespace {

constexpr Chroma_Layout LAYOUT = CHROMA_FORMAT == 420 ? Chroma_Layout::yuv420 : Chroma_Layout::yuv422;

struct Stream_Case {
    int32_t height, width, gop_count;
    float rate;
};

std::string describe(const Stream_Case& c)
{
    return testing::PrintToString(c.height) + "x" + testing::PrintToString(c.width) + ", " +
           testing::PrintToString(c.gop_count) + " GOPs at " + testing::PrintToString(c.rate);
}

class StreamFile : public Scratch_Dir {
protected:
    // Encodes a generated clip (or the given raw bytes) and returns the stream's bytes.
    std::vector<uint8_t> encode(const Stream_Case& c, const std::vector<uint8_t>* raw = nullptr)
    {
        const std::string input = path("in.yuv");
        if (raw != nullptr) {
            write_file(input, *raw);
        } else {
            EXPECT_TRUE(write_sample_file({c.height, c.width, 16 * c.gop_count, LAYOUT, 21}, input.c_str()));
        }
        const Program_Result result =
            run_program(ENCODER_PATH, {input, stream_path(), std::to_string(c.height), std::to_string(c.width),
                                       std::to_string(c.gop_count), testing::PrintToString(c.rate)});
        EXPECT_EQ(result.status, 0) << result.err;
        return read_file(stream_path());
    }
    std::string stream_path() const { return path("stream.bin"); }
};

// Block starts found by following the patch bytes from offset 0; the last entry is
// where the tail should be.
std::vector<int64_t> block_starts(const std::vector<uint8_t>& bytes, int64_t budget, int32_t gop_count)
{
    std::vector<int64_t> starts{0};
    for (int32_t g = 0; g < gop_count; ++g) {
        const int64_t start = starts.back();
        if (start >= static_cast<int64_t>(bytes.size())) break;
        starts.push_back(start + budget + bytes[static_cast<size_t>(start)] - PATCH_BIAS);
    }
    return starts;
}

TEST_F(StreamFile, PatchBytesChainEveryBlockToTheTail)
{
    const Stream_Case cases[] = {
        {32, 32, 3, 0.25f}, {32, 32, 2, 1.5f}, {48, 80, 2, 0.8f}, {40, 40, 2, 0.6f}, {144, 176, 1, 0.1f}};
    for (const Stream_Case& c : cases) {
        SCOPED_TRACE(describe(c));
        const std::vector<uint8_t> bytes = encode(c);
        const int64_t budget = gop_budget_for(c.height, c.width, c.rate);
        const std::vector<int64_t> starts = block_starts(bytes, budget, c.gop_count);
        ASSERT_EQ(starts.size(), static_cast<size_t>(c.gop_count) + 1);
        for (int32_t g = 0; g < c.gop_count; ++g) {
            // Textured input never runs out of planes at these rates, so every block
            // ends at or past its budget: the flush adds at least one byte.
            const int32_t overshoot = bytes[static_cast<size_t>(starts[g])] - PATCH_BIAS;
            EXPECT_GE(overshoot, 1) << "GOP " << g;
            EXPECT_EQ(starts[g + 1] - starts[g], budget + overshoot) << "GOP " << g;
        }
        ASSERT_EQ(starts.back() + 2, static_cast<int64_t>(bytes.size()));
        EXPECT_EQ(bytes[bytes.size() - 2], 0x00);
        EXPECT_EQ(bytes[bytes.size() - 1], 0x02);
        float rate;
        std::memcpy(&rate, &bytes[1], sizeof rate);  // little-endian binary32
        EXPECT_EQ(rate, c.rate);
    }
}

TEST_F(StreamFile, WorkedExampleOf32x32AtQuarterBitPerPixel)
{
    const std::vector<uint8_t> bytes = encode({32, 32, 2, 0.25f});
    EXPECT_EQ(gop_budget_for(32, 32, 0.25f), 511);
    EXPECT_EQ(gop_budget_for(32, 32, 0.125f), 255);
    ASSERT_GT(bytes.size(), 5u);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 1, bytes.begin() + 5), (std::vector<uint8_t>{0x00, 0x00, 0x80, 0x3E}));
    const std::vector<int64_t> starts = block_starts(bytes, 511, 2);
    ASSERT_EQ(starts.size(), 3u);
    EXPECT_EQ(starts[2] + 2, static_cast<int64_t>(bytes.size()));

    // At 0.125 block 0 stops once 255 bytes are read, then moves on to block 1's patch byte.
    Arithmetic_Decoder decoder;
    start_input(decoder, stream_path().c_str());
    for (int32_t i = 0; i < 3; ++i) decode_bits(decoder, SIZE_FIELD_BITS);
    const int32_t top_plane = decode_bits(decoder, TOP_PLANE_BITS);
    for (int32_t i = 0; i < 6; ++i) decode_bits(decoder, MEAN_BYTE_BITS);
    auto partition = std::make_unique<Partition_Coder>();
    Gop_Volume volume;
    setup_gop_volume(volume, 32, 32, FRAMES_PER_GOP, 1, 0, Program_Side::decoder);
    decode_gop_planes(*partition, volume, decoder, top_plane, 255);
    EXPECT_GE(decoder.bytes_read, 255);
    EXPECT_LT(decoder.bytes_read, 255 + 8);
    skip_to_next_gop(decoder, 511);
    EXPECT_EQ(decoder.gop_patch, bytes[static_cast<size_t>(starts[1])] - PATCH_BIAS);
    EXPECT_EQ(ftello(decoder.stream), starts[1] + 3);  // the patch byte and 16 code bits
    close_input(decoder);
}

TEST_F(StreamFile, HeaderFieldsHoldTheLumaSizeAndGopCount)
{
    struct Field_Case {
        Stream_Case stream;
        int32_t rows_field, cols_field, gops_field;
    };
    const Field_Case cases[] = {
        {{32, 32, 1, 0.05f}, 7, 7, 0}, {{48, 80, 3, 0.05f}, 11, 19, 2}, {{144, 176, 2, 0.01f}, 35, 43, 1}};
    for (const Field_Case& c : cases) {
        SCOPED_TRACE(describe(c.stream));
        encode(c.stream);
        Arithmetic_Decoder decoder;
        start_input(decoder, stream_path().c_str());
        EXPECT_EQ(decoder.encoded_rate, c.stream.rate);
        EXPECT_EQ(decode_bits(decoder, SIZE_FIELD_BITS), c.rows_field);
        EXPECT_EQ(decode_bits(decoder, SIZE_FIELD_BITS), c.cols_field);
        EXPECT_EQ(decode_bits(decoder, SIZE_FIELD_BITS), c.gops_field);
        close_input(decoder);
    }
}

struct Gop_Header {
    int32_t top_plane;
    int32_t mean[COMPONENT_COUNT];
    bool operator==(const Gop_Header&) const = default;
};

// Reads every block of the stream, decoding each GOP's planes up to budget, and
// returns the GOP headers; checks after every block that the move lands on the next
// block's patch byte (the tail after the last block). No budget may read past the end.
std::vector<Gop_Header> walk_blocks(const std::string& stream, const std::vector<uint8_t>& bytes,
                                    const std::vector<int64_t>& starts, int64_t budget)
{
    Arithmetic_Decoder decoder;
    start_input(decoder, stream.c_str());
    const int32_t rows = 4 * decode_bits(decoder, SIZE_FIELD_BITS) + 4;
    const int32_t cols = 4 * decode_bits(decoder, SIZE_FIELD_BITS) + 4;
    const int32_t gop_count = decode_bits(decoder, SIZE_FIELD_BITS) + 1;
    const int64_t encoded_budget = gop_budget_for(rows, cols, decoder.encoded_rate);
    auto partition = std::make_unique<Partition_Coder>();
    Gop_Volume volume;
    std::vector<Gop_Header> headers;
    for (int32_t g = 0; g < gop_count; ++g) {
        Gop_Header header;
        header.top_plane = decode_bits(decoder, TOP_PLANE_BITS);
        for (int32_t& mean : header.mean) {
            const int32_t low = decode_bits(decoder, MEAN_BYTE_BITS);
            mean = mean_from_bytes(low, decode_bits(decoder, MEAN_BYTE_BITS));
        }
        headers.push_back(header);
        setup_gop_volume(volume, rows, cols, FRAMES_PER_GOP, 1, g, Program_Side::decoder);
        decode_gop_planes(*partition, volume, decoder, header.top_plane, budget);
        skip_to_next_gop(decoder, encoded_budget);
        const int64_t next = starts[static_cast<size_t>(g) + 1];
        // After the last block the restart reads the tail's 0x02 and meets the end of the file.
        const bool last = g + 1 == gop_count;
        EXPECT_EQ(ftello(decoder.stream), last ? next + 2 : next + 3) << "after GOP " << g;
        EXPECT_EQ(decoder.bytes_past_end, last ? 1 : 0) << "after GOP " << g;
        EXPECT_EQ(decoder.gop_patch, bytes[static_cast<size_t>(next)] - PATCH_BIAS) << "after GOP " << g;
        EXPECT_EQ(decoder.bytes_read, 3) << "after GOP " << g;
    }
    close_input(decoder);
    return headers;
}

TEST_F(StreamFile, EveryBudgetUpToTheEncodedOneFindsEveryBlock)
{
    const Stream_Case cases[] = {{32, 32, 3, 0.5f}, {48, 80, 2, 0.3f}};
    for (const Stream_Case& c : cases) {
        SCOPED_TRACE(describe(c));
        const std::vector<uint8_t> bytes = encode(c);
        const int64_t encoded = gop_budget_for(c.height, c.width, c.rate);
        const std::vector<int64_t> starts = block_starts(bytes, encoded, c.gop_count);
        ASSERT_EQ(starts.size(), static_cast<size_t>(c.gop_count) + 1);
        const std::vector<Gop_Header> full = walk_blocks(stream_path(), bytes, starts, encoded);
        ASSERT_EQ(full.size(), static_cast<size_t>(c.gop_count));
        // Budgets inside the headers, just past them, in the middle and at the end.
        for (int64_t budget : {int64_t{1}, int64_t{9}, int64_t{10}, int64_t{16}, int64_t{100}, encoded / 2,
                               encoded - 2, encoded - 1}) {
            SCOPED_TRACE(testing::Message() << "budget " << budget);
            EXPECT_EQ(walk_blocks(stream_path(), bytes, starts, budget), full);
        }
    }
}

TEST_F(StreamFile, PadsABlockThatEndsFarBelowItsBudget)
{
    // An all-zero clip codes to a few bytes per GOP; at rate 2.0 the budget is 4095,
    // so each block is padded with zeros until it is exactly 128 bytes short.
    const Stream_Case c{32, 32, 2, 2.0f};
    const std::vector<uint8_t> zeros(static_cast<size_t>(32 * frame_bytes(32, 32, LAYOUT)), 0);
    const std::vector<uint8_t> bytes = encode(c, &zeros);
    const int64_t budget = gop_budget_for(32, 32, 2.0f);
    ASSERT_EQ(budget, 4095);
    ASSERT_EQ(bytes.size(), static_cast<size_t>(2 * (budget - 128) + 2));
    const int64_t second = budget - 128;
    EXPECT_EQ(bytes[0], 0x00);
    EXPECT_EQ(bytes[static_cast<size_t>(second)], 0x00);
    // The padding fills the end of each block.
    for (int64_t end : {second, 2 * second})
        for (int64_t i = end - 64; i < end; ++i) EXPECT_EQ(bytes[static_cast<size_t>(i)], 0x00) << "offset " << i;

    for (const char* rate : {"2", "0.5"}) {
        SCOPED_TRACE(rate);
        const std::string frames = path("frames.yuv");
        const Program_Result result = run_program(DECODER_PATH, {stream_path(), frames, rate});
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(read_file(frames), zeros);
    }
}

TEST(GopMeanBytes, TravelAsSixteenBitTwosComplementLowByteFirst)
{
    struct Mean_Case {
        int32_t mean, low, high;
    };
    const Mean_Case cases[] = {{0, 0, 0},         {-1, 255, 255},  {300, 44, 1},        {128, 128, 0},
                               {-300, 212, 254}, {32767, 255, 127}, {-32768, 0, 128}};
    for (const Mean_Case& c : cases) {
        SCOPED_TRACE(c.mean);
        EXPECT_EQ(mean_low_byte(c.mean), c.low);
        EXPECT_EQ(mean_high_byte(c.mean), c.high);
        EXPECT_EQ(mean_from_bytes(c.low, c.high), c.mean);
    }
}

}  // namespace
