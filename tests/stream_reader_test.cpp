// Reading a stream front to back without decoding it: the stream header, the chain
// of blocks and the windows handed out with them, however the bytes arrive; the
// shortest blocks an encoder writes; and the public encoder and decoder around it.
#include "decoder/stream_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/pipeline.h"
#include "core/stream_format.h"
#include "decoder/gop_decoder.h"
#include "swell/swell.hpp"
#include "tests/test_support.h"
#include "tools/sample_generator.h"

using namespace swell;

namespace {

using Bytes = std::vector<uint8_t>;

// A stream put together in memory with what the encoder said about it, so that tests can check a
// walk's offsets and lengths against the encoder's own figures.
struct Coded_Stream {
    Bytes bytes;                       // the whole stream, tail included
    std::vector<int64_t> block_sizes;  // as encode_gop returned them
    // The encoder's byte budget per GOP. A patch byte holds only a block's distance from this
    // number, so lengths cannot be checked without it.
    int64_t budget = 0;
};

// Codes `gop_count` GOPs of a generated clip block by block, as a caller of the
// public encoder assembles a stream.
Coded_Stream encode_blocks(Chroma_Layout layout, int32_t height, int32_t width, int32_t gop_count, float rate,
                           uint32_t seed = 3)
{
    Encoder_Settings settings;
    settings.height = height;
    settings.width = width;
    settings.gop_count = gop_count;
    settings.rate = rate;
    settings.layout = layout;
    const Encoder encoder(settings);
    const Bytes clip = generate_sample({height, width, FRAMES_PER_GOP * gop_count, layout, seed});
    // Size of one GOP of raw frames; used both as the stride through the clip and as the size of
    // each span handed to the encoder.
    const size_t gop = static_cast<size_t>(encoder.gop_bytes());
    Coded_Stream coded;
    coded.budget = encoder.gop_budget();
    for (int32_t g = 0; g < gop_count; ++g) {
        const std::span<const uint8_t> frames(clip.data() + g * gop, gop);
        // The last argument says how many bytes of the span are real input. The clip was generated
        // for exactly gop_count GOPs, so here it is the whole span.
        const Bytes block = encoder.encode_gop(g, frames, gop);
        // Block sizes vary with the content, so they are noted here; their running sum gives the
        // offset of each later block.
        coded.block_sizes.push_back(static_cast<int64_t>(block.size()));
        coded.bytes.insert(coded.bytes.end(), block.begin(), block.end());
    }
    // The tail belongs to the stream and to no block, so a caller of encode_gop has to append it
    // after the last one.
    const std::span<const uint8_t> tail = Encoder::stream_tail();
    coded.bytes.insert(coded.bytes.end(), tail.begin(), tail.end());
    return coded;
}

// Everything a walk hands out, to compare walks.
struct Walk {
    // Set when reading the header threw. The walk then ends at once, with info left as constructed
    // and no windows.
    std::optional<Error_Code> header_error;
    Stream_Info info;
    std::vector<Block_Window> windows;  // in order, the tail last
};

// Compares the window's place in the chain, its flags and problem, and its bytes by content, so
// equal windows may come from differently fed walkers.
bool same_window(const Block_Window& a, const Block_Window& b)
{
    return a.block.gop_index == b.block.gop_index && a.block.offset == b.block.offset &&
           a.block.length == b.block.length && a.block.overshoot == b.block.overshoot && a.gop_patch == b.gop_patch &&
           a.problem == b.problem && a.bytes == b.bytes && a.ends_stream == b.ends_stream && a.is_tail == b.is_tail;
}

// Takes every window that is ready.
void take_ready(Stream_Walker& walker, Walk& walk)
{
    // done() is asked first, so nothing more is taken once the tail has been handed out. The loop
    // also stops when the next window still lacks bytes, and a later call resumes there.
    while (!walker.done() && walker.block_ready()) {
        walk.windows.push_back(walker.take_block());
        // A window with a problem is kept as the last entry, and the walk does not go on from it:
        // the next block's place is derived from this one's length.
        if (walk.windows.back().problem) return;
    }
}

// Feeds the stream `chunk` bytes at a time, taking each window as soon as it is ready.
Walk walk_in_chunks(const Bytes& bytes, int64_t budget, size_t chunk)
{
    // Each round feeds one chunk or ends the input, reads the header once it can be read, then
    // drains the ready windows. Since windows are taken as early as possible, any dependence on
    // how the bytes arrive shows up in the result.
    Walk walk;
    Stream_Walker walker;
    bool budget_set = false;
    // There is no condition here because one more round is needed after the last chunk. With 10
    // bytes in chunks of 7, the rounds are at 0 (7 bytes), 7 (3 bytes) and 14, which calls finish.
    for (size_t at = 0;; at += chunk) {
        if (at < bytes.size()) {
            walker.feed(bytes.data() + at, std::min(chunk, bytes.size() - at));
        } else {
            // Without this call the walker would keep waiting: a header of fewer than 16 bytes, or
            // a window cut off by the end of the stream, can be settled only once it is known that
            // no more bytes come.
            walker.finish();
        }
        if (!budget_set && walker.header_available()) {
            // The error is caught as a code, so that a bad header becomes part of the walk to
            // compare and does not abort the test.
            walk.header_error = thrown_code([&] { EXPECT_TRUE(walker.read_header()); });
            if (walk.header_error) return walk;
            walk.info = walker.info();
            // The budget decides how many bytes each window holds, so it is set after the header
            // is read and before the first window is taken.
            walker.set_budget(budget);
            budget_set = true;
        }
        if (budget_set) take_ready(walker, walk);
        // Three ways out: the tail was taken, a block had a problem, or the input had already
        // ended in this round. The last one also ends walks of streams that are cut short.
        if (walker.done() || (!walk.windows.empty() && walk.windows.back().problem) || at >= bytes.size()) break;
    }
    return walk;
}

Walk walk_all_at_once(const Bytes& bytes, int64_t budget)
{
    // One chunk of the whole stream; the lower bound of 1 keeps the step above zero for an empty
    // stream.
    return walk_in_chunks(bytes, budget, std::max<size_t>(bytes.size(), 1));
}

// Compares header errors, then the number of windows, then the windows in order, and names the
// first difference. The info of the two walks is not compared.
testing::AssertionResult same_walks(const Walk& a, const Walk& b)
{
    if (a.header_error != b.header_error) return testing::AssertionFailure() << "header errors differ";
    // The counts must agree before the loop below, which indexes both vectors by the size of the
    // first.
    if (a.windows.size() != b.windows.size())
        return testing::AssertionFailure() << a.windows.size() << " windows against " << b.windows.size();
    for (size_t i = 0; i < a.windows.size(); ++i)
        if (!same_window(a.windows[i], b.windows[i])) return testing::AssertionFailure() << "window " << i << " differs";
    return testing::AssertionSuccess();
}

// Returns a copy with one byte replaced; the stream is taken by value, so the caller's stays
// intact for the next case. The patch is the raw byte, 0 to 255, with the bias still in it.
Bytes with_patch(Bytes bytes, int64_t offset, int32_t patch)
{
    bytes[static_cast<size_t>(offset)] = static_cast<uint8_t>(patch);
    return bytes;
}

}  // namespace

// Stops one byte short of the 16 the header needs, checks that asking too early returns false
// without harm, then adds the missing byte. The same walker must then read all the fields.
TEST(StreamWalkerHeader, ReadsTheSizeCountAndRateOnceSixteenBytesHaveArrived)
{
    for (const Chroma_Layout layout : BOTH_LAYOUTS) {
        SCOPED_TRACE(testing::PrintToString(layout));
        const Coded_Stream coded = encode_blocks(layout, 48, 80, 2, 0.3f);
        Stream_Walker walker;
        walker.feed(coded.bytes.data(), 15);
        EXPECT_FALSE(walker.header_available());
        EXPECT_FALSE(walker.read_header());
        // 15 bytes have arrived and 16 are needed, so exactly one more is wanted.
        EXPECT_EQ(walker.bytes_wanted(), 1);
        walker.feed(coded.bytes.data() + 15, 1);
        ASSERT_TRUE(walker.header_available());
        ASSERT_TRUE(walker.read_header());
        EXPECT_EQ(walker.info().height, 48);
        EXPECT_EQ(walker.info().width, 80);
        EXPECT_EQ(walker.info().gop_count, 2);
        // Compared exactly: the rate travels as the four bytes of the float itself, so no rounding
        // can creep in.
        EXPECT_EQ(walker.info().rate, 0.3f);
        EXPECT_EQ(walker.info().gop_budget, coded.budget);
        EXPECT_EQ(walker.info().gop_budget, gop_budget_for(48, 80, 0.3f));
    }
}

// Three groups of headers: cut before the rate is complete, complete with a rate outside the
// accepted range, and complete with rates at the edges that still pass.
TEST(StreamWalkerHeader, RejectsStreamsTooShortAndRatesNoEncoderWrites)
{
    const Coded_Stream coded = encode_blocks(Chroma_Layout::yuv420, 32, 32, 1, 0.25f);
    // Gives the code that read_header throws, or an empty optional. finish comes before the
    // question because it makes the header available however few bytes there are, which lets the
    // short streams reach their error.
    const auto header_error = [](Bytes bytes) {
        Stream_Walker walker;
        walker.feed(bytes.data(), bytes.size());
        walker.finish();
        EXPECT_TRUE(walker.header_available());
        return thrown_code([&] { walker.read_header(); });
    };
    const auto with_rate = [&](float rate) {
        Bytes bytes = coded.bytes;
        // The rate sits in bytes 1 to 4, straight after the patch byte of block 0. Copying the
        // float's own bytes matches the stream's low-byte-first order on a little-endian machine.
        std::memcpy(&bytes[1], &rate, sizeof rate);
        return bytes;
    };
    using Code = std::optional<Error_Code>;
    // All of these lengths are below five bytes, the patch byte plus the four rate bytes, so the
    // rate cannot be read in full.
    for (size_t length : {0, 1, 4}) {
        SCOPED_TRACE(testing::Message() << length << " bytes");
        EXPECT_EQ(header_error(Bytes(coded.bytes.begin(), coded.bytes.begin() + length)),
                  Code(Error_Code::compressed_file_too_short));
    }
    // Five bytes are a header: the fields read past the end of the stream as 1 bits.
    EXPECT_EQ(header_error(Bytes(coded.bytes.begin(), coded.bytes.begin() + 5)), Code());
    // NaN compares false with every number, so a test such as rate <= 0 does not catch it; it
    // needs a case of its own, apart from the infinities.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // The last value is the next float above 1048576, where neighbouring floats are 0.125 apart.
    // Together with the accepted 1048576 below, it pins the upper limit to the exact float.
    for (const float rate : {0.0f, -0.0f, -1.0f, nan, inf, -inf, 1048576.125f}) {
        SCOPED_TRACE(testing::Message() << "rate " << rate);
        EXPECT_EQ(header_error(with_rate(rate)), Code(Error_Code::invalid_encoded_rate));
    }
    for (const float rate : {1e-30f, 1048576.0f}) {
        SCOPED_TRACE(testing::Message() << "rate " << rate);
        EXPECT_EQ(header_error(with_rate(rate)), Code());
    }
}

// Follows the chain with the encoder's block sizes as the reference. The walk's budget may shrink
// the windows, but it must leave each block's offset, length and overshoot unchanged.
TEST(StreamWalkerBlocks, ChainMatchesTheEncodersBlocksAtEveryBudget)
{
    struct Case {
        int32_t height, width, gop_count;
        float rate;
    };
    for (const Case& c : {Case{32, 32, 3, 0.5f}, Case{48, 80, 2, 0.2f}, Case{40, 40, 2, 2.0f}}) {
        for (const Chroma_Layout layout : BOTH_LAYOUTS) {
            const Coded_Stream coded = encode_blocks(layout, c.height, c.width, c.gop_count, c.rate);
            // A budget of 0 is included: even then each block must be found and handed out with a
            // window.
            for (const int64_t budget : {int64_t{0}, int64_t{40}, coded.budget / 3, coded.budget}) {
                SCOPED_TRACE(testing::Message() << c.height << "x" << c.width << " " << testing::PrintToString(layout)
                                                << ", budget " << budget);
                const Walk walk = walk_all_at_once(coded.bytes, budget);
                // One window for each GOP, and one more for the tail.
                ASSERT_EQ(walk.windows.size(), static_cast<size_t>(c.gop_count) + 1);
                // Where the next block should start: the sum of the lengths so far. After the last
                // GOP it is the offset of the tail.
                int64_t offset = 0;
                for (int32_t g = 0; g < c.gop_count; ++g) {
                    const Block_Window& window = walk.windows[static_cast<size_t>(g)];
                    EXPECT_FALSE(window.problem);
                    EXPECT_FALSE(window.is_tail);
                    EXPECT_EQ(window.block.gop_index, g);
                    EXPECT_EQ(window.block.offset, offset);
                    EXPECT_EQ(window.block.length, coded.block_sizes[static_cast<size_t>(g)]);
                    // Overshoot is measured from the budget the stream was encoded with, not from
                    // the smaller budget of this walk.
                    EXPECT_EQ(window.block.overshoot, window.block.length - coded.budget);
                    EXPECT_EQ(window.gop_patch, window.block.overshoot);
                    // A window holds what a decoder at the budget can fetch, and no more:
                    // up to the fetch bound, or to the end of the stream.
                    const int64_t left = static_cast<int64_t>(coded.bytes.size()) - offset;
                    // Near the end of the stream the fetch bound can reach past the last byte; the
                    // window then stops at what is left, tail included.
                    const int64_t expected = std::min(fetch_bound(budget), left);
                    EXPECT_EQ(static_cast<int64_t>(window.bytes.size()), expected) << "GOP " << g;
                    EXPECT_TRUE(std::equal(window.bytes.begin(), window.bytes.end(), coded.bytes.begin() + offset));
                    // The flag must be set exactly when the window reaches the stream's last byte,
                    // which can happen before the last block if the remaining blocks are short.
                    EXPECT_EQ(window.ends_stream, expected == left) << "GOP " << g;
                    offset += window.block.length;
                }
                const Block_Window& tail = walk.windows.back();
                EXPECT_TRUE(tail.is_tail);
                EXPECT_EQ(tail.block.offset, offset);
                EXPECT_EQ(tail.bytes, (Bytes{0x00, 0x02}));
                EXPECT_TRUE(tail.ends_stream);
            }
        }
    }
}

// Takes one walk of the whole stream as the reference and requires the same windows, problems
// included, from smaller chunks. Damaged streams matter here, because a walker must not report a
// problem earlier or otherwise just because bytes are still to come.
TEST(StreamWalkerBlocks, FeedingByteByByteGivesTheWindowsOfFeedingAllAtOnce)
{
    const Coded_Stream coded = encode_blocks(Chroma_Layout::yuv422, 32, 32, 3, 0.4f);
    // Offset of block 1, which is also the offset of its patch byte; the next line does the same
    // for block 2. The variants below cut or alter the stream at these places.
    const int64_t second = coded.block_sizes[0];
    const int64_t third = second + coded.block_sizes[1];
    // Whole streams, cut ones, and ones with blocks that cannot be there.
    const std::vector<std::pair<const char*, Bytes>> streams = {
        {"whole", coded.bytes},
        {"cut inside block 1", Bytes(coded.bytes.begin(), coded.bytes.begin() + second + 30)},
        {"cut inside the tail", Bytes(coded.bytes.begin(), coded.bytes.end() - 1)},
        {"cut inside the header", Bytes(coded.bytes.begin(), coded.bytes.begin() + 9)},
        {"block 1 shortened", with_patch(coded.bytes, second, 0)},
        {"block 2 past the end", with_patch(coded.bytes, third, 255)},
    };
    for (const auto& [label, bytes] : streams) {
        for (const int64_t budget : {int64_t{1}, coded.budget / 2, coded.budget}) {
            SCOPED_TRACE(testing::Message() << label << ", budget " << budget);
            const Walk whole = walk_all_at_once(bytes, budget);
            // Two empty walks would compare equal, so this makes sure that there is something to
            // compare. Even the stream cut to 9 bytes has a complete rate and yields a window.
            EXPECT_FALSE(whole.windows.empty());
            // Chunks of 1 stop at each possible boundary, while 7 and 100 make headers and windows
            // begin and end in the middle of a chunk.
            for (const size_t chunk : {size_t{1}, size_t{7}, size_t{100}}) {
                SCOPED_TRACE(testing::Message() << "chunks of " << chunk);
                EXPECT_TRUE(same_walks(walk_in_chunks(bytes, budget, chunk), whole));
            }
        }
    }
}

// Rewrites single patch bytes so that a block claims a chosen length, and checks both which error
// comes out and that it is reported at the block where the claim is made.
TEST(StreamWalkerBlocks, FindsBlocksTooShortOrOutsideTheStreamWhereTheyAre)
{
    // 32x32 at 0.05: a budget of 101 bytes, so a patch byte p says 101 + p - 128 bytes.
    const Coded_Stream coded = encode_blocks(Chroma_Layout::yuv420, 32, 32, 2, 0.05f);
    // length_patch below relies on this budget, so another value has to stop the test here.
    ASSERT_EQ(coded.budget, 101);
    const int64_t second = coded.block_sizes[0];
    // Solves length = 101 + p - 128 for the patch byte: p = length + 27. A length of 0 gives 27,
    // and 17 gives 44.
    const auto length_patch = [](int64_t length) { return static_cast<int32_t>(length + 27); };
    struct Case {
        const char* label;
        int64_t offset;  // of the patch byte changed
        int32_t patch;
        int32_t gop;     // where the walk stops
        std::optional<Error_Code> problem;
    };
    // The lowest patch, 0, claims 101 - 128 = -27 bytes, and the highest, 255, claims 228, more
    // than is left from either block. Lengths from 1 up to the header's size get a different error
    // from lengths of 0 and below.
    const Case cases[] = {
        {"block 0 ends before it starts", 0, 0, 0, Error_Code::block_shorter_than_one_byte},
        {"block 0 is 0 bytes long", 0, length_patch(0), 0, Error_Code::block_shorter_than_one_byte},
        {"block 0 is 1 byte long", 0, length_patch(1), 0, Error_Code::block_shorter_than_header},
        {"block 0 is 16 bytes long", 0, length_patch(16), 0, Error_Code::block_shorter_than_header},
        {"block 0 ends past the stream", 0, 255, 0, Error_Code::block_outside_file},
        {"block 1 is 0 bytes long", second, length_patch(0), 1, Error_Code::block_shorter_than_one_byte},
        {"block 1 is 7 bytes long", second, length_patch(7), 1, Error_Code::block_shorter_than_header},
        {"block 1 ends past the stream", second, 255, 1, Error_Code::block_outside_file},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Walk walk = walk_all_at_once(with_patch(coded.bytes, c.offset, c.patch), coded.budget);
        // The faulty block still gets a window, so a walk that stops at GOP 1 has two: a good one
        // for GOP 0 and the one with the problem.
        ASSERT_EQ(walk.windows.size(), static_cast<size_t>(c.gop) + 1);
        EXPECT_EQ(walk.windows.back().problem, c.problem);
        EXPECT_EQ(walk.windows.back().block.offset, c.offset);
    }
    // The shortest lengths that pass: the walk goes on to the next block.
    for (const auto& [offset, length] : {std::pair{int64_t{0}, int64_t{17}}, std::pair{second, int64_t{8}}}) {
        SCOPED_TRACE(testing::Message() << "a block of " << length << " bytes at " << offset);
        const Walk walk = walk_all_at_once(with_patch(coded.bytes, offset, length_patch(length)), coded.budget);
        const size_t index = offset == 0 ? 0 : 1;
        // There must be a window after the shortened block, or the check of its offset below would
        // read past the vector.
        ASSERT_GT(walk.windows.size(), index + 1);
        EXPECT_FALSE(walk.windows[index].problem);
        // The next block is looked for where the shortened length says, inside the old block's
        // data. What the walker makes of the bytes there is not checked.
        EXPECT_EQ(walk.windows[index + 1].block.offset, offset + length);
    }
}

// Drives the walker through Stream_Pull with a source that can skip, and counts what is skipped.
// The windows must equal those of a walk that was fed all the bytes.
TEST(StreamWalkerBlocks, ASkippingSourcePassesOverWhatNoWindowHolds)
{
    const Coded_Stream coded = encode_blocks(Chroma_Layout::yuv420, 48, 48, 3, 1.0f);
    for (const int64_t budget : {int64_t{1}, coded.budget / 4, coded.budget}) {
        SCOPED_TRACE(testing::Message() << "budget " << budget);
        // Shared by read and skip, which move through the same source: a skip has to advance the
        // place where the next read begins.
        size_t position = 0;
        int64_t skipped = 0;
        // Returns fewer bytes than asked for near the end, and 0 once the stream is used up.
        const Read_Function read = [&](uint8_t* data, size_t size) {
            const size_t n = std::min(size, coded.bytes.size() - position);
            std::memcpy(data, coded.bytes.data() + position, n);
            position += n;
            return n;
        };
        // Returns how far it really moved, which is less than asked for when the stream ends
        // first.
        const Skip_Function skip = [&](int64_t count) {
            const int64_t n = std::min<int64_t>(count, static_cast<int64_t>(coded.bytes.size() - position));
            position += static_cast<size_t>(n);
            skipped += n;
            return n;
        };
        Stream_Walker walker;
        Stream_Pull pull(read, skip);
        // The header comes first because the budget, which decides what can be skipped, is set
        // only after it has been read.
        pull.until(walker, [&] { return walker.header_available(); });
        ASSERT_TRUE(walker.read_header());
        walker.set_budget(budget);
        Walk walk;
        // The stream is intact, so each round brings at least one window without a problem and the
        // loop ends with the tail.
        while (!walker.done()) {
            pull.until(walker, [&] { return walker.block_ready(); });
            take_ready(walker, walk);
        }
        EXPECT_TRUE(same_walks(walk, walk_all_at_once(coded.bytes, budget)));
        // Each block past its window is passed over, never read.
        int64_t beyond = 0;
        // What a block has beyond its window, or 0 when the fetch bound covers the whole block.
        // Summed over all blocks, it must equal the bytes skipped exactly.
        for (const int64_t size : coded.block_sizes) beyond += std::max<int64_t>(0, size - fetch_bound(budget));
        EXPECT_EQ(skipped, beyond);
        // At higher budgets both sums may be 0; this makes sure that skipping really takes place
        // in at least one case.
        if (budget == 1) {
            EXPECT_GT(skipped, 0);
        }
        // Skipped bytes count as received, so the walker's position agrees with the source's even
        // though it never saw them.
        EXPECT_EQ(walker.bytes_received(), static_cast<int64_t>(coded.bytes.size()));
    }
}

// With budgets of a byte or less, the header alone goes over the budget. The encoder must still
// write it whole, or a walker would refuse the block as too short.
TEST(EncoderBlocks, NeverShorterThanTheirHeaderAtTheSmallestRates)
{
    struct Size {
        int32_t height, width;
    };
    for (const Size size : {Size{32, 32}, Size{40, 48}, Size{64, 32}, Size{120, 160}}) {
        // The rate whose budget is just 1 byte, found upwards from 1 / (height x width).
        float one_byte = 1.0f / static_cast<float>(size.height * size.width);
        while (gop_budget_for(size.height, size.width, one_byte) < 1) one_byte = std::nextafter(one_byte, 1.0f);
        // The search above steps one float at a time until the budget reaches 1; this confirms
        // that it did not jump past it.
        ASSERT_EQ(gop_budget_for(size.height, size.width, one_byte), 1);
        // The first two rates lie far below the one-byte rate for all these sizes, so all three
        // leave no room in the budget for coded planes.
        for (const float rate : {1e-30f, 1e-6f, one_byte}) {
            for (const Chroma_Layout layout : BOTH_LAYOUTS) {
                SCOPED_TRACE(testing::Message() << size.height << "x" << size.width << " "
                                                << testing::PrintToString(layout) << " at " << rate);
                Encoder_Settings settings;
                settings.height = size.height;
                settings.width = size.width;
                settings.gop_count = 3;
                settings.rate = rate;
                settings.layout = layout;
                const Encoder encoder(settings);
                const Bytes clip = generate_sample({size.height, size.width, FRAMES_PER_GOP, layout, 9});
                const Bytes zeros(clip.size(), 0);
                // A textured GOP, a flat one, and one past the end of the input.
                const std::pair<const Bytes*, size_t> gops[] = {{&clip, clip.size()}, {&zeros, zeros.size()},
                                                                {&clip, 0}};
                for (int32_t g = 0; g < 3; ++g) {
                    // Each GOP is coded as block 0 and as a later block, since block 0 also holds
                    // the stream header and has a larger minimum length.
                    for (int32_t index : {0, g + 1}) {
                        const Bytes block = encoder.encode_gop(index, *gops[g].first, gops[g].second);
                        const int64_t shortest = index == 0 ? MIN_FIRST_BLOCK_LENGTH : MIN_BLOCK_LENGTH;
                        EXPECT_GE(static_cast<int64_t>(block.size()), shortest) << "GOP " << g << " as block " << index;
                        // The patch byte must describe the length actually written, also when the
                        // header alone sets that length.
                        EXPECT_EQ(static_cast<int64_t>(block.size()), encoder.gop_budget() + block[0] - PATCH_BIAS);
                    }
                }
            }
        }
    }
}

// Decodes the same stream twice, once pulled through a read function and once pushed a byte at a
// time, and requires identical frames at the encoded rate, a lower one and a nearly empty one.
TEST(PublicDecoder, PushingByteByByteGivesTheFramesOfPullingTheStream)
{
    const Coded_Stream coded = encode_blocks(Chroma_Layout::yuv422, 32, 40, 2, 0.6f);
    // The last rate's budget is below a byte: every block is cut before its first plane.
    for (const float rate : {0.6f, 0.2f, 1e-6f}) {
        SCOPED_TRACE(testing::Message() << "rate " << rate);
        Decoder_Settings settings;
        settings.layout = Chroma_Layout::yuv422;
        Bytes pulled;
        {
            // The inner scope ends this decoder before the pushed one is created, so the two share
            // no state.
            Decoder decoder(settings);
            size_t position = 0;
            const Read_Function read = [&](uint8_t* data, size_t size) {
                const size_t n = std::min(size, coded.bytes.size() - position);
                std::memcpy(data, coded.bytes.data() + position, n);
                position += n;
                return n;
            };
            decoder.read_header(read);
            decoder.set_rate(rate);
            // The empty second argument means that no skip function is given, so the decoder has
            // only read to move through the stream.
            decoder.decode_stream(read, {}, [&](int32_t, int32_t, std::span<const uint8_t> frame) {
                pulled.insert(pulled.end(), frame.begin(), frame.end());
            });
            EXPECT_TRUE(decoder.done());
        }
        // Two GOPs of whole frames come out whatever the rate; a low budget costs quality, not
        // frames.
        EXPECT_EQ(pulled.size(), static_cast<size_t>(2 * FRAMES_PER_GOP * frame_bytes(Chroma_Layout::yuv422, 32, 40)));

        Decoder decoder(settings);
        Bytes pushed;
        std::vector<std::pair<int32_t, int32_t>> order;
        const Frame_Function frame = [&](int32_t gop, int32_t index, std::span<const uint8_t> data) {
            order.push_back({gop, index});
            pushed.insert(pushed.end(), data.begin(), data.end());
        };
        bool rate_set = false;
        // The bound includes the size itself: the extra round at the end feeds nothing and calls
        // finish, which releases blocks that were still waiting for bytes.
        for (size_t at = 0; at <= coded.bytes.size(); ++at) {
            if (at < coded.bytes.size()) {
                decoder.feed(std::span<const uint8_t>(coded.bytes.data() + at, 1));
            } else {
                decoder.finish();
            }
            // read_header returns false until enough bytes have come. Once it succeeds the rate is
            // set, and rate_set keeps the header from being read again.
            if (!rate_set && decoder.read_header()) {
                decoder.set_rate(rate);
                rate_set = true;
            }
            if (rate_set) {
                // Decodes until no further GOP is ready. A loop is needed because one step, above
                // all finish, may make more than one GOP ready.
                while (decoder.decode_next_gop(frame)) {
                }
            }
        }
        EXPECT_TRUE(decoder.done());
        EXPECT_EQ(decoder.gops_decoded(), 2);
        EXPECT_EQ(pushed, pulled);
        ASSERT_EQ(order.size(), static_cast<size_t>(2 * FRAMES_PER_GOP));
        for (size_t i = 0; i < order.size(); ++i) {
            // Frames must come in display order: GOP 0 with its frames 0 to 15, then GOP 1, so
            // that entry 17 is GOP 1, frame 1.
            EXPECT_EQ(order[i].first, static_cast<int32_t>(i) / FRAMES_PER_GOP);
            EXPECT_EQ(order[i].second, static_cast<int32_t>(i) % FRAMES_PER_GOP);
        }
        // One entry per GOP; the tail is not among them.
        ASSERT_EQ(decoder.blocks().size(), 2u);
        EXPECT_EQ(decoder.blocks()[1].offset, coded.block_sizes[0]);
    }
}

// Collects what walk_stream reports, checks it against the encoder's sizes, then repeats the walk
// on a stream whose last block claims too much.
TEST(PublicDecoder, WalkStreamReportsEveryBlockAndItsGopHeader)
{
    const Coded_Stream coded = encode_blocks(Chroma_Layout::yuv420, 32, 32, 3, 0.3f);
    size_t position = 0;
    const Read_Function read = [&](uint8_t* data, size_t size) {
        const size_t n = std::min(size, coded.bytes.size() - position);
        std::memcpy(data, coded.bytes.data() + position, n);
        position += n;
        return n;
    };
    std::vector<Gop_Block> blocks;
    std::vector<Gop_Header> headers;
    const Stream_Info info = walk_stream(read, {}, [&](const Gop_Block& block, const Gop_Header& header) {
        blocks.push_back(block);
        headers.push_back(header);
    });
    EXPECT_EQ(info.gop_count, 3);
    ASSERT_EQ(blocks.size(), 3u);
    int64_t offset = 0;
    for (size_t g = 0; g < blocks.size(); ++g) {
        EXPECT_EQ(blocks[g].offset, offset);
        EXPECT_EQ(blocks[g].length, coded.block_sizes[g]);
        offset += blocks[g].length;
        EXPECT_GE(headers[g].top_plane, 0);
        EXPECT_LE(headers[g].top_plane, 31);
    }
    // A textured clip has a positive luma mean in every GOP.
    for (const Gop_Header& header : headers) EXPECT_GT(header.means[0], 0);

    // A damaged chain is the walk's error too: the last block claims more than is left.
    const Bytes damaged = with_patch(coded.bytes, coded.block_sizes[0] + coded.block_sizes[1], 255);
    // The first walk has used up the source, and the second read function shares this variable, so
    // it must start again from 0.
    position = 0;
    const Read_Function read_damaged = [&](uint8_t* data, size_t size) {
        const size_t n = std::min(size, damaged.size() - position);
        std::memcpy(data, damaged.data() + position, n);
        position += n;
        return n;
    };
    // No block function is given either: the error has to come from the walk itself, not from a
    // callback.
    EXPECT_CODEC_ERROR(walk_stream(read_damaged, {}, {}), Error_Code::block_outside_file);
}

// A run takes about a round of serial coding per slot's worth of GOPs, and every slot
// holds a volume: the slots kept are the fewest that take as few rounds as all of them.
TEST(GopPipeline, KeepsTheFewestSlotsThatTakeAsFewRounds)
{
    struct Case {
        int32_t slots;
        int64_t gops;
        int32_t kept;
    };
    // Traced for 9 slots and 20 GOPs: 20 / 9 rounded up is 3 rounds, and 20 / 3 rounded up is 7
    // slots. 15 slots and 4 GOPs need 1 round, so 4 are kept. With 0 GOPs the slots stay as given,
    // and 0 slots count as 1.
    const Case cases[] = {
        {9, 20, 7}, {8, 10, 5}, {4, 20, 4}, {4, 5, 3}, {15, 4, 4}, {15, 20, 10},
        {1, 7, 1}, {3, 1, 1}, {8, 0, 8}, {0, 5, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.slots << " slots, " << c.gops << " GOPs");
        EXPECT_EQ(swell::balanced_slots(c.slots, c.gops), c.kept);
    }
}

// Encodes one clip twice, with the GOP count known at the start and with it found at the end of
// the input. The blocks come in another order in the second run, but joined by index they must
// give the same bytes.
TEST(PublicEncoder, AGopCountGivenLaterWritesTheSameStream)
{
    for (const Chroma_Layout layout : BOTH_LAYOUTS) {
        SCOPED_TRACE(testing::PrintToString(layout));
        // 2.5 GOPs of input: the last GOP ends early and codes its missing frames as -1.
        const Bytes clip = generate_sample({32, 32, 40, layout, 12});
        // Built by a lambda called on the spot, which keeps its settings and read position apart
        // from those of the second run. Only bytes is filled in.
        const Coded_Stream known = [&] {
            Coded_Stream coded;
            Encoder_Settings settings;
            settings.height = settings.width = 32;
            settings.gop_count = 3;
            settings.rate = 0.4f;
            settings.layout = layout;
            const Encoder encoder(settings);
            size_t position = 0;
            encoder.encode_stream(
                [&](uint8_t* data, size_t size) {
                    const size_t n = std::min(size, clip.size() - position);
                    std::memcpy(data, clip.data() + position, n);
                    position += n;
                    return n;
                },
                [&](int32_t, std::span<const uint8_t> block) {
                    coded.bytes.insert(coded.bytes.end(), block.begin(), block.end());
                });
            return coded;
        }();

        Encoder_Settings settings;
        settings.height = settings.width = 32;
        settings.rate = 0.4f;
        settings.layout = layout;
        // gop_count stays unset here, because the encoder has to find the 3 GOPs by reading to the
        // end.
        settings.gop_count_later = true;
        const Encoder encoder(settings);
        size_t position = 0;
        std::vector<int32_t> order;
        // One place for each GOP, as the blocks do not arrive in stream order and cannot simply be
        // appended.
        std::vector<Bytes> blocks(3);
        encoder.encode_stream(
            [&](uint8_t* data, size_t size) {
                const size_t n = std::min(size, clip.size() - position);
                std::memcpy(data, clip.data() + position, n);
                position += n;
                return n;
            },
            [&](int32_t gop, std::span<const uint8_t> block) {
                order.push_back(gop);
                // Guards the index below. In a lambda, a failed ASSERT returns from the lambda
                // only, so the encoding itself goes on.
                ASSERT_LT(gop, 3);
                blocks[static_cast<size_t>(gop)].assign(block.begin(), block.end());
            });
        // Block 0 carries the count, so it comes once the input has ended.
        EXPECT_EQ(order, (std::vector<int32_t>{1, 2, 0}));
        Bytes later;
        for (const Bytes& block : blocks) later.insert(later.end(), block.begin(), block.end());
        EXPECT_EQ(later, known.bytes);
    }
}

// Each case but the last leaves later settings wrong as well, so the code thrown shows which check
// runs first. The first case has a bad size, rate, GOP count and thread count, and must report the
// size limit.
TEST(PublicEncoder, ChecksItsSettingsInOrder)
{
    struct Case {
        const char* label;
        int32_t height, width, gop_count;
        float rate;
        int32_t threads;
        Error_Code code;
    };
    const Case cases[] = {
        {"too large first", 8200, 30, 0, 0.0f, -1, Error_Code::image_too_large},
        {"then the rate", 30, 30, 0, 0.0f, -1, Error_Code::rate_not_positive},
        {"then the GOP count", 30, 30, 0, 0.5f, -1, Error_Code::gop_count_out_of_range},
        {"then the size", 30, 30, 1, 0.5f, -1, Error_Code::invalid_image_size},
        {"then the budget", 32, 32, 1, 1e30f, -1, Error_Code::rate_too_large},
        {"then the threads", 32, 32, 1, 0.5f, -1, Error_Code::invalid_thread_count},
        {"257 threads", 32, 32, 1, 0.5f, 257, Error_Code::invalid_thread_count},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Encoder_Settings settings;
        settings.height = c.height;
        settings.width = c.width;
        settings.gop_count = c.gop_count;
        settings.rate = c.rate;
        settings.threads = c.threads;
        EXPECT_CODEC_ERROR(Encoder encoder(settings), c.code);
    }
    // Valid settings, so that the error below can come only from the GOP handed in.
    Encoder_Settings settings;
    settings.height = settings.width = 32;
    settings.gop_count = 1;
    settings.rate = 0.5f;
    const Encoder encoder(settings);
    // A GOP's bytes must be the whole GOP.
    const Bytes short_gop(static_cast<size_t>(encoder.gop_bytes()) - 1, 0);
    // The span itself must be a whole GOP. Input that ends early is expressed by a smaller last
    // argument with a full span, as the encoder tests above do with 0.
    EXPECT_CODEC_ERROR(encoder.encode_gop(0, short_gop, short_gop.size()), Error_Code::invalid_argument);
}

// Builds finished jobs by hand and applies them to a context, so the order of announcement and
// errors can be checked without a stream or threads.
TEST(GopDecoderOrder, FetchesPastTheEndCountOverTheWholeStream)
{
    // A GOP decoded on any thread is applied in order, and reports what a decoder
    // reading the stream front to back reports: past the limit while moving to the
    // block, before the GOP is announced; past it later, or its own error, after.
    struct Case {
        const char* label;
        // before is the context's count from earlier GOPs. total covers the whole job and already
        // includes priming, the part spent moving to the block.
        int32_t before, priming, total;
        bool own_error;
        bool announced;
        std::optional<Error_Code> thrown;
    };
    const std::optional<Error_Code> none;
    // The limit shows in the sums: 10 + 4 = 14 and 12 + 2 = 14 pass, while 12 + 3 = 15 does not.
    // If priming alone reaches 15, the GOP is never announced; if only the total does, it is
    // announced first.
    const Case cases[] = {
        {"within the limit", 10, 1, 4, false, true, none},
        {"the move to the block passes it", 12, 3, 3, false, false, Error_Code::end_of_file_reached},
        {"the move passes it before the GOP's own error", 12, 3, 3, true, false, Error_Code::end_of_file_reached},
        {"the decode passes it", 12, 1, 3, false, true, Error_Code::end_of_file_reached},
        {"the decode passes it before the GOP's own error", 12, 1, 3, true, true, Error_Code::end_of_file_reached},
        {"the GOP's own error", 12, 1, 2, true, true, Error_Code::block_outside_file},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Decoder_Context context;
        context.fetches_past_end = c.before;
        auto job = std::make_unique<Decoder_Job>();
        job->priming_past_end = c.priming;
        job->past_end = c.total;
        // Stores the exception in the job without letting it out, so that apply_decoded_gop can
        // decide whether it or the fetch limit is reported.
        if (c.own_error) keep_errors(job->error, [] { throw Codec_Error(Error_Code::block_outside_file); });
        bool announced = false;
        EXPECT_EQ(thrown_code([&] { apply_decoded_gop(context, *job, [&] { announced = true; }); }), c.thrown);
        EXPECT_EQ(announced, c.announced);
        if (!c.thrown) {
            // The whole total is carried over to the next GOP, once: 10 + 4 gives 14, without
            // adding priming again.
            EXPECT_EQ(context.fetches_past_end, c.before + c.total);
        }
    }
}

namespace {

// What decoding a stream at a budget gives: its frames, then the error it stopped on.
struct Decoded {
    Bytes frames;
    std::optional<Error_Code> error;
    // Frames and error both count, so two decodes that stop on the same error but after different
    // output are not equal.
    bool operator==(const Decoded&) const = default;
};

// Decodes the stream from its start at a rate whose budget is exactly the one given. info supplies
// the picture size needed to turn that budget into a rate.
Decoded decode_at_budget(const Bytes& stream, int64_t budget, const Stream_Info& info)
{
    Decoded result;
    // result lives outside the lambda, so frames delivered before an exception are kept beside its
    // code.
    result.error = thrown_code([&] {
        Decoder decoder;
        size_t at = 0;
        const Read_Function read = [&](uint8_t* data, size_t size) {
            size = std::min(size, stream.size() - at);
            std::memcpy(data, stream.data() + at, size);
            at += size;
            return size;
        };
        decoder.read_header(read);
        // Inverts the budget formula: a budget of 255 at 32x32 gives 256 / 2048 = 0.125. The
        // division may round to a neighbouring budget, so the two loops below step float by float
        // until it fits exactly.
        float rate = static_cast<float>((static_cast<double>(budget) + 1.0) / (2.0 * info.height * info.width));
        while (gop_budget_for(info.height, info.width, rate) < budget) rate = std::nextafter(rate, INFINITY);
        while (gop_budget_for(info.height, info.width, rate) > budget) rate = std::nextafter(rate, 0.0f);
        decoder.set_rate(rate);
        decoder.decode_stream(read, {}, [&](int32_t, int32_t, std::span<const uint8_t> frame) {
            result.frames.insert(result.frames.end(), frame.begin(), frame.end());
        });
    });
    return result;
}

}  // namespace

// A damaged stream extracts to one that decodes as the damaged stream does, or the
// extraction fails with the error that decoding it at that rate stops on: for a bit
// flipped (one in three past the header) and for other patch bytes, at budgets within
// a step of each block's end.
TEST(Extraction, OfADamagedStreamIsExactOrFailsAsTheDecoderDoes)
{
    const Coded_Stream coded = encode_blocks(Chroma_Layout::yuv420, 32, 32, 2, 0.1f, 5);
    std::vector<std::pair<std::string, Bytes>> variants;
    // Bit 40 is the first bit of byte 5, right after the patch byte and the four rate bytes, so
    // these flips leave the encoded rate alone. The coded fields behind it and the patch byte of
    // block 1 can be hit.
    for (size_t bit = 40; bit < coded.bytes.size() * 8; bit += 3) {
        Bytes damaged = coded.bytes;
        // Bits count from the low end of each byte: bit 43 is byte 5 with mask 8, and bit 49 is
        // byte 6 with mask 2.
        damaged[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        variants.emplace_back("bit " + std::to_string(bit), std::move(damaged));
    }
    for (size_t patch = 1; patch < 256; patch += 3) {
        Bytes damaged = coded.bytes;
        // This is the patch byte of block 1, so the variants move that block's end and, with it,
        // the place where the tail is expected.
        damaged[static_cast<size_t>(coded.block_sizes[0])] = static_cast<uint8_t>(patch);
        variants.emplace_back("patch byte " + std::to_string(patch), std::move(damaged));
    }
    int64_t inexact = 0, tried = 0;
    for (const auto& [what, damaged] : variants) {
        // The blocks as the damaged patch bytes chain them.
        std::vector<Gop_Block> blocks;
        // Taken from the damaged stream, because a flip in the coded size fields can change the
        // picture size and with it the budget.
        Stream_Info info;
        const auto walked = thrown_code([&] {
            size_t at = 0;
            info = walk_stream(
                [&](uint8_t* data, size_t size) {
                    size = std::min(size, damaged.size() - at);
                    std::memcpy(data, damaged.data() + at, size);
                    at += size;
                    return size;
                },
                {}, [&](const Gop_Block& block, const Gop_Header&) { blocks.push_back(block); });
        });
        // A chain that cannot be walked to its end gives no reliable list of blocks to take
        // budgets from, so the variant is left out.
        if (walked) continue;
        for (const Gop_Block& block : blocks) {
            for (const int64_t budget : {block.length - 1, block.length - 9, block.length - 40}) {
                // Shortened blocks can give tiny or negative budgets: 8 - 40 is -32. At the upper
                // end only budgets below the encoded one are tried, since extraction is tested
                // here as a reduction.
                if (budget < 20 || budget >= info.gop_budget) continue;
                ++tried;
                const Decoded original = decode_at_budget(damaged, budget, info);
                Bytes extracted;
                // The same conversion as in decode_at_budget, so that extraction and both decodes
                // work at one and the same budget.
                float rate = static_cast<float>((static_cast<double>(budget) + 1.0) / (2.0 * info.height * info.width));
                while (gop_budget_for(info.height, info.width, rate) < budget) rate = std::nextafter(rate, INFINITY);
                while (gop_budget_for(info.height, info.width, rate) > budget) rate = std::nextafter(rate, 0.0f);
                size_t at = 0;
                // If extraction throws, whatever it has already written to extracted is ignored
                // and only the code is compared.
                const auto failed = thrown_code([&] {
                    extract_stream(
                        [&](uint8_t* data, size_t size) {
                            size = std::min(size, damaged.size() - at);
                            std::memcpy(data, damaged.data() + at, size);
                            at += size;
                            return size;
                        },
                        [&](const uint8_t* data, size_t size) { extracted.insert(extracted.end(), data, data + size); },
                        rate, Chroma_Layout::yuv420);
                });
                // On failure, decoding the damaged stream must have stopped on the same code.
                // Otherwise the extracted stream is decoded at the same budget and must match in
                // frames and error, so a decoding error may survive extraction.
                const bool exact = failed ? original.error == failed : decode_at_budget(extracted, budget, info) == original;
                if (!exact) {
                    ++inexact;
                    ADD_FAILURE() << what << ", budget " << budget << ": "
                                  << (failed ? std::string("extraction failed: ") + message_of(*failed) +
                                                   ", decoding: " + (original.error ? message_of(*original.error) : "none")
                                             : std::string("the extracted stream decodes differently"));
                }
            }
        }
        // Ends the run after more than five mismatches, which are enough to show a pattern without
        // flooding the output.
        if (inexact > 5) break;
    }
    // Variants and budgets are skipped in several places above; this makes sure that enough
    // combinations were really compared for the result to mean something.
    EXPECT_GT(tried, 1000);
}
