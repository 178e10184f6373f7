// The public decoder as a caller drives it: its state after an error or an early stop,
// rate changes, limits, thread bounds, progress and read functions that break their
// contract; the walker's memory under a backlog; and, over a table of streams and
// budgets, how far a block's decode reaches and the exact bytes of extracted streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/geometry.h"
#include "core/stream_format.h"
#include "decoder/gop_decoder.h"
#include "decoder/stream_reader.h"
#include "swell/swell.hpp"
#include "tests/test_support.h"
#include "tools/sample_generator.h"

using namespace swell;

namespace {

using Bytes = std::vector<uint8_t>;

// Rows of the tables below leave out flat_gops when no GOP is to be blanked. It must not exceed
// gop_count, because encode() zeroes that many GOPs of the raw buffer without a check.
struct Clip {
    Chroma_Layout layout;
    int32_t height, width, gop_count;
    float rate;
    int32_t flat_gops = 0;  // the first GOPs all zero: they code to a few bytes
};

// Text for SCOPED_TRACE, so that a failure inside the loops over STREAMS names the clip it
// happened on.
std::string describe(const Clip& clip)
{
    return testing::PrintToString(clip.layout) + " " + std::to_string(clip.height) + "x" +
           std::to_string(clip.width) + ", " + std::to_string(clip.gop_count) + " GOPs at " +
           testing::PrintToString(clip.rate) + (clip.flat_gops > 0 ? ", flat start" : "");
}

// A source over bytes in memory; `overfill` makes it claim one byte more than asked.
struct Memory_Source {
    // Only a reference is held, so the vector must outlive the source. The function from read()
    // captures this object's address in turn, so the source must neither die nor move while that
    // function is in use.
    const Bytes& bytes;
    size_t position = 0;
    bool overfill = false;
    Read_Function read()
    {
        return [this](uint8_t* data, size_t size) {
            // At the end of the data n is 0, which is how a read function reports that nothing is
            // left. The subtraction is unsigned, so position must never go beyond bytes.size().
            const size_t n = std::min(size, bytes.size() - position);
            std::memcpy(data, bytes.data() + position, n);
            position += n;
            // Only the reported count is false; no more than n bytes are written, so the caller's
            // buffer is not overrun. At the end of the data even an overfilling source returns an
            // honest 0.
            return n > 0 && overfill ? size + 1 : n;
        };
    }
};

// The sizes in block_sizes follow stream order and leave out the tail, so the sum of the first k
// of them is the offset at which block k starts.
struct Coded {
    Bytes raw;
    Bytes stream;  // tail included
    std::vector<int64_t> block_sizes;
};

Coded encode(const Clip& clip)
{
    Coded coded;
    coded.raw = generate_sample({clip.height, clip.width, FRAMES_PER_GOP * clip.gop_count, clip.layout, 5});
    // Bytes of one whole GOP of raw frames, the unit in which the start of the clip is blanked.
    const size_t gop = static_cast<size_t>(FRAMES_PER_GOP * frame_bytes(clip.layout, clip.height, clip.width));
    std::fill_n(coded.raw.begin(), gop * static_cast<size_t>(clip.flat_gops), uint8_t{0});
    Encoder_Settings settings;
    settings.layout = clip.layout;
    settings.height = clip.height;
    settings.width = clip.width;
    settings.gop_count = clip.gop_count;
    settings.rate = clip.rate;
    const Encoder encoder(settings);
    Memory_Source source{coded.raw};
    // The span is copied within the callback and its size noted at the same moment, which keeps
    // stream and block_sizes in step.
    encoder.encode_stream(source.read(), [&](int32_t, std::span<const uint8_t> block) {
        coded.block_sizes.push_back(static_cast<int64_t>(block.size()));
        coded.stream.insert(coded.stream.end(), block.begin(), block.end());
    });
    // encode_stream hands over the blocks alone; whoever stores them has to append the tail after
    // the last one to complete the stream.
    const std::span<const uint8_t> tail = Encoder::stream_tail();
    coded.stream.insert(coded.stream.end(), tail.begin(), tail.end());
    return coded;
}

// One thread unless a test is about threads, so that the other tests do not depend on how work is
// spread.
Decoder_Settings settings_for(Chroma_Layout layout, int32_t threads = 1)
{
    Decoder_Settings settings;
    settings.layout = layout;
    settings.threads = threads;
    return settings;
}

// Every frame of a whole pull decode at `rate`.
Bytes decode_all(const Bytes& stream, Chroma_Layout layout, float rate)
{
    Decoder decoder(settings_for(layout));
    Memory_Source source{stream};
    // The two functions made by source.read() share source.position, so decode_stream goes on
    // where the header read stopped. The rate is set between them because set_rate needs a header
    // and is refused once decoding has used a budget.
    decoder.read_header(source.read());
    decoder.set_rate(rate);
    Bytes frames;
    decoder.decode_stream(source.read(), {}, [&](int32_t, int32_t, std::span<const uint8_t> frame) {
        frames.insert(frames.end(), frame.begin(), frame.end());
    });
    return frames;
}

const Frame_Function IGNORE_FRAMES = [](int32_t, int32_t, std::span<const uint8_t>) {};

struct Stop {};  // what a caller throws from a callback to stop early

// Three GOPs leave room for a failure in the middle, with one GOP decoded before it, and for one
// in the last block, with two decoded before it.
const Clip SMALL = {Chroma_Layout::yuv420, 32, 32, 3, 1.0f};

// ---------------------------------------------------------------------------------
// After an error

TEST(DecoderAfterAnError, EveryLaterCallReportsIt)
{
    const Coded coded = encode(SMALL);
    // The last block claims more bytes than are left.
    Bytes damaged = coded.stream;
    // The offset is the first byte of block 2, which gives the block's length relative to the
    // budget: length = budget + byte - 128. The value 0xFF therefore claims budget + 127 bytes,
    // the longest length the byte can express.
    damaged[static_cast<size_t>(coded.block_sizes[0] + coded.block_sizes[1])] = 0xFF;

    // In each row exactly one of damaged and stop_in_gop is true, so stop_in_gop alone also tells
    // which error to expect.
    struct Case {
        const char* name;
        bool damaged;
        bool pull;         // decode_stream, else feed + decode_next_gop
        bool stop_in_gop;  // the frame callback throws in GOP 1
    };
    const Case cases[] = {
        {"a pull decode stopped by its frame callback", false, true, true},
        {"a pull decode of a damaged stream", true, true, false},
        {"a push decode stopped by its frame callback", false, false, true},
        {"a push decode of a damaged stream", true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes& stream = c.damaged ? damaged : coded.stream;
        // One thread: the pipeline has one slot, which borrows the decoder's own job.
        Decoder decoder(settings_for(SMALL.layout, 1));
        // The throw comes at the first frame of GOP 1, after every frame of GOP 0 has been
        // delivered, so GOP 0 still counts as decoded.
        const Frame_Function frame = [&](int32_t gop, int32_t, std::span<const uint8_t>) {
            if (c.stop_in_gop && gop == 1) throw Stop{};
        };
        // Takes the call unevaluated, so that it runs inside the macro that catches its error. The
        // caller's own exception type has to come back as it was thrown, not turned into a codec
        // error.
        const auto expect_the_error = [&](const std::function<void()>& call) {
            if (c.stop_in_gop) {
                EXPECT_THROW(call(), Stop);
            } else {
                EXPECT_CODEC_ERROR(call(), Error_Code::block_outside_file);
            }
        };
        if (c.pull) {
            Memory_Source source{stream};
            // No read_header comes first: decode_stream on a new decoder reads the header itself.
            expect_the_error([&] { decoder.decode_stream(source.read(), {}, frame); });
        } else {
            decoder.feed(stream);
            decoder.finish();
            ASSERT_TRUE(decoder.read_header());
            // The loop ends without an exception only if decode_next_gop returns false, and then
            // the expectation fails because nothing was thrown.
            expect_the_error([&] {
                while (decoder.decode_next_gop(frame)) {
                }
            });
        }
        const int32_t decoded = decoder.gops_decoded();
        // Stopping in GOP 1 leaves GOP 0 counted, which gives 1. Damage in block 2 leaves GOPs 0
        // and 1 counted, which gives 2.
        EXPECT_EQ(decoded, c.stop_in_gop ? 1 : 2);
        // The error again, on every call, however often: a retry loop cannot spin.
        for (int32_t attempt = 0; attempt < 2; ++attempt) {
            expect_the_error([&] { decoder.feed(stream); });
            expect_the_error([&] { decoder.finish(); });
            expect_the_error([&] { decoder.read_header(); });
            // IGNORE_FRAMES never throws, so a Stop seen here can only be the earlier one reported
            // again, not a new one from the callback.
            expect_the_error([&] { decoder.decode_next_gop(IGNORE_FRAMES); });
            // A new source for every attempt starts at byte 0, so the error cannot be blamed on
            // input that the previous attempt used up.
            Memory_Source source{stream};
            expect_the_error([&] { decoder.decode_stream(source.read(), {}, IGNORE_FRAMES); });
        }
        // A failed decoder must not pass for a finished one, and the calls above must not have
        // moved its count.
        EXPECT_FALSE(decoder.done());
        EXPECT_EQ(decoder.gops_decoded(), decoded);
    }
}

// The counterpart of the test above: a refused argument is reported once and not remembered. Three
// bad set_rate calls are followed by a complete decode, whose frames must match those of a decoder
// that never saw a bad call.
TEST(DecoderAfterAnError, AnArgumentOutsideTheContractLeavesTheDecoderWorking)
{
    const Coded coded = encode(SMALL);
    Decoder decoder(settings_for(SMALL.layout));
    EXPECT_CODEC_ERROR(decoder.set_rate(0.5f), Error_Code::invalid_argument);  // no header yet
    decoder.feed(coded.stream);
    decoder.finish();
    ASSERT_TRUE(decoder.read_header());
    // The stream was coded at 1.0, so 2.0 asks for more than it holds.
    EXPECT_CODEC_ERROR(decoder.set_rate(2.0f), Error_Code::request_rate_too_large);
    EXPECT_CODEC_ERROR(decoder.set_rate(0.0f), Error_Code::request_rate_not_positive);
    Bytes frames;
    while (decoder.decode_next_gop([&](int32_t, int32_t, std::span<const uint8_t> frame) {
        frames.insert(frames.end(), frame.begin(), frame.end());
    })) {
    }
    EXPECT_TRUE(decoder.done());
    // No set_rate call succeeded on this decoder, while decode_all sets the stream's own rate.
    // Equal frames therefore also show that a decoder left without a rate uses the full one.
    EXPECT_EQ(frames, decode_all(coded.stream, SMALL.layout, SMALL.rate));
}

// ---------------------------------------------------------------------------------
// Rate changes

TEST(DecoderRate, ChangesOnlyUntilTheWalkerHasUsedABudget)
{
    const Coded coded = encode(SMALL);
    const Bytes at_quarter = decode_all(coded.stream, SMALL.layout, 0.25f);
    const Bytes at_full = decode_all(coded.stream, SMALL.layout, 1.0f);
    const auto collect = [](Bytes& out) {
        return [&out](int32_t, int32_t, std::span<const uint8_t> frame) {
            out.insert(out.end(), frame.begin(), frame.end());
        };
    };

    {
        SCOPED_TRACE("only the header has arrived: a new rate is still free");
        Decoder decoder(settings_for(SMALL.layout));
        // Exactly the header and not a byte more, so no block data can have been sorted under a
        // budget yet.
        decoder.feed(std::span<const uint8_t>(coded.stream.data(), STREAM_HEADER_BYTES));
        ASSERT_TRUE(decoder.read_header());
        // Two changes in a row show that the first does not lock the rate. The last one counts, as
        // the comparison with at_quarter proves.
        decoder.set_rate(0.5f);
        decoder.set_rate(0.25f);
        // Picks up at the byte after the part fed above; the blocks now arrive with the final rate
        // already in place.
        decoder.feed(std::span<const uint8_t>(coded.stream).subspan(STREAM_HEADER_BYTES));
        decoder.finish();
        Bytes frames;
        while (decoder.decode_next_gop(collect(frames))) {
        }
        EXPECT_TRUE(decoder.done());
        EXPECT_EQ(frames, at_quarter);
    }
    {
        SCOPED_TRACE("bytes of block 0 went into its window at the first budget");
        Decoder decoder(settings_for(SMALL.layout));
        decoder.feed(coded.stream);
        decoder.finish();
        ASSERT_TRUE(decoder.read_header());
        decoder.set_rate(1.0f);
        // Refused although no GOP has been decoded yet: the stream is already buffered, and bytes
        // kept under one budget cannot be sorted again under another.
        EXPECT_CODEC_ERROR(decoder.set_rate(0.5f), Error_Code::invalid_argument);
        Bytes frames;
        ASSERT_TRUE(decoder.decode_next_gop(collect(frames)));
        EXPECT_CODEC_ERROR(decoder.set_rate(0.25f), Error_Code::invalid_argument);
        decoder.set_rate(1.0f);  // the same budget is no change
        while (decoder.decode_next_gop(collect(frames))) {
        }
        EXPECT_TRUE(decoder.done());
        // The refused changes must leave no trace: every GOP, before and after them, comes out at
        // the full rate.
        EXPECT_EQ(frames, at_full);
    }
    {
        SCOPED_TRACE("after a pull decode");
        Decoder decoder(settings_for(SMALL.layout));
        Memory_Source source{coded.stream};
        decoder.decode_stream(source.read(), {}, IGNORE_FRAMES);
        // The error is the plain argument error, as in the push cases, even though the stream has
        // been decoded to its end.
        EXPECT_CODEC_ERROR(decoder.set_rate(0.5f), Error_Code::invalid_argument);
    }
}

// ---------------------------------------------------------------------------------
// Settings: limits and threads

TEST(DecoderSettings, LimitsAdmitAStreamExactlyAtThemAndNothingBeyond)
{
    const Coded coded = encode({Chroma_Layout::yuv420, 32, 40, 2, 0.5f});
    struct Case {
        int64_t max_area;
        int32_t max_gops;
        bool admitted;
    };
    // The clip has an area of 32 * 40 = 1280 and 2 GOPs. Limits of 1280 and 2 admit it, 1279 and 1
    // do not. A limit of 0 means no limit, which the rows with a 0 and the last row depend on.
    const Case cases[] = {
        {32 * 40, 0, true}, {32 * 40 - 1, 0, false}, {0, 2, true}, {0, 1, false}, {32 * 40, 2, true}, {0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "area " << c.max_area << ", GOPs " << c.max_gops);
        Decoder_Settings settings = settings_for(Chroma_Layout::yuv420);
        settings.limits.max_picture_area = c.max_area;
        settings.limits.max_gop_count = c.max_gops;
        Decoder decoder(settings);
        Memory_Source source{coded.stream};
        // The limits take effect while the header is read, before any block is decoded. An empty
        // result means that nothing was thrown.
        const std::optional<Error_Code> error = thrown_code([&] { decoder.read_header(source.read()); });
        EXPECT_EQ(error, c.admitted ? std::nullopt : std::optional<Error_Code>(Error_Code::exceeds_decoder_limits));
    }
}

TEST(DecoderSettings, ThreadsRangeFromZeroTo256LikeTheEncoders)
{
    // Both ends of the range with their neighbours outside it, and 0, which is a valid setting.
    for (const int32_t threads : {-1, 0, 1, 256, 257}) {
        SCOPED_TRACE(threads);
        const bool valid = threads >= 0 && threads <= 256;
        const std::optional<Error_Code> expected =
            valid ? std::nullopt : std::optional<Error_Code>(Error_Code::invalid_thread_count);
        EXPECT_EQ(thrown_code([&] { Decoder decoder(settings_for(Chroma_Layout::yuv420, threads)); }), expected);
        Encoder_Settings settings;
        // The other settings are valid ones, so the thread count is the only thing the constructor
        // can object to.
        settings.height = settings.width = 32;
        settings.gop_count = 1;
        settings.rate = 1.0f;
        settings.threads = threads;
        EXPECT_EQ(thrown_code([&] { Encoder encoder(settings); }), expected);
    }
}

// ---------------------------------------------------------------------------------
// Progress

std::vector<Progress> decoder_progress(const Bytes& stream, const Clip& clip, float rate, int32_t threads, bool push)
{
    std::vector<Progress> events;
    const Progress_Function progress = [&](const Progress& event) { events.push_back(event); };
    Decoder decoder(settings_for(clip.layout, threads));
    if (push) {
        // A byte at a time, each GOP decoded as soon as its bytes are in.
        bool rate_set = false;
        for (size_t at = 0; at < stream.size(); ++at) {
            decoder.feed(std::span<const uint8_t>(stream.data() + at, 1));
            // read_header returns false until enough bytes have come in, so it is tried after each
            // byte and no longer once the rate is set.
            if (!rate_set && decoder.read_header()) {
                // The rate has to go in before the next byte is fed, since that byte may belong to
                // a block and fix the budget.
                decoder.set_rate(rate);
                rate_set = true;
            }
            if (rate_set) {
                // Takes whatever GOPs are complete; false here means that more bytes are needed,
                // not that the stream has ended.
                while (decoder.decode_next_gop(IGNORE_FRAMES, progress)) {
                }
            }
        }
        decoder.finish();
        // The result is dropped because done() below is what tells whether the stream was followed
        // to its end. Any event this call gives is still collected.
        decoder.decode_next_gop(IGNORE_FRAMES, progress);
        EXPECT_TRUE(decoder.done());
    } else {
        Memory_Source source{stream};
        decoder.read_header(source.read());
        decoder.set_rate(rate);
        decoder.decode_stream(source.read(), {}, IGNORE_FRAMES, progress);
    }
    return events;
}

TEST(DecoderProgress, ReportsTheBytesUpToEachBlocksEndAndTheFramesDone)
{
    // At a quarter of the rate every block is longer than what a decoder reads of it,
    // so the bytes taken once a block is in are exactly those up to its end.
    const Clip clip = {Chroma_Layout::yuv422, 32, 32, 4, 1.0f};
    const Coded coded = encode(clip);
    struct Case {
        int32_t threads;
        bool push;
    };
    // Eight threads are more than the four GOPs can occupy. The same list of events is expected in
    // all four cases, so the number of threads must not change their order or their numbers.
    for (const Case c : {Case{1, false}, Case{3, false}, Case{8, false}, Case{1, true}}) {
        SCOPED_TRACE(testing::Message() << (c.push ? "push" : "pull") << " on " << c.threads << " threads");
        const std::vector<Progress> events = decoder_progress(coded.stream, clip, 0.25f, c.threads, c.push);
        // Two events for each GOP, started and then finished, which puts them at 2 * g and 2 * g +
        // 1.
        ASSERT_EQ(events.size(), static_cast<size_t>(2 * clip.gop_count));
        int64_t block_end = 0;
        for (int32_t g = 0; g < clip.gop_count; ++g) {
            block_end += coded.block_sizes[static_cast<size_t>(g)];
            for (const Progress::Stage stage : {Progress::Stage::started, Progress::Stage::finished}) {
                const Progress& event = events[static_cast<size_t>(2 * g + (stage == Progress::Stage::finished))];
                SCOPED_TRACE(testing::Message() << "GOP " << g << (stage == Progress::Stage::started ? " started" : " finished"));
                EXPECT_EQ(event.stage, stage);
                EXPECT_EQ(event.gop_index, g);
                EXPECT_EQ(event.gop_count, clip.gop_count);
                // Both events of a GOP carry the same byte count, since a block's bytes are in
                // before its decode starts.
                EXPECT_EQ(event.bytes, block_end);
                // The comparison adds 0 or 1 GOP. With 16 frames to a GOP, GOP 1 reports 16 frames
                // when it starts and 32 when it finishes.
                EXPECT_EQ(event.frames_done, int64_t{FRAMES_PER_GOP} * (g + (stage == Progress::Stage::finished)));
            }
        }
    }
}

TEST(EncoderProgress, ReportsTheBytesWrittenAndTheFramesRead)
{
    // Two and a half GOPs of input: the last GOP holds 8 frames.
    const Clip clip = {Chroma_Layout::yuv420, 32, 32, 3, 0.5f};
    // 40 frames against room for 48: the source runs dry in the middle of the third GOP, which
    // must still give a block and both of its events.
    const Bytes raw = generate_sample({32, 32, 40, clip.layout, 9});
    for (const int32_t threads : {1, 3}) {
        SCOPED_TRACE(testing::Message() << threads << " threads");
        Encoder_Settings settings;
        settings.height = clip.height;
        settings.width = clip.width;
        settings.gop_count = clip.gop_count;
        settings.rate = clip.rate;
        settings.threads = threads;
        const Encoder encoder(settings);
        std::vector<int64_t> sizes;
        std::vector<Progress> events;
        Memory_Source source{raw};
        encoder.encode_stream(
            source.read(),
            [&](int32_t, std::span<const uint8_t> block) { sizes.push_back(static_cast<int64_t>(block.size())); },
            [&](const Progress& event) { events.push_back(event); });
        ASSERT_EQ(sizes.size(), 3u);
        ASSERT_EQ(events.size(), 6u);
        int64_t written = 0;
        for (int32_t g = 0; g < 3; ++g) {
            SCOPED_TRACE(testing::Message() << "GOP " << g);
            const Progress& started = events[static_cast<size_t>(2 * g)];
            const Progress& finished = events[static_cast<size_t>(2 * g + 1)];
            // For GOPs 0, 1 and 2 this gives 16, 32 and 40. The cap keeps frames that were never
            // in the input out of the count.
            const int64_t frames_read = std::min<int64_t>(40, FRAMES_PER_GOP * (g + 1));
            EXPECT_EQ(started.stage, Progress::Stage::started);
            EXPECT_EQ(finished.stage, Progress::Stage::finished);
            EXPECT_EQ(started.gop_index, g);
            EXPECT_EQ(finished.gop_index, g);
            EXPECT_EQ(started.gop_count, 3);
            // Unlike the decoder's, the encoder's byte count moves between the two events: started
            // excludes the GOP's own block and finished includes it.
            EXPECT_EQ(started.bytes, written);
            written += sizes[static_cast<size_t>(g)];
            EXPECT_EQ(finished.bytes, written);
            EXPECT_EQ(started.frames_done, frames_read);
            // Same value as at the start, because a GOP's frames have all been read before its
            // coding begins.
            EXPECT_EQ(finished.frames_done, frames_read);
        }
    }
}

// ---------------------------------------------------------------------------------
// Read functions that break their contract

TEST(ReadFunctions, GivingOrPassingMoreThanAskedIsAnInvalidArgument)
{
    const Coded coded = encode(SMALL);
    // Each entry point gets its own overfilling source, so one call's reads cannot affect the
    // next. The name goes into the trace, as all of them fail at the same line.
    const auto check = [&](const char* name, const Bytes& bytes, const std::function<void(const Read_Function&)>& call) {
        SCOPED_TRACE(name);
        Memory_Source source{bytes};
        source.overfill = true;
        EXPECT_CODEC_ERROR(call(source.read()), Error_Code::invalid_argument);
    };
    check("Decoder::read_header", coded.stream,
          [](const Read_Function& read) { Decoder(settings_for(SMALL.layout)).read_header(read); });
    check("Decoder::decode_stream", coded.stream, [](const Read_Function& read) {
        Decoder(settings_for(SMALL.layout)).decode_stream(read, {}, IGNORE_FRAMES);
    });
    check("walk_stream", coded.stream, [](const Read_Function& read) { walk_stream(read, {}, {}); });
    // At 1.0, the stream's own rate, extract_stream copies; at 0.5 it cuts the blocks. Both ways
    // read input, so both have to check the count.
    for (const float rate : {1.0f, 0.5f}) {
        check(rate == 1.0f ? "extract_stream, copied as it is" : "extract_stream, cut", coded.stream,
              [rate](const Read_Function& read) {
                  extract_stream(read, [](const uint8_t*, size_t) {}, rate, SMALL.layout);
              });
    }
    {
        SCOPED_TRACE("a skip function passing more than asked");
        Memory_Source source{coded.stream};
        // The source really moves by count and only the returned number is one too high, so the
        // error comes from checking that number and not from misplaced data.
        const Skip_Function skip = [&](int64_t count) {
            source.position += static_cast<size_t>(count);
            return count + 1;
        };
        Decoder decoder(settings_for(SMALL.layout));
        decoder.read_header(source.read());
        // Below the stream's rate each block has a rest that the decoder does not need, which
        // gives it something to skip.
        decoder.set_rate(0.25f);
        EXPECT_CODEC_ERROR(decoder.decode_stream(source.read(), skip, IGNORE_FRAMES), Error_Code::invalid_argument);
    }
    // The encoder reads raw frames, so this check is given coded.raw and not the stream.
    check("Encoder::encode_stream", coded.raw, [](const Read_Function& read) {
        Encoder_Settings settings;
        settings.height = SMALL.height;
        settings.width = SMALL.width;
        settings.gop_count = SMALL.gop_count;
        settings.rate = SMALL.rate;
        Encoder(settings).encode_stream(read, [](int32_t, std::span<const uint8_t>) {});
    });
}

// ---------------------------------------------------------------------------------
// The walker's memory

TEST(StreamWalkerMemory, StaysBoundedByTheBytesInFlightUnderASteadyBacklog)
{
    const Clip clip = {Chroma_Layout::yuv420, 32, 32, 16, 1.0f};
    const Coded coded = encode(clip);
    Stream_Walker walker;
    // Blocks differ a little in length, so chunks of the first block's size drift against the
    // block borders instead of matching them.
    const size_t chunk = static_cast<size_t>(coded.block_sizes[0]);
    size_t at = 0;
    const auto feed_chunk = [&] {
        const size_t n = std::min(chunk, coded.stream.size() - at);
        walker.feed(coded.stream.data() + at, n);
        at += n;
    };
    // Two chunks ahead of the blocks taken, all the way through.
    feed_chunk();
    feed_chunk();
    ASSERT_TRUE(walker.read_header());
    walker.set_budget(coded.block_sizes[0]);
    int64_t most_held = 0;
    // Each round adds at most one chunk and takes at most one block, which keeps the two chunks
    // fed beforehand as a standing backlog. Once the input is used up, finish() is called in every
    // round that remains.
    while (!walker.done()) {
        if (at < coded.stream.size()) {
            feed_chunk();
        } else {
            walker.finish();
        }
        if (walker.block_ready()) walker.take_block();
        most_held = std::max(most_held, walker.bytes_held());
    }
    // The tail is not counted among the blocks.
    EXPECT_EQ(walker.blocks().size(), static_cast<size_t>(clip.gop_count));
    // The stream is about 16 chunks long, so a walker that kept all it was fed would go well past
    // 6. The margin over the backlog leaves room for windows and buffers that have not been
    // released yet.
    EXPECT_LE(most_held, static_cast<int64_t>(6 * chunk));
}

// ---------------------------------------------------------------------------------
// Over a table of streams and budgets

const Clip STREAMS[] = {
    {Chroma_Layout::yuv420, 32, 32, 3, 1.0f},
    {Chroma_Layout::yuv422, 40, 32, 2, 0.5f},
    {Chroma_Layout::yuv420, 32, 32, 3, 2.0f, 2},  // blocks whose planes run out, padded
    {Chroma_Layout::yuv422, 32, 32, 2, 0.02f},    // tiny: the budget is 39 bytes
    {Chroma_Layout::yuv420, 32, 48, 2, 6.0f},     // high
};
// Each fraction is multiplied by the clip's own rate, so none of them asks for more than the
// stream holds.
const float BUDGET_FRACTIONS[] = {1.0f, 0.5f, 0.1f, 0.01f};

// Every block window of a stream at a rate, the tail last.
std::vector<Block_Window> windows_at(const Bytes& stream, float rate, Stream_Info& info)
{
    // With the whole stream fed and finished first, take_block can be called until done() without
    // asking block_ready().
    Stream_Walker walker;
    walker.feed(stream.data(), stream.size());
    walker.finish();
    EXPECT_TRUE(walker.read_header());
    info = walker.info();
    // The budget decides how much of each block its window keeps, so it is set before the first
    // block is taken. Callers must decode the windows with the budget of this same rate.
    walker.set_budget(gop_budget_for(info.height, info.width, rate));
    std::vector<Block_Window> windows;
    while (!walker.done()) {
        // The windows are used after the walker has gone out of scope, so they must not depend on
        // its memory.
        windows.push_back(walker.take_block());
        EXPECT_FALSE(windows.back().problem);
    }
    return windows;
}

TEST(BlockDecodeReach, NeverFetchesPastTheBlockAndTwoBytes)
{
    for (const Clip& clip : STREAMS) {
        const Coded coded = encode(clip);
        for (const float fraction : BUDGET_FRACTIONS) {
            const float rate = clip.rate * fraction;
            SCOPED_TRACE(describe(clip) + ", decoded at " + testing::PrintToString(rate));
            Stream_Info info;
            const std::vector<Block_Window> windows = windows_at(coded.stream, rate, info);
            // One window for each GOP plus the one for the tail, which the loop below passes over.
            ASSERT_EQ(windows.size(), static_cast<size_t>(clip.gop_count + 1));
            Decoder_Context context;
            context.geometry = picture_geometry(clip.layout, info.height, info.width);
            context.gop_count = info.gop_count;
            // Must equal the budget windows_at used, or the decode would expect a different part
            // of each block than its window holds.
            context.requested_budget = gop_budget_for(info.height, info.width, rate);
            // One job serves all the blocks in turn, so its fields describe the latest decode only
            // and are checked before the next.
            Decoder_Job job;
            for (const Block_Window& window : windows) {
                if (window.is_tail) continue;
                SCOPED_TRACE(testing::Message() << "GOP " << window.block.gop_index);
                decode_block(context, job, window);
                EXPECT_FALSE(job.error);
                // The next block's patch byte and one more, or the tail after the last.
                EXPECT_LE(job.decoder.bytes_read, window.block.length + TAIL_BYTES);
                EXPECT_EQ(job.past_end, 0);
            }
        }
    }
}

TEST(ExtractedStreamBytes, EachBlockIsWhatADecoderReadsOfItPaddedWithZeros)
{
    // Set as soon as one block needs zeros. Without the check on it at the end, a change to
    // STREAMS could quietly leave the padding untested.
    bool padded = false;
    for (const Clip& clip : STREAMS) {
        const Coded coded = encode(clip);
        for (const float fraction : {0.5f, 0.1f}) {
            const float rate = clip.rate * fraction;
            SCOPED_TRACE(describe(clip) + ", extracted at " + testing::PrintToString(rate));
            Stream_Info info;
            const std::vector<Block_Window> windows = windows_at(coded.stream, rate, info);
            const int64_t budget = gop_budget_for(info.height, info.width, rate);
            Decoder_Context context;
            context.geometry = picture_geometry(clip.layout, info.height, info.width);
            context.gop_count = info.gop_count;
            context.requested_budget = budget;
            Decoder_Job job;

            // What the decoder itself fetches of each block, then zeros up to the
            // shortest length a patch byte describes; the new rate in block 0.
            Bytes expected;
            for (const Block_Window& window : windows) {
                if (window.is_tail) continue;
                decode_block(context, job, window);
                // The decoder may fetch up to two bytes beyond the block, and those belong to what
                // follows it, so the block's length caps the count.
                const int64_t kept = std::min(window.block.length, job.decoder.bytes_read);
                // The lowest patch byte, 0, stands for budget - 128. With a budget of 1000, 700
                // kept bytes are padded to 872, while 1010 stay as they are. With a budget of 39
                // the minimum is -89, so nothing is padded.
                const int64_t length = std::max(kept, budget - 128);
                padded = padded || kept < length;
                // The upper end of the same range: budget + 127 gives byte 255, and one more would
                // wrap to 0 in the cast below.
                ASSERT_LE(length - budget, 127);
                Bytes block(window.bytes.begin(), window.bytes.begin() + kept);
                // Only ever lengthens the block, as length is at least kept.
                block.resize(static_cast<size_t>(length), 0);
                // Replaces the patch byte copied from the source stream, which was relative to the
                // old budget. With a budget of 1000, a length of 872 gives 0 and one of 1010 gives
                // 138.
                block[0] = static_cast<uint8_t>(length - budget + 128);
                if (window.block.gop_index == 0) {
                    uint32_t bits;
                    std::memcpy(&bits, &rate, sizeof bits);
                    // Writes the float's bits lowest byte first, whatever the byte order of the
                    // machine. A rate of 0.5 has the bits 0x3F000000 and becomes 00 00 00 3F in
                    // bytes 1 to 4.
                    for (int32_t i = 0; i < 4; ++i) block[static_cast<size_t>(1 + i)] = static_cast<uint8_t>(bits >> (8 * i));
                }
                expected.insert(expected.end(), block.begin(), block.end());
            }
            // The tail is spelled out here rather than taken from Encoder::stream_tail(), so the
            // comparison also pins its two bytes.
            expected.push_back(0x00);
            expected.push_back(0x02);

            Memory_Source source{coded.stream};
            Bytes extracted;
            const int64_t written = extract_stream(
                source.read(),
                [&](const uint8_t* data, size_t size) { extracted.insert(extracted.end(), data, data + size); }, rate,
                clip.layout);
            // The returned count covers everything passed to the write function, tail included.
            EXPECT_EQ(written, static_cast<int64_t>(extracted.size()));
            EXPECT_EQ(extracted, expected);
        }
    }
    EXPECT_TRUE(padded);  // the table holds blocks shorter than any patch byte describes
}

}  // namespace
