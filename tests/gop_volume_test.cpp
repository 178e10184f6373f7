// Component geometry, allocation and reuse of the GOP volume, and the decoder's checks.
#include "core/gop_volume.h"
#include "core/executor.h"

#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <thread>
#include <vector>

using namespace swell;

namespace {

// One picture size with the plane sizes expected from it, rows before columns throughout. Chroma
// has half the luma width in both layouts and half the height only in 4:2:0: a 40 x 40 picture has
// chroma of 40 x 20 padded to 48 x 32, or 20 x 20 padded to 32 x 32.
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

// Writes the padding as well as the picture, since samples holds the whole padded component.
void fill_all(Gop_Volume& volume, float value)
{
    for (Image_BW& image : volume.components) std::fill(image.samples.begin(), image.samples.end(), value);
}

// Counts over all three components, padding included. The comparison is exact, which suits the
// callers: 0, 7.25 and 123.5 are all exact as floats.
int64_t count_not_equal(const Gop_Volume& volume, float value)
{
    int64_t count = 0;
    for (const Image_BW& image : volume.components)
        for (float x : image.samples) count += x != value;
    return count;
}

// The volume set up for a picture as both sides set it up.
void set_up(Gop_Volume& volume, Chroma_Layout layout, int32_t rows, int32_t cols)
{
    setup_gop_volume(volume, picture_geometry(layout, rows, cols), FRAMES_PER_GOP);
}

}  // namespace

// Checks each size in both layouts against the table, and checks that the volume, its byte count,
// plane_size and frame_bytes all agree on it.
TEST(GopVolumeGeometry, PadsLumaToSixteenAndChromaPerLayout)
{
    for (const Geometry_Case& c : GEOMETRY_CASES) {
        for (const Chroma_Layout layout : BOTH_LAYOUTS) {
            SCOPED_TRACE(testing::Message() << c.cols << "x" << c.rows << " " << testing::PrintToString(layout));
            const bool half_height = layout == Chroma_Layout::yuv420;
            const int32_t chroma_rows = half_height ? c.c420_rows : c.c422_rows;
            const int32_t chroma_cols = half_height ? c.c420_cols : c.c422_cols;
            const int32_t padded_rows = half_height ? c.p420_rows : c.p422_rows;
            const int32_t padded_cols = half_height ? c.p420_cols : c.p422_cols;
            // One row per component: nominal rows and columns, then padded. The two chroma
            // components share the same figures.
            const int32_t expected[COMPONENT_COUNT][4] = {
                {c.rows, c.cols, c.y_rows, c.y_cols},
                {chroma_rows, chroma_cols, padded_rows, padded_cols},
                {chroma_rows, chroma_cols, padded_rows, padded_cols},
            };
            const Picture_Geometry geometry = picture_geometry(layout, c.rows, c.cols);
            Gop_Volume volume;
            // True reports that storage was allocated, as it must be for a volume that had none.
            EXPECT_TRUE(setup_gop_volume(volume, geometry, FRAMES_PER_GOP));
            EXPECT_EQ(volume.geometry, geometry);
            // The byte count uses padded sizes. For 144 x 176 in 4:2:0 it is 4 * 16 * (144 * 176 +
            // 2 * 80 * 96) = 2605056.
            EXPECT_EQ(gop_volume_bytes(geometry),
                      static_cast<int64_t>(sizeof(float)) * FRAMES_PER_GOP *
                          (c.y_rows * c.y_cols + 2 * padded_rows * padded_cols));
            // The raw frame layout of the public header is the nominal geometry.
            EXPECT_EQ(frame_bytes(layout, c.rows, c.cols), c.rows * c.cols + 2 * chroma_rows * chroma_cols);
            for (int32_t k = 0; k < COMPONENT_COUNT; ++k) {
                SCOPED_TRACE(testing::Message() << "component " << k);
                const Image_BW& image = volume.components[k];
                EXPECT_EQ(image.nominal_rows, expected[k][0]);
                EXPECT_EQ(image.nominal_cols, expected[k][1]);
                EXPECT_EQ(image.padded_rows, expected[k][2]);
                EXPECT_EQ(image.padded_cols, expected[k][3]);
                EXPECT_EQ(image.nominal_frames, FRAMES_PER_GOP);
                EXPECT_EQ(image.padded_frames, FRAMES_PER_GOP);
                // plane_size gives the raw plane without padding, so it is compared with the
                // nominal columns of the table.
                const Plane_Size plane = plane_size(layout, c.rows, c.cols, k);
                EXPECT_EQ(plane.height, expected[k][0]);
                EXPECT_EQ(plane.width, expected[k][1]);
                EXPECT_EQ(image.samples.size(),
                          static_cast<size_t>(FRAMES_PER_GOP) * expected[k][2] * expected[k][3]);
                // The subband tree walks the lowest band in 2x2x2 groups.
                EXPECT_EQ((image.padded_rows >> LEVELS) % 2, 0);
                EXPECT_EQ((image.padded_cols >> LEVELS) % 2, 0);
            }
            // Storage must read 0 in the padding too, before anything has been loaded.
            EXPECT_EQ(count_not_equal(volume, 0.0f), 0);
        }
    }
}

// Three halvings take 16 frames, 288 rows and 352 columns to 2, 36 and 44.
TEST(GopVolumeGeometry, LowestBandOfCifLumaIsTwoByThirtySixByFortyFour)
{
    Gop_Volume volume;
    set_up(volume, Chroma_Layout::yuv420, 288, 352);
    EXPECT_EQ(volume.levels, 3);
    const Image_BW& y = volume.components[0];
    EXPECT_EQ(y.padded_frames >> volume.levels, 2);
    EXPECT_EQ(y.padded_rows >> volume.levels, 36);
    EXPECT_EQ(y.padded_cols >> volume.levels, 44);
}

// Samples lie frame by frame, row by row, with the padded sizes as strides. In the 48 x 48 luma,
// frame 1, row 2, column 3 is at (48 + 2) * 48 + 3 = 2403, and the last coordinates must reach the
// last sample.
TEST(GopVolumeGeometry, CoefficientAtIndexesComponentFrameRowColumn)
{
    for (const Chroma_Layout layout : BOTH_LAYOUTS) {
        SCOPED_TRACE(testing::PrintToString(layout));
        Gop_Volume volume;
        set_up(volume, layout, 40, 40);
        for (int32_t k = 0; k < COMPONENT_COUNT; ++k) {
            Image_BW& image = volume.components[k];
            const int32_t f = 15, r = image.padded_rows - 1, c = image.padded_cols - 1;
            EXPECT_EQ(coefficient_at(volume, k, f, r, c), &image.samples.back());
            EXPECT_EQ(coefficient_at(volume, k, 1, 2, 3),
                      image.samples.data() + (image.padded_rows + 2) * image.padded_cols + 3);
        }
    }
}

// Both sides must be at least 32 and a multiple of 8; either one failing is enough to refuse the
// size.
TEST(GopVolumeDecoderChecks, RejectsLumaSizesBelowThirtyTwoOrOffTheEightGrid)
{
    struct Case {
        int32_t rows, cols;
    };
    // Each rule is tried on rows and on columns: 24 is on the grid but too small, 36 is large
    // enough but off it. 0 and -32 are multiples of 8, so it is the lower limit that has to stop
    // them.
    const Case rejected[] = {{24, 64}, {36, 64}, {64, 24}, {64, 36}, {0, 64}, {-32, 64}, {16, 16}};
    for (const Case& c : rejected) {
        SCOPED_TRACE(testing::Message() << c.rows << " rows, " << c.cols << " cols");
        EXPECT_CODEC_ERROR(check_decoder_geometry(c.rows, c.cols), Error_Code::invalid_dimension);
    }
    // 40 and 56 are multiples of 8 but not of 16. They pass, because the volume's padding makes up
    // the rest.
    const Case accepted[] = {{32, 32}, {32, 40}, {40, 32}, {48, 56}, {8192, 8192}};
    for (const Case& c : accepted) {
        SCOPED_TRACE(testing::Message() << c.rows << " rows, " << c.cols << " cols");
        EXPECT_NO_THROW(check_decoder_geometry(c.rows, c.cols));
    }
}

// check_decoder_geometry would refuse 24 x 36, yet setup accepts it and pads it to 32 x 48.
TEST(GopVolumeSetup, TakesAnySize)
{
    // The size checks belong to the encoder's settings and the decoder's header.
    Gop_Volume volume;
    EXPECT_TRUE(setup_gop_volume(volume, picture_geometry(Chroma_Layout::yuv420, 24, 36), FRAMES_PER_GOP));
    EXPECT_EQ(volume.components[0].padded_rows, 32);
    EXPECT_EQ(volume.components[0].padded_cols, 48);
}

TEST(GopVolumeReuse, SameGeometryKeepsTheStorageAndItsContents)
{
    Gop_Volume volume;
    set_up(volume, Chroma_Layout::yuv422, 40, 40);
    // The addresses are kept so that later setups can be shown to reuse the same storage instead
    // of allocating equal storage elsewhere.
    const float* data[COMPONENT_COUNT];
    for (int32_t k = 0; k < COMPONENT_COUNT; ++k) data[k] = volume.components[k].samples.data();
    fill_all(volume, 7.25f);

    for (int32_t gop = 1; gop < 3; ++gop) {
        SCOPED_TRACE(testing::Message() << "GOP " << gop);
        // False means that nothing was allocated. A caller that needs zeros then has to clear the
        // volume itself.
        EXPECT_FALSE(setup_gop_volume(volume, picture_geometry(Chroma_Layout::yuv422, 40, 40), FRAMES_PER_GOP));
        for (int32_t k = 0; k < COMPONENT_COUNT; ++k) EXPECT_EQ(volume.components[k].samples.data(), data[k]);
        // Not cleared: the loader overwrites what it needs, the decoder clears it.
        EXPECT_EQ(count_not_equal(volume, 7.25f), 0);
    }
    // Clearing writes zeros in place, so the addresses stay as they were.
    clear_gop_volume(volume);
    for (int32_t k = 0; k < COMPONENT_COUNT; ++k) EXPECT_EQ(volume.components[k].samples.data(), data[k]);
    EXPECT_EQ(count_not_equal(volume, 0.0f), 0);
}

// Each step ends by filling the volume with a nonzero value, so samples carried over into the next
// geometry would be counted.
TEST(GopVolumeReuse, AnotherGeometryAllocatesZeroedStorage)
{
    // Another size, the other layout at the same size, and back: each is a new
    // geometry whose storage reads 0 everywhere, padding included.
    struct Step {
        Chroma_Layout layout;
        int32_t rows, cols;
    };
    // The last step returns to the geometry of the second. It must be set up anew as well, since
    // the volume held another one in between.
    const Step steps[] = {{Chroma_Layout::yuv420, 40, 40},
                          {Chroma_Layout::yuv420, 64, 48},
                          {Chroma_Layout::yuv422, 64, 48},
                          {Chroma_Layout::yuv420, 64, 48}};
    Gop_Volume volume;
    for (const Step& step : steps) {
        SCOPED_TRACE(testing::Message() << step.rows << "x" << step.cols << " " << testing::PrintToString(step.layout));
        const Picture_Geometry geometry = picture_geometry(step.layout, step.rows, step.cols);
        EXPECT_TRUE(setup_gop_volume(volume, geometry, FRAMES_PER_GOP));
        EXPECT_EQ(volume.geometry, geometry);
        // The layout alone changes this figure: at 64 x 48 the chroma has 32 rows in 4:2:0 and 64
        // in 4:2:2.
        EXPECT_EQ(volume.components[1].nominal_rows, plane_size(step.layout, step.rows, step.cols, 1).height);
        EXPECT_EQ(count_not_equal(volume, 0.0f), 0);
        fill_all(volume, 123.5f);
    }
}

// Touching pages early must not change what they hold. Every size is tried with no executor, where
// the calling thread does the work, and with an executor of three.
TEST(GopVolumeMemory, FreshPagesTouchedStillReadZeroToTheLastByte)
{
    // From the heap, from the kernel with a last piece shorter than a huge page, and
    // several whole pieces; on the calling thread and split among three.
    const size_t sizes[] = {size_t{1} << 10, (size_t{4} << 20) + 12, size_t{6} << 20};
    Executor executor(3);
    for (const size_t bytes : sizes) {
        for (Executor* pool : {static_cast<Executor*>(nullptr), &executor}) {
            SCOPED_TRACE(testing::Message() << bytes << " bytes, " << (pool ? 3 : 1) << " threads");
            auto* memory = static_cast<uint8_t*>(allocate_zeroed(bytes));
            touch_fresh_pages(memory, bytes, Gop_Threads{pool});
            // Counts over the exact length, so a wrong byte in the short tail is found as well.
            EXPECT_EQ(std::count(memory, memory + bytes, uint8_t{0}), static_cast<std::ptrdiff_t>(bytes));
            // The release takes the same byte count as the allocation, so the two must be kept
            // equal.
            release_zeroed(memory, bytes);
        }
    }
}

TEST(GopVolumeMemory, FreshPagesTakenByOtherThreadsAreAllInOnceFinished)
{
    // Three threads take pieces while the caller finishes: once finish() returns no
    // touch is left to land on what the caller writes next.
    const size_t sizes[] = {size_t{1} << 10, (size_t{4} << 20) + 12, size_t{6} << 20};
    std::vector<uint8_t*> memory;
    Fresh_Pages fresh;
    for (const size_t bytes : sizes) {
        memory.push_back(static_cast<uint8_t*>(allocate_zeroed(bytes)));
        // All blocks are added before any helper starts, so the threads share a list that no
        // longer grows.
        fresh.add(memory.back(), bytes);
    }
    std::vector<std::thread> helpers;
    for (int i = 0; i < 3; ++i)
        helpers.emplace_back([&] {
            // Each call takes one piece, and the loop ends when the call reports that none is
            // left.
            while (fresh.touch_piece()) {
            }
        });
    // Returning is not enough if a helper is still working on a piece it took: that piece has to
    // be complete as well, because the next line writes to the same memory.
    fresh.finish();
    // The helpers have not been joined yet, on purpose. A touch that landed now could put a 0 over
    // a 7, and the count below would come out short.
    for (size_t i = 0; i < memory.size(); ++i) std::fill_n(memory[i], sizes[i], uint8_t{7});
    // The helpers refer to fresh, so they must end before it goes out of scope, and joining them
    // before the count means that no late write can be missed.
    for (std::thread& helper : helpers) helper.join();
    fresh.finish();  // nothing left: returns at once
    for (size_t i = 0; i < memory.size(); ++i) {
        EXPECT_EQ(std::count(memory[i], memory[i] + sizes[i], uint8_t{7}), static_cast<std::ptrdiff_t>(sizes[i]));
        release_zeroed(memory[i], sizes[i]);
    }
}
