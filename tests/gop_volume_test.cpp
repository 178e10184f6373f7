// Component geometry, allocation and reuse of the GOP volume, and the decoder's checks.
#include "core/gop_volume.h"

#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

struct Geometry_Case {
    int32_t rows, cols;                          // luma, as on the command line
    int32_t y_rows, y_cols;                      // luma padded
    int32_t c422_rows, c422_cols, p422_rows, p422_cols;  // chroma nominal and padded, 4:2:2
    int32_t c420_rows, c420_cols, p420_rows, p420_cols;  // chroma nominal and padded, 4:2:0
};

// Luma pads to a multiple of 16 at every size, so that the lowest band has an even
// number of rows and columns; 40, 120 and 200 would otherwise give odd bands.
const Geometry_Case GEOMETRY_CASES[] = {
    {144, 176, 144, 176, 144, 88, 144, 96, 72, 88, 80, 96},
    {288, 352, 288, 352, 288, 176, 288, 176, 144, 176, 144, 176},
    {480, 720, 480, 720, 480, 360, 480, 368, 240, 360, 240, 368},
    {360, 640, 368, 640, 360, 320, 368, 320, 180, 320, 192, 320},
    {32, 32, 32, 32, 32, 16, 32, 16, 16, 16, 16, 16},
    {40, 40, 48, 48, 40, 20, 48, 32, 20, 20, 32, 32},
    {120, 200, 128, 208, 120, 100, 128, 112, 60, 100, 64, 112},
    {264, 48, 272, 48, 264, 24, 272, 32, 132, 24, 144, 32},
};

void fill_all(Gop_Volume& volume, float value)
{
    for (Image_BW& image : volume.components) std::fill(image.samples.begin(), image.samples.end(), value);
}

}  // namespace

TEST(GopVolumeGeometry, PadsLumaToSixteenAndChromaPerVariant)
{
    for (const Geometry_Case& c : GEOMETRY_CASES) {
        SCOPED_TRACE(testing::Message() << c.cols << "x" << c.rows);
        for (Program_Side side : {Program_Side::encoder, Program_Side::decoder}) {
            Gop_Volume volume;
            setup_gop_volume(volume, c.rows, c.cols, FRAMES_PER_GOP, 1, 0, side);
            const int32_t chroma_rows = CHROMA_HALF_HEIGHT ? c.c420_rows : c.c422_rows;
            const int32_t chroma_cols = CHROMA_HALF_HEIGHT ? c.c420_cols : c.c422_cols;
            const int32_t padded_rows = CHROMA_HALF_HEIGHT ? c.p420_rows : c.p422_rows;
            const int32_t padded_cols = CHROMA_HALF_HEIGHT ? c.p420_cols : c.p422_cols;
            const int32_t expected[COMPONENT_COUNT][4] = {
                {c.rows, c.cols, c.y_rows, c.y_cols},
                {chroma_rows, chroma_cols, padded_rows, padded_cols},
                {chroma_rows, chroma_cols, padded_rows, padded_cols},
            };
            for (int32_t k = 0; k < COMPONENT_COUNT; ++k) {
                SCOPED_TRACE(testing::Message() << "component " << k);
                const Image_BW& image = volume.components[k];
                EXPECT_EQ(image.nominal_rows, expected[k][0]);
                EXPECT_EQ(image.nominal_cols, expected[k][1]);
                EXPECT_EQ(image.padded_rows, expected[k][2]);
                EXPECT_EQ(image.padded_cols, expected[k][3]);
                EXPECT_EQ(image.nominal_frames, FRAMES_PER_GOP);
                EXPECT_EQ(image.padded_frames, FRAMES_PER_GOP);
                EXPECT_EQ(image.samples.size(),
                          static_cast<size_t>(FRAMES_PER_GOP) * expected[k][2] * expected[k][3]);
                // The subband tree walks the lowest band in 2x2x2 groups.
                EXPECT_EQ((image.padded_rows >> LEVELS) % 2, 0);
                EXPECT_EQ((image.padded_cols >> LEVELS) % 2, 0);
                bool all_zero = true;
                for (float x : image.samples) all_zero = all_zero && x == 0.0f;
                EXPECT_TRUE(all_zero);
            }
        }
    }
}

TEST(GopVolumeGeometry, LowestBandOfCifLumaIsTwoByThirtySixByFortyFour)
{
    Gop_Volume volume;
    setup_gop_volume(volume, 288, 352, FRAMES_PER_GOP, 1, 0, Program_Side::decoder);
    EXPECT_EQ(volume.levels, 3);
    const Image_BW& y = volume.components[0];
    EXPECT_EQ(y.padded_frames >> volume.levels, 2);
    EXPECT_EQ(y.padded_rows >> volume.levels, 36);
    EXPECT_EQ(y.padded_cols >> volume.levels, 44);
}

TEST(GopVolumeGeometry, CoefficientAtIndexesFrameRowColumnOfEachComponent)
{
    Gop_Volume volume;
    setup_gop_volume(volume, 40, 40, FRAMES_PER_GOP, 1, 0, Program_Side::encoder);
    for (int32_t k = 0; k < COMPONENT_COUNT; ++k) {
        Image_BW& image = volume.components[k];
        const int32_t f = 15, r = image.padded_rows - 1, c = image.padded_cols - 1;
        EXPECT_EQ(coefficient_at(volume, r, c, f, k), &image.samples.back());
        EXPECT_EQ(coefficient_at(volume, 2, 3, 1, k),
                  image.samples.data() + (image.padded_rows + 2) * image.padded_cols + 3);
    }
}

TEST(GopVolumeDecoderChecks, RejectsLumaSizesBelowThirtyTwoOrOffTheEightGrid)
{
    struct Case {
        int32_t rows, cols;
    };
    const Case rejected[] = {{24, 64}, {36, 64}, {64, 24}, {64, 36}, {0, 64}, {-32, 64}, {16, 16}};
    for (const Case& c : rejected) {
        SCOPED_TRACE(testing::Message() << c.rows << " rows, " << c.cols << " cols");
        EXPECT_EXIT(
            {
                Gop_Volume volume;
                setup_gop_volume(volume, c.rows, c.cols, FRAMES_PER_GOP, 1, 0, Program_Side::decoder);
            },
            testing::ExitedWithCode(1), testing::Eq(framed_error("invalid Image_BW dimension")));
    }
    const Case accepted[] = {{32, 32}, {32, 40}, {40, 32}, {48, 56}};
    for (const Case& c : accepted) {
        SCOPED_TRACE(testing::Message() << c.rows << " rows, " << c.cols << " cols");
        Gop_Volume volume;
        setup_gop_volume(volume, c.rows, c.cols, FRAMES_PER_GOP, 1, 0, Program_Side::decoder);
        EXPECT_EQ(volume.components[0].nominal_rows, c.rows);
        EXPECT_EQ(volume.levels, 3);
    }
}

TEST(GopVolumeDecoderChecks, RejectsBytesPerSampleOutsideOneToTwo)
{
    for (int32_t bytes : {0, 3, -1}) {
        SCOPED_TRACE(testing::Message() << bytes << " bytes per sample");
        // The byte count is checked first, even when the size is wrong as well.
        for (int32_t rows : {32, 24}) {
            EXPECT_EXIT(
                {
                    Gop_Volume volume;
                    setup_gop_volume(volume, rows, 32, FRAMES_PER_GOP, bytes, 0, Program_Side::decoder);
                },
                testing::ExitedWithCode(1), testing::Eq(framed_error("Invalid number of Image_BW bytes")));
        }
    }
    for (int32_t bytes : {1, 2}) {
        Gop_Volume volume;
        setup_gop_volume(volume, 32, 32, FRAMES_PER_GOP, bytes, 0, Program_Side::decoder);
        EXPECT_EQ(volume.bytes_per_sample, bytes);
    }
}

TEST(GopVolumeEncoderSetup, ChecksNothing)
{
    // The encoder's limits are its driver's; its volume set-up takes any size.
    Gop_Volume volume;
    setup_gop_volume(volume, 24, 36, FRAMES_PER_GOP, 1, 0, Program_Side::encoder);
    EXPECT_EQ(volume.components[0].padded_rows, 32);
    EXPECT_EQ(volume.components[0].padded_cols, 48);
}

TEST(GopVolumeLaterGops, DecoderClearsEveryFloatIncludingPadding)
{
    Gop_Volume volume;
    setup_gop_volume(volume, 40, 40, FRAMES_PER_GOP, 1, 0, Program_Side::decoder);
    const float* data[COMPONENT_COUNT];
    for (int32_t k = 0; k < COMPONENT_COUNT; ++k) data[k] = volume.components[k].samples.data();
    fill_all(volume, 123.5f);

    setup_gop_volume(volume, 40, 40, FRAMES_PER_GOP, 1, 1, Program_Side::decoder);
    for (int32_t k = 0; k < COMPONENT_COUNT; ++k) {
        SCOPED_TRACE(testing::Message() << "component " << k);
        const Image_BW& image = volume.components[k];
        EXPECT_EQ(image.samples.data(), data[k]);
        int64_t nonzero = 0;
        for (float x : image.samples) nonzero += x != 0.0f;
        EXPECT_EQ(nonzero, 0);
    }
}

TEST(GopVolumeLaterGops, EncoderReusesTheStorageOfTheFirstGop)
{
    Gop_Volume volume;
    setup_gop_volume(volume, 40, 40, FRAMES_PER_GOP, 1, 0, Program_Side::encoder);
    const float* data[COMPONENT_COUNT];
    size_t size[COMPONENT_COUNT];
    for (int32_t k = 0; k < COMPONENT_COUNT; ++k) {
        data[k] = volume.components[k].samples.data();
        size[k] = volume.components[k].samples.size();
    }
    fill_all(volume, 7.25f);

    for (int32_t gop = 1; gop < 3; ++gop) {
        setup_gop_volume(volume, 40, 40, FRAMES_PER_GOP, 1, gop, Program_Side::encoder);
        for (int32_t k = 0; k < COMPONENT_COUNT; ++k) {
            SCOPED_TRACE(testing::Message() << "GOP " << gop << ", component " << k);
            const Image_BW& image = volume.components[k];
            EXPECT_EQ(image.samples.data(), data[k]);
            EXPECT_EQ(image.samples.size(), size[k]);
            // Not reallocated, not cleared: the loader overwrites what it needs.
            int64_t changed = 0;
            for (float x : image.samples) changed += x != 7.25f;
            EXPECT_EQ(changed, 0);
        }
    }
}
