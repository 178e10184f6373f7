// Loading a GOP: reading the raw frames, continuing the chroma planes into their
// padding, and taking out the lowest-band means.
#include "encoder/gop_loader.h"

#include "core/numeric.h"
#include "decoder/frame_output.h"
#include "decoder/inverse_transform.h"
#include "tests/gop_helpers.h"
#include "tests/test_support.h"
#include "tools/sample_generator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

using namespace swell;

namespace {

// No averaging of picture values from 0 to 255 can give this negative value, so a sample that
// still holds it after the extension was not written.
constexpr float UNTOUCHED = -777.0f;

// The chroma extension written out plainly: each new column from the one to
// its left over the nominal rows, then each new row from the one above, full width.
void plain_extend(std::vector<float>& plane, int32_t nr, int32_t nc, int32_t pr, int32_t pc)
{
    // Rows are pc samples apart, the padded width, even while only the nominal area holds picture
    // values.
    auto at = [&](int32_t r, int32_t c) -> float& { return plane[static_cast<size_t>(r) * pc + c]; };
    // With nc = 20 and pc = 32, j runs from 19 to 30 and columns 20 to 31 are written. With pc
    // equal to nc the loop does not run.
    for (int32_t j = nc - 1; j <= pc - 2; ++j) {
        // The top and bottom rows have one neighbour fewer, so they average two samples. The sum
        // is taken in double and rounded to float once; the test compares bits, so this arithmetic
        // has to match the loader's exactly.
        at(0, j + 1) = static_cast<float>((static_cast<double>(at(0, j)) + at(1, j)) / 2.0);
        at(nr - 1, j + 1) = static_cast<float>((static_cast<double>(at(nr - 1, j)) + at(nr - 2, j)) / 2.0);
        // Reads come from column j and writes go to column j + 1, so the direction of the row loop
        // does not affect the result.
        for (int32_t r = nr - 2; r >= 1; --r)
            at(r, j + 1) = static_cast<float>((static_cast<double>(at(r - 1, j)) + at(r, j) + at(r + 1, j)) / 3.0);
    }
    // This must follow the column pass: each new row averages the full padded width of the row
    // above, including the columns just added. With nr = 20 and pr = 32, rows 20 to 31 are
    // written.
    for (int32_t i = nr - 1; i <= pr - 2; ++i) {
        at(i + 1, 0) = static_cast<float>((static_cast<double>(at(i, 0)) + at(i, 1)) / 2.0);
        at(i + 1, pc - 1) = static_cast<float>((static_cast<double>(at(i, pc - 1)) + at(i, pc - 2)) / 2.0);
        for (int32_t k = pc - 2; k >= 1; --k)
            at(i + 1, k) = static_cast<float>((static_cast<double>(at(i, k - 1)) + at(i, k) + at(i, k + 1)) / 3.0);
    }
}

// One frame of a chroma component: nominal area from `value`, padding marked untouched.
template <typename Value>
void fill_chroma_frame(Image_BW& image, int32_t frame, Value value)
{
    // The loop covers the padded area, but value is called only for nominal positions, so a
    // pattern need not be defined beyond them.
    for (int32_t r = 0; r < image.padded_rows; ++r)
        for (int32_t c = 0; c < image.padded_cols; ++c)
            *image.at(frame, r, c) = r < image.nominal_rows && c < image.nominal_cols ? value(r, c) : UNTOUCHED;
}

// Adds the means back and inverts the transform: the samples the loader read.
void reconstruct(Gop_Volume& volume, const int32_t means[COMPONENT_COUNT])
{
    // The mean was taken from the lowest band of the transformed component, so it has to go back
    // in while the volume still holds coefficients, before the inverse turns them into samples.
    for (int32_t k = 0; k < COMPONENT_COUNT; ++k) {
        restore_mean(volume, k, means[k]);
        inverse_transform(volume, k);
    }
}

// Gives the components their sizes and storage. It has to come before the fill helpers, which take
// their loop bounds from the image.
void set_up(Gop_Volume& volume, Chroma_Layout layout, int32_t rows, int32_t cols)
{
    setup_gop_volume(volume, picture_geometry(layout, rows, cols), FRAMES_PER_GOP);
}

}  // namespace

// An average of equal values is that value, and for these three it is exact in floating point: 231
// / 3 = 77 and 765 / 3 = 255. The check can therefore use plain inequality with no tolerance.
TEST(ExtendChroma, ConstantPlaneStaysConstantThroughThePadding)
{
    for (int32_t rows : {144, 360, 40}) {
        // Pairs each height with its width: 360 with 640, 144 with 176, and 40 with 40. Together
        // they cover padding in columns only, in rows only and in both directions.
        const int32_t cols = rows == 360 ? 640 : rows == 144 ? 176 : 40;
        for (float v : {77.0f, 0.0f, 255.0f}) {
            for (const Chroma_Layout layout : BOTH_LAYOUTS) {
                SCOPED_TRACE(testing::Message() << cols << "x" << rows << " " << testing::PrintToString(layout)
                                                << ", value " << v);
                Gop_Volume volume;
                set_up(volume, layout, rows, cols);
                Image_BW& u = volume.components[1];
                fill_chroma_frame(u, 3, [v](int32_t, int32_t) { return v; });
                extend_chroma(volume, 1, 3);
                int64_t off = 0;
                // Scans the nominal area as well as the padding, so a changed picture sample is
                // counted too.
                for (int32_t r = 0; r < u.padded_rows; ++r)
                    for (int32_t c = 0; c < u.padded_cols; ++c) off += *u.at(3, r, c) != v;
                EXPECT_EQ(off, 0);
            }
        }
    }
}

// Runs the loader's extension and plain_extend on the same frame and requires identical bits. It
// also checks that no marked sample is left and that the other frames keep their contents.
TEST(ExtendChroma, FillsExactlyThePaddingByRepeatedSmoothing)
{
    struct Case {
        // Height and width are those of the luma picture, while the new rows and columns are
        // counted in the chroma plane. For 40 x 40, chroma grows from 40 x 20 to 48 x 32 in 4:2:2
        // (8 rows, 12 columns) and from 20 x 20 to 32 x 32 in 4:2:0 (12 and 12).
        int32_t height, width;
        int32_t new_rows_422, new_cols_422, new_rows_420, new_cols_420;
    };
    const Case cases[] = {
        {480, 720, 0, 8, 0, 8},  // columns 360..367 on every row, no new rows
        {288, 352, 0, 0, 0, 0},  // nothing to write
        {144, 176, 0, 8, 8, 8},
        {360, 640, 8, 0, 12, 0},
        {40, 40, 8, 12, 12, 12},
    };
    for (const Case& c : cases) {
        for (const Chroma_Layout layout : BOTH_LAYOUTS) {
            SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " " << testing::PrintToString(layout));
            Gop_Volume volume;
            set_up(volume, layout, c.height, c.width);
            Image_BW& v = volume.components[2];
            const bool half_height = layout == Chroma_Layout::yuv420;
            EXPECT_EQ(v.padded_rows - v.nominal_rows, half_height ? c.new_rows_420 : c.new_rows_422);
            EXPECT_EQ(v.padded_cols - v.nominal_cols, half_height ? c.new_cols_420 : c.new_cols_422);

            const int32_t frame = 9;
            // The pattern differs by row and column, so mixing up the two shows: row 1, column 2
            // gives 37 + 22 + 2 = 61, while row 2, column 1 gives 74 + 11 + 2 = 87.
            fill_chroma_frame(v, frame, [](int32_t r, int32_t col) {
                return static_cast<float>((r * 37 + col * 11 + (r * col) % 23) % 256);
            });
            // The reference starts from the frame as filled, with its padding still marked, so it
            // must be taken before extend_chroma changes the frame.
            std::vector<float> expected(v.at(frame, 0, 0), v.at(frame, 0, 0) + v.frame_stride());
            plain_extend(expected, v.nominal_rows, v.nominal_cols, v.padded_rows, v.padded_cols);
            // Also taken before the call, as the state that every frame but this one must still
            // have afterwards.
            const Sample_Array other_frames_before = v.samples;
            extend_chroma(volume, 2, frame);

            int64_t wrong = 0, written = 0;
            for (int32_t r = 0; r < v.padded_rows; ++r)
                for (int32_t col = 0; col < v.padded_cols; ++col) {
                    const float got = *v.at(frame, r, col);
                    const float want = expected[static_cast<size_t>(r) * v.padded_cols + col];
                    // Counted apart from the comparison: had both versions left the same gap, the
                    // bits would agree, and only this count would fall short of the full frame.
                    written += got != UNTOUCHED;
                    // Comparing bytes also catches a difference in the last bit. Every mismatch
                    // raises wrong, but only the first five are printed.
                    if (std::memcmp(&got, &want, sizeof got) != 0 && wrong++ < 5)
                        ADD_FAILURE() << "row " << r << " col " << col << ": " << got << " instead of " << want;
                }
            EXPECT_EQ(wrong, 0);
            EXPECT_EQ(written, v.frame_stride());
            // Only the frame it was given.
            for (int32_t f = 0; f < FRAMES_PER_GOP; ++f) {
                if (f == frame) continue;
                EXPECT_TRUE(std::equal(v.at(f, 0, 0), v.at(f, 0, 0) + v.frame_stride(),
                                       other_frames_before.begin() + f * v.frame_stride()))
                    << "frame " << f;
            }
        }
    }
}

// The lowest band is filled with two alternating values, so the exact mean is half their sum. 2
// and 3 average 2.5 and give 3, -2 and -3 give -3, and 100 and -50 give 25.
TEST(RemoveMean, SubtractsTheLowestBandMeanRoundedHalfAwayFromZero)
{
    struct Case {
        float even, odd;  // values at even and odd positions of the lowest band
        int32_t mean;
    };
    const Case cases[] = {
        {2.5f, 2.5f, 3}, {-2.5f, -2.5f, -3}, {2.0f, 3.0f, 3}, {-2.0f, -3.0f, -3},
        {2.4f, 2.4f, 2}, {-0.4f, -0.4f, 0},  {-0.5f, -0.5f, -1}, {100.0f, -50.0f, 25},
    };
    // Fills everything outside the lowest band. If such samples entered the mean, the result would
    // shift; if they were changed, the final scan would find it.
    const float OUTSIDE = 9.75f;
    for (int32_t component : {0, 2}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "component " << component << ", values " << c.even << "/" << c.odd);
            Gop_Volume volume;
            set_up(volume, Chroma_Layout::yuv420, 32, 48);
            // No transform is run here. The samples are written directly as coefficients, and
            // levels has to agree with the band worked out below.
            volume.levels = LEVELS;
            Image_BW& image = volume.components[component];
            // Each level halves every axis once. With three levels the 16 x 32 x 48 luma has a
            // lowest band of 2 x 4 x 6, whose even width gives the two alternating values equal
            // weight.
            const int32_t lf = image.padded_frames >> LEVELS, lr = image.padded_rows >> LEVELS,
                          lc = image.padded_cols >> LEVELS;
            auto in_band = [&](int32_t f, int32_t r, int32_t col) { return f < lf && r < lr && col < lc; };
            for (int32_t f = 0; f < image.padded_frames; ++f)
                for (int32_t r = 0; r < image.padded_rows; ++r)
                    for (int32_t col = 0; col < image.padded_cols; ++col)
                        *image.at(f, r, col) = !in_band(f, r, col) ? OUTSIDE : (r + col) % 2 == 0 ? c.even : c.odd;

            EXPECT_EQ(remove_mean(volume, component), c.mean);
            for (int32_t f = 0; f < image.padded_frames; ++f)
                for (int32_t r = 0; r < image.padded_rows; ++r)
                    for (int32_t col = 0; col < image.padded_cols; ++col) {
                        // The rounded integer is subtracted, not the exact mean, so a remainder
                        // stays behind: values 2 and 3 with mean 3 become -1 and 0.
                        const float value = !in_band(f, r, col) ? OUTSIDE
                                            : (r + col) % 2 == 0 ? c.even - static_cast<float>(c.mean)
                                                                 : c.odd - static_cast<float>(c.mean);
                        ASSERT_EQ(*image.at(f, r, col), value) << f << "," << r << "," << col;
                    }
        }
    }
}

// A GOP with real content is loaded first, then one with no valid bytes into the same volume.
// Nothing of the first may survive in the result.
TEST(LoadGop, GopPastTheEndOfTheInputReadsMinusOneEverywhere)
{
    for (int32_t side : {32, 40}) {
        for (const Chroma_Layout layout : BOTH_LAYOUTS) {
            SCOPED_TRACE(testing::Message() << side << "x" << side << " " << testing::PrintToString(layout));
            const Picture_Geometry geometry = picture_geometry(layout, side, side);
            const std::vector<uint8_t> clip = generate_sample({side, side, FRAMES_PER_GOP, layout, 3});
            Gop_Volume volume;
            int32_t means[COMPONENT_COUNT];
            load_gop_bytes(volume, geometry, clip, means);
            // The bytes of a GOP that has no input left are not looked at.
            const std::vector<uint8_t> unread(clip.size(), 99);
            // The span still has its full length because load_gop_bytes cuts a piece from it for
            // each frame, though each piece has 0 valid bytes. Reading one anyway would bring in
            // 99.
            load_gop_bytes(volume, geometry, unread, 0, means);
            EXPECT_EQ(volume.levels, 3);
            for (int32_t k = 0; k < COMPONENT_COUNT; ++k) EXPECT_LT(means[k], 0) << "component " << k;
            // At side 40 luma mixes the -1 picture with padding that holds 0, so its mean is not
            // this round figure and only the sign is checked above.
            if (side == 32) {
                // No padding anywhere: each component is -1 throughout, so its lowest band
                // holds -s^9, about -22.6.
                for (int32_t k = 0; k < COMPONENT_COUNT; ++k) EXPECT_EQ(means[k], -23) << "component " << k;
            }

            reconstruct(volume, means);
            for (int32_t k = 0; k < COMPONENT_COUNT; ++k) {
                SCOPED_TRACE(testing::Message() << "component " << k);
                const Image_BW& image = volume.components[k];
                int64_t wrong = 0;
                for (int32_t f = 0; f < FRAMES_PER_GOP; ++f)
                    for (int32_t r = 0; r < image.padded_rows; ++r)
                        for (int32_t c = 0; c < image.padded_cols; ++c) {
                            // Luma padding is filled with 0, while chroma padding is extended from
                            // the picture, so the two are expected to differ here.
                            const bool luma_padding = k == 0 && (r >= image.nominal_rows || c >= image.nominal_cols);
                            const float want = luma_padding ? 0.0f : -1.0f;  // chroma padding continues the -1
                            // The samples have been through the transform and back in floating
                            // point, so they are compared within a small tolerance.
                            wrong += std::fabs(*image.at(f, r, c) - want) >= 0.005f;
                        }
                EXPECT_EQ(wrong, 0);
            }
        }
    }
}

// Loads the second GOP into a used volume and into a fresh one, then requires equal means and
// equal coefficients.
TEST(LoadGop, SecondGopIsLoadedAsIfItWereTheFirst)
{
    // 40 x 40 pads luma to 48 x 48: the padding must hold 0 again, whatever the
    // volume held after the first GOP.
    const int32_t side = 40;
    for (const Chroma_Layout layout : BOTH_LAYOUTS) {
        SCOPED_TRACE(testing::PrintToString(layout));
        const Picture_Geometry geometry = picture_geometry(layout, side, side);
        const std::vector<uint8_t> clip = generate_sample({side, side, 2 * FRAMES_PER_GOP, layout, 8});
        const std::span<const uint8_t> first(clip.data(), clip.size() / 2);
        const std::span<const uint8_t> second(clip.data() + clip.size() / 2, clip.size() / 2);

        Gop_Volume volume, fresh;
        int32_t means[COMPONENT_COUNT], fresh_means[COMPONENT_COUNT];
        load_gop_bytes(volume, geometry, first, means);
        // Overwrites every sample, padding included, with a value far outside the picture range. A
        // position the next load failed to write would spread through the transform and show in
        // the comparison.
        for (Image_BW& image : volume.components) std::fill(image.samples.begin(), image.samples.end(), 1e6f);
        load_gop_bytes(volume, geometry, second, means);
        load_gop_bytes(fresh, geometry, second, fresh_means);

        for (int32_t k = 0; k < COMPONENT_COUNT; ++k) {
            SCOPED_TRACE(testing::Message() << "component " << k);
            EXPECT_EQ(means[k], fresh_means[k]);
            const Sample_Array& a = volume.components[k].samples;
            const Sample_Array& b = fresh.components[k].samples;
            ASSERT_EQ(a.size(), b.size());
            // The sizes are asserted first because this walks the second array for the length of
            // the first.
            const auto mismatch = std::mismatch(a.begin(), a.end(), b.begin());
            EXPECT_TRUE(mismatch.first == a.end()) << "first difference at index " << mismatch.first - a.begin();
        }

        // This replaces the coefficients with samples, so it comes after the comparison with the
        // fresh volume.
        reconstruct(volume, means);
        const Image_BW& y = volume.components[0];
        // Two equal volumes could still share wrong padding, so the largest magnitude outside the
        // 40 x 40 picture is checked by itself.
        float largest = 0.0f;
        for (int32_t f = 0; f < FRAMES_PER_GOP; ++f)
            for (int32_t r = 0; r < y.padded_rows; ++r)
                for (int32_t c = 0; c < y.padded_cols; ++c)
                    if (r >= side || c >= side) largest = std::max(largest, std::fabs(*y.at(f, r, c)));
        EXPECT_LT(largest, 0.005f) << "luma padding";
    }
}

// The input ends after two whole frames, the luma of the third, three rows of U and 7 samples. In
// 4:2:0 that is 4800 + 1600 + 60 + 7 = 6467 bytes, so position 6466 is the last one read from the
// clip and 6467 the first to read -1.
TEST(LoadGop, ShortInputReadsMinusOneFromTheFirstMissingSampleOn)
{
    const int32_t side = 40;
    for (const Chroma_Layout layout : BOTH_LAYOUTS) {
        SCOPED_TRACE(testing::PrintToString(layout));
        const std::vector<uint8_t> clip = generate_sample({side, side, FRAMES_PER_GOP, layout, 4});
        // Ends inside a row of frame 2's U plane; what follows is not input.
        const int64_t kept = 2 * frame_bytes(layout, side, side) + side * side + 3 * (side / 2) + 7;
        std::vector<uint8_t> bytes = clip;
        // The bytes past the end are made different from the expected -1, so reading them would be
        // noticed.
        std::fill(bytes.begin() + kept, bytes.end(), 200);

        Gop_Volume volume;
        int32_t means[COMPONENT_COUNT];
        load_gop_bytes(volume, picture_geometry(layout, side, side), bytes, static_cast<size_t>(kept), means);
        reconstruct(volume, means);

        // Walk the samples in file order.
        int64_t position = 0, wrong = 0;
        // The position counter follows the raw layout: frame by frame, the three components in
        // turn, nominal rows and columns only. Padding is not in the input and must not advance
        // it.
        for (int32_t f = 0; f < FRAMES_PER_GOP; ++f)
            for (int32_t k = 0; k < COMPONENT_COUNT; ++k) {
                const Image_BW& image = volume.components[k];
                for (int32_t r = 0; r < image.nominal_rows; ++r)
                    for (int32_t c = 0; c < image.nominal_cols; ++c, ++position) {
                        const int32_t want = position < kept ? clip[position] : -1;
                        // Rounding takes off the small error of the transform and its inverse,
                        // leaving the integer that was loaded.
                        const int32_t got = nearest_integer(*image.at(f, r, c));
                        if (got != want && wrong++ < 5)
                            ADD_FAILURE() << "sample " << position << " (frame " << f << ", component " << k
                                          << "): " << got << " instead of " << want;
                    }
            }
        // Confirms that the walk covered the clip exactly, so that no sample went unchecked.
        EXPECT_EQ(position, static_cast<int64_t>(clip.size()));
        EXPECT_EQ(wrong, 0);
    }
}
