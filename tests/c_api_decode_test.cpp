// The C interface's reading side against the C++ decoder: the walk, one GOP at a time
// from the prefix that swell_bytes_for_budget names, and extraction.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "swell/swell.h"
#include "swell/swell.hpp"
#include "tests/test_support.h"
#include "tools/sample_generator.h"

using namespace swell;

namespace {

using Bytes = std::vector<uint8_t>;

// Builds a complete stream in memory: the blocks of a generated clip, then the tail. The clip
// holds exactly FRAMES_PER_GOP * gops frames, so the encoder's reads end on a GOP boundary. The
// same seed and shape serve to make the input that the C and C++ readers are compared on.
Bytes encode_clip(Chroma_Layout layout, int32_t height, int32_t width, int32_t gops, float rate, uint32_t seed)
{
    Encoder_Settings settings;
    settings.height = height;
    settings.width = width;
    settings.gop_count = gops;
    settings.rate = rate;
    settings.layout = layout;
    const Encoder encoder(settings);
    const Bytes clip = generate_sample({height, width, FRAMES_PER_GOP * gops, layout, seed});
    size_t at = 0;
    Bytes stream;
    encoder.encode_stream(
        [&](uint8_t* data, size_t size) {
            // Clamping to what is left keeps the copy inside the clip. Once the clip is used up, n
            // is 0 and the callback returns 0.
            const size_t n = std::min(size, clip.size() - at);
            std::memcpy(data, clip.data() + at, n);
            at += n;
            return n;
        },
        [&](int32_t, std::span<const uint8_t> block) { stream.insert(stream.end(), block.begin(), block.end()); });
    // The tail does not come through the block callback, so it has to be appended after the last
    // block to complete the stream.
    const std::span<const uint8_t> tail = Encoder::stream_tail();
    stream.insert(stream.end(), tail.begin(), tail.end());
    return stream;
}

// Every frame of a whole-stream decode at `rate`, packed.
std::vector<Bytes> decode_whole(const Bytes& stream, Chroma_Layout layout, float rate)
{
    Decoder_Settings settings;
    settings.layout = layout;
    Decoder decoder(settings);
    // All input is fed and declared finished before the first decode, so the loop below does not
    // have to supply more bytes.
    decoder.feed(stream);
    decoder.finish();
    // An EXPECT rather than an ASSERT, because a gtest ASSERT can only be used in a function that
    // returns void. The header is read before the rate is set.
    EXPECT_TRUE(decoder.read_header());
    decoder.set_rate(rate);
    std::vector<Bytes> frames;
    // The callback does the work and the loop body stays empty. The loop ends at the first call
    // that returns false.
    while (decoder.decode_next_gop([&](int32_t, int32_t, std::span<const uint8_t> frame) {
        // The bytes are copied out of the span, so the result does not depend on how long the
        // decoder's buffer stays valid.
        frames.emplace_back(frame.begin(), frame.end());
    })) {
    }
    return frames;
}

// One clip shape that a test encodes and reads back. Height comes before width here, as in the C++
// calls, while some C calls take width first.
struct Clip_Case {
    Chroma_Layout layout;
    int32_t height, width, gops;
    float rate;
};

// The two entries differ in layout, size, GOP count and rate. In 4:2:0 the 48x64 picture has 24x32
// chroma planes. In 4:2:2 only the width is halved, so 40x32 has 40x16 chroma planes.
const Clip_Case CLIPS[] = {
    {Chroma_Layout::yuv420, 48, 64, 3, 1.0f},
    {Chroma_Layout::yuv422, 40, 32, 2, 2.5f},
};

}  // namespace

// The C++ walk runs once per clip to collect the expected blocks and headers. The C walker then
// goes over the same bytes in several piece sizes, and its results are compared field by field.
TEST(CWalk, GivesTheHeaderAndEveryBlockAsTheCxxWalkDoes)
{
    for (const Clip_Case& c : CLIPS) {
        const Bytes stream = encode_clip(c.layout, c.height, c.width, c.gops, c.rate, 5);
        std::vector<Gop_Block> expected;
        std::vector<Gop_Header> headers;
        size_t at = 0;
        walk_stream(
            [&](uint8_t* data, size_t size) {
                const size_t n = std::min(size, stream.size() - at);
                std::memcpy(data, stream.data() + at, n);
                at += n;
                return n;
            },
            {},
            [&](const Gop_Block& block, const Gop_Header& header) {
                expected.push_back(block);
                headers.push_back(header);
            });
        // One-byte pieces split each multi-byte field across sends, 7 puts the splits at uneven
        // places, and 4096 can deliver a lot at once. The blocks found must not depend on the
        // choice.
        for (const size_t chunk : {size_t{1}, size_t{7}, size_t{4096}}) {
            SCOPED_TRACE(testing::Message() << c.height << "x" << c.width << " in pieces of " << chunk);
            swell_walker* walker = nullptr;
            ASSERT_EQ(swell_walker_open(&walker), SWELL_OK);
            swell_stream_info info;
            // Asking before any byte was sent reports a need for data. That status does not stick:
            // the same call succeeds after the walk.
            EXPECT_EQ(swell_walker_info(walker, &info), SWELL_ERROR_NEED_MORE_DATA);
            std::vector<swell_block_info> blocks;
            size_t sent = 0;
            // The walker is asked for a block first and given bytes only when it says it needs
            // them. Several blocks may therefore come out between two sends. The walk must reach
            // END_OF_STREAM from the stream's own bytes, since swell_walker_finish is not called
            // here.
            for (;;) {
                swell_block_info block;
                const int status = swell_walker_next_block(walker, &block);
                if (status == SWELL_OK) {
                    blocks.push_back(block);
                    continue;
                }
                if (status == SWELL_ERROR_END_OF_STREAM) break;
                ASSERT_EQ(status, SWELL_ERROR_NEED_MORE_DATA);
                // What the walk does not read of a block may be passed over.
                const int64_t skippable = swell_walker_skippable(walker);
                if (skippable > 0) {
                    ASSERT_EQ(swell_walker_skip(walker, skippable), SWELL_OK);
                    // Skipped bytes count as sent. Without this the next send would start at bytes
                    // the walker has already passed, and its position would no longer match the
                    // stream's.
                    sent += static_cast<size_t>(skippable);
                    continue;
                }
                // A walker that still wants data after the whole stream was given fails here.
                // Otherwise n would be 0 from then on and the loop would not end.
                ASSERT_LT(sent, stream.size());
                const size_t n = std::min(chunk, stream.size() - sent);
                ASSERT_EQ(swell_walker_send(walker, stream.data() + sent, n), SWELL_OK);
                sent += n;
            }
            ASSERT_EQ(swell_walker_info(walker, &info), SWELL_OK);
            EXPECT_EQ(info.height, c.height);
            EXPECT_EQ(info.width, c.width);
            EXPECT_EQ(info.gop_count, c.gops);
            // Exact float comparison is intended: 1.0 and 2.5 have exact binary representations,
            // and the rate should come back unchanged.
            EXPECT_EQ(info.rate, c.rate);
            EXPECT_EQ(info.gop_budget, gop_budget_for(c.height, c.width, c.rate));
            // This must stop the test on a mismatch, because the loop below indexes expected and
            // headers by the positions in blocks.
            ASSERT_EQ(blocks.size(), expected.size());
            for (size_t i = 0; i < blocks.size(); ++i) {
                EXPECT_EQ(blocks[i].gop_index, expected[i].gop_index);
                EXPECT_EQ(blocks[i].offset, expected[i].offset);
                EXPECT_EQ(blocks[i].length, expected[i].length);
                EXPECT_EQ(blocks[i].overshoot, expected[i].overshoot);
                EXPECT_EQ(blocks[i].top_plane, headers[i].top_plane);
                for (int32_t k = 0; k < 3; ++k) EXPECT_EQ(blocks[i].means[k], headers[i].means[k]);
            }
            swell_walker_close(walker);
        }
    }
}

// An error in the walk is sticky: the failed call and the calls after it return the same code.
TEST(CWalk, ReportsABlockOutsideTheStreamOnEveryLaterCall)
{
    const Bytes stream = encode_clip(Chroma_Layout::yuv420, 32, 32, 2, 1.0f, 9);
    swell_walker* walker = nullptr;
    ASSERT_EQ(swell_walker_open(&walker), SWELL_OK);
    // Holding back the last 40 bytes leaves the first block intact, while the second reaches past
    // the end of what was sent.
    ASSERT_EQ(swell_walker_send(walker, stream.data(), stream.size() - 40), SWELL_OK);
    // Finishing says that no more bytes will follow, which makes the short block a definite error
    // instead of a request for more data.
    ASSERT_EQ(swell_walker_finish(walker), SWELL_OK);
    swell_block_info block;
    EXPECT_EQ(swell_walker_next_block(walker, &block), SWELL_OK);
    EXPECT_EQ(swell_walker_next_block(walker, &block), SWELL_ERROR_BLOCK_OUTSIDE_STREAM);
    EXPECT_EQ(swell_walker_next_block(walker, &block), SWELL_ERROR_BLOCK_OUTSIDE_STREAM);
    swell_stream_info info;
    // The info call returns the walk's error too, even though the header was good enough for the
    // first block to be delivered.
    EXPECT_EQ(swell_walker_info(walker, &info), SWELL_ERROR_BLOCK_OUTSIDE_STREAM);
    swell_walker_close(walker);
}

// Each GOP alone, from the prefix the budget names and nothing after it, into planes
// with rows wider than the picture, equals that GOP of a whole-stream decode.
TEST(CDecodeGop, EqualsTheWholeStreamDecodeAtEveryBudget)
{
    for (const Clip_Case& c : CLIPS) {
        const Bytes stream = encode_clip(c.layout, c.height, c.width, c.gops, c.rate, 7);
        swell_stream_info info;
        // The first 16 bytes of the stream are enough to fill the info. It is then passed to each
        // swell_decode_gop call, so the decoder itself is not fed the header.
        ASSERT_EQ(swell_read_stream_info(stream.data(), 16, &info), SWELL_OK);
        swell_decoder_settings settings;
        swell_decoder_default_settings(&settings);
        settings.layout = c.layout == Chroma_Layout::yuv420 ? SWELL_LAYOUT_420 : SWELL_LAYOUT_422;
        settings.threads = 3;
        // One decoder serves all rates and GOPs of a clip, including calls that fail, so a result
        // that depended on an earlier call would show up as a mismatch.
        swell_decoder* decoder = nullptr;
        ASSERT_EQ(swell_decoder_open(&decoder, &settings), SWELL_OK);

        const Plane_Size luma = plane_size(c.layout, c.height, c.width, 0);
        const Plane_Size chroma = plane_size(c.layout, c.height, c.width, 1);
        // Each plane gets a different amount of padding, so a stride used for the wrong plane
        // shows. For the 64-wide 4:2:0 clip the strides are 77, 35 and 96, for rows of 64, 32 and
        // 32 bytes.
        const ptrdiff_t strides[3] = {luma.width + 13, chroma.width + 3, chroma.width + 64};
        const int32_t rows[3] = {luma.height, chroma.height, chroma.height};
        // Plane p of frame f is at index 3 * f + p. The pictures only point into these buffers, so
        // the vectors must not be resized or destroyed while pictures is in use.
        std::vector<Bytes> planes(3 * FRAMES_PER_GOP);
        swell_picture pictures[FRAMES_PER_GOP];
        for (int32_t f = 0; f < FRAMES_PER_GOP; ++f)
            for (int32_t p = 0; p < 3; ++p) {
                // The buffer is sized before its address is taken, since assign may reallocate.
                // The 0xEE fill is done once per clip and marks the row padding, so a stray write
                // at one budget would still be seen at the next.
                planes[3 * f + p].assign(static_cast<size_t>(strides[p] * rows[p]), 0xEE);
                pictures[f].data[p] = planes[3 * f + p].data();
                pictures[f].stride[p] = strides[p];
            }

        // The stream's own rate, half of it, and two much lower rates, which take the prefixes
        // from the full budget down to very short ones.
        for (const float rate : {c.rate, c.rate * 0.5f, 0.13f, 0.004f}) {
            // The C function takes width before height, while gop_budget_for takes height first.
            // Both are plain integers, so the compiler would not notice a swap.
            const int64_t budget = swell_gop_budget(c.width, c.height, rate);
            const std::vector<Bytes> whole = decode_whole(stream, c.layout, rate);
            ASSERT_EQ(whole.size(), static_cast<size_t>(c.gops * FRAMES_PER_GOP));
            int64_t offset = 0;
            for (int32_t g = 0; g < c.gops; ++g) {
                SCOPED_TRACE(testing::Message() << c.height << "x" << c.width << " GOP " << g << " at budget " << budget);
                // The first byte of a block, together with the info, gives the block's full
                // length, so the loop can hop from block to block without a walker.
                const int64_t length = swell_block_length(&info, stream[static_cast<size_t>(offset)]);
                const int64_t prefix = swell_bytes_for_budget(length, budget);
                ASSERT_LE(prefix, length);
                // Copying just the prefix means the decoder is not handed the rest of the block.
                const Bytes block(stream.begin() + offset, stream.begin() + offset + prefix);
                // One byte less than the prefix has to be refused, which shows the prefix is the
                // smallest that will do. The next call then succeeds with the same decoder, so the
                // refusal leaves it usable.
                EXPECT_EQ(swell_decode_gop(decoder, &info, g, block.data(), block.size() - 1, budget, pictures),
                          SWELL_ERROR_NEED_MORE_DATA);
                ASSERT_EQ(swell_decode_gop(decoder, &info, g, block.data(), block.size(), budget, pictures), SWELL_OK);
                for (int32_t f = 0; f < FRAMES_PER_GOP; ++f) {
                    // The whole-stream frames run on across GOPs: frame f of GOP g is at g *
                    // FRAMES_PER_GOP + f.
                    const Bytes& expected = whole[static_cast<size_t>(g * FRAMES_PER_GOP + f)];
                    size_t at = 0;
                    for (int32_t p = 0; p < 3; ++p) {
                        // The expected frame is packed, so its position advances by the visible
                        // columns, while the C picture advances by its stride.
                        const int32_t cols = p == 0 ? luma.width : chroma.width;
                        for (int32_t r = 0; r < rows[p]; ++r) {
                            const uint8_t* row = planes[3 * f + p].data() + r * strides[p];
                            ASSERT_TRUE(std::equal(row, row + cols, expected.begin() + static_cast<ptrdiff_t>(at)))
                                << "frame " << f << " plane " << p << " row " << r;
                            // Nothing is written between the end of a row and the next.
                            ASSERT_TRUE(std::all_of(row + cols, row + strides[p], [](uint8_t b) { return b == 0xEE; }));
                            at += static_cast<size_t>(cols);
                        }
                    }
                }
                // The step is the full block length, not the prefix. The next block starts after
                // the bytes this budget left unread.
                offset += length;
            }
        }
        // A budget one above the stream's own is refused, not clamped, although the data given
        // covers the whole stream.
        EXPECT_EQ(swell_decode_gop(decoder, &info, 0, stream.data(), stream.size(), info.gop_budget + 1, pictures),
                  SWELL_ERROR_REQUEST_TOO_LARGE);
        // GOP indexes start at 0, so c.gops is the first one out of range.
        EXPECT_EQ(swell_decode_gop(decoder, &info, c.gops, stream.data(), stream.size(), info.gop_budget, pictures),
                  SWELL_ERROR_INVALID_ARGUMENT);
        // Only one chroma plane of frame 3 gets a stride shorter than its row. Checking just the
        // first picture or the luma plane would miss it. The change is made in a copy of the
        // array, so pictures stays as it was.
        swell_picture narrow = pictures[3];
        narrow.stride[1] = chroma.width - 1;
        std::vector<swell_picture> with_narrow(pictures, pictures + FRAMES_PER_GOP);
        with_narrow[3] = narrow;
        EXPECT_EQ(swell_decode_gop(decoder, &info, 0, stream.data(), stream.size(), info.gop_budget, with_narrow.data()),
                  SWELL_ERROR_INVALID_ARGUMENT);
        swell_decoder_close(decoder);
    }
}

TEST(CExtract, WritesTheStreamTheCxxExtractorWrites)
{
    const Bytes stream = encode_clip(Chroma_Layout::yuv420, 32, 48, 2, 1.0f, 4);
    // The state a C callback reaches through its user pointer. The lambdas below capture nothing,
    // which is what lets them convert to plain function pointers.
    struct Source {
        const Bytes* bytes;
        size_t at;
    } source{&stream, 0};
    Bytes written;
    // Returns the number of bytes given, with 0 once the source is used up. A negative value means
    // failure, as failing_read below uses it.
    const auto read = [](void* user, uint8_t* data, size_t size) -> int64_t {
        Source& s = *static_cast<Source*>(user);
        const size_t n = std::min(size, s.bytes->size() - s.at);
        std::memcpy(data, s.bytes->data() + s.at, n);
        s.at += n;
        return static_cast<int64_t>(n);
    };
    // Returns 0 for success. The bytes are appended to the vector that the user pointer names.
    const auto write = [](void* user, const uint8_t* data, size_t size) {
        static_cast<Bytes*>(user)->insert(static_cast<Bytes*>(user)->end(), data, data + size);
        return 0;
    };
    int64_t length = 0;
    ASSERT_EQ(swell_extract(read, &source, write, &written, 0.3f, SWELL_LAYOUT_420, &length), SWELL_OK);
    Bytes expected;
    size_t at = 0;
    extract_stream(
        [&](uint8_t* data, size_t size) {
            const size_t n = std::min(size, stream.size() - at);
            std::memcpy(data, stream.data() + at, n);
            at += n;
            return n;
        },
        [&](const uint8_t* data, size_t size) { expected.insert(expected.end(), data, data + size); }, 0.3f,
        Chroma_Layout::yuv420);
    EXPECT_EQ(written, expected);
    EXPECT_EQ(length, static_cast<int64_t>(expected.size()));

    // The first extraction consumed the source, so it is rewound. The stream was encoded at rate
    // 1.0, and asking for 1.5 is an error. What lands in written from here on is no longer
    // compared.
    source.at = 0;
    EXPECT_EQ(swell_extract(read, &source, write, &written, 1.5f, SWELL_LAYOUT_420, &length),
              SWELL_ERROR_REQUEST_TOO_LARGE);
    const auto failing_read = [](void*, uint8_t*, size_t) -> int64_t { return -1; };
    EXPECT_EQ(swell_extract(failing_read, nullptr, write, &written, 0.3f, SWELL_LAYOUT_420, &length), SWELL_ERROR_READ);
    // 7 is not one of the layout constants, and the call must reject it wherever the source
    // stands, since it is not rewound here.
    EXPECT_EQ(swell_extract(read, &source, write, &written, 0.3f, 7, &length), SWELL_ERROR_INVALID_ARGUMENT);
}

// A picture of any size, padded by the encoder and cropped by the decoder, with the
// trailer after the tail: the bytes the C++ encoder and trailer writer give, and the
// frames the C++ decoder gives at that picture size.
TEST(CEncoder, PadsAnyPictureSizeAndWritesTheTrailer)
{
    // Neither side is a coded size, and 20 frames do not fill two GOPs of 16. The encoder
    // therefore has to pad in space, 50 columns becoming 56, and in time, with 12 more frames.
    const int32_t height = 37, width = 50, frames = 20;
    const Chroma_Layout layout = Chroma_Layout::yuv420;
    const size_t frame = static_cast<size_t>(frame_bytes(layout, height, width));
    Bytes clip(frame * frames);
    for (size_t i = 0; i < clip.size(); ++i) clip[i] = static_cast<uint8_t>((i * 7 + (i / 53) * 3 + (i * i >> 7)) & 0xFF);

    Encoder_Settings settings;
    settings.height = height;
    settings.width = width;
    settings.gop_count = 2;
    settings.rate = 0.9f;
    settings.layout = layout;
    settings.pad_to_coded_size = true;
    const Encoder encoder(settings);
    // The C++ encoder pulls frames; its last GOP is completed here by repeating the last one.
    Bytes repeated(clip);
    // Adds 12 copies, for f from 20 to 31. The source range lies in clip, not in repeated, so its
    // iterators stay valid while repeated grows.
    for (int32_t f = frames; f < 32; ++f) repeated.insert(repeated.end(), clip.end() - frame, clip.end());
    Bytes expected;
    size_t at = 0;
    encoder.encode_stream(
        [&](uint8_t* data, size_t size) {
            const size_t n = std::min(size, repeated.size() - at);
            std::memcpy(data, repeated.data() + at, n);
            at += n;
            return n;
        },
        [&](int32_t, std::span<const uint8_t> block) { expected.insert(expected.end(), block.begin(), block.end()); });
    const std::span<const uint8_t> tail = Encoder::stream_tail();
    expected.insert(expected.end(), tail.begin(), tail.end());
    // The trailer is built from the block positions, so the finished stream is walked first to
    // collect them.
    std::vector<Gop_Block> blocks;
    at = 0;
    walk_stream(
        [&](uint8_t* data, size_t size) {
            const size_t n = std::min(size, expected.size() - at);
            std::memcpy(data, expected.data() + at, n);
            at += n;
            return n;
        },
        {}, [&](const Gop_Block& block, const Gop_Header&) { blocks.push_back(block); });
    Trailer_Fields fields;
    fields.layout = layout;
    fields.frame_rate = Ratio{30000, 1001};
    // The trailer records the 20 real frames, not the 32 that were coded after the last one was
    // repeated.
    fields.frame_count = frames;
    fields.picture_size = Plane_Size{height, width};
    const Bytes trailer = trailer_bytes(fields, blocks);
    // Taken before the trailer is appended, so that the C++ decoder can later be fed the stream
    // without it.
    const size_t stream_size = expected.size();
    expected.insert(expected.end(), trailer.begin(), trailer.end());

    swell_encoder_settings c = default_encoder_settings();
    c.width = width;
    c.height = height;
    c.gop_count = 2;
    c.rate = 0.9f;
    c.trailer = 1;
    c.frame_rate_num = 30000;
    c.frame_rate_den = 1001;
    c.threads = 2;
    Frame_Encoder c_encoder(c);
    Bytes written;
    swell_block block;
    // The loop makes one pass more than there are frames, and the extra pass flushes. Output is
    // drained after each step, so blocks are copied as soon as they are ready.
    for (int32_t f = 0; f <= frames; ++f) {
        if (f < frames) {
            c_encoder.send(std::span<const uint8_t>(clip.data() + f * frame, frame));
        } else {
            // The C encoder completes the last GOP itself: it holds 4 of 16 frames at this point
            // and must repeat the last one as the C++ side did by hand.
            c_encoder.flush();
        }
        while (c_encoder.receive(block)) written.insert(written.end(), block.data, block.data + block.size);
    }
    // Equality covers blocks, tail and trailer together, so receive must hand out the last two as
    // well, in that order.
    EXPECT_EQ(written, expected);

    // Decoded at the picture size, by the C++ decoder and by the C one.
    Decoder_Settings decoder_settings;
    decoder_settings.picture_size = {height, width};
    Decoder decoder(decoder_settings);
    decoder.feed(std::span<const uint8_t>(expected.data(), stream_size));
    decoder.finish();
    ASSERT_TRUE(decoder.read_header());
    Bytes cxx_frames;
    while (decoder.decode_next_gop([&](int32_t, int32_t, std::span<const uint8_t> data) {
        cxx_frames.insert(cxx_frames.end(), data.begin(), data.end());
    })) {
    }
    swell_decoder_settings d = default_decoder_settings();
    d.picture_width = width;
    d.picture_height = height;
    Frame_Decoder c_decoder(d);
    // Unlike the C++ decoder above, this one is given the trailer too and must yield the same
    // frames.
    c_decoder.send(expected);
    c_decoder.finish();
    Bytes c_frames;
    // The copy below reads a whole frame starting at data[0]. That relies on the three planes of a
    // received frame lying one after another with no gaps between rows.
    swell_frame out;
    while (c_decoder.receive(out)) c_frames.insert(c_frames.end(), out.picture.data[0], out.picture.data[0] + frame);
    // Both decoders return two full GOPs, 32 frames, although the trailer counts 20. The repeated
    // frames are not dropped.
    ASSERT_EQ(c_frames.size(), 32 * frame);
    EXPECT_EQ(c_frames, cxx_frames);

    d.picture_width = 57;  // wider than the stream's 56
    Frame_Decoder too_wide(d);
    // The send is accepted; the size conflict is expected from receive.
    too_wide.send(expected);
    EXPECT_CODEC_ERROR(too_wide.receive(out), Error_Code::invalid_argument);
}

// The C++ walk, extraction and trailer reader sit on the C calls: whatever one of their
// callbacks throws comes out unchanged, the extraction's blocks hold those cut before
// the failure, and a Codec_Error thrown by a callback keeps its code.
TEST(CxxOverC, CallbackExceptionsReachTheCallerUnchanged)
{
    // Deliberately not derived from std::exception. A catch by this type succeeds only if the
    // thrown object itself arrives, and where tells which callback threw it.
    struct Thrown {
        int where;
    };
    const Bytes stream = encode_clip(Chroma_Layout::yuv420, 32, 32, 3, 1.0f, 5);
    // Makes a read callback over the stream. The position is held by reference, so each case can
    // rewind it. A negative fail_after means no failure. With 100, the check comes before the
    // copy, so reads succeed until at least 100 bytes have been handed out.
    const auto reader = [&](size_t& at, int fail_after) {
        return [&stream, &at, fail_after](uint8_t* data, size_t size) -> size_t {
            if (fail_after >= 0 && at >= static_cast<size_t>(fail_after)) throw Thrown{1};
            const size_t n = std::min(size, stream.size() - at);
            std::memcpy(data, stream.data() + at, n);
            at += n;
            return n;
        };
    };
    const auto thrown_where = [](const std::function<void()>& call) {
        try {
            call();
        } catch (const Thrown& t) {
            return t.where;
        }
        // 0 stands for no exception, which is why the cases number their throws from 1. An
        // exception of another type passes through to gtest.
        return 0;
    };
    size_t at = 0;
    std::vector<Gop_Block> walked;
    walk_stream(reader(at, -1), {}, [&](const Gop_Block& block, const Gop_Header&) { walked.push_back(block); });
    ASSERT_EQ(walked.size(), 3u);

    const Block_Info_Function ignore_blocks = [](const Gop_Block&, const Gop_Header&) {};
    const Write_Function ignore_bytes = [](const uint8_t*, size_t) {};
    int blocks_told = 0;
    // Filled by the extraction through a pointer while it runs. The write callback reads it to
    // choose its moment, and the checks after the loop read what was left.
    Extract_Blocks cut;
    const struct {
        const char* what;
        std::function<void()> call;
        int where;
    } cases[] = {
        {"a walk's read", [&] { at = 0, walk_stream(reader(at, 100), {}, ignore_blocks); }, 1},
        {"a walk's skip",
         [&] { at = 0, walk_stream(reader(at, -1), [](int64_t) -> int64_t { throw Thrown{2}; }, ignore_blocks); }, 2},
        {"a walk's block",
         [&] {
             at = 0;
             walk_stream(reader(at, -1), {}, [&](const Gop_Block&, const Gop_Header&) {
                 // Throws on the second of three blocks. The count is checked after the loop to
                 // show that the walk stopped there.
                 if (++blocks_told == 2) throw Thrown{3};
             });
         },
         3},
        {"an extraction's read", [&] { at = 0, extract_stream(reader(at, 100), ignore_bytes, 0.5f, Chroma_Layout::yuv420); }, 1},
        {"an extraction's write",
         [&] {
             at = 0;
             extract_stream(
                 reader(at, -1),
                 [&](const uint8_t*, size_t) {
                     // cut.read grows to 2 when block 1 has been cut, so the first write after
                     // that is the one that fails.
                     if (cut.read.size() == 2) throw Thrown{4};
                 },
                 0.5f, Chroma_Layout::yuv420, {}, &cut);
         },
         4},
        {"an extraction's header",
         [&] {
             at = 0;
             extract_stream(reader(at, -1), ignore_bytes, 0.5f, Chroma_Layout::yuv420,
                            [](const Stream_Info&) { throw Thrown{5}; });
         },
         5},
        {"a trailer's read",
         [&] {
             read_trailer([](int64_t, uint8_t*, size_t) -> size_t { throw Thrown{6}; },
                          static_cast<int64_t>(stream.size()));
         },
         6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(thrown_where(c.call), c.where);
    }
    EXPECT_EQ(blocks_told, 2);
    // The write of block 1 failed: blocks 0 and 1 were cut, block 0 written.
    ASSERT_EQ(cut.read.size(), 2u);
    EXPECT_EQ(cut.read[1].offset, walked[1].offset);
    EXPECT_EQ(cut.read[1].length, walked[1].length);
    EXPECT_EQ(cut.written[0].offset, 0);
    // Output offsets are contiguous: block 1 is placed right after block 0, and its entry exists
    // even though its write failed.
    EXPECT_EQ(cut.written[1].offset, cut.written[0].length);

    // Here the callback throws the library's own error type, which must keep its code instead of
    // being replaced by a general callback failure.
    at = 0;
    EXPECT_CODEC_ERROR(walk_stream(reader(at, -1), {},
                                   [](const Gop_Block&, const Gop_Header&) { throw Codec_Error(Error_Code::write_error); }),
                       Error_Code::write_error);
}
