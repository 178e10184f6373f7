// Descendant maxima of the coefficient tree and the top plane of a GOP.
#include "encoder/significance_magnitudes.h"

#include "core/executor.h"
#include "encoder/forward_transform.h"
#include "encoder/gop_loader.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

using namespace swell;

namespace {

// Names either a coefficient of the padded volume or an entry of the half-size maxima, since both
// use the same frame, row and column order. The defaulted equality is what lets std::find look an
// entry up in a list of expected ancestors.
struct Position {
    int32_t frame, row, col;
    bool operator==(const Position&) const = default;
};

// The tree as the codec defines it, one member at a time: the lowest band is
// Fl x Rl x Cl; a member of a level-3 group (inside twice the band, outside the band)
// descends from a root member; every other member from the member at half its
// coordinates.
struct Tree_Shape {
    // Size of the lowest band, the padded size halved LEVELS times in each dimension. A 32 x 32
    // luma component of 16 frames gives 2 x 4 x 4.
    int32_t band_frames, band_rows, band_cols;

    explicit Tree_Shape(const Image_BW& image)
        : band_frames(image.padded_frames >> LEVELS),
          band_rows(image.padded_rows >> LEVELS),
          band_cols(image.padded_cols >> LEVELS)
    {
    }
    // Ends every ancestor walk. Only upper bounds are tested, so coordinates must not be negative.
    bool in_lowest_band(const Position& p) const
    {
        return p.frame < band_frames && p.row < band_rows && p.col < band_cols;
    }
    // Call it only for positions outside the lowest band. Within the band all three offsets are 0
    // and member 0 of a root group would come back as its own parent, so a walk that did not stop
    // there would never end.
    Position parent(const Position& p) const
    {
        if (p.frame < 2 * band_frames && p.row < 2 * band_rows && p.col < 2 * band_cols) {
            // Each flag tells whether the position lies in the upper half of the doubled band in
            // that dimension. Together they select the group, and they also become the offsets of
            // the parent within its root group.
            const int32_t fo = p.frame >= band_frames, ro = p.row >= band_rows, co = p.col >= band_cols;
            // Clearing the low bit finds the 2 x 2 x 2 group, and subtracting the band size moves
            // it back into the band. With a 2 x 4 x 4 band, (2, 5, 1) has flags 1, 1, 0 and root
            // (0, 0, 0), so its parent is (1, 1, 0).
            const int32_t root_frame = (p.frame & ~1) - fo * band_frames;
            const int32_t root_row = (p.row & ~1) - ro * band_rows;
            const int32_t root_col = (p.col & ~1) - co * band_cols;
            return {root_frame + fo, root_row + ro, root_col + co};
        }
        // Halving drops one level at a time: with a 2 x 4 x 4 band, (9, 21, 6) goes to (4, 10, 3)
        // and then to (2, 5, 1), which is inside twice the band and takes the branch above.
        return {p.frame / 2, p.row / 2, p.col / 2};
    }
    // Member 0 has even coordinates in all three dimensions. No position outside the band has it
    // as parent, because at least one flag in parent() is then 1, so its entry is free to hold its
    // own magnitude.
    bool is_root_member_zero(const Position& p) const
    {
        return in_lowest_band(p) && p.frame % 2 == 0 && p.row % 2 == 0 && p.col % 2 == 0;
    }
};

// What every entry of the maxima must hold, computed by walking each coefficient's
// ancestors: members with descendants hold their descendants' largest magnitude,
// member 0 of a root group its own magnitude.
std::vector<float> expected_maxima(const Image_BW& image)
{
    const Tree_Shape tree(image);
    // Half the size in each dimension is enough: a parent is either in the lowest band or at
    // halved coordinates, so no ancestor lies outside this box.
    const int32_t frames = image.padded_frames / 2, rows = image.padded_rows / 2, cols = image.padded_cols / 2;
    std::vector<float> expected(static_cast<size_t>(frames) * rows * cols, 0.0f);
    // Row-major index, frame first and column last. maxima_match compares index by index, so the
    // computed maxima must use the same order. The cast comes first so that the product is formed
    // in size_t.
    auto entry = [&](const Position& p) -> float& {
        return expected[(static_cast<size_t>(p.frame) * rows + p.row) * cols + p.col];
    };
    for (int32_t f = 0; f < image.padded_frames; ++f)
        for (int32_t r = 0; r < image.padded_rows; ++r)
            for (int32_t c = 0; c < image.padded_cols; ++c) {
                const float magnitude = std::fabs(*image.at(f, r, c));
                Position p{f, r, c};
                // A root member 0 takes its own magnitude here and then skips the loop below.
                // Other root members also skip it, so their own magnitudes enter no entry.
                if (tree.is_root_member_zero(p)) entry(p) = std::max(entry(p), magnitude);
                // The coefficient's own entry is never touched, only those of its ancestors. A
                // level-1 coefficient raises three entries: one at level 2, one at level 3 and one
                // root member.
                while (!tree.in_lowest_band(p)) {
                    p = tree.parent(p);
                    entry(p) = std::max(entry(p), magnitude);
                }
            }
    return expected;
}

// Sets up a whole GOP whose samples stand for coefficients, so a test can write them directly
// without running the transform. Tests that write only a few values rely on the others being zero
// after setup.
void make_volume(Gop_Volume& volume, int32_t height, int32_t width, Chroma_Layout layout = Chroma_Layout::yuv420)
{
    setup_gop_volume(volume, picture_geometry(layout, height, width), FRAMES_PER_GOP);
    volume.levels = LEVELS;
}

void fill_noise(Gop_Volume& volume, uint32_t seed)
{
    uint32_t state = seed;
    for (Image_BW& image : volume.components)
        for (float& x : image.samples) {
            // The unsigned product wraps modulo 2^32, which is well defined, and the state runs on
            // from one component to the next, so the seed alone fixes the whole volume.
            state = state * 1664525u + 1013904223u;
            // Dropping 8 bits leaves 0 to 2^24 - 1; centring and scaling gives values from -8192
            // to just under 8192. Each fits a float exactly, so the noise has both signs and no
            // rounding.
            x = static_cast<float>(static_cast<int32_t>(state >> 8) - (1 << 23)) / 1024.0f;
        }
}

// Stops at the first difference and returns it as a message, so one wrong fold does not flood the
// log with a failure for every entry.
testing::AssertionResult maxima_match(const Descendant_Max_Volume& maxima, const Gop_Volume& volume)
{
    for (int32_t k = 0; k < COMPONENT_COUNT; ++k) {
        const std::vector<float> expected = expected_maxima(volume.components[k]);
        const Sample_Array& actual = maxima.components[k].maxima;
        // Must come before the loop, which indexes both arrays by the size of the expected one.
        if (actual.size() != expected.size())
            return testing::AssertionFailure() << "component " << k << " holds " << actual.size() << " entries, not "
                                               << expected.size();
        for (size_t i = 0; i < expected.size(); ++i) {
            // Bitwise comparison is possible because a maximum picks one of its inputs and rounds
            // nothing. It is stricter than ==, as a negative zero would not pass for zero.
            if (std::memcmp(&actual[i], &expected[i], sizeof(float)) != 0) {
                const Descendant_Max_Volume::Box& box = maxima.components[k];
                // Undoes the row-major index for the message: dividing by the plane gives the
                // frame, and the remainder splits into row and column.
                const size_t plane = static_cast<size_t>(box.rows) * box.cols;
                return testing::AssertionFailure()
                       << "component " << k << ", entry (frame " << i / plane << ", row " << i % plane / box.cols
                       << ", col " << i % box.cols << "): " << actual[i] << " instead of " << expected[i];
            }
        }
    }
    return testing::AssertionSuccess();
}

}  // namespace

// Sizes with unequal height and width would expose swapped rows and columns, and both chroma
// layouts vary the shape of the chroma boxes.
TEST(DescendantMaxima, HoldTheLargestDescendantMagnitudeOfEveryMember)
{
    struct Case {
        int32_t height, width;
    };
    // 40 x 40 pads luma to 48 x 48, a lowest band of 6 x 6.
    for (const Case& c : {Case{32, 32}, Case{40, 40}, Case{32, 64}, Case{64, 48}}) {
        for (const Chroma_Layout layout : BOTH_LAYOUTS) {
            SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " " << testing::PrintToString(layout));
            Gop_Volume volume;
            make_volume(volume, c.height, c.width, layout);
            fill_noise(volume, static_cast<uint32_t>(c.height * 1000 + c.width));
            Descendant_Max_Volume maxima;
            compute_descendant_maxima(maxima, volume);
            for (int32_t k = 0; k < COMPONENT_COUNT; ++k) {
                const Image_BW& image = volume.components[k];
                const Descendant_Max_Volume::Box& box = maxima.components[k];
                EXPECT_EQ(box.frames, image.padded_frames / 2);
                EXPECT_EQ(box.rows, image.padded_rows / 2);
                EXPECT_EQ(box.cols, image.padded_cols / 2);
            }
            EXPECT_TRUE(maxima_match(maxima, volume));
        }
    }
}

TEST(DescendantMaxima, AllZeroGopGivesZeroEverywhere)
{
    Gop_Volume volume;
    make_volume(volume, 40, 40);
    Descendant_Max_Volume maxima;
    EXPECT_EQ(compute_descendant_maxima(maxima, volume), 0);
    for (const Descendant_Max_Volume::Box& box : maxima.components) {
        // Needed beside the next check, since std::all_of is true for an empty range.
        EXPECT_FALSE(box.maxima.empty());
        EXPECT_TRUE(std::all_of(box.maxima.begin(), box.maxima.end(), [](float x) { return x == 0.0f; }));
    }
}

TEST(DescendantMaxima, SingleCoefficientRaisesOnlyItsAncestors)
{
    struct Case {
        int32_t component;
        Position at;
        std::vector<Position> raised;  // entries that take the magnitude
    };
    // 32 x 32 luma: lowest band 2 x 4 x 4, level-3 groups inside 4 x 8 x 8, level-2
    // inside 8 x 16 x 16, level 1 beyond.
    const Case cases[] = {
        // worked example: level 1 at (9, 21, 6) -> level 2 (4, 10, 3) -> level 3 (2, 5, 1)
        // -> member 6 of root group (0, 0, 0) at (1, 1, 0).
        {0, {9, 21, 6}, {{4, 10, 3}, {2, 5, 1}, {1, 1, 0}}},
        {0, {15, 31, 31}, {{7, 15, 15}, {3, 7, 7}, {1, 3, 3}}},
        {0, {0, 0, 17}, {{0, 0, 8}, {0, 0, 4}, {0, 0, 1}}},
        // Level 2 and level 3 members.
        {0, {5, 2, 9}, {{2, 1, 4}, {1, 0, 1}}},
        {0, {3, 6, 2}, {{1, 3, 2}}},
        // Root members: member 0 holds its own magnitude; members 1..7 hold only their
        // descendants', so nothing changes.
        {0, {0, 2, 2}, {{0, 2, 2}}},
        {0, {1, 3, 3}, {}},
        {1, {0, 0, 0}, {{0, 0, 0}}},
        // Chroma, level 1.
        {2, {8, 1, 1}, {{4, 0, 0}, {2, 0, 0}, {1, 0, 0}}},
    };
    // Exactly representable and written with a negative sign below, so an entry matches only if it
    // holds the magnitude, not the signed value.
    const float x = 37.5f;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "component " << c.component << " at (" << c.at.frame << ", " << c.at.row
                                        << ", " << c.at.col << ")");
        Gop_Volume volume;
        make_volume(volume, 32, 32);
        *volume.components[c.component].at(c.at.frame, c.at.row, c.at.col) = -x;
        Descendant_Max_Volume maxima;
        // Holds also for the case at (1, 3, 3), which raises no entry at all: the top plane
        // therefore has to count root members' own magnitudes, and cannot be read from the maxima
        // alone.
        EXPECT_EQ(compute_descendant_maxima(maxima, volume), 5);  // 2^5 <= 37.5 < 2^6
        for (int32_t k = 0; k < COMPONENT_COUNT; ++k) {
            const Descendant_Max_Volume::Box& box = maxima.components[k];
            for (int32_t f = 0; f < box.frames; ++f)
                for (int32_t r = 0; r < box.rows; ++r)
                    for (int32_t col = 0; col < box.cols; ++col) {
                        // The component is part of the test, so a value leaking into another
                        // component's maxima fails too.
                        const bool raised = k == c.component && std::find(c.raised.begin(), c.raised.end(),
                                                                          Position{f, r, col}) != c.raised.end();
                        EXPECT_EQ(maxima.at(k, f, r, col), raised ? x : 0.0f)
                            << "component " << k << " entry (" << f << ", " << r << ", " << col << ")";
                    }
        }
    }
}

TEST(TopPlane, IsTheExponentOfTheLargestMagnitudeRaisedToZero)
{
    struct Case {
        float largest;
        int32_t top_plane;
    };
    std::vector<Case> cases = {
        {1.5f, 0}, {1.0f, 0}, {0.75f, 0}, {std::nextafter(1.0f, 0.0f), 0},
        // The formula gives a negative exponent at or below one half: raised to 0.
        {0.5f, 0}, {0.25f, 0}, {1e-30f, 0}, {-3.0f, 1}, {2896.27f, 11},
    };
    // Checks both sides of each power of two: 2^k belongs to plane k, while the next float below
    // it must stay in k - 1. A logarithm rounded up to k would fail here.
    for (int32_t k = 1; k <= 30; ++k) {
        const float power = std::ldexp(1.0f, k);
        cases.push_back({power, k});
        cases.push_back({std::nextafter(power, 0.0f), k - 1});
        cases.push_back({-power, k});
    }
    Gop_Volume volume;
    make_volume(volume, 32, 32);
    Descendant_Max_Volume maxima;
    // Moves the largest value through components and positions. For 5 it is component 2 at (5, 3,
    // 9). The remainders by 16 keep rows and columns inside the 16 x 16 chroma planes of this
    // size.
    int32_t gop = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "largest magnitude " << c.largest);
        // Anywhere in the GOP, and alongside smaller ones.
        float* at = volume.components[gop % 3].at(gop % 16, (gop * 7) % 16, (gop * 5) % 16);
        *volume.components[0].at(3, 3, 3) = c.largest / 4;
        *at = c.largest;
        EXPECT_EQ(compute_descendant_maxima(maxima, volume), c.top_plane);
        *at = 0.0f;
        // The position was cleared just before, as the volume is shared by all cases and a larger
        // value left behind would hide the next, smaller one.
        ++gop;
    }
}

// A constant component has no detail, so its energy sits in the lowest band and goes with the
// mean. Plane 0 means that whatever rounding leaves is below 2; without remove_mean the grey level
// itself would set the plane.
TEST(TopPlane, FlatGreyGopStartsAtPlaneZero)
{
    Gop_Volume volume;
    make_volume(volume, 32, 32);
    for (int32_t k = 0; k < COMPONENT_COUNT; ++k) {
        Image_BW& image = volume.components[k];
        std::fill(image.samples.begin(), image.samples.end(), k == 0 ? 128.0f : 100.0f);
        forward_transform(volume, k);
        remove_mean(volume, k);
    }
    Descendant_Max_Volume maxima;
    EXPECT_EQ(compute_descendant_maxima(maxima, volume), 0);
}

TEST(DescendantMaxima, SecondGopGetsWhatItWouldGetAsTheFirst)
{
    struct Case {
        int32_t height, width;
    };
    for (const Case& c : {Case{32, 32}, Case{40, 40}}) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        Gop_Volume volume;
        make_volume(volume, c.height, c.width);
        fill_noise(volume, 21);
        Descendant_Max_Volume reused;
        const int32_t first_top = compute_descendant_maxima(reused, volume);

        // The second GOP is nearly empty: stale maxima of the first would show.
        for (Image_BW& image : volume.components) std::fill(image.samples.begin(), image.samples.end(), 0.0f);
        *volume.components[0].at(12, 1, 2) = 3.0f;
        *volume.components[2].at(0, 1, 1) = 0.75f;
        // Taken between the two calls, so that an unchanged pointer shows that the second fold
        // wrote into the same storage.
        const float* storage = reused.components[0].maxima.data();
        const int32_t second_top = compute_descendant_maxima(reused, volume);
        Descendant_Max_Volume fresh;
        EXPECT_EQ(second_top, compute_descendant_maxima(fresh, volume));
        // The largest magnitude is 3, and 2^1 <= 3 < 2^2. The 0.75 sits on a root member other
        // than member 0, so it changes no entry.
        EXPECT_EQ(second_top, 1);
        // Guards the test itself: a top plane carried over from the first GOP could only be
        // noticed if it was higher.
        EXPECT_GT(first_top, second_top);
        EXPECT_EQ(reused.components[0].maxima.data(), storage) << "reallocated";
        for (int32_t k = 0; k < COMPONENT_COUNT; ++k)
            EXPECT_EQ(reused.components[k].maxima, fresh.components[k].maxima) << "component " << k;
        EXPECT_TRUE(maxima_match(reused, volume));
    }
}

TEST(DescendantMaxima, FollowTheVolumeToAnotherGeometry)
{
    // One set of maxima through a size change and a layout change: each time it has
    // the new volume's boxes and values, as a fresh one would.
    struct Step {
        int32_t height, width;
        Chroma_Layout layout;
    };
    // Lives outside the loop so that it grows, changes chroma shape and shrinks again, carrying
    // its old contents into each step.
    Descendant_Max_Volume reused;
    uint32_t seed = 5;
    for (const Step& step : {Step{32, 32, Chroma_Layout::yuv420}, Step{64, 48, Chroma_Layout::yuv420},
                             Step{64, 48, Chroma_Layout::yuv422}, Step{32, 32, Chroma_Layout::yuv420}}) {
        SCOPED_TRACE(testing::Message() << step.width << "x" << step.height << " "
                                        << testing::PrintToString(step.layout));
        Gop_Volume volume;
        make_volume(volume, step.height, step.width, step.layout);
        // A new seed for each step gives the last 32 x 32 volume other values than the first, so
        // maxima left from the first step cannot pass.
        fill_noise(volume, seed++);
        Descendant_Max_Volume fresh;
        EXPECT_EQ(compute_descendant_maxima(reused, volume), compute_descendant_maxima(fresh, volume));
        for (int32_t k = 0; k < COMPONENT_COUNT; ++k) {
            // Boxes of different shape can hold equally many entries, so the row count is compared
            // as well as the values.
            EXPECT_EQ(reused.components[k].rows, fresh.components[k].rows) << "component " << k;
            EXPECT_EQ(reused.components[k].maxima, fresh.components[k].maxima) << "component " << k;
        }
        EXPECT_TRUE(maxima_match(reused, volume));
    }
}

// The encoder folds the maxima beside the transform, pair by pair and, for the
// level-3 members, frame by frame as the pairs they read are done, in whatever order
// the threads finish them: the maxima and the top plane are those of one fold over
// the transformed volume.
TEST(DescendantMaxima, FoldedBesideTheTransformTheyMatchOneFoldAfterIt)
{
    struct Case {
        int32_t height, width;
    };
    Executor three(3);
    // Never reset, so each run loads different pictures.
    uint32_t state = 99;
    for (const Case& c : {Case{40, 40}, Case{64, 48}, Case{72, 104}}) {
        for (const Chroma_Layout layout : BOTH_LAYOUTS) {
            // Runs the same sequence without an executor and with three threads; the results must
            // not depend on which one does the work.
            for (Executor* executor : {static_cast<Executor*>(nullptr), &three}) {
                SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " " << testing::PrintToString(layout)
                                                << (executor ? ", 3 threads" : ""));
                const Gop_Threads threads{executor};
                const Picture_Geometry geometry = picture_geometry(layout, c.height, c.width);
                std::vector<uint8_t> bytes(static_cast<size_t>(frame_bytes(layout, c.height, c.width)));
                Gop_Volume volume;
                begin_gop_load(volume, geometry);
                for (int32_t f = 0; f < FRAMES_PER_GOP; ++f) {
                    for (uint8_t& b : bytes) {
                        state = state * 1664525u + 1013904223u;
                        b = static_cast<uint8_t>(state >> 24);
                    }
                    // The calls have a fixed order: begin_gop_load, each frame, finish_gop_load,
                    // then finish_descendant_maxima. The byte buffer is refilled as soon as this
                    // returns.
                    load_frame(volume, f, bytes, bytes.size(), threads);
                }
                Descendant_Max_Volume maxima;
                int32_t means[COMPONENT_COUNT];
                // Passing the maxima here makes the fold run along with the rest of the transform;
                // the next call completes them and gives the top plane.
                finish_gop_load(volume, means, threads, &maxima);
                const int32_t top = finish_descendant_maxima(maxima, volume);
                // The expected values are walked from the volume as it now stands, so this must
                // follow finish_gop_load, when the samples are final coefficients.
                EXPECT_TRUE(maxima_match(maxima, volume));
                // A separate fold over the finished volume. Only its top plane is compared, as the
                // entries were already checked against the ancestor walk.
                Descendant_Max_Volume after;
                EXPECT_EQ(top, compute_descendant_maxima(after, volume));
            }
        }
    }
}
