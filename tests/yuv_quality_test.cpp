/*
 * Checks the PSNR measurement at three levels: the arithmetic on squared errors, the comparison of
 * clips in memory and in files, and the printed output of the yuv_psnr program. Most tests build a
 * grey clip, add a known offset to one plane of a copy and compare the result with a value worked
 * out from that offset. The file comparison is then held to the buffer comparison, so the numbers
 * proved in memory carry over to files. Throughout, the average comes from the total squared error
 * over all samples, not from the mean of the per-frame values.
 */
#include "tools/sample_generator.h"
#include "support/yuv_quality.h"

#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

using namespace swell;

namespace {

// The fixture for tests that write files or run the program; those that work purely in memory use
// plain TEST.
class Quality_Files : public Scratch_Dir {};

// PSNR for 8-bit samples, with a peak of 255. An offset of d on every sample has a mean squared
// error of d * d, so d = 1 gives 48.131 dB and d = 10 gives 28.131 dB. The error must be above
// zero; tests of equal planes compare with infinity instead.
double expected_psnr(double mse) { return 10.0 * std::log10(255.0 * 255.0 / mse); }

// A clip of mid-grey frames with a ramp, so that +-d never leaves 0..255.
std::vector<uint8_t> grey_clip(int32_t height, int32_t width, Chroma_Layout layout, int frames)
{
    // Samples run from 100 to 149 and the ramp goes on across planes and frames without
    // restarting. In an 8x16 4:2:0 clip a frame has 192 bytes, so frame 1 starts at 100 + 192 % 50
    // = 142.
    std::vector<uint8_t> clip(static_cast<size_t>(frame_bytes(layout, height, width) * frames));
    for (size_t i = 0; i < clip.size(); ++i)
        clip[i] = static_cast<uint8_t>(100 + i % 50);
    return clip;
}

// Adds d to every sample of plane p in frame t.
void shift_plane(std::vector<uint8_t>& clip, int32_t height, int32_t width, Chroma_Layout layout, int t, int p, int d)
{
    // Frames lie one after another, each with its planes in the order Y, U, V. For plane 2 of
    // frame 1 in an 8x16 4:2:0 clip the offset is 192 + 128 + 32 = 352.
    int64_t offset = frame_bytes(layout, height, width) * t;
    for (int q = 0; q < p; ++q)
        offset += plane_size(layout, height, width, q).samples();
    // The sum is cast back to 8 bits, so it must stay within 0 to 255, or the sample would wrap
    // and its error would no longer be d. With grey_clip's 100 to 149, the offsets used here, from
    // -10 to 10, keep it between 90 and 159.
    const int64_t samples = plane_size(layout, height, width, p).samples();
    for (int64_t i = 0; i < samples; ++i)
        clip[static_cast<size_t>(offset + i)] = static_cast<uint8_t>(clip[static_cast<size_t>(offset + i)] + d);
}

}  // namespace

TEST(Yuv_Quality, psnr_of_known_errors)
{
    // The pair is the summed squared error and the number of samples. 100 over 100 samples is a
    // mean of 1; 65025 is 255 squared, the largest possible error per sample, and gives 0 dB.
    EXPECT_NEAR(psnr_of({100.0, 100}), 48.1308036, 1e-6);  // off by one everywhere
    EXPECT_NEAR(psnr_of({65025.0 * 7, 7}), 0.0, 1e-12);
    EXPECT_NEAR(psnr_of({50.5 * 4, 4}), 31.0978898, 1e-6);
    // No error gives infinity, while no samples at all gives NaN: there is nothing to measure,
    // which must not look like a perfect match.
    EXPECT_EQ(psnr_of({0.0, 100}), std::numeric_limits<double>::infinity());
    EXPECT_TRUE(std::isnan(psnr_of({0.0, 0})));

    // Infinity is printed as "inf" and finite values with exactly three decimals, trailing zeros
    // kept. The program's report, tested further down, relies on this form.
    EXPECT_EQ(format_psnr(std::numeric_limits<double>::infinity()), "inf");
    EXPECT_EQ(format_psnr(48.1308036), "48.131");
    EXPECT_EQ(format_psnr(7.0), "7.000");
}

// An error placed in one plane must show in that plane only, whatever its sign, for
// both layouts: this pins down where each plane starts inside a frame.
TEST(Yuv_Quality, error_lands_in_the_right_plane)
{
    constexpr int32_t H = 8, W = 16;
    for (Chroma_Layout layout : {Chroma_Layout::yuv420, Chroma_Layout::yuv422}) {
        for (int p = 0; p < 3; ++p) {
            // The offsets have different signs and sizes, with mean squared errors of 1 and 9, so
            // a lost sign or a missing square would show.
            for (int d : {1, -3}) {
                SCOPED_TRACE(testing::Message() << "layout " << static_cast<int>(layout) << " plane " << p << " d " << d);
                const auto reference = grey_clip(H, W, layout, 2);
                auto decoded = reference;
                for (int t = 0; t < 2; ++t)
                    shift_plane(decoded, H, W, layout, t, p, d);
                const Quality_Report report = compare_buffers(reference, decoded, H, W, layout, false);

                // Puts the planes in the index order of shift_plane, so that p and q mean the same
                // plane on both sides.
                const Plane_Error* planes[3] = {&report.y, &report.u, &report.v};
                EXPECT_EQ(report.frames, 2);
                for (int q = 0; q < 3; ++q) {
                    // The sample count covers both frames, and planes without error count too, as
                    // they weigh in the combined value.
                    EXPECT_EQ(planes[q]->samples, 2 * plane_size(layout, H, W, q).samples());
                    if (q == p)
                        EXPECT_NEAR(psnr_of(*planes[q]), expected_psnr(d * d), 1e-9);
                    else
                        EXPECT_EQ(psnr_of(*planes[q]), std::numeric_limits<double>::infinity());
                }
                // Only plane p has an error, so the combined mean is d * d scaled by that plane's
                // share of the samples. For luma in 4:2:0 the share is 256 / 384 = 2/3, so d = -3
                // gives 9 * 2/3 = 6.
                const double share = static_cast<double>(planes[p]->samples) / static_cast<double>(combined(report).samples);
                EXPECT_NEAR(psnr_of(combined(report)), expected_psnr(d * d * share), 1e-9);
                // The last argument of compare_buffers was false, so no per-frame entries may be
                // kept.
                EXPECT_TRUE(report.per_frame.empty());
            }
        }
    }
}

// Frame 0 off by 1, frame 1 off by 10 in luma: the mean of the per-frame values would
// be 38.131 dB; the PSNR of the total error is that of MSE (1 + 100) / 2.
TEST(Yuv_Quality, averages_the_total_error_not_the_per_frame_psnr)
{
    constexpr int32_t H = 8, W = 16;
    const auto reference = grey_clip(H, W, Chroma_Layout::yuv420, 2);
    auto decoded = reference;
    shift_plane(decoded, H, W, Chroma_Layout::yuv420, 0, 0, 1);
    shift_plane(decoded, H, W, Chroma_Layout::yuv420, 1, 0, -10);
    const Quality_Report report = compare_buffers(reference, decoded, H, W, Chroma_Layout::yuv420, true);

    // Asserted, not just expected, because the lines below index both entries. The first index is
    // the frame, the second the plane.
    ASSERT_EQ(report.per_frame.size(), 2u);
    EXPECT_NEAR(psnr_of(report.per_frame[0][0]), 48.1308036, 1e-6);
    EXPECT_NEAR(psnr_of(report.per_frame[1][0]), 28.1308036, 1e-6);
    EXPECT_EQ(psnr_of(report.per_frame[1][1]), std::numeric_limits<double>::infinity());
    EXPECT_NEAR(psnr_of(report.y), 31.0978898, 1e-6);
}

TEST(Yuv_Quality, buffers_must_hold_the_same_whole_frames)
{
    // An 8x8 4:2:0 frame has 96 bytes, so the clip has 192. The three calls break different rules:
    // unequal lengths, equal lengths of 191 bytes that end inside a frame, and 192 bytes read as
    // 4:2:2, where a frame takes 128.
    const auto clip = grey_clip(8, 8, Chroma_Layout::yuv420, 2);
    const std::vector<uint8_t> shorter(clip.begin(), clip.end() - 96);
    const std::vector<uint8_t> partial(clip.begin(), clip.end() - 1);
    EXPECT_THROW(compare_buffers(clip, shorter, 8, 8, Chroma_Layout::yuv420, false), std::invalid_argument);
    EXPECT_THROW(compare_buffers(partial, partial, 8, 8, Chroma_Layout::yuv420, false), std::invalid_argument);
    EXPECT_THROW(compare_buffers(clip, clip, 8, 8, Chroma_Layout::yuv422, false), std::invalid_argument);
}

TEST_F(Quality_Files, file_comparison_matches_buffer_comparison)
{
    const Sample_Request request{16, 24, 5, Chroma_Layout::yuv422, 4};
    const auto reference = generate_sample(request);
    auto decoded = reference;
    // Changes bytes in steps of 7 through the whole clip, so that errors of varied size fall in
    // all planes and frames. XOR keeps the result within a byte whatever the sample was; at
    // multiples of 91 the mask is 0 and the byte stays as it is.
    for (size_t i = 0; i < decoded.size(); i += 7)
        decoded[i] = static_cast<uint8_t>(decoded[i] ^ (i % 13));
    write_file(path("ref.yuv"), reference);
    write_file(path("dec.yuv"), decoded);

    const File_Comparison files = compare_files(path("ref.yuv").c_str(), path("dec.yuv").c_str(), 16, 24,
                                                Chroma_Layout::yuv422, true);
    ASSERT_TRUE(files.ok) << files.error;
    const Quality_Report buffers = compare_buffers(reference, decoded, 16, 24, Chroma_Layout::yuv422, true);
    EXPECT_EQ(files.report.frames, 5);
    ASSERT_EQ(files.report.per_frame.size(), buffers.per_frame.size());
    // Squared errors are compared for exact equality, not PSNR within a tolerance, so a single
    // sample that is skipped or counted twice would show.
    for (size_t f = 0; f < buffers.per_frame.size(); ++f)
        for (int p = 0; p < 3; ++p)
            EXPECT_EQ(files.report.per_frame[f][p].squared_error, buffers.per_frame[f][p].squared_error);
    EXPECT_EQ(files.report.y.squared_error, buffers.y.squared_error);
    EXPECT_EQ(files.report.u.squared_error, buffers.u.squared_error);
    EXPECT_EQ(files.report.v.squared_error, buffers.v.squared_error);
    // Guards against an empty success: if the changes had left the clips equal, the comparisons
    // above would match at zero. V is the last plane, so this also shows that errors reach the end
    // of a frame.
    EXPECT_GT(buffers.v.squared_error, 0);
}

TEST_F(Quality_Files, file_comparison_rejects_mismatched_or_broken_input)
{
    const auto clip = grey_clip(8, 8, Chroma_Layout::yuv420, 2);  // 96-byte frames
    write_file(path("two.yuv"), clip);
    write_file(path("one.yuv"), std::vector<uint8_t>(clip.begin(), clip.begin() + 96));
    write_file(path("partial.yuv"), std::vector<uint8_t>(clip.begin(), clip.begin() + 150));
    // Opening for writing and closing at once leaves a file of zero bytes.
    std::fclose(std::fopen(path("empty.yuv").c_str(), "wb"));
    struct Case {
        const char *reference, *decoded;
    };
    // The unequal and missing files are tried on both sides, since either one may be the first to
    // run out or fail to open. Files compared with themselves have equal lengths, so they must be
    // refused for their content: 150 bytes is one frame and 54 bytes over, and an empty file has
    // no frame to measure.
    const Case cases[] = {
        {"two.yuv", "one.yuv"}, {"one.yuv", "two.yuv"},         {"partial.yuv", "partial.yuv"},
        {"two.yuv", "missing.yuv"}, {"missing.yuv", "two.yuv"}, {"empty.yuv", "empty.yuv"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.reference << " vs " << c.decoded);
        const File_Comparison result =
            compare_files(path(c.reference).c_str(), path(c.decoded).c_str(), 8, 8, Chroma_Layout::yuv420, false);
        EXPECT_FALSE(result.ok);
        EXPECT_NE(result.error, "");
        // The error must fit on one line, as the program's message on standard error has to.
        EXPECT_EQ(result.error.find('\n'), std::string::npos);
    }
}

// Scripts parse this output, so it is compared character for character.
TEST_F(Quality_Files, yuv_psnr_prints_the_fixed_report)
{
    constexpr int32_t H = 8, W = 16;
    const auto reference = grey_clip(H, W, Chroma_Layout::yuv420, 2);
    auto decoded = reference;
    shift_plane(decoded, H, W, Chroma_Layout::yuv420, 0, 0, 1);
    shift_plane(decoded, H, W, Chroma_Layout::yuv420, 1, 0, 10);
    write_file(path("ref.yuv"), reference);
    write_file(path("dec.yuv"), decoded);

    // The arguments give the height before the width. Luma has a mean squared error of (1 + 100) /
    // 2 = 50.5, hence 31.098 dB; over all planes it is 50.5 * 2/3, hence 32.859 dB.
    Program_Result run = run_program(YUV_PSNR_PATH, {path("ref.yuv"), path("dec.yuv"), "8", "16", "420"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, "frames 2\n"
                       "PSNR Y 31.098 dB  U inf dB  V inf dB  all 32.859 dB\n");

    // The per-frame lines come before the summary, which must stay the same as without the option.
    run = run_program(YUV_PSNR_PATH, {path("ref.yuv"), path("dec.yuv"), "8", "16", "420", "--per-frame"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "frame 0  Y 48.131 dB  U inf dB  V inf dB  all 49.892 dB\n"
                       "frame 1  Y 28.131 dB  U inf dB  V inf dB  all 29.892 dB\n"
                       "frames 2\n"
                       "PSNR Y 31.098 dB  U inf dB  V inf dB  all 32.859 dB\n");

    run = run_program(YUV_PSNR_PATH, {path("ref.yuv"), path("ref.yuv"), "8", "16", "420"});
    EXPECT_EQ(run.out, "frames 2\n"
                       "PSNR Y inf dB  U inf dB  V inf dB  all inf dB\n");
}

TEST_F(Quality_Files, yuv_psnr_argument_and_input_errors)
{
    const auto clip = grey_clip(8, 8, Chroma_Layout::yuv420, 2);
    write_file(path("two.yuv"), clip);
    write_file(path("one.yuv"), std::vector<uint8_t>(clip.begin(), clip.begin() + 96));
    write_file(path("partial.yuv"), std::vector<uint8_t>(clip.begin(), clip.begin() + 150));
    const std::string two = path("two.yuv");
    // In the argument cases the same whole file stands on both sides, so the fault lies in the
    // arguments: an unknown layout, a zero height, trailing characters after a number, an odd
    // width for 4:2:2, an odd height for 4:2:0 and an unknown option.
    const std::vector<std::string> bad[] = {
        {two, path("one.yuv"), "8", "8", "420"},
        {path("partial.yuv"), path("partial.yuv"), "8", "8", "420"},
        {two, path("missing.yuv"), "8", "8", "420"},
        {two, two, "8", "8", "444"},
        {two, two, "0", "8", "420"},
        {two, two, "8x", "8", "420"},
        {two, two, "8", "7", "422"},
        {two, two, "7", "8", "420"},
        {two, two, "8", "8", "420", "--frames"},
    };
    for (const auto& args : bad) {
        SCOPED_TRACE(testing::Message() << args[1] << " " << args[2] << " " << args[3] << " " << args[4]
                                        << (args.size() > 5 ? " " + args[5] : ""));
        const Program_Result run = run_program(YUV_PSNR_PATH, args);
        EXPECT_EQ(run.status, 1);
        // Nothing may reach standard output on failure, so a script that parses it can't pick up a
        // partial result. The reason goes to standard error as a single line that starts with the
        // program's name.
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err.rfind("yuv_psnr: ", 0), 0u) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    }

    // Only 4:2:0 halves the height, so 4:2:2 takes an odd one: 7 x 8 frames of 112 bytes.
    write_file(path("odd.yuv"), grey_clip(7, 8, Chroma_Layout::yuv422, 2));
    const Program_Result odd = run_program(YUV_PSNR_PATH, {path("odd.yuv"), path("odd.yuv"), "7", "8", "422"});
    EXPECT_EQ(odd.status, 0) << odd.err;
    EXPECT_EQ(odd.out.rfind("frames 2\n", 0), 0u) << odd.out;
}

TEST_F(Quality_Files, yuv_psnr_usage_names_the_average)
{
    // No arguments, or one fewer than the five required, print the usage on standard output with
    // status 0, unlike bad values, which end with status 1. The first element names its type
    // because the type of the whole list is deduced from it.
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"a.yuv", "b.yuv", "8", "8"}}) {
        const Program_Result run = run_program(YUV_PSNR_PATH, args);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out.rfind("usage: yuv_psnr reference.yuv decoded.yuv height width 420|422 [--per-frame]", 0), 0u);
        EXPECT_NE(run.out.find("total squared error"), std::string::npos);
        EXPECT_NE(run.out.find("not from the mean of per-frame PSNR"), std::string::npos);
        EXPECT_EQ(run.err, "");
    }
}
