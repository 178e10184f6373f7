// Frames in and out of swell: Y4M and raw video from files and pipes, where each
// refusal is found, and the decoder-side writer.
#include "programs/swell/program_error.h"
#include "programs/swell/video_io.h"

#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using namespace swell;

// Runs Video_Input over Y4M and raw streams from files and pipes, and Video_Output through open,
// write and commit. The streams are built in memory from numbered frames, so read_all notices a
// lost, repeated or shifted one. Refusals are compared by their full text, which refusal() takes
// from the Program_Error. For pipes the fixture starts a writer thread and hands out a path to the
// read end; TearDown joins the threads before it closes those ends.
constexpr Picture_Size SIZE{32, 16};
constexpr int64_t FRAME_420 = 32 * 16 * 3 / 2;  // 768

// Frame f filled with its own number, so that order and boundaries show.
std::vector<uint8_t> frame_of(int f, int64_t bytes = FRAME_420)
{
    // The + 1 keeps frame 0 from being all zeros, so it differs from a fresh buffer that was never
    // filled.
    return std::vector<uint8_t>(static_cast<size_t>(bytes), static_cast<uint8_t>(f + 1));
}

std::string text_of(const std::vector<uint8_t>& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

// A Y4M stream of `frames` frames of SIZE, 4:2:0, with `frame_header` before each.
std::string y4m_stream(int frames, const std::string& frame_header = "FRAME\n")
{
    // The size is spelled out here and has to change together with SIZE.
    std::string stream = "YUV4MPEG2 W32 H16 F30:1 Ip C420jpeg\n";
    for (int f = 0; f < frames; ++f) stream += frame_header + text_of(frame_of(f));
    return stream;
}

// Returns the message of the Program_Error that the call throws, or an empty string when it throws
// nothing. Other exception types pass through and fail the test.
template <typename Call>
std::string refusal(Call call)
{
    try {
        call();
    } catch (const Program_Error& e) {
        return e.what();
    }
    return "";
}

class VideoIo : public Scratch_Dir {
protected:
    std::string file_with(const std::string& name, const std::string& content)
    {
        write_file(path(name), std::vector<uint8_t>(content.begin(), content.end()));
        return path(name);
    }

    // The read end of a pipe that a thread fills with `content`, as a path to open.
    std::string pipe_with(const std::string& content)
    {
        int ends[2];
        EXPECT_EQ(pipe(ends), 0);
        // A thread does the writing because a pipe holds a limited amount, and a larger content
        // would block here before anyone reads. The content is captured by copy, since the
        // argument may be gone before the thread ends.
        writers_.emplace_back([content, write_end = ends[1]] {
            size_t done = 0;
            while (done < content.size()) {
                // write may take fewer bytes than offered, so the loop goes on from what was
                // accepted.
                const ssize_t wrote = write(write_end, content.data() + done, content.size() - done);
                if (wrote <= 0) break;
                done += static_cast<size_t>(wrote);
            }
            // The reader sees the end of the stream only once the write end is closed.
            close(write_end);
        });
        read_ends_.push_back(ends[0]);
        return "/dev/fd/" + std::to_string(ends[0]);
    }

    void TearDown() override
    {
        // Joined while the read ends are still open, so that no writer meets a pipe without a
        // reader. Content that a test leaves unread must therefore fit in the pipe, or the join
        // would wait.
        for (std::thread& writer : writers_) writer.join();
        for (const int end : read_ends_) close(end);
        Scratch_Dir::TearDown();
    }

    // Every frame the input gives, checking each is the one written.
    static int read_all(Video_Input& input)
    {
        // Sized once from frame_bytes(), so raw input needs its format set before this call.
        std::vector<uint8_t> frame(static_cast<size_t>(input.frame_bytes()));
        int frames = 0;
        while (input.read_frame(frame)) {
            EXPECT_EQ(frame, frame_of(frames, input.frame_bytes())) << "frame " << frames;
            ++frames;
        }
        return frames;
    }

private:
    std::vector<std::thread> writers_;
    std::vector<int> read_ends_;
};

TEST_F(VideoIo, Y4mFromFileOrPipeWhateverItsName)
{
    // Two headers of 10 bytes are followed by one of 6, so frames do not lie at a fixed distance
    // and each header has to be read to its newline.
    const std::string stream = y4m_stream(2, "FRAME Ixx\n") + "FRAME\n" + text_of(frame_of(2));
    for (const bool piped : {false, true}) {
        SCOPED_TRACE(piped ? "pipe" : "file");
        Video_Input input;
        // The .yuv name on a Y4M stream shows that the content decides the format.
        input.open(piped ? pipe_with(stream) : file_with("clip.yuv", stream));
        ASSERT_TRUE(input.is_y4m());
        EXPECT_EQ(input.size(), SIZE);
        EXPECT_EQ(input.layout(), Chroma_Layout::yuv420);
        EXPECT_EQ(input.y4m_header().frame_rate, (Frame_Rate{30, 1}));
        EXPECT_EQ(input.frame_bytes(), FRAME_420);
        // The length of a pipe cannot be known ahead, so its count is -1.
        EXPECT_EQ(input.frame_count(), piped ? -1 : 3);
        EXPECT_EQ(read_all(input), 3);
    }
}

TEST_F(VideoIo, RawFromFileOrPipe)
{
    std::string clip;
    for (int f = 0; f < 3; ++f) clip += text_of(frame_of(f, 32 * 16 * 2));
    for (const bool piped : {false, true}) {
        SCOPED_TRACE(piped ? "pipe" : "file");
        Video_Input input;
        input.open(piped ? pipe_with(clip) : file_with("clip.y4m", clip));
        EXPECT_FALSE(input.is_y4m());
        // Raw data carries no description, so the size and layout are given before frames are
        // counted or read. A 4:2:2 frame takes 32 * 16 * 2 = 1024 bytes.
        input.set_raw_format(SIZE, Chroma_Layout::yuv422);
        EXPECT_EQ(input.frame_count(), piped ? -1 : 3);
        EXPECT_EQ(read_all(input), 3);
    }
}

// A regular file is refused before any frame is read; a pipe when the bad part arrives.
TEST_F(VideoIo, DamageIsFoundUpFrontInFilesAndOnArrivalInPipes)
{
    const std::string truncated = y4m_stream(2) + "FRAME\n" + std::string(100, 'x');
    // The frame behind the bad header is complete, which leaves the header as the only damage.
    const std::string bad_header = y4m_stream(1) + "FRAMX\n" + text_of(frame_of(1));
    const struct {
        const char* label;
        std::string content;
        std::optional<Chroma_Layout> raw_layout;
        int frames_before_error;  // in a pipe
        std::string message;      // after the input's name
    } cases[] = {
        {"truncated Y4M", truncated, std::nullopt, 2, " ends inside the frame after 2 frames: it has 100 of 768 bytes"},
        {"bad frame header", bad_header, std::nullopt, 1,
         ": the frame header after 1 frame does not start with 'FRAME': found 'FRAMX'"},
        {"raw, partial frame", std::string(768 * 2 + 5, 'r'), Chroma_Layout::yuv420, 2,
         " is 1541 bytes, not a whole number of 32x16 4:2:0 frames of 768 bytes: its last frame has 5 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string file = file_with("damaged", c.content);
        // No frame is read in here, so the refusal has to come from opening, setting the format or
        // counting.
        const std::string message = refusal([&] {
            Video_Input input;
            input.open(file);
            if (c.raw_layout) input.set_raw_format(SIZE, *c.raw_layout);
            input.frame_count();
        });
        EXPECT_EQ(message, file + c.message);

        const std::string pipe = pipe_with(c.content);
        Video_Input input;
        // Stays outside refusal(): a damaged pipe must open normally and deliver its good frames
        // before read_frame meets the damage.
        input.open(pipe);
        if (c.raw_layout) input.set_raw_format(SIZE, *c.raw_layout);
        std::vector<uint8_t> frame(static_cast<size_t>(input.frame_bytes()));
        for (int f = 0; f < c.frames_before_error; ++f) ASSERT_TRUE(input.read_frame(frame));
        EXPECT_EQ(refusal([&] { input.read_frame(frame); }), pipe + c.message);
    }
}

TEST_F(VideoIo, HeaderRefusalsNameTheInput)
{
    const std::string interlaced = file_with("tff.y4m", "YUV4MPEG2 W32 H16 It\nFRAME\n");
    EXPECT_EQ(refusal([&] { Video_Input().open(interlaced); }),
              interlaced + ": interlaced Y4M (It, top field first) is not supported; swell takes progressive video (Ip)");
    // Odd sides are taken: chroma rounded up, 16 x 8 for 32 x 15.
    const std::string odd = file_with("odd.y4m", "YUV4MPEG2 W32 H15\n");
    Video_Input odd_input;
    EXPECT_EQ(refusal([&] { odd_input.open(odd); }), "");
    // 480 bytes of luma and two chroma planes of 128 make 736.
    EXPECT_EQ(odd_input.frame_bytes(), 32 * 15 + 2 * 16 * 8);
    EXPECT_EQ(refusal([&] { Video_Input().open(path("missing.y4m")); }),
              "cannot open " + path("missing.y4m") + ": No such file or directory");
    EXPECT_EQ(refusal([&] { Video_Input().open(path("")); }), "cannot open " + path("") + ": Is a directory");
}

TEST(CompleteGop, RepeatsTheLastFrameRead)
{
    constexpr int64_t BYTES = 4;
    std::vector<uint8_t> gop(16 * BYTES, 0);
    // Frames 0 to 4 hold 1 to 5 and the other eleven stay 0, so a frame left unfilled shows.
    for (int f = 0; f < 5; ++f) std::fill_n(gop.begin() + f * BYTES, BYTES, static_cast<uint8_t>(f + 1));
    complete_gop(gop, 5, BYTES);
    for (int f = 0; f < 16; ++f) {
        SCOPED_TRACE(f);
        // Checking the first and last byte of each frame catches a copy that starts or ends off
        // its boundary.
        EXPECT_EQ(gop[static_cast<size_t>(f * BYTES)], f < 5 ? f + 1 : 5);
        EXPECT_EQ(gop[static_cast<size_t>(f * BYTES + BYTES - 1)], f < 5 ? f + 1 : 5);
    }
}

TEST(VideoOutputFormat, Y4mForY4mNamesAndStandardOutput)
{
    // The ending counts in either case, but it needs its dot and must come last. force_raw
    // overrides both a matching name and standard output.
    const struct {
        const char* path;
        bool force_raw, y4m;
    } cases[] = {{"out.y4m", false, true}, {"OUT.Y4M", false, true}, {"-", false, true}, {"-", true, false},
                 {"out.y4m", true, false}, {"out.yuv", false, false}, {"y4m", false, false}, {"out.y4m.yuv", false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(wants_y4m_output(c.path, c.force_raw), c.y4m);
    }
}

TEST_F(VideoIo, OutputAppearsOnCommitAndReadsBack)
{
    for (const Chroma_Layout layout : {Chroma_Layout::yuv420, Chroma_Layout::yuv422}) {
        for (const bool y4m : {true, false}) {
            SCOPED_TRACE(std::string(swell::layout_name(layout)) + (y4m ? " Y4M" : " raw"));
            const std::string name = path(y4m ? "out.y4m" : "out.yuv");
            const int64_t bytes = raw_frame_bytes(SIZE, layout);
            {
                // The inner block ends the life of the output before the file is read back.
                Video_Output output;
                output.open(name, y4m, SIZE, layout, {24000, 1001});
                for (int f = 0; f < 3; ++f) output.write_frame(frame_of(f, bytes));
                // Three frames are written by now, yet nothing may stand under the final name
                // until commit().
                EXPECT_FALSE(file_exists(name));
                output.commit();
            }
            const std::vector<uint8_t> written = read_file(name);
            const std::string header = y4m ? y4m_stream_header(SIZE, layout, {24000, 1001}) : "";
            // The 6 is the length of the FRAME line with its newline, so a 4:2:0 Y4M frame takes
            // 774 bytes.
            EXPECT_EQ(written.size(), header.size() + 3 * ((y4m ? 6 : 0) + static_cast<size_t>(bytes)));
            // Searching backwards from position 0 can match only at the very start, which makes
            // this a prefix test.
            EXPECT_EQ(text_of(written).rfind(header, 0), 0u);

            Video_Input input;
            input.open(name);
            ASSERT_EQ(input.is_y4m(), y4m);
            if (!y4m) input.set_raw_format(SIZE, layout);
            EXPECT_EQ(input.layout(), layout);
            EXPECT_EQ(input.frame_count(), 3);
            EXPECT_EQ(read_all(input), 3);
            // Both layouts use the same names, so a file left over would break the check before
            // commit() in the next round.
            std::remove(name.c_str());
        }
    }
}

TEST_F(VideoIo, OutputFailuresNameTheOutput)
{
    Video_Output missing;
    EXPECT_EQ(refusal([&] { missing.open(path("no/out.y4m"), true, SIZE, Chroma_Layout::yuv420, DEFAULT_FRAME_RATE); }),
              "cannot create " + path("no/out.y4m") + ": No such file or directory");
    if (!file_exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    Video_Output full;
    full.open("/dev/full", false, SIZE, Chroma_Layout::yuv420, DEFAULT_FRAME_RATE);
    // The failure may surface in write_frame, when a buffer is flushed, or not until commit(), so
    // both are inside. The 100 frames come to 76800 bytes.
    const std::string message = refusal([&] {
        for (int f = 0; f < 100; ++f) full.write_frame(frame_of(f));  // more than a stdio buffer holds
        full.commit();
    });
    EXPECT_EQ(message, "cannot write /dev/full: No space left on device");
}

}  // namespace
