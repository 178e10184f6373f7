// The compressed file as written by the encoder program: blocks chained by their
// patch bytes, the stream header, the tail, the padding of short blocks, and how the
// stream walker finds block after block at any budget.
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
#include "decoder/stream_reader.h"
#include "tests/layout_programs.h"
#include "tests/test_support.h"
#include "tools/sample_generator.h"

using namespace swell;

namespace {

struct Stream_Case {
    int32_t height, width, gop_count;
    float rate;
};

std::string describe(const Stream_Case& c)
{
    return testing::PrintToString(c.height) + "x" + testing::PrintToString(c.width) + ", " +
           testing::PrintToString(c.gop_count) + " GOPs at " + testing::PrintToString(c.rate);
}

class StreamFile : public Layout_Test {
protected:
    // Encodes a generated clip (or the given raw bytes) and returns the stream's bytes.
    std::vector<uint8_t> encode(const Stream_Case& c, const std::vector<uint8_t>* raw = nullptr)
    {
        const std::string input = path("in.yuv");
        if (raw != nullptr) {
            write_file(input, *raw);
        } else {
            EXPECT_TRUE(write_sample_file({c.height, c.width, 16 * c.gop_count, layout(), 21}, input.c_str()));
        }
        const Program_Result result =
            run_program(encoder(), {input, stream_path(), std::to_string(c.height), std::to_string(c.width),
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

TEST_P(StreamFile, PatchBytesChainEveryBlockToTheTail)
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

TEST_P(StreamFile, WorkedExampleOf32x32AtQuarterBitPerPixel)
{
    const std::vector<uint8_t> bytes = encode({32, 32, 2, 0.25f});
    EXPECT_EQ(gop_budget_for(32, 32, 0.25f), 511);
    EXPECT_EQ(gop_budget_for(32, 32, 0.125f), 255);
    ASSERT_GT(bytes.size(), 5u);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 1, bytes.begin() + 5), (std::vector<uint8_t>{0x00, 0x00, 0x80, 0x3E}));
    const std::vector<int64_t> starts = block_starts(bytes, 511, 2);
    ASSERT_EQ(starts.size(), 3u);
    EXPECT_EQ(starts[2] + 2, static_cast<int64_t>(bytes.size()));

    // At 0.125 block 0 stops once 255 bytes are read; block 1 starts where block 0's
    // patch byte says, whatever was read of block 0.
    Stream_Walker walker;
    walker.feed(bytes.data(), bytes.size());
    walker.finish();
    ASSERT_TRUE(walker.read_header());
    EXPECT_EQ(walker.info().gop_budget, 511);
    walker.set_budget(255);
    ASSERT_TRUE(walker.block_ready());
    const Block_Window first = walker.take_block();
    Arithmetic_Decoder decoder;
    start_window(decoder, first.bytes.data(), static_cast<int64_t>(first.bytes.size()), first.ends_stream, 5);
    start_decoder(decoder);
    for (int32_t i = 0; i < 3; ++i) decode_bits(decoder, SIZE_FIELD_BITS);
    const int32_t top_plane = decode_bits(decoder, TOP_PLANE_BITS);
    for (int32_t i = 0; i < 6; ++i) decode_bits(decoder, MEAN_BYTE_BITS);
    auto partition = std::make_unique<Partition_Coder>();
    Gop_Volume volume;
    setup_gop_volume(volume, picture_geometry(layout(), 32, 32), FRAMES_PER_GOP);
    decode_gop_planes(*partition, volume, decoder, top_plane, 255);
    EXPECT_GE(decoder.bytes_read, 255);
    EXPECT_LT(decoder.bytes_read, 255 + 8);
    const Block_Window second = walker.take_block();
    EXPECT_EQ(second.block.offset, starts[1]);
    EXPECT_EQ(second.gop_patch, bytes[static_cast<size_t>(starts[1])] - PATCH_BIAS);
    EXPECT_EQ(second.bytes.front(), bytes[static_cast<size_t>(starts[1])]);
}

TEST_P(StreamFile, HeaderFieldsHoldTheLumaSizeAndGopCount)
{
    struct Field_Case {
        Stream_Case stream;
        int32_t rows_field, cols_field, gops_field;
    };
    const Field_Case cases[] = {
        {{32, 32, 1, 0.05f}, 7, 7, 0}, {{48, 80, 3, 0.05f}, 11, 19, 2}, {{144, 176, 2, 0.01f}, 35, 43, 1}};
    for (const Field_Case& c : cases) {
        SCOPED_TRACE(describe(c.stream));
        const std::vector<uint8_t> bytes = encode(c.stream);
        Arithmetic_Decoder decoder;
        start_window(decoder, bytes.data(), static_cast<int64_t>(bytes.size()), true, 5);
        start_decoder(decoder);
        EXPECT_EQ(decode_bits(decoder, SIZE_FIELD_BITS), c.rows_field);
        EXPECT_EQ(decode_bits(decoder, SIZE_FIELD_BITS), c.cols_field);
        EXPECT_EQ(decode_bits(decoder, SIZE_FIELD_BITS), c.gops_field);
        // The walker reads the same header.
        Stream_Walker walker;
        walker.feed(bytes.data(), bytes.size());
        ASSERT_TRUE(walker.read_header());
        EXPECT_EQ(walker.info().rate, c.stream.rate);
        EXPECT_EQ(walker.info().height, c.stream.height);
        EXPECT_EQ(walker.info().width, c.stream.width);
        EXPECT_EQ(walker.info().gop_count, c.stream.gop_count);
        EXPECT_EQ(walker.info().gop_budget, gop_budget_for(c.stream.height, c.stream.width, c.stream.rate));
    }
}

struct Block_Header {
    int32_t top_plane;
    int32_t mean[COMPONENT_COUNT];
    bool operator==(const Block_Header&) const = default;
};

// Walks every block of the stream with its window at `budget`, decoding each GOP's
// planes up to it, and returns the GOP headers; checks that each block is found at
// its place in the chain and that after the last one the walker restarts on the
// tail. No budget may read past the end.
std::vector<Block_Header> walk_blocks(const std::vector<uint8_t>& bytes, const std::vector<int64_t>& starts,
                                      Chroma_Layout layout, int64_t budget)
{
    Stream_Walker walker;
    walker.feed(bytes.data(), bytes.size());
    walker.finish();
    EXPECT_TRUE(walker.read_header());
    const Stream_Info& info = walker.info();
    walker.set_budget(budget);
    auto partition = std::make_unique<Partition_Coder>();
    Gop_Volume volume;
    std::vector<Block_Header> headers;
    for (int32_t g = 0; g < info.gop_count; ++g) {
        if (!walker.block_ready()) {
            ADD_FAILURE() << "GOP " << g << " not ready";
            break;
        }
        const Block_Window window = walker.take_block();
        EXPECT_FALSE(window.problem) << "GOP " << g;
        EXPECT_EQ(window.block.offset, starts[static_cast<size_t>(g)]) << "GOP " << g;
        EXPECT_EQ(window.block.length, starts[static_cast<size_t>(g) + 1] - starts[static_cast<size_t>(g)]);
        EXPECT_EQ(window.gop_patch, bytes[static_cast<size_t>(starts[static_cast<size_t>(g)])] - PATCH_BIAS);
        Arithmetic_Decoder decoder;
        start_window(decoder, window.bytes.data(), static_cast<int64_t>(window.bytes.size()), window.ends_stream,
                     g == 0 ? 5 : 1);
        start_decoder(decoder);
        if (g == 0) {
            for (int32_t i = 0; i < 3; ++i) decode_bits(decoder, SIZE_FIELD_BITS);
        }
        Block_Header header;
        header.top_plane = decode_bits(decoder, TOP_PLANE_BITS);
        for (int32_t& mean : header.mean) {
            const int32_t low = decode_bits(decoder, MEAN_BYTE_BITS);
            mean = mean_from_bytes(low, decode_bits(decoder, MEAN_BYTE_BITS));
        }
        const Gop_Header walked = read_gop_header(window);
        EXPECT_EQ(walked.top_plane, header.top_plane);
        for (int32_t c = 0; c < COMPONENT_COUNT; ++c) EXPECT_EQ(walked.means[c], header.mean[c]);
        headers.push_back(header);
        if (!setup_gop_volume(volume, picture_geometry(layout, info.height, info.width), FRAMES_PER_GOP))
            clear_gop_volume(volume);
        decode_gop_planes(*partition, volume, decoder, header.top_plane, budget);
        EXPECT_EQ(decoder.bytes_past_end, 0) << "GOP " << g;
    }
    // After the last block a decoder restarts on the tail: its 0x00 and 0x02, then the end.
    EXPECT_TRUE(walker.block_ready());
    const Block_Window tail = walker.take_block();
    EXPECT_TRUE(tail.is_tail);
    EXPECT_EQ(tail.block.offset, starts.back());
    EXPECT_EQ(tail.bytes, (std::vector<uint8_t>{0x00, 0x02}));
    EXPECT_TRUE(tail.ends_stream);
    EXPECT_TRUE(walker.done());
    return headers;
}

TEST_P(StreamFile, EveryBudgetUpToTheEncodedOneFindsEveryBlock)
{
    const Stream_Case cases[] = {{32, 32, 3, 0.5f}, {48, 80, 2, 0.3f}};
    for (const Stream_Case& c : cases) {
        SCOPED_TRACE(describe(c));
        const std::vector<uint8_t> bytes = encode(c);
        const int64_t encoded = gop_budget_for(c.height, c.width, c.rate);
        const std::vector<int64_t> starts = block_starts(bytes, encoded, c.gop_count);
        ASSERT_EQ(starts.size(), static_cast<size_t>(c.gop_count) + 1);
        const std::vector<Block_Header> full = walk_blocks(bytes, starts, layout(), encoded);
        ASSERT_EQ(full.size(), static_cast<size_t>(c.gop_count));
        // Budgets inside the headers, just past them, in the middle and at the end.
        for (int64_t budget : {int64_t{1}, int64_t{9}, int64_t{10}, int64_t{16}, int64_t{100}, encoded / 2,
                               encoded - 2, encoded - 1}) {
            SCOPED_TRACE(testing::Message() << "budget " << budget);
            EXPECT_EQ(walk_blocks(bytes, starts, layout(), budget), full);
        }
    }
}

TEST_P(StreamFile, PadsABlockThatEndsFarBelowItsBudget)
{
    // An all-zero clip codes to a few bytes per GOP; at rate 2.0 the budget is 4095,
    // so each block is padded with zeros until it is exactly 128 bytes short.
    const Stream_Case c{32, 32, 2, 2.0f};
    const std::vector<uint8_t> zeros(static_cast<size_t>(32 * frame_bytes(layout(), 32, 32)), 0);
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
        const Program_Result result = run_program(decoder(), {stream_path(), frames, rate});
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

// The framing's edges: a patch byte describes overshoots of -128..127, shorter blocks
// are padded up to -128 and longer ones refused; the rate travels low byte first.
TEST(BlockFraming, PadsShortBlocksAndRefusesOvershootsNoPatchByteDescribes)
{
    const int64_t budget = 1000;
    EXPECT_EQ(framed_block_length(8, budget), budget - 128);
    EXPECT_EQ(framed_block_length(budget - 128, budget), budget - 128);
    EXPECT_EQ(framed_block_length(budget + 127, budget), budget + 127);
    EXPECT_CODEC_ERROR(framed_block_length(budget + 128, budget), Error_Code::overshoot_unrepresentable);
    std::vector<uint8_t> block(static_cast<size_t>(budget - 128), 0xFF);
    set_patch_byte(block, budget);
    EXPECT_EQ(block[0], 0x00);
    block.resize(static_cast<size_t>(budget + 127));
    set_patch_byte(block, budget);
    EXPECT_EQ(block[0], 0xFF);
    EXPECT_EQ(overshoot_of_patch(block[0]), 127);

    uint8_t rate[RATE_BYTES];
    write_rate_bytes(0.25f, rate);
    EXPECT_EQ(std::vector<uint8_t>(rate, rate + RATE_BYTES), (std::vector<uint8_t>{0x00, 0x00, 0x80, 0x3E}));
    EXPECT_EQ(read_rate_bytes(rate), 0.25f);
    EXPECT_EQ(raw_block_bytes(true), 5);
    EXPECT_EQ(raw_block_bytes(false), 1);
}

INSTANTIATE_FOR_BOTH_LAYOUTS(StreamFile);

}  // namespace
