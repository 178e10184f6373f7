// The same bytes at every thread count: whole streams encoded and decoded through the
// library's pipeline at 1, 2, 3, 4, 7, 8 and 15 threads, valid and damaged, must give
// the same stream, the same frames and the same error. This suite also runs under
// ThreadSanitizer, on the executor's std::thread backend.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "swell/swell.hpp"
#include "tools/sample_generator.h"

namespace {

using namespace swell;

const int32_t THREAD_COUNTS[] = {1, 2, 3, 4, 7, 8, 15};

struct Clip {
    Chroma_Layout layout;
    int32_t height, width, gop_count;
    float rate;
};

// The decoder keeps each GOP's coefficients in a list while it waits for the volume
// they share, except at rates where a list would take as much memory as a volume:
// the third clip's full rate decodes with a volume per GOP, its lower one with lists.
const Clip CLIPS[] = {
    {Chroma_Layout::yuv420, 48, 64, 5, 0.6f},
    {Chroma_Layout::yuv422, 32, 40, 4, 1.5f},
    {Chroma_Layout::yuv420, 32, 48, 4, 3.0f},
};

Read_Function reader(const std::vector<uint8_t>& bytes, size_t& position)
{
    return [&bytes, &position](uint8_t* data, size_t size) {
        const size_t n = std::min(size, bytes.size() - position);
        std::copy_n(bytes.begin() + static_cast<long>(position), n, data);
        position += n;
        return n;
    };
}

Encoder_Settings encoder_settings(const Clip& clip, int32_t threads)
{
    Encoder_Settings settings;
    settings.layout = clip.layout;
    settings.height = clip.height;
    settings.width = clip.width;
    settings.gop_count = clip.gop_count;
    settings.rate = clip.rate;
    settings.threads = threads;
    return settings;
}

std::vector<uint8_t> encode(const Clip& clip, const std::vector<uint8_t>& raw, int32_t threads)
{
    const Encoder encoder(encoder_settings(clip, threads));
    std::vector<uint8_t> stream;
    size_t position = 0;
    std::vector<int32_t> order;
    encoder.encode_stream(
        reader(raw, position),
        [&](int32_t gop_index, std::span<const uint8_t> block) {
            order.push_back(gop_index);
            stream.insert(stream.end(), block.begin(), block.end());
        });
    for (size_t g = 0; g < order.size(); ++g) EXPECT_EQ(order[g], static_cast<int32_t>(g));
    const std::span<const uint8_t> tail = Encoder::stream_tail();
    stream.insert(stream.end(), tail.begin(), tail.end());
    return stream;
}

// What a whole decode gives: frames in order, the progress it reported, and its error.
struct Decoded {
    std::vector<uint8_t> frames;
    std::vector<int32_t> started;
    std::optional<Error_Code> error;
    bool operator==(const Decoded&) const = default;
};

Decoded decode(const std::vector<uint8_t>& stream, Chroma_Layout layout, float fraction, int32_t threads)
{
    Decoded result;
    Decoder_Settings settings;
    settings.layout = layout;
    settings.threads = threads;
    size_t position = 0;
    const Read_Function read = reader(stream, position);
    try {
        Decoder decoder(settings);
        const Stream_Info& info = decoder.read_header(read);
        decoder.set_rate(info.rate * fraction);
        int32_t expected_gop = 0, expected_frame = 0;
        decoder.decode_stream(
            read, {},
            [&](int32_t gop_index, int32_t frame_index, std::span<const uint8_t> frame) {
                EXPECT_EQ(gop_index, expected_gop);
                EXPECT_EQ(frame_index, expected_frame);
                if (++expected_frame == FRAMES_PER_GOP) {
                    expected_frame = 0;
                    ++expected_gop;
                }
                result.frames.insert(result.frames.end(), frame.begin(), frame.end());
            },
            [&](const Progress& progress) {
                if (progress.stage == Progress::Stage::started) result.started.push_back(progress.gop_index);
            });
    } catch (const Codec_Error& error) {
        result.error = error.code();
    }
    return result;
}

std::vector<uint8_t> sample(const Clip& clip)
{
    // One GOP short of its last frames, so that the -1 fill runs through the pipeline too.
    const int32_t frames = clip.gop_count * FRAMES_PER_GOP - 5;
    return generate_sample({clip.height, clip.width, frames, clip.layout, 17});
}

TEST(Threads, EncodeTheSameStreamAtEveryThreadCount)
{
    for (const Clip& clip : CLIPS) {
        const std::vector<uint8_t> raw = sample(clip);
        const std::vector<uint8_t> one = encode(clip, raw, 1);
        for (const int32_t threads : THREAD_COUNTS) {
            SCOPED_TRACE(testing::Message() << clip.height << "x" << clip.width << ", " << threads << " threads");
            EXPECT_EQ(encode(clip, raw, threads), one);
        }
    }
}

// The threads of this process.
size_t process_threads()
{
    const std::filesystem::directory_iterator tasks("/proc/self/task");
    return static_cast<size_t>(std::distance(std::filesystem::begin(tasks), std::filesystem::end(tasks)));
}

// Whole GOPs code on the threads that ask for them: an encoder used for nothing else
// starts no threads of its own, whatever its thread count, and GOPs coded at once on
// several callers' threads are the blocks of the stream.
TEST(Threads, WholeGopsCodeOnTheCallersThreadsAlone)
{
    const Clip& clip = CLIPS[0];
    const std::vector<uint8_t> raw = sample(clip);
    // ThreadSanitizer's runtime starts a thread of its own with the process's first: one
    // started and ended here has it counted before. At most as many afterwards: an
    // earlier test's oneTBB workers may still be leaving.
    std::thread([] {}).join();
    const size_t threads_before = process_threads();
    const Encoder encoder(encoder_settings(clip, 8));
    const size_t gop = static_cast<size_t>(encoder.gop_bytes());
    std::vector<std::vector<uint8_t>> blocks(static_cast<size_t>(clip.gop_count));
    std::vector<std::thread> callers;
    for (int32_t g = 0; g < clip.gop_count; ++g) {
        callers.emplace_back([&, g] {
            const size_t start = g * gop, valid = std::min(gop, raw.size() - start);
            std::vector<uint8_t> frames(gop);
            std::copy_n(raw.begin() + static_cast<long>(start), valid, frames.begin());
            blocks[static_cast<size_t>(g)] = encoder.encode_gop(g, frames, valid);
        });
    }
    for (std::thread& caller : callers) caller.join();
    EXPECT_LE(process_threads(), threads_before);

    std::vector<uint8_t> stream;
    for (const std::vector<uint8_t>& block : blocks) stream.insert(stream.end(), block.begin(), block.end());
    const std::span<const uint8_t> tail = Encoder::stream_tail();
    stream.insert(stream.end(), tail.begin(), tail.end());
    EXPECT_EQ(stream, encode(clip, raw, 1));
}

// What a caller's callback throws comes back to it unchanged, from whichever thread
// called it, with the blocks before it handed over in order.
TEST(Threads, AnEncoderCallbacksExceptionReachesTheCallerUnchanged)
{
    struct Thrown {
        int where;
    };
    enum { READ = 1, BLOCK = 2, PROGRESS = 3 };
    const Clip& clip = CLIPS[0];
    const std::vector<uint8_t> raw = sample(clip);
    const size_t gop_bytes = static_cast<size_t>(frame_bytes(clip.layout, clip.height, clip.width)) * FRAMES_PER_GOP;
    for (const int where : {READ, BLOCK, PROGRESS})
        for (const int32_t threads : {1, 3}) {
            SCOPED_TRACE(testing::Message() << "callback " << where << ", " << threads << " threads");
            Encoder_Settings settings;
            settings.layout = clip.layout;
            settings.height = clip.height;
            settings.width = clip.width;
            settings.gop_count = clip.gop_count;
            settings.rate = clip.rate;
            settings.threads = threads;
            const Encoder encoder(settings);
            size_t position = 0;
            const Read_Function read_raw = reader(raw, position);
            std::vector<int32_t> blocks;
            try {
                encoder.encode_stream(
                    [&](uint8_t* data, size_t size) {
                        if (where == READ && position >= 2 * gop_bytes) throw Thrown{READ};
                        return read_raw(data, size);
                    },
                    [&](int32_t gop_index, std::span<const uint8_t>) {
                        if (where == BLOCK && gop_index == 2) throw Thrown{BLOCK};
                        blocks.push_back(gop_index);
                    },
                    [&](const Progress& progress) {
                        if (where == PROGRESS && progress.gop_index == 2) throw Thrown{PROGRESS};
                    });
                ADD_FAILURE() << "no exception";
            } catch (const Thrown& thrown) {
                EXPECT_EQ(thrown.where, where);
            }
            EXPECT_EQ(blocks, (std::vector<int32_t>{0, 1}));
        }
}

// Frames pushed one at a time: GOPs code on the encoder's threads while later frames
// arrive, and the stream is the pulling encoder's at every thread count, whether the
// caller takes blocks as they come or only after flush, and with two encoders taking
// turns on one shared pool.
TEST(Threads, PushedFramesGiveTheSameStreamAtEveryThreadCount)
{
    for (const Clip& clip : CLIPS) {
        const std::vector<uint8_t> raw = sample(clip);
        const std::vector<uint8_t> expected = encode(clip, raw, 1);
        const size_t frame = static_cast<size_t>(frame_bytes(clip.layout, clip.height, clip.width));
        const int32_t frames = static_cast<int32_t>(raw.size() / frame);
        swell_encoder_settings settings = default_encoder_settings();
        settings.layout = clip.layout == Chroma_Layout::yuv422 ? SWELL_LAYOUT_422 : SWELL_LAYOUT_420;
        settings.width = clip.width;
        settings.height = clip.height;
        settings.rate = clip.rate;
        settings.fill = SWELL_FILL_MINUS_ONE;
        for (const int32_t threads : THREAD_COUNTS)
            for (const bool receive_as_they_come : {true, false})
                for (const bool count_later : {false, true}) {
                    SCOPED_TRACE(testing::Message() << clip.height << "x" << clip.width << ", " << threads
                                                    << " threads, receiving " << (receive_as_they_come ? "early" : "late")
                                                    << (count_later ? ", count later" : ""));
                    settings.threads = threads;
                    settings.gop_count = count_later ? 0 : clip.gop_count;
                    Frame_Encoder encoder(settings);
                    std::vector<uint8_t> first, rest;
                    swell_block block;
                    const auto receive = [&] {
                        while (encoder.receive(block)) {
                            std::vector<uint8_t>& to = block.kind == SWELL_BLOCK_GOP && block.gop_index == 0 ? first : rest;
                            to.insert(to.end(), block.data, block.data + block.size);
                        }
                    };
                    for (int32_t f = 0; f < frames; ++f) {
                        encoder.send(std::span<const uint8_t>(raw.data() + f * frame, frame));
                        if (receive_as_they_come) receive();
                    }
                    encoder.flush();
                    receive();
                    first.insert(first.end(), rest.begin(), rest.end());
                    EXPECT_EQ(first, expected);
                }

        Thread_Pool pool(3);
        settings.pool = pool.get();
        settings.threads = 3;
        settings.gop_count = clip.gop_count;
        Frame_Encoder one(settings), other(settings);
        std::vector<uint8_t> streams[2];
        swell_block block;
        for (int32_t f = 0; f <= frames; ++f)
            for (int32_t e = 0; e < 2; ++e) {
                Frame_Encoder& encoder = e == 0 ? one : other;
                if (f < frames) {
                    encoder.send(std::span<const uint8_t>(raw.data() + f * frame, frame));
                } else {
                    encoder.flush();
                }
                while (encoder.receive(block)) streams[e].insert(streams[e].end(), block.data, block.data + block.size);
            }
        EXPECT_EQ(streams[0], expected);
        EXPECT_EQ(streams[1], expected);
        settings.pool = nullptr;
    }
}

TEST(Threads, DecodeTheSameFramesAtEveryThreadCount)
{
    for (const Clip& clip : CLIPS) {
        const std::vector<uint8_t> stream = encode(clip, sample(clip), 1);
        for (const float fraction : {1.0f, 0.3f}) {
            const Decoded one = decode(stream, clip.layout, fraction, 1);
            ASSERT_FALSE(one.error);
            ASSERT_EQ(one.started.size(), static_cast<size_t>(clip.gop_count));
            for (const int32_t threads : THREAD_COUNTS) {
                SCOPED_TRACE(testing::Message() << clip.height << "x" << clip.width << " at " << fraction << " of the rate, "
                                                << threads << " threads");
                EXPECT_EQ(decode(stream, clip.layout, fraction, threads), one);
            }
        }
    }
}

TEST(Threads, DamagedStreamsEndTheSameAtEveryThreadCount)
{
    const Clip& clip = CLIPS[0];
    const std::vector<uint8_t> stream = encode(clip, sample(clip), 1);
    std::vector<std::vector<uint8_t>> damaged;
    // Cut inside each block and inside the tail; bytes flipped in the header and the blocks.
    for (size_t length : {stream.size() / 5, stream.size() / 2, stream.size() - 40, stream.size() - 1})
        damaged.emplace_back(stream.begin(), stream.begin() + static_cast<long>(length));
    for (size_t offset : {size_t{0}, size_t{9}, stream.size() / 3, stream.size() / 2, stream.size() - 30}) {
        std::vector<uint8_t> flipped = stream;
        flipped[offset] ^= 0x5A;
        damaged.push_back(flipped);
    }
    for (size_t i = 0; i < damaged.size(); ++i) {
        for (const float fraction : {1.0f, 0.5f}) {
            const Decoded one = decode(damaged[i], clip.layout, fraction, 1);
            for (const int32_t threads : THREAD_COUNTS) {
                SCOPED_TRACE(testing::Message() << "damaged stream " << i << " at " << fraction << ", " << threads
                                                << " threads");
                EXPECT_EQ(decode(damaged[i], clip.layout, fraction, threads), one);
            }
        }
    }
}

struct Stop {};          // what a frame or progress callback throws to end a decode
struct Read_Failure {};  // what the read function throws

TEST(Threads, TheEarliestGopsCallbackFailureReachesTheCallerAtEveryThreadCount)
{
    // Reads run ahead of the frames handed over: a read may fail for a later GOP before
    // a frame or progress callback stops at an earlier one, or after.
    const Clip& clip = CLIPS[0];
    std::vector<int64_t> block_offsets;
    std::vector<uint8_t> stream;
    {
        const std::vector<uint8_t> raw = sample(clip);
        size_t position = 0;
        Encoder(encoder_settings(clip, 1)).encode_stream(reader(raw, position), [&](int32_t, std::span<const uint8_t> block) {
            block_offsets.push_back(static_cast<int64_t>(stream.size()));
            stream.insert(stream.end(), block.begin(), block.end());
        });
        const std::span<const uint8_t> tail = Encoder::stream_tail();
        stream.insert(stream.end(), tail.begin(), tail.end());
    }
    struct Case {
        const char* name;
        // Reads fail from this block's first byte on, which the window of the block
        // before it reaches (a window holds the next block's patch byte).
        int32_t read_fails_from;
        int32_t frame_stops_at, progress_stops_at;  // GOPs; -1: never
        bool stop_expected;                         // else the read's failure
    };
    const Case cases[] = {
        {"frame callback at GOP 1, read at GOP 2", 3, 1, -1, true},
        {"progress callback at GOP 1, read at GOP 2", 3, -1, 1, true},
        {"read at GOP 1, frame callback at GOP 3", 2, 3, -1, false},
    };
    for (const Case& c : cases) {
        for (const int32_t threads : THREAD_COUNTS) {
            SCOPED_TRACE(testing::Message() << c.name << ", " << threads << " threads");
            size_t position = 0;
            const size_t fail_from = static_cast<size_t>(block_offsets[static_cast<size_t>(c.read_fails_from)]);
            const Read_Function read = [&](uint8_t* data, size_t size) {
                if (position + size > fail_from) throw Read_Failure{};
                std::copy_n(stream.begin() + static_cast<long>(position), size, data);
                position += size;
                return size;
            };
            const Frame_Function frame = [&](int32_t gop_index, int32_t, std::span<const uint8_t>) {
                if (gop_index == c.frame_stops_at) throw Stop{};
            };
            const Progress_Function progress = [&](const Progress& event) {
                if (event.gop_index == c.progress_stops_at) throw Stop{};
            };
            Decoder_Settings settings;
            settings.layout = clip.layout;
            settings.threads = threads;
            Decoder decoder(settings);
            const auto call = [&] { decoder.decode_stream(read, {}, frame, progress); };
            for (int32_t attempt = 0; attempt < 2; ++attempt) {
                if (c.stop_expected) {
                    EXPECT_THROW(call(), Stop);
                } else {
                    EXPECT_THROW(call(), Read_Failure);
                }
            }
            EXPECT_EQ(decoder.gops_decoded(), 1);
        }
    }
}

}  // namespace
