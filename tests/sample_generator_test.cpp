/*
 * Checks the synthetic clip generator at three levels: the bytes it returns, the file it writes
 * and the make_sample program around it. The content tests cut single planes out of a clip and
 * measure spread, edges and differences between frames, so that clips resemble natural video in
 * the ways a video coder responds to. The file and program tests compare what was written with a
 * direct call for the same request, which works because equal requests give equal bytes.
 */
#include "tools/sample_generator.h"

#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

using namespace swell;

namespace {

// Gives the tests that write files a scratch directory, reached through path().
class Sample_Files : public Scratch_Dir {};

// The bytes of plane p (0 Y, 1 U, 2 V) of frame t.
std::vector<uint8_t> plane_of(const std::vector<uint8_t>& clip, const Sample_Request& r, int t, int p)
{
    // Frames lie one after another, and within a frame the planes follow in the order Y, U, V. The
    // planes before p are therefore added to the start of the frame: V of an 8x8 4:2:0 frame
    // begins at 64 + 16 = 80.
    int64_t offset = frame_bytes(r.layout, r.height, r.width) * t;
    for (int q = 0; q < p; ++q)
        offset += plane_size(r.layout, r.height, r.width, q).samples();
    const int64_t samples = plane_size(r.layout, r.height, r.width, p).samples();
    return {clip.begin() + offset, clip.begin() + offset + samples};
}

// Needs two planes of equal, nonzero size: the loop runs over the first one and the mean divides
// by its size.
double mean_squared_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const int d = int{a[i]} - int{b[i]};
        sum += d * d;
    }
    return sum / static_cast<double>(a.size());
}

// Takes the root of the mean square minus the squared mean. For samples 0 and 2 that is 4 / 2 - 1
// = 1. An empty plane would divide zero by zero.
double standard_deviation(const std::vector<uint8_t>& plane)
{
    double sum = 0, sum2 = 0;
    for (uint8_t v : plane) {
        sum += v;
        sum2 += int{v} * int{v};
    }
    const double n = static_cast<double>(plane.size());
    return std::sqrt(sum2 / n - (sum / n) * (sum / n));
}

}  // namespace

TEST(Sample_Generator, sizes_follow_the_chroma_layout)
{
    struct Case {
        int32_t height, width, frames;
        Chroma_Layout layout;
        int64_t frame;
    };
    // 4:2:0 halves both chroma sides and 4:2:2 only the width: for an 8x8 frame each chroma plane
    // has 4x4 = 16 or 8x4 = 32 samples. The two unequal shapes would show a swap of height and
    // width.
    const Case cases[] = {
        {8, 8, 1, Chroma_Layout::yuv420, 64 + 2 * 16},
        {8, 8, 1, Chroma_Layout::yuv422, 64 + 2 * 32},
        {16, 40, 3, Chroma_Layout::yuv420, 640 + 2 * 8 * 20},
        {40, 16, 2, Chroma_Layout::yuv422, 640 + 2 * 40 * 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.height << "x" << c.width << " frames " << c.frames);
        EXPECT_EQ(frame_bytes(c.layout, c.height, c.width), c.frame);
        const auto clip = generate_sample({c.height, c.width, c.frames, c.layout, 5});
        EXPECT_EQ(static_cast<int64_t>(clip.size()), c.frame * c.frames);
    }
}

TEST(Sample_Generator, same_request_same_bytes_and_seed_changes_them)
{
    const Sample_Request request{32, 48, 3, Chroma_Layout::yuv422, 11};
    const auto first = generate_sample(request);
    EXPECT_EQ(first, generate_sample(request));

    Sample_Request other = request;
    other.seed = 12;
    const auto reseeded = generate_sample(other);
    ASSERT_EQ(first.size(), reseeded.size());
    // Counts the positions where both clips hold the same byte. Some agree by chance, so the limit
    // is a quarter of the clip and not zero.
    const auto same = std::inner_product(first.begin(), first.end(), reseeded.begin(), size_t{0}, std::plus<>(),
                                         [](uint8_t a, uint8_t b) { return size_t{a == b}; });
    EXPECT_LT(same, first.size() / 4) << "a new seed should give a different scene, not a few changed bytes";
}

// Pinned so that a change of the generated clips (and so of every figure measured on
// them) is deliberate; the arithmetic is integer-only, so this holds on every machine.
TEST(Sample_Generator, output_is_pinned)
{
    EXPECT_EQ(md5_hex(generate_sample({16, 24, 2, Chroma_Layout::yuv420, 1})), "d7ee021f44248bac76920aea12a3b68c");
    EXPECT_EQ(md5_hex(generate_sample({24, 16, 2, Chroma_Layout::yuv422, 77})), "94dacf411d61752008ba792147fee9b6");
}

TEST(Sample_Generator, content_has_texture_edges_and_full_range_without_much_clipping)
{
    // Several seeds are tried because each gives another scene, and the properties must not depend
    // on a lucky one.
    for (uint32_t seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
        for (Chroma_Layout layout : {Chroma_Layout::yuv420, Chroma_Layout::yuv422}) {
            SCOPED_TRACE(testing::Message() << "seed " << seed << " layout " << static_cast<int>(layout));
            const Sample_Request request{96, 128, 1, layout, seed};
            const auto clip = generate_sample(request);
            const auto y = plane_of(clip, request, 0, 0);
            const auto u = plane_of(clip, request, 0, 1);
            const auto v = plane_of(clip, request, 0, 2);

            EXPECT_GT(standard_deviation(y), 20.0);
            EXPECT_GT(standard_deviation(u), 5.0);
            EXPECT_GT(standard_deviation(v), 5.0);
            EXPECT_NE(u, v);

            const auto [low, high] = std::minmax_element(y.begin(), y.end());
            EXPECT_LT(*low, 50);
            EXPECT_GT(*high, 200);
            // Samples at 0 or 255 may have been cut off there. Fewer than one in a hundred is
            // allowed: 122 of the 12288 luma samples.
            const auto clipped = std::count_if(y.begin(), y.end(), [](uint8_t s) { return s == 0 || s == 255; });
            EXPECT_LT(clipped, static_cast<std::ptrdiff_t>(y.size() / 100));

            // Hard edges are rare steps in otherwise smooth rows; sensor noise alone
            // never jumps this far.
            int64_t steps = 0, small = 0;
            // Only horizontal neighbours within a row are compared, which gives 96 x 127 = 12192
            // pairs. More than 12 and fewer than 1219 of them must jump by 40 or more, and over
            // 9144 must differ by at most 12.
            for (int32_t r = 0; r < request.height; ++r)
                for (int32_t c = 1; c < request.width; ++c) {
                    const int d = std::abs(int{y[r * request.width + c]} - y[r * request.width + c - 1]);
                    steps += d >= 40;
                    small += d <= 12;
                }
            const int64_t pairs = int64_t{request.height} * (request.width - 1);
            EXPECT_GT(steps, pairs / 1000);
            EXPECT_LT(steps, pairs / 10);
            EXPECT_GT(small, pairs * 3 / 4);
        }
    }
}

TEST(Sample_Generator, frames_move_but_stay_correlated)
{
    for (uint32_t seed : {1u, 9u, 23u}) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        const Sample_Request request{64, 96, 9, Chroma_Layout::yuv420, seed};
        const auto clip = generate_sample(request);
        Sample_Request unrelated_request = request;
        // Another seed gives an unrelated scene of the same size, the yardstick for how far apart
        // two frames are when nothing links them.
        unrelated_request.seed = seed + 1000;
        const auto unrelated = generate_sample(unrelated_request);

        for (int p = 0; p < 3; ++p) {
            SCOPED_TRACE(testing::Message() << "plane " << p);
            const auto first = plane_of(clip, request, 0, p);
            const double next = mean_squared_difference(first, plane_of(clip, request, 1, p));
            const double later = mean_squared_difference(first, plane_of(clip, request, 8, p));
            const double other = mean_squared_difference(first, plane_of(unrelated, request, 0, p));
            // A still clip would give a difference of exactly zero here.
            EXPECT_GT(next, 0.0);
            // Motion, not just fresh noise: frames drift further apart with time.
            EXPECT_GT(later, 1.5 * next);
            // Neighbouring frames must be at least four times closer than unrelated scenes, in the
            // chroma planes as well as in luma.
            EXPECT_LT(4 * next, other);
        }
    }
}

TEST(Sample_Generator, rejects_invalid_requests)
{
    // Sides must be positive multiples of 8 up to the maximum, and there must be at least one
    // frame. Each entry breaks one of these rules.
    const Sample_Request bad[] = {
        {0, 16, 1, Chroma_Layout::yuv420, 1},  {16, 0, 1, Chroma_Layout::yuv420, 1},
        {12, 16, 1, Chroma_Layout::yuv420, 1}, {16, 20, 1, Chroma_Layout::yuv422, 1},
        {-8, 16, 1, Chroma_Layout::yuv420, 1}, {16, 16, 0, Chroma_Layout::yuv420, 1},
        {16, MAX_SAMPLE_SIDE + 8, 1, Chroma_Layout::yuv420, 1},
    };
    for (const Sample_Request& r : bad) {
        SCOPED_TRACE(testing::Message() << r.height << "x" << r.width << " frames " << r.frames);
        EXPECT_FALSE(is_valid_request(r));
        EXPECT_THROW(generate_sample(r), std::invalid_argument);
        // The path cannot be opened, so a request checked only after opening the file would return
        // false instead of throwing.
        EXPECT_THROW(write_sample_file(r, "/nonexistent/never_written.yuv"), std::invalid_argument);
    }
}

TEST_F(Sample_Files, written_file_holds_the_generated_bytes)
{
    const Sample_Request request{24, 32, 4, Chroma_Layout::yuv420, 3};
    ASSERT_TRUE(write_sample_file(request, path("clip.yuv").c_str()));
    EXPECT_EQ(read_file(path("clip.yuv")), generate_sample(request));
}

TEST_F(Sample_Files, write_failures_are_reported)
{
    const Sample_Request request{16, 16, 2, Chroma_Layout::yuv422, 1};
    // The three targets fail at different points: a directory that does not exist, a path that is
    // itself a directory, and a device that opens but refuses the data as if the disk were full.
    EXPECT_FALSE(write_sample_file(request, path("missing/clip.yuv").c_str()));
    EXPECT_FALSE(write_sample_file(request, path(".").c_str()));
    if (file_exists("/dev/full")) {
        EXPECT_FALSE(write_sample_file(request, "/dev/full"));
    }
}

TEST_F(Sample_Files, make_sample_writes_the_generated_clip)
{
    const std::string clip = path("clip.yuv");
    // The arguments are height, width, frames, layout and seed, in the order of the request's own
    // fields. A successful run prints nothing.
    Program_Result run = run_program(MAKE_SAMPLE_PATH, {clip, "16", "24", "3", "422", "42"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out + run.err, "");
    EXPECT_EQ(read_file(clip), generate_sample({16, 24, 3, Chroma_Layout::yuv422, 42}));

    // Without a seed, seed 1.
    run = run_program(MAKE_SAMPLE_PATH, {clip, "24", "16", "2", "420"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(read_file(clip), generate_sample({24, 16, 2, Chroma_Layout::yuv420, 1}));
}

TEST_F(Sample_Files, make_sample_argument_errors)
{
    const std::string clip = path("clip.yuv");
    // Numbers must be whole: leading spaces, trailing letters, empty text and values out of range
    // are refused, not read in part. The seed is limited to 32 bits, so 4294967296 is one too
    // many.
    const std::vector<std::string> bad[] = {
        {clip, "12", "16", "1", "420"},
        {clip, "16", "0", "1", "420"},
        {clip, "-16", "16", "1", "420"},
        {clip, "16x", "16", "1", "420"},
        {clip, " 16", "16", "1", "420"},
        {clip, "", "16", "1", "420"},
        {clip, "99999999999999999999", "16", "1", "420"},
        {clip, "16", "16", "0", "420"},
        {clip, "16", "16", "1", "444"},
        {clip, "16", "16", "1", "42"},
        {clip, "16", "16", "1", "420", "-1"},
        {clip, "16", "16", "1", "420", "4294967296"},
        {clip, "16", "16", "1", "420", "7q"},
    };
    for (const auto& args : bad) {
        SCOPED_TRACE(testing::Message() << args[1] << " " << args[2] << " " << args[3] << " " << args[4]
                                        << (args.size() > 5 ? " " + args[5] : ""));
        const Program_Result run = run_program(MAKE_SAMPLE_PATH, args);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        // Searching backwards from position 0 can only match at the start, so this tests for the
        // prefix. The message must also be a single line.
        EXPECT_EQ(run.err.rfind("make_sample: ", 0), 0u) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        // The arguments are checked before the output is opened, so a refused call leaves no file
        // behind.
        EXPECT_FALSE(file_exists(clip));
    }

    const Program_Result unwritable = run_program(MAKE_SAMPLE_PATH, {path("no/x.yuv"), "8", "8", "1", "420"});
    EXPECT_EQ(unwritable.status, 1);
    EXPECT_NE(unwritable.err, "");
}

TEST_F(Sample_Files, make_sample_prints_usage_for_a_wrong_argument_count)
{
    // Five or six arguments are valid, the seed being optional; none, four and seven are tried.
    // Unlike a bad value, a wrong count prints the usage to standard output and exits with 0.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, {"x.yuv", "16", "16", "1"}, {"x.yuv", "16", "16", "1", "420", "1", "extra"}}) {
        const Program_Result run = run_program(MAKE_SAMPLE_PATH, args);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out.rfind("usage: make_sample outfile height width frames 420|422 [seed]", 0), 0u) << run.out;
        EXPECT_EQ(run.err, "");
    }
}
