// The trailer after the stream's tail: its bytes, reading it from the end, every way it
// can be damaged or disagree with the stream; that no decode depends on it; and any
// picture size, padded by the encoder and cropped by the decoder.
#include "core/geometry.h"
#include "core/stream_format.h"
#include "decoder/stream_reader.h"
#include "tests/test_support.h"
#include "tools/sample_generator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace swell;

namespace {

// Holds what the trailer tests compare against: the coded bytes, and the header values and block
// positions that walk_stream found in those same bytes.
struct Encoded {
    std::vector<uint8_t> stream;  // through the tail
    Stream_Info info;
    std::vector<Gop_Block> blocks;
};

// The encoder pulls raw frames through the first callback and hands over finished blocks through
// the second. The tail is not among those blocks, so it is appended here; without it the result
// would stop after the last block.
std::vector<uint8_t> encode_frames(const Encoder_Settings& settings, const std::vector<uint8_t>& frames)
{
    Encoder encoder(settings);
    std::vector<uint8_t> stream;
    size_t at = 0;
    encoder.encode_stream(
        [&](uint8_t* data, size_t size) {
            // The last read may get less than it asked for, and reads after that get 0. This lets
            // a test supply fewer frames than its GOPs hold, such as 20 frames for two GOPs of 16.
            size = std::min(size, frames.size() - at);
            std::memcpy(data, frames.data() + at, size);
            at += size;
            return size;
        },
        [&](int32_t, std::span<const uint8_t> block) { stream.insert(stream.end(), block.begin(), block.end()); });
    const std::span<const uint8_t> tail = Encoder::stream_tail();
    stream.insert(stream.end(), tail.begin(), tail.end());
    return stream;
}

// The returned function keeps references to both arguments, so they must outlive it. The position
// belongs to the caller and must start no further than the end of the bytes, or the unsigned
// subtraction would wrap.
Read_Function reader_of(const std::vector<uint8_t>& bytes, size_t& at)
{
    return [&bytes, &at](uint8_t* data, size_t size) {
        size = std::min(size, bytes.size() - at);
        std::memcpy(data, bytes.data() + at, size);
        at += size;
        return size;
    };
}

// Makes a stream from generated frames that fill each GOP, then walks it to collect the positions
// of its blocks. Tests build matching or deliberately wrong indexes from those blocks.
Encoded encoded(Chroma_Layout layout, int32_t height, int32_t width, int32_t gops, float rate)
{
    Encoder_Settings settings;
    settings.height = height;
    settings.width = width;
    settings.gop_count = gops;
    settings.rate = rate;
    settings.layout = layout;
    Encoded e;
    e.stream = encode_frames(settings, generate_sample({height, width, gops * FRAMES_PER_GOP, layout, 4}));
    size_t at = 0;
    e.info = walk_stream(reader_of(e.stream, at), {},
                         [&](const Gop_Block& block, const Gop_Header&) { e.blocks.push_back(block); });
    return e;
}

// With the default picture size the frames come out at the coded size; with a given one they come
// out cropped to it. All frames are joined into one vector, so tests find frame f at f times the
// frame size.
std::vector<uint8_t> decoded(const std::vector<uint8_t>& file, Chroma_Layout layout, float rate,
                             Plane_Size picture = {})
{
    Decoder_Settings settings;
    settings.layout = layout;
    settings.picture_size = picture;
    Decoder decoder(settings);
    size_t at = 0;
    const Read_Function read = reader_of(file, at);
    // The header is read before the rate is set, and decode_stream then continues with the same
    // reader. The shared position means it starts just after the header and does not see it twice.
    decoder.read_header(read);
    decoder.set_rate(rate);
    std::vector<uint8_t> frames;
    decoder.decode_stream(read, {}, [&](int32_t, int32_t, std::span<const uint8_t> frame) {
        frames.insert(frames.end(), frame.begin(), frame.end());
    });
    return frames;
}

Trailer_Fields layout_only(Chroma_Layout layout)
{
    Trailer_Fields fields;
    fields.layout = layout;
    return fields;
}

// Sets values that agree with a stream of 3 GOPs coded at 48 x 64. 45 x 61 rounds up to that coded
// size, and 40 frames fill two GOPs of 16 and put 8 in the third.
Trailer_Fields all_fields()
{
    Trailer_Fields fields;
    fields.layout = Chroma_Layout::yuv422;
    fields.frame_rate = Ratio{30000, 1001};
    fields.frame_count = 40;  // of 3 GOPs
    fields.picture_size = Plane_Size{45, 61};
    fields.sample_aspect = Ratio{16, 11};
    fields.colour_range = Colour_Range::full;
    return fields;
}

// The status of the file made of the stream and `after` it.
Trailer_Status status_of_file(const Encoded& e, const std::vector<uint8_t>& after)
{
    std::vector<uint8_t> file = e.stream;
    file.insert(file.end(), after.begin(), after.end());
    // The whole file is passed here, so the span's size and the file size agree. A caller holding
    // only the end of a file passes a shorter span with the full size.
    const Trailer_Read read = parse_trailer(file, static_cast<int64_t>(file.size()));
    // Parsing sees only the trailer's bytes. The stream's info and blocks are needed to find a
    // trailer that is well formed but describes another stream, such as one with a shifted index
    // entry.
    return check_trailer(read, e.info, e.blocks, static_cast<int64_t>(file.size()));
}

// Overwrites four existing bytes, lowest first, so 0x1234 becomes 34 12 00 00. The vector must
// already reach at + 4, because nothing is appended.
void put_u32(std::vector<uint8_t>& bytes, size_t at, uint32_t value)
{
    for (int32_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// The records of `trailer` replaced by `records`, with the end record to match.
std::vector<uint8_t> with_records(const std::vector<uint8_t>& records)
{
    std::vector<uint8_t> out = records;
    const std::vector<uint8_t> end = trailer_bytes({}, {});  // an end record alone
    out.insert(out.end(), end.begin(), end.end());
    // The end record starts with the byte count of the records, followed by their CRC. Both are
    // rewritten so that a test's odd record is judged for itself and not rejected earlier for a
    // wrong size or checksum.
    put_u32(out, records.size(), static_cast<uint32_t>(records.size()));
    put_u32(out, records.size() + 4, crc32_of(records));
    return out;
}

TEST(StreamTrailer, CrcIsZlibs)
{
    const std::string check = "123456789";
    // 0xCBF43926 is the well-known check value of this CRC-32 for the nine digits, so a wrong
    // polynomial, bit order or final inversion would show here.
    EXPECT_EQ(crc32_of(std::span(reinterpret_cast<const uint8_t*>(check.data()), check.size())), 0xCBF43926u);
    EXPECT_EQ(crc32_of({}), 0u);
}

TEST(StreamTrailer, BytesAreTheRecordsThenTheEndRecord)
{
    Trailer_Fields fields;
    fields.layout = Chroma_Layout::yuv422;
    fields.frame_count = 100;
    // Only the offset and length of each block reach the index. The first and last values of each
    // entry do not appear in the expected bytes below.
    const std::vector<Gop_Block> blocks = {{0, 0, 300, 2}, {1, 300, 0x1234, 1}};
    const std::vector<uint8_t> bytes = trailer_bytes(fields, blocks);
    // Each record is a 2-byte tag, a 4-byte payload length and the payload, with the lowest byte
    // first. An index entry takes 12 bytes, 8 for the offset and 4 for the length, so two entries
    // give 24. 300 is 0x12C, written 2C 01.
    const std::vector<uint8_t> records = {
        1, 0, 1, 0, 0, 0, 1,                                  // layout 4:2:2
        3, 0, 4, 0, 0, 0, 100, 0, 0, 0,                       // 100 frames
        5, 0, 24, 0, 0, 0,                                    // the index: two entries
        0, 0, 0, 0, 0, 0, 0, 0, 0x2C, 1, 0, 0,                // offset 0, length 300
        0x2C, 1, 0, 0, 0, 0, 0, 0, 0x34, 0x12, 0, 0,          // offset 300, length 0x1234
    };
    // This has to stop the test on failure, since the comparisons below read that many bytes. The
    // records take 7 + 10 + 30 = 47 bytes and the end record 16.
    ASSERT_EQ(bytes.size(), records.size() + TRAILER_END_BYTES);
    EXPECT_TRUE(std::equal(records.begin(), records.end(), bytes.begin()));
    std::vector<uint8_t> end(bytes.end() - TRAILER_END_BYTES, bytes.end());
    const uint32_t crc = crc32_of(records);
    // The four parts are the size of the records, their CRC, the version 1 and the closing
    // letters. At 47 bytes the size fits in its first byte, so the other three are 0.
    const std::vector<uint8_t> expected_end = {
        static_cast<uint8_t>(records.size()), 0, 0, 0,
        static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc >> 16), static_cast<uint8_t>(crc >> 24),
        1, 0, 0, 0, 's', 'w', 'l', 'T'};
    EXPECT_EQ(end, expected_end);
}

// Every field and the index come back, from the whole file or from two reads at its
// end; records of unknown tags are passed over.
TEST(StreamTrailer, ReadsBackFromTheEnd)
{
    const Encoded e = encoded(Chroma_Layout::yuv422, 48, 64, 3, 0.5f);
    std::vector<uint8_t> file = e.stream;
    const std::vector<uint8_t> trailer = trailer_bytes(all_fields(), e.blocks);
    file.insert(file.end(), trailer.begin(), trailer.end());
    const int64_t size = static_cast<int64_t>(file.size());

    const Trailer_Read whole = parse_trailer(file, size);
    ASSERT_EQ(whole.status, Trailer_Status::found);
    EXPECT_EQ(whole.trailer.fields, all_fields());
    ASSERT_EQ(whole.trailer.index.size(), 3u);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(whole.trailer.index[i], (Index_Entry{e.blocks[i].offset, e.blocks[i].length}));
    // The trailer's size includes its end record, not just the records.
    EXPECT_EQ(whole.trailer.size, static_cast<int64_t>(trailer.size()));
    EXPECT_EQ(check_trailer(whole, e.info, e.blocks, size), Trailer_Status::found);
    // The length worked out from the blocks includes the tail, so it is also the offset where a
    // trailer has to begin.
    EXPECT_EQ(stream_length(e.blocks), static_cast<int64_t>(e.stream.size()));

    // The end record alone says how much more to read.
    const Trailer_Read first = parse_trailer(std::span(file).last(TRAILER_END_BYTES), size);
    EXPECT_EQ(first.status, Trailer_Status::none);
    // The status is none because the records are not in the span, but wanted gives the number of
    // bytes to read from the file's end before parsing again.
    EXPECT_EQ(first.wanted, static_cast<int64_t>(trailer.size()));

    int reads = 0;
    const Trailer_Read at_end = read_trailer(
        [&](int64_t offset, uint8_t* data, size_t count) {
            ++reads;
            // The read may start at most 912 bytes before the end (16 + 128 + 12 * 64), or the
            // trailer's own size if that is larger. Reading further back would mean fetching the
            // stream just to find its trailer.
            EXPECT_GE(offset, size - static_cast<int64_t>(std::max<size_t>(trailer.size(), 16 + 128 + 12 * 64)));
            const size_t n = std::min(count, file.size() - static_cast<size_t>(offset));
            std::memcpy(data, file.data() + offset, n);
            return n;
        },
        size);
    EXPECT_EQ(at_end.status, Trailer_Status::found);
    EXPECT_EQ(at_end.trailer.fields, all_fields());
    // A trailer with three index entries fits in the first read, so no second one is made.
    EXPECT_EQ(reads, 1);

    // Someone else's record between ours.
    std::vector<uint8_t> records(trailer.begin(), trailer.end() - TRAILER_END_BYTES);
    const std::vector<uint8_t> foreign = {99, 0, 3, 0, 0, 0, 'a', 'b', 'c'};
    // The layout record is 2 + 4 + 1 = 7 bytes long, so this inserts exactly between two records.
    // At another offset it could split one, and the test would be about malformed records instead
    // of an unknown tag.
    records.insert(records.begin() + 7, foreign.begin(), foreign.end());
    EXPECT_EQ(status_of_file(e, with_records(records)), Trailer_Status::found);

    // A bare stream has none; a stream shorter than an end record too.
    EXPECT_EQ(status_of_file(e, {}), Trailer_Status::none);
    // Ten bytes cannot hold the 16-byte end record, so the answer has to come from the size before
    // any field is read.
    EXPECT_EQ(parse_trailer(std::span(file).first(10), 10).status, Trailer_Status::none);
}

// Whatever is wrong with a trailer, it is not taken: every byte flipped, every cut,
// and each way it can disagree with the stream, with its own reason.
TEST(StreamTrailer, EveryDamageIsFoundAndNamed)
{
    const Encoded e = encoded(Chroma_Layout::yuv420, 48, 64, 2, 0.25f);
    Trailer_Fields fields;
    fields.layout = Chroma_Layout::yuv420;
    fields.frame_count = 30;
    const std::vector<uint8_t> good = trailer_bytes(fields, e.blocks);
    // The undamaged trailer must pass first; otherwise the failures expected below would prove
    // nothing about the damage. 30 frames suit two GOPs, where 17 to 32 are allowed.
    ASSERT_EQ(status_of_file(e, good), Trailer_Status::found);

    for (size_t i = 0; i < good.size(); ++i) {
        // The masks change the lowest bit, the highest bit and the whole byte. The reason reported
        // depends on which byte was hit, so the checks only rule out found and also none, which
        // would pass the damage off as a bare stream.
        for (const uint8_t mask : {0x01, 0x80, 0xFF}) {
            std::vector<uint8_t> flipped = good;
            flipped[i] ^= mask;
            const Trailer_Status status = status_of_file(e, flipped);
            EXPECT_NE(status, Trailer_Status::found) << "byte " << i << " ^ " << int{mask};
            EXPECT_NE(status, Trailer_Status::none) << "byte " << i << " ^ " << int{mask};
        }
    }
    // Cuts start at 1 because keeping 0 bytes leaves a bare stream, which has status none. Each
    // cut loses at least the last byte of the end record.
    for (size_t cut = 1; cut < good.size(); ++cut) {
        const std::vector<uint8_t> part(good.begin(), good.begin() + cut);
        EXPECT_EQ(status_of_file(e, part), Trailer_Status::truncated) << "cut after " << cut;
    }

    // trailer_bytes computes a correct size and CRC for whatever it is given, so these trailers
    // are intact and fail only because they disagree with the stream. With no blocks no index is
    // written, which leaves the field under test as the only possible cause.
    const auto with_fields = [&](Trailer_Fields fields, std::vector<Gop_Block> blocks) {
        return status_of_file(e, trailer_bytes(fields, blocks));
    };
    std::vector<uint8_t> wrong_crc = good;
    // The end record begins 16 bytes before the end and its CRC follows the 4-byte size, hence 12
    // from the end. Adding 1 to the right value makes sure that it differs.
    put_u32(wrong_crc, good.size() - 12, crc32_of(std::span(good).first(good.size() - 16)) + 1);
    std::vector<uint8_t> future = good;
    // The version is the third part of the end record, so its low byte lies 8 from the end.
    future[good.size() - 8] = 2;
    std::vector<Gop_Block> elsewhere = e.blocks;
    elsewhere[1].offset += 1;
    std::vector<Gop_Block> longer = e.blocks;
    longer[1].length += 1;
    Trailer_Fields too_large;
    // The stream is coded at 48 x 64, so a height of 49 is one row more than it has.
    too_large.picture_size = Plane_Size{49, 64};
    Trailer_Fields other_coded;
    // 20 x 20 fits inside 48 x 64 but would have been coded at 32 x 32, so it cannot be this
    // stream's picture. That gives a different status from a size that is too large.
    other_coded.picture_size = Plane_Size{20, 20};
    Trailer_Fields too_many;
    // Two GOPs hold at most 32 frames.
    too_many.frame_count = 33;
    Trailer_Fields too_few;
    // 16 frames fit in the first GOP alone, which would leave the second with none.
    too_few.frame_count = 16;
    std::vector<uint8_t> garbage(40, 0x55);
    // Both records say 20 frames, a count that suits the stream, so the repeated tag itself is
    // what gets refused, even when the values agree.
    std::vector<uint8_t> repeated = with_records({3, 0, 4, 0, 0, 0, 20, 0, 0, 0, 3, 0, 4, 0, 0, 0, 20, 0, 0, 0});
    // The record claims 9 payload bytes and only one follows. The CRC is right, so only the check
    // of the record's length against the end of the records can catch it.
    std::vector<uint8_t> overrun = with_records({1, 0, 9, 0, 0, 0, 0});
    std::vector<uint8_t> bad_layout = with_records({1, 0, 1, 0, 0, 0, 2});
    // The trailer behind these three bytes is intact and parses. It is refused because it starts 3
    // bytes after the end of the stream's tail.
    std::vector<uint8_t> after_gap(3, 0);
    after_gap.insert(after_gap.end(), good.begin(), good.end());

    const struct {
        const char* what;
        Trailer_Status status;
        Trailer_Status expected;
    } cases[] = {
        {"a wrong CRC", status_of_file(e, wrong_crc), Trailer_Status::damaged},
        {"a future version", status_of_file(e, future), Trailer_Status::unknown_version},
        {"an index that points elsewhere", with_fields({}, elsewhere), Trailer_Status::index_differs},
        {"an index with a longer block", with_fields({}, longer), Trailer_Status::index_differs},
        {"an index of one GOP", with_fields({}, {e.blocks[0]}), Trailer_Status::gop_count_differs},
        {"a size larger than the coded one", with_fields(too_large, {}), Trailer_Status::size_too_large},
        {"a size of another coded size", with_fields(other_coded, {}), Trailer_Status::size_differs},
        {"more frames than the GOPs hold", with_fields(too_many, {}), Trailer_Status::gop_count_differs},
        {"frames that leave a GOP empty", with_fields(too_few, {}), Trailer_Status::gop_count_differs},
        {"bytes that are no trailer", status_of_file(e, garbage), Trailer_Status::truncated},
        {"a tag twice", status_of_file(e, repeated), Trailer_Status::malformed},
        {"a record past the end", status_of_file(e, overrun), Trailer_Status::malformed},
        {"a layout out of range", status_of_file(e, bad_layout), Trailer_Status::malformed},
        {"bytes between the tail and the trailer", status_of_file(e, after_gap), Trailer_Status::misplaced},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.status, c.expected) << trailer_status_text(c.status);
    }
}

// The decoder's restart after the last block reads the patch byte 00, the 02 and one
// byte more, which with a trailer is the trailer's first, and never uses it: any value
// of that byte, and none at all, decode the same frames.
TEST(StreamTrailer, RestartAfterTheLastBlockReadsOneByteAfterTheTailAndIgnoresIt)
{
    for (const Chroma_Layout layout : BOTH_LAYOUTS) {
        SCOPED_TRACE(layout_name(layout));
        const Encoded e = encoded(layout, 32, 48, 2, 1.0f);
        for (const float rate : {1.0f, 0.3f}) {
            // The frames decoded from the stream with nothing after it are the reference for every
            // byte value tried below.
            const std::vector<uint8_t> bare = decoded(e.stream, layout, rate);
            for (int32_t value = 0; value < 256; value += value < 4 || value > 250 ? 1 : 41) {
                std::vector<uint8_t> file = e.stream;
                file.push_back(static_cast<uint8_t>(value));
                // The bytes that follow are the complement of the first, so they change with it
                // too. A decoder that used more than it should would be likely to produce
                // different frames.
                file.insert(file.end(), 40, static_cast<uint8_t>(~value));
                // Comparing inside ASSERT_TRUE keeps a failure from printing the contents of both
                // frame vectors.
                ASSERT_TRUE(decoded(file, layout, rate) == bare) << "byte after the tail " << value;
            }
            // What the restart takes: 00 02 and the byte after them.
            for (const bool with_trailer : {false, true}) {
                std::vector<uint8_t> file = e.stream;
                const std::vector<uint8_t> trailer = trailer_bytes(layout_only(layout), e.blocks);
                if (with_trailer) file.insert(file.end(), trailer.begin(), trailer.end());
                Stream_Walker walker;
                // The walker gets the whole file and is told that the input has ended before
                // blocks are taken. The bare stream really has nothing after its 02, so the last
                // window must come out with two bytes instead of waiting for a third.
                walker.feed(file.data(), file.size());
                walker.finish();
                ASSERT_TRUE(walker.read_header());
                // The budget needs the picture size and the rate, and is set after the header and
                // before the first block, the same order as in decoded().
                walker.set_budget(gop_budget_for(e.info.height, e.info.width, rate));
                Block_Window window;
                while (!window.is_tail) window = walker.take_block();
                std::vector<uint8_t> expected = {0x00, 0x02};
                // The trailer's first byte is the low byte of the layout record's tag, 1.
                if (with_trailer) expected.push_back(trailer[0]);
                EXPECT_EQ(window.bytes, expected);
                // The window starts at the last two bytes of the stream, so its offset is the
                // stream's size less 2, with or without a trailer.
                EXPECT_EQ(window.block.offset, static_cast<int64_t>(e.stream.size()) - 2);
            }
        }
    }
}

// ---------------------------------------------------------------------------------
// Any picture size

TEST(PictureSize, CodedSizeIsTheNextMultipleOfEightFromThirtyTwo)
{
    const int32_t cases[][2] = {{1, 32}, {2, 32}, {31, 32}, {32, 32}, {33, 40}, {480, 480}, {854, 856}, {1366, 1368},
                                {1080, 1080}, {8191, 8192}, {8192, 8192}};
    for (const auto& c : cases) EXPECT_EQ(coded_size_for(c[0]), c[1]) << c[0];
    // 4:2:0 chroma of odd sides is rounded up, as Y4M has it.
    EXPECT_EQ(plane_size(Chroma_Layout::yuv420, 17, 33, 1), (Plane_Size{9, 17}));
    // 4:2:2 halves only the width, so 17 x 33 has chroma planes of 17 x 17, where 4:2:0 has 9 x
    // 17.
    EXPECT_EQ(plane_size(Chroma_Layout::yuv422, 17, 33, 2), (Plane_Size{17, 17}));
    // A single pixel still needs one sample in each of the three planes.
    EXPECT_EQ(frame_bytes(Chroma_Layout::yuv420, 1, 1), 3);
}

// Padding repeats the last row and column of every plane, and cropping takes it off.
TEST(PictureSize, PadRepeatsTheLastRowAndColumnAndCropUndoesIt)
{
    for (const Chroma_Layout layout : BOTH_LAYOUTS) {
        SCOPED_TRACE(layout_name(layout));
        // Both sides are odd, so the chroma sizes are rounded up as well. In 4:2:0 a chroma plane
        // grows from 9 x 17 to 16 x 20.
        const Plane_Size picture{17, 33}, coded{32, 40};
        std::vector<uint8_t> frame(static_cast<size_t>(frame_bytes(layout, 17, 33)));
        // Samples next to each other differ by 7 or 8, so padding that repeated the wrong column
        // would not match by chance.
        for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 7 + i / 33);
        std::vector<uint8_t> padded(static_cast<size_t>(frame_bytes(layout, 32, 40)));
        pad_frame(layout, picture, coded, frame.data(), padded.data());
        const uint8_t* in = frame.data();
        const uint8_t* out = padded.data();
        // The planes lie one after another, and each pointer moves on by its own plane size
        // because the two frames differ in size. For luma, padded row 20, column 38 must equal
        // picture row 16, column 32, the last of each.
        for (int32_t plane = 0; plane < 3; ++plane) {
            const Plane_Size from = plane_size(layout, 17, 33, plane), to = plane_size(layout, 32, 40, plane);
            for (int32_t r = 0; r < to.height; ++r)
                for (int32_t c = 0; c < to.width; ++c)
                    ASSERT_EQ(out[r * to.width + c], in[std::min(r, from.height - 1) * from.width + std::min(c, from.width - 1)])
                        << "plane " << plane << " row " << r << " col " << c;
            in += from.samples();
            out += to.samples();
        }
        std::vector<uint8_t> cropped(frame.size());
        crop_frame(layout, coded, picture, padded.data(), cropped.data());
        EXPECT_EQ(cropped, frame);
    }
}

// With padding on, the encoder codes what it would code of the padded frames, records
// the coded size, and the decoder crops back; without it the sizes are refused as before.
TEST(PictureSize, EncoderPadsAndDecoderCrops)
{
    for (const Chroma_Layout layout : BOTH_LAYOUTS) {
        SCOPED_TRACE(layout_name(layout));
        // 20 frames fill the first GOP and only 4 places of the second, so this also covers an
        // input that ends inside a GOP.
        const int32_t height = 17, width = 33, frames = 20;
        std::vector<uint8_t> raw = generate_sample({32, 40, frames, layout, 9});
        // 17 x 33 frames: the top left of the sample.
        std::vector<uint8_t> small;
        std::vector<uint8_t> cropped(static_cast<size_t>(frame_bytes(layout, height, width)));
        const size_t coded_frame = static_cast<size_t>(frame_bytes(layout, 32, 40));
        for (int32_t f = 0; f < frames; ++f) {
            crop_frame(layout, {32, 40}, {height, width}, raw.data() + f * coded_frame, cropped.data());
            small.insert(small.end(), cropped.begin(), cropped.end());
        }
        // The expected encoder input is built with pad_frame from the cropped frames. The original
        // 32 x 40 sample would not do, because its own pixels lie where the padding repeats the
        // edge.
        std::vector<uint8_t> padded;
        std::vector<uint8_t> frame(coded_frame);
        for (int32_t f = 0; f < frames; ++f) {
            pad_frame(layout, {height, width}, {32, 40}, small.data() + f * cropped.size(), frame.data());
            padded.insert(padded.end(), frame.begin(), frame.end());
        }

        Encoder_Settings settings;
        settings.height = height;
        settings.width = width;
        settings.gop_count = 2;
        settings.rate = 1.5f;
        settings.layout = layout;
        settings.pad_to_coded_size = true;
        const Encoder encoder(settings);
        EXPECT_EQ(encoder.coded_size(), (Plane_Size{32, 40}));
        // A GOP of input is counted in unpadded picture bytes, which is what the caller supplies,
        // and not in bytes of the coded size.
        EXPECT_EQ(encoder.gop_bytes(), 16 * static_cast<int64_t>(cropped.size()));
        const std::vector<uint8_t> stream = encode_frames(settings, small);

        // This encoder is given frames already padded to 32 x 40. Equal streams show that padding
        // changes only the input, and that nothing in the stream records the 17 x 33 picture.
        Encoder_Settings plain = settings;
        plain.height = 32;
        plain.width = 40;
        plain.pad_to_coded_size = false;
        EXPECT_TRUE(stream == encode_frames(plain, padded));
        // One GOP coded from memory, too.
        std::vector<uint8_t> gop(small.begin(), small.begin() + 16 * cropped.size());
        std::vector<uint8_t> padded_gop(padded.begin(), padded.begin() + 16 * coded_frame);
        EXPECT_TRUE(encoder.encode_gop(1, gop, gop.size()) == Encoder(plain).encode_gop(1, padded_gop, padded_gop.size()));

        const std::vector<uint8_t> whole = decoded(stream, layout, 1.5f);
        const std::vector<uint8_t> cut = decoded(stream, layout, 1.5f, {height, width});
        // 32 frames come back although 20 went in: the stream holds two whole GOPs, and no trailer
        // is there to give the true count.
        ASSERT_EQ(cut.size(), 32 * cropped.size());
        // Cropping inside the decoder must equal decoding at the coded size and cropping
        // afterwards, for each frame.
        for (int32_t f = 0; f < 32; ++f) {
            crop_frame(layout, {32, 40}, {height, width}, whole.data() + f * coded_frame, cropped.data());
            ASSERT_TRUE(std::equal(cropped.begin(), cropped.end(), cut.begin() + f * cropped.size())) << "frame " << f;
        }
        // The stream is coded 32 rows high, so a picture of 33 rows cannot be cut from it and is
        // refused.
        EXPECT_CODEC_ERROR(decoded(stream, layout, 1.5f, {33, 40}), Error_Code::invalid_argument);
    }

    Encoder_Settings settings;
    settings.height = 17;
    settings.width = 33;
    settings.gop_count = 1;
    settings.rate = 1.0f;
    EXPECT_CODEC_ERROR(Encoder{settings}, Error_Code::invalid_image_size);  // unpadded, as the programs have it
    // Padding lifts the rule about multiples of eight but not the limits: a side of 0 is still
    // invalid, and 8193 is past the largest size, each with its own error code.
    settings.pad_to_coded_size = true;
    for (const auto& [height, width, code] :
         {std::tuple{0, 5, Error_Code::invalid_image_size}, std::tuple{8193, 1, Error_Code::image_too_large}}) {
        settings.height = height;
        settings.width = width;
        EXPECT_CODEC_ERROR(Encoder{settings}, code) << height << "x" << width;
    }
    // The smallest picture is accepted, and both of its sides are raised to the minimum of 32.
    settings.height = 1;
    settings.width = 1;
    EXPECT_EQ(Encoder(settings).coded_size(), (Plane_Size{32, 32}));
}

}  // namespace
