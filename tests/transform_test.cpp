// The forward and inverse 3D transforms, compared with a plain one-line-at-a-time
// version, and frame output: mean restore, sample rounding, the bytes written.
#include "decoder/frame_output.h"
#include "decoder/inverse_transform.h"
#include "encoder/forward_transform.h"
#include "encoder/gop_loader.h"

#include "core/dsp/kernels.h"
#include "core/executor.h"
#include "core/filter_bank.h"
#include "core/numeric.h"
#include "tests/gop_helpers.h"
#include "tests/test_support.h"
#include "tools/sample_generator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

using namespace swell;

namespace {

// Checks the block transforms against Plain_Transform, a slow reference that filters one line at a
// time, and then the steps that turn coefficients into output bytes. The comparison tests give
// both sides the same input, run the library call on one and the reference on the other, and
// demand equal bits after each direction they run. The round-trip tests need no reference: they
// compare the result with the input, within a tolerance. Inputs come from seeded generators, so a
// failure repeats on the next run. Transforms work in place, so tests copy or refill whatever they
// still need afterwards.
constexpr int32_t GUARD_FLOATS = 64;
// Lies outside the 0 to 255 that shape_component writes, so a sample stored over a guard shows. A
// float holds it exactly, so guards_intact can use ==.
constexpr float GUARD = -12345.0f;

// generated takes the luma planes of a generate_sample clip; noise takes the top byte of a linear
// congruential sequence.
enum class Fill { generated, noise };

// rows and cols become the padded size directly, so both must divide by 8 to be halved evenly
// three times.
struct Shape_Case {
    int32_t rows, cols;
    Fill fill;
};

// Padded rows of 40 and 48 give lines of 40/20/10 and 48/24/12; 8 and 16 give
// deepest lines of 2 samples, 32 of 4; 176 and 72 leave a partial block of lanes.
const Shape_Case SHAPES[] = {
    {48, 48, Fill::generated}, {40, 24, Fill::generated}, {40, 72, Fill::noise},  {16, 16, Fill::noise},
    {8, 8, Fill::generated},   {32, 16, Fill::noise},     {16, 40, Fill::generated}, {144, 176, Fill::generated},
};

// Gives component 0 of the volume the padded size rows x cols, filled with 8-bit
// values, followed by guard floats that no transform may touch.
void shape_component(Gop_Volume& volume, const Shape_Case& shape, uint32_t seed)
{
    volume.levels = LEVELS;
    Image_BW& image = volume.components[0];
    image.nominal_rows = image.padded_rows = shape.rows;
    image.nominal_cols = image.padded_cols = shape.cols;
    image.nominal_frames = image.padded_frames = FRAMES_PER_GOP;
    // The cast comes first so that the whole product is formed in size_t; the largest shape gives
    // 16 x 144 x 176 = 405504 samples.
    const size_t count = static_cast<size_t>(FRAMES_PER_GOP) * shape.rows * shape.cols;
    // Everything starts as GUARD and the fills below overwrite the first count floats, which
    // leaves the guards at the tail.
    image.samples.assign(count + GUARD_FLOATS, GUARD);
    if (shape.fill == Fill::generated) {
        const Sample_Request request{shape.rows, shape.cols, FRAMES_PER_GOP, Chroma_Layout::yuv420, seed};
        const std::vector<uint8_t> clip = generate_sample(request);
        const int64_t plane = static_cast<int64_t>(shape.rows) * shape.cols;
        // The step between frames in the clip, chroma included, while plane covers the luma alone.
        // For 48 x 48 that is 3456 against 2304 bytes, so each copy skips the chroma behind the
        // luma it takes.
        const int64_t frame = frame_bytes(Chroma_Layout::yuv420, shape.rows, shape.cols);
        for (int32_t f = 0; f < FRAMES_PER_GOP; ++f)
            for (int64_t i = 0; i < plane; ++i) image.samples[f * plane + i] = clip[f * frame + i];
    } else {
        uint32_t state = seed;
        for (size_t i = 0; i < count; ++i) {
            // Relies on unsigned arithmetic wrapping modulo 2^32.
            state = state * 1664525u + 1013904223u;
            // Uses the top eight bits, giving whole values from 0 to 255, because the low bits of
            // such a sequence repeat after short periods.
            image.samples[i] = static_cast<float>(state >> 24);
        }
    }
}

// Takes the last GUARD_FLOATS floats as guards, so it fits volumes made by shape_component. With
// fewer floats than that the unsigned subtraction would wrap.
bool guards_intact(const Image_BW& image)
{
    const size_t count = image.samples.size() - GUARD_FLOATS;
    return std::all_of(image.samples.begin() + static_cast<ptrdiff_t>(count), image.samples.end(),
                       [](float x) { return x == GUARD; });
}

// The transforms written plainly from their pass order: every line on its own,
// gathered into a scratch line, filtered by the single-line step, stored back.
class Plain_Transform {
public:
    // Sizes the work lines for the longest of the three dimensions, so one object serves every
    // pass. The image is held by reference and changed in place: it must outlive this object and
    // keep its sizes. Calling longest() here works because image_ is declared, and therefore
    // initialised, before the vectors.
    explicit Plain_Transform(Image_BW& image)
        : image_(image),
          scratch_(static_cast<size_t>(longest() + 2 * MARGIN), 0.0f),
          low_(static_cast<size_t>(longest() / 2)),
          high_(static_cast<size_t>(longest() / 2)),
          out_(static_cast<size_t>(longest()))
    {
    }

    // Filters along time over the whole volume first, then within each frame down the columns and
    // along the rows. Float rounding depends on this order, so the bit-for-bit tests hold only
    // while it gives the same roundings as forward_transform.
    void forward()
    {
        const int32_t frames = image_.padded_frames, rows = image_.padded_rows, cols = image_.padded_cols;
        // Each level filters the low half left by the one before: with 16 frames the lines are 16,
        // 8 and 4 long, and the deepest low band keeps 2 frames.
        for (int32_t level = 0, n = frames; level < LEVELS; ++level, n /= 2)
            for (int32_t j = 0; j < cols; ++j)
                for (int32_t k = 0; k < rows; ++k) analyse(n, [&](int32_t t) -> float& { return at(t, k, j); });
        for (int32_t f = 0; f < frames; ++f) {
            // Both sides shrink together. A 40 x 72 frame is filtered whole, then its 20 x 36
            // corner, then 10 x 18, which leaves a lowest band of 5 x 9.
            for (int32_t level = 0, rn = rows, cn = cols; level < LEVELS; ++level, rn /= 2, cn /= 2) {
                for (int32_t j = 0; j < cn; ++j) analyse(rn, [&](int32_t k) -> float& { return at(f, k, j); });
                for (int32_t k = 0; k < rn; ++k) analyse(cn, [&](int32_t j) -> float& { return at(f, k, j); });
            }
        }
    }

    // Undoes forward() in reverse: the spatial levels of each frame from the deepest outwards,
    // then the temporal levels.
    void inverse()
    {
        const int32_t frames = image_.padded_frames, rows = image_.padded_rows, cols = image_.padded_cols;
        for (int32_t f = 0; f < frames; ++f) {
            // rh and ch are the sides of the low band going in, and each level rebuilds twice
            // that. A 144 x 176 frame starts from 18 x 22 and grows through 36 x 44 and 72 x 88.
            for (int32_t level = 0, rh = rows >> LEVELS, ch = cols >> LEVELS; level < LEVELS;
                 ++level, rh *= 2, ch *= 2) {
                // Rows come before columns here because forward() did the columns first within a
                // level.
                for (int32_t k = 0; k < 2 * rh; ++k)
                    synthesise(2 * ch, [&](int32_t j) -> float& { return at(f, k, j); });
                for (int32_t j = 0; j < 2 * ch; ++j)
                    synthesise(2 * rh, [&](int32_t k) -> float& { return at(f, k, j); });
            }
        }
        // h runs through 2, 4 and 8 for 16 frames, so the rebuilt lines are 4, 8 and 16 long.
        for (int32_t level = 0, h = frames >> LEVELS; level < LEVELS; ++level, h *= 2)
            for (int32_t j = 0; j < cols; ++j)
                for (int32_t k = 0; k < rows; ++k) synthesise(2 * h, [&](int32_t t) -> float& { return at(t, k, j); });
    }

private:
    // Room for border samples on both sides of a line; the filter steps receive a pointer this far
    // into scratch_. Four matches the reach of the nine-tap low-pass filter to either side of its
    // centre.
    static constexpr int32_t MARGIN = 4;

    int32_t longest() const { return std::max({image_.padded_frames, image_.padded_rows, image_.padded_cols}); }
    // Samples lie frame by frame and row by row. In a 48 x 48 volume at(1, 2, 3) is index (48 + 2)
    // * 48 + 3 = 2403.
    float& at(int32_t f, int32_t r, int32_t c)
    {
        return image_.samples[(static_cast<size_t>(f) * image_.padded_rows + r) * image_.padded_cols + c];
    }

    // Filters one line of n samples in place. place(i) returns a reference to sample i whatever
    // the distance between samples, so the same code serves time, columns and rows. n must be even
    // and no more than longest().
    template <typename Place>
    void analyse(int32_t n, Place place)
    {
        float* line = scratch_.data() + MARGIN;
        // The whole line is gathered before anything is stored, since the results go back to the
        // same places.
        for (int32_t i = 0; i < n; ++i) line[i] = place(i);
        analysis_step(analysis_bank, line, n, low_.data(), high_.data());
        // Low results take the front half and high results the back: for n = 8, places 0 to 3 and
        // 4 to 7. That is what lets the next level work on the front half alone.
        for (int32_t m = 0; m < n / 2; ++m) {
            place(m) = low_[m];
            place(n / 2 + m) = high_[m];
        }
    }

    // The counterpart of analyse. n is the length after the step, so callers pass twice the size
    // of the low band. Both halves are read out before the first store, as the output covers the
    // places they came from.
    template <typename Place>
    void synthesise(int32_t n, Place place)
    {
        for (int32_t m = 0; m < n / 2; ++m) {
            low_[m] = place(m);
            high_[m] = place(n / 2 + m);
        }
        synthesis_step(synthesis_bank, scratch_.data() + MARGIN, n, low_.data(), high_.data(), out_.data());
        for (int32_t i = 0; i < n; ++i) place(i) = out_[i];
    }

    Image_BW& image_;
    // Work space that each call fills again, so nothing in it carries over from one line to the
    // next.
    std::vector<float> scratch_, low_, high_, out_;
};

// Compares the component's floats bit for bit and reports the first difference.
testing::AssertionResult same_bits(const Image_BW& actual, const Image_BW& expected)
{
    // Counts by the padded sizes of expected, which leaves any guards behind them to
    // guards_intact. actual must hold at least as many floats.
    const size_t count = static_cast<size_t>(expected.padded_frames) * expected.padded_rows * expected.padded_cols;
    for (size_t i = 0; i < count; ++i) {
        // memcmp tells +0 from -0 and accepts identical NaN patterns; == would do the opposite in
        // both cases.
        if (std::memcmp(&actual.samples[i], &expected.samples[i], sizeof(float)) != 0) {
            const size_t plane = static_cast<size_t>(expected.padded_rows) * expected.padded_cols;
            // The index is turned back into a position. At 48 x 48, index 2403 is frame 1 (2403 /
            // 2304), row 2 (99 / 48) and column 3.
            return testing::AssertionFailure()
                   << "first difference at index " << i << " (frame " << i / plane << ", row "
                   << i % plane / expected.padded_cols << ", col " << i % expected.padded_cols << "): "
                   << actual.samples[i] << " instead of " << expected.samples[i];
        }
    }
    return testing::AssertionSuccess();
}

// Sums the symmetric low-pass filter: the centre tap once, the other four twice because each
// applies on both sides. One filtering scales a constant line by this factor.
double low_pass_gain()
{
    const float* t = analysis_bank.long_taps;
    return static_cast<double>(t[0]) + 2.0 * (static_cast<double>(t[1]) + t[2] + t[3] + t[4]);
}

}  // namespace

// Forward and inverse run on the same pair of volumes, so the inverse starts from coefficients
// already shown to agree. The single guard check at the end covers both directions.
TEST(Transform, MatchesThePlainOneLineAtATimeVersionBitForBitWithEveryKernelTarget)
{
    // The forced target outlasts the call that sets it. The destructor restores the best one even
    // when an ASSERT leaves the test early, so later tests do not run with the last forced
    // kernels.
    struct Best_Kernels_After {
        ~Best_Kernels_After() { swell::force_dsp_target(swell::BEST_DSP_TARGET); }
    } restore;
    for (int64_t target : swell::dsp_targets()) {
        ASSERT_TRUE(swell::force_dsp_target(target));
        SCOPED_TRACE(testing::Message() << "kernels " << swell::dsp_target_name(target));
        for (const Shape_Case& shape : SHAPES) {
            SCOPED_TRACE(testing::Message() << shape.rows << " rows x " << shape.cols << " cols");
            Gop_Volume volume, plain;
            shape_component(volume, shape, 5);
            shape_component(plain, shape, 5);
            Plain_Transform reference(plain.components[0]);

            forward_transform(volume, 0);
            reference.forward();
            ASSERT_TRUE(same_bits(volume.components[0], plain.components[0])) << "forward";

            inverse_transform(volume, 0);
            reference.inverse();
            ASSERT_TRUE(same_bits(volume.components[0], plain.components[0])) << "inverse";
            EXPECT_TRUE(guards_intact(volume.components[0]));
        }
    }
}

// As a decoder leaves them at a low rate: most coefficients +0, whole lines and frames
// of them, a few -0, the rest sparse; and zeros alone, where the signs of the zeros
// survive every pass. Lines of +0 are passed over and must come out as the plain
// passes give them, bit for bit, with every kernel target.
TEST(Transform, InverseOfSparseCoefficientsMatchesThePlainPassesBitForBit)
{
    struct Best_Kernels_After {
        ~Best_Kernels_After() { swell::force_dsp_target(swell::BEST_DSP_TARGET); }
    } restore;
    for (int64_t target : swell::dsp_targets()) {
        ASSERT_TRUE(swell::force_dsp_target(target));
        SCOPED_TRACE(testing::Message() << "kernels " << swell::dsp_target_name(target));
        for (const bool zeros_alone : {false, true})
            for (const Shape_Case& shape : {SHAPES[2], SHAPES[6], SHAPES[7]}) {
                SCOPED_TRACE(testing::Message() << shape.rows << " rows x " << shape.cols << " cols"
                                                << (zeros_alone ? ", zeros alone" : ""));
                Gop_Volume volume, plain;
                shape_component(volume, shape, 3);
                Image_BW& image = volume.components[0];
                const size_t count = image.samples.size() - GUARD_FLOATS;
                const size_t frame = static_cast<size_t>(shape.rows) * shape.cols;
                // Stops before the guards, which guards_intact still needs to find at the end.
                std::fill_n(image.samples.begin(), count, 0.0f);
                uint32_t state = 17;
                for (size_t i = 0; i < count; ++i) {
                    state = state * 1664525u + 1013904223u;
                    // The top 12 bits give a draw from 0 to 4095: below 40 is about 1 % of the
                    // samples, 40 to 299 about 6 %, and below 2048 half.
                    const uint32_t draw = state >> 20;
                    // Frames 4 to 7 stay +0; the lowest band of frame 0 is dense.
                    const size_t f = i / frame;
                    if (f >= 4 && f < 8) continue;
                    // The signed cast must precede the subtraction, because an unsigned 10 - 32
                    // would wrap; a draw of 10 gives -22 * 1.38 = -30.36. With zeros_alone this
                    // branch is closed, so the draws below 40 become -0 as well.
                    if (!zeros_alone && (draw < 40 || (i < frame / 16 && draw < 2048)))
                        image.samples[i] = static_cast<float>(static_cast<int32_t>(draw % 64) - 32) * 1.38f;
                    else if (draw < 300)
                        image.samples[i] = -0.0f;
                }
                // Copied before either inverse runs, guards included, so both start from the same
                // bits.
                plain.components[0] = image;
                Plain_Transform reference(plain.components[0]);
                inverse_transform(volume, 0);
                reference.inverse();
                ASSERT_TRUE(same_bits(volume.components[0], plain.components[0]));
                EXPECT_TRUE(guards_intact(volume.components[0]));
            }
    }
}

// The transforms fuse passes (every temporal level of a block of lines in one sweep,
// every spatial level of a frame at once) and share lines and frames out over
// threads; none of it may change a bit of what the passes one after another give.
TEST(Transform, WholeVolumesOfBothLayoutsMatchThePlainPassesWithThreads)
{
    struct Size_Case {
        int32_t height, width;
    };
    Executor three(3);
    for (const Size_Case& size : {Size_Case{40, 56}, Size_Case{72, 104}, Size_Case{136, 88}}) {
        for (const Chroma_Layout layout : BOTH_LAYOUTS) {
            // The cast gives both list entries the type Executor*; a bare nullptr has its own type
            // and the list could not be deduced.
            for (Executor* executor : {static_cast<Executor*>(nullptr), &three}) {
                SCOPED_TRACE(testing::Message() << size.width << "x" << size.height << " "
                                                << testing::PrintToString(layout) << (executor ? ", 3 threads" : ""));
                const Gop_Threads threads{executor};
                Gop_Volume volume;
                // picture_geometry takes the height before the width, the opposite of the order
                // printed in the trace.
                setup_gop_volume(volume, picture_geometry(layout, size.height, size.width), FRAMES_PER_GOP);
                ASSERT_EQ(volume.levels, LEVELS);
                // Kept outside the component loop so that the sequence runs on and the components
                // get different noise.
                uint32_t noise = 0x9E3779B9u;
                for (int32_t c = 0; c < COMPONENT_COUNT; ++c) {
                    SCOPED_TRACE(testing::Message() << "component " << c);
                    for (float& x : volume.components[c].samples) {
                        noise = noise * 1664525u + 1013904223u;
                        x = static_cast<float>(noise >> 24);
                    }
                    // Taken after the fill and before the forward transform; it serves as the
                    // reference's input and then holds its results.
                    Image_BW plain = volume.components[c];
                    Plain_Transform reference(plain);
                    forward_transform(volume, c, threads);
                    reference.forward();
                    ASSERT_TRUE(same_bits(volume.components[c], plain)) << "forward";
                    inverse_transform(volume, c, threads);
                    reference.inverse();
                    ASSERT_TRUE(same_bits(volume.components[c], plain)) << "inverse";
                }
            }
        }
    }
}

// Bounds the worst sample, not an average. 0.005 is a hundredth of the half step that rounding
// allows, so a whole value restored this closely still rounds to itself.
TEST(Transform, InverseGivesEveryEightBitSampleBackWithinFiveThousandths)
{
    for (const Shape_Case& shape : SHAPES) {
        SCOPED_TRACE(testing::Message() << shape.rows << " rows x " << shape.cols << " cols");
        Gop_Volume volume;
        shape_component(volume, shape, 11);
        const Sample_Array input = volume.components[0].samples;
        forward_transform(volume, 0);
        inverse_transform(volume, 0);
        const Sample_Array& output = volume.components[0].samples;
        float worst = 0.0f;
        size_t worst_at = 0;
        // Adding to i instead of subtracting from size() avoids an unsigned wrap if the array were
        // shorter than the guards.
        for (size_t i = 0; i + GUARD_FLOATS < input.size(); ++i) {
            const float error = std::fabs(output[i] - input[i]);
            if (error > worst) worst = error, worst_at = i;
        }
        EXPECT_LT(worst, 0.005f) << "at index " << worst_at;
        EXPECT_TRUE(guards_intact(volume.components[0]));
    }
}

// These volumes get their sizes and padding from setup_gop_volume. The noise covers the padded
// area too, so every float in the array is held to the bound, not just those inside the picture.
TEST(Transform, RoundTripHoldsForEveryComponentOfTheCodecsPictureSizes)
{
    struct Size_Case {
        int32_t height, width;
    };
    for (const Size_Case& size : {Size_Case{32, 32}, Size_Case{144, 176}, Size_Case{288, 352}, Size_Case{360, 640},
                                  Size_Case{480, 720}}) {
        for (const Chroma_Layout layout : BOTH_LAYOUTS) {
            Gop_Volume volume;
            setup_gop_volume(volume, picture_geometry(layout, size.height, size.width), FRAMES_PER_GOP);
            uint32_t noise = 0x2545F491u;
            for (int32_t c = 0; c < COMPONENT_COUNT; ++c) {
                SCOPED_TRACE(testing::Message() << size.width << "x" << size.height << " "
                                                << testing::PrintToString(layout) << " component " << c);
                Sample_Array& samples = volume.components[c].samples;
                for (float& x : samples) {
                    noise = noise * 1664525u + 1013904223u;
                    x = static_cast<float>(noise >> 24);
                }
                // Has to be a copy: samples is a reference to the array that both transforms
                // overwrite.
                const Sample_Array input = samples;
                forward_transform(volume, c);
                inverse_transform(volume, c);
                float worst = 0.0f;
                for (size_t i = 0; i < input.size(); ++i) worst = std::max(worst, std::fabs(samples[i] - input[i]));
                EXPECT_LT(worst, 0.005f);
            }
        }
    }
}

TEST(Transform, ConstantComponentPutsEverythingIntoTheLowestBand)
{
    // Each of the nine filterings multiplies a constant by the low-pass tap sum s.
    const double lowest = 128.0 * std::pow(low_pass_gain(), 9);
    // Pins the expected value itself, since a changed filter would otherwise move both sides of
    // the later comparison alike. A ninth power of 22.6 means s is about 1.414, the square root of
    // two, and 128 becomes roughly 2896.
    EXPECT_NEAR(lowest, 22.6 * 128, 0.05 * 128);
    for (const Shape_Case& shape : {Shape_Case{48, 48, Fill::generated}, Shape_Case{40, 24, Fill::generated},
                                    Shape_Case{8, 8, Fill::generated}, Shape_Case{144, 176, Fill::generated}}) {
        SCOPED_TRACE(testing::Message() << shape.rows << " rows x " << shape.cols << " cols");
        Gop_Volume volume;
        shape_component(volume, shape, 1);
        Image_BW& image = volume.components[0];
        std::fill(image.samples.begin(), image.samples.end() - GUARD_FLOATS, 128.0f);
        forward_transform(volume, 0);
        // For 48 x 48 the lowest band is 2 frames of 6 x 6; for 8 x 8 it is one sample in each of
        // 2 frames.
        const int32_t band_frames = FRAMES_PER_GOP >> LEVELS, band_rows = shape.rows >> LEVELS,
                      band_cols = shape.cols >> LEVELS;
        int64_t wrong = 0;
        for (int32_t f = 0; f < FRAMES_PER_GOP; ++f)
            for (int32_t r = 0; r < shape.rows; ++r)
                for (int32_t c = 0; c < shape.cols; ++c) {
                    const float x = *image.at(f, r, c);
                    const bool in_band = f < band_frames && r < band_rows && c < band_cols;
                    // Outside the band a constant must cancel in at least one high-pass step; the
                    // 0.01 leaves room for float rounding.
                    const bool ok = in_band ? std::fabs(x - lowest) < 0.01 : std::fabs(x) < 0.01f;
                    // The increment runs for every bad sample but only the first five are printed,
                    // so a broken transform does not flood the log.
                    if (!ok && wrong++ < 5) ADD_FAILURE() << "frame " << f << " row " << r << " col " << c << ": " << x;
                }
        EXPECT_EQ(wrong, 0);
    }
}

TEST(Transform, ChangesOnlyTheComponentItIsGiven)
{
    Gop_Volume volume;
    setup_gop_volume(volume, picture_geometry(Chroma_Layout::yuv420, 40, 40), FRAMES_PER_GOP);
    volume.levels = LEVELS;
    uint32_t state = 3;
    for (Image_BW& image : volume.components)
        for (float& x : image.samples) {
            state = state * 1664525u + 1013904223u;
            x = static_cast<float>(state >> 24);
        }
    for (int32_t k = 0; k < COMPONENT_COUNT; ++k) {
        SCOPED_TRACE(testing::Message() << "component " << k);
        // Taken anew for each k, because components handled in earlier rounds now hold round-trip
        // results that need not equal their first input bit for bit.
        Sample_Array before[COMPONENT_COUNT];
        for (int32_t i = 0; i < COMPONENT_COUNT; ++i) before[i] = volume.components[i].samples;
        forward_transform(volume, k);
        // Without this a transform that did nothing would pass the checks on the other components.
        EXPECT_NE(volume.components[k].samples, before[k]);
        for (int32_t i = 0; i < COMPONENT_COUNT; ++i) {
            if (i != k) {
                EXPECT_EQ(volume.components[i].samples, before[i]) << "forward touched component " << i;
            }
        }
        // The same copies still serve, as neither direction may alter the other components.
        inverse_transform(volume, k);
        for (int32_t i = 0; i < COMPONENT_COUNT; ++i) {
            if (i != k) {
                EXPECT_EQ(volume.components[i].samples, before[i]) << "inverse touched component " << i;
            }
        }
    }
}

TEST(SampleByte, RoundsHalvesAwayFromZeroThenClampsToAByte)
{
    struct Case {
        float value;
        int expected;
    };
    // -0.5 rounds to -1 and is clamped to 0, while 255.5 rounds to 256 and is clamped to 255. Plus
    // and minus 3e9 do not fit in an int32_t, so they check that huge values saturate instead of
    // wrapping. NaN has to give 0.
    const Case cases[] = {
        {2.5f, 3},    {2.4f, 2},     {-0.4f, 0},   {-0.5f, 0},  {254.5f, 255},  {255.5f, 255},
        {254.49f, 254}, {1e6f, 255}, {-7.0f, 0},   {0.0f, 0},   {127.5f, 128},  {3e9f, 255},
        {-3e9f, 0},   {std::numeric_limits<float>::infinity(), 255},
        {std::numeric_limits<float>::quiet_NaN(), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "value " << c.value);
        EXPECT_EQ(static_cast<int>(sample_byte(c.value)), c.expected);
    }
}

TEST(TakeFrameBytes, GivesTheFrameBytesAndLeavesEveryFloatPositiveZero)
{
    // 40x40 4:2:0 pads luma to 48 and chroma from 20 to 32 both ways: rows and columns
    // past the picture must be cleared too.
    const Picture_Geometry geometry = picture_geometry(Chroma_Layout::yuv420, 40, 40);
    const size_t frame = static_cast<size_t>(frame_bytes(geometry.layout, geometry.rows, geometry.cols));
    Executor executor(3);
    for (const Gop_Threads threads : {Gop_Threads{}, Gop_Threads{&executor}}) {
        SCOPED_TRACE(threads.executor ? "3 threads" : "1 thread");
        Gop_Volume volume;
        setup_gop_volume(volume, geometry, FRAMES_PER_GOP);
        uint32_t state = 7;
        for (Image_BW& image : volume.components)
            for (float& x : image.samples) {
                state = state * 1664525u + 1013904223u;
                // Gives thirds from -1024 / 3, about -341.3, to 3071 / 3, about 1023.7, so there
                // are fractions to round and values beyond both ends of the byte range.
                x = static_cast<float>(static_cast<int32_t>(state >> 20) - 1024) / 3.0f;
            }
        // Planted because -0 compares equal to 0: a clearing step that skipped values equal to
        // zero would leave its sign bit set.
        volume.components[2].samples[5] = -0.0f;
        std::vector<uint8_t> expected(frame), taken(frame);
        for (int32_t f = 0; f < FRAMES_PER_GOP; ++f) {
            SCOPED_TRACE(testing::Message() << "frame " << f);
            // Must run before take_frame_bytes, which clears the floats these bytes are made from.
            frame_to_bytes(volume, f, expected.data());
            take_frame_bytes(volume, f, taken.data(), threads);
            EXPECT_EQ(taken, expected);
        }
        // Comparing the bit pattern instead of the value is what rejects -0.
        for (const Image_BW& image : volume.components)
            for (const float x : image.samples) ASSERT_EQ(std::bit_cast<uint32_t>(x), 0u);
    }
}

TEST(RestoreMean, AddsTheMeanToTheLowestBandOnly)
{
    Gop_Volume volume;
    setup_gop_volume(volume, picture_geometry(Chroma_Layout::yuv422, 32, 48), FRAMES_PER_GOP);
    // A background of 0.25 instead of 0 shows that the mean is added and does not replace the
    // coefficient. 0.25 - 3 = -2.75 is exact in float, so the check needs no tolerance.
    for (Image_BW& image : volume.components) std::fill(image.samples.begin(), image.samples.end(), 0.25f);
    restore_mean(volume, 1, -3);
    for (int32_t k = 0; k < COMPONENT_COUNT; ++k) {
        SCOPED_TRACE(testing::Message() << "component " << k);
        const Image_BW& image = volume.components[k];
        for (int32_t f = 0; f < image.padded_frames; ++f)
            for (int32_t r = 0; r < image.padded_rows; ++r)
                for (int32_t c = 0; c < image.padded_cols; ++c) {
                    const bool in_band = k == 1 && f < (image.padded_frames >> LEVELS) &&
                                         r < (image.padded_rows >> LEVELS) && c < (image.padded_cols >> LEVELS);
                    ASSERT_EQ(*image.at(f, r, c), in_band ? -2.75f : 0.25f) << f << "," << r << "," << c;
                }
    }
}

TEST(FrameOutput, ZeroCoefficientsWithTheMeansOfGreyGiveGreyFrames)
{
    // The mean in coefficient units: 128 scaled by nine filterings, about 2896, rounded to the
    // integer that means are passed as. The rounding shifts it by at most 0.5, or about 0.02 of a
    // sample after division by 22.6, so the output still rounds to 128.
    const int32_t grey = nearest_integer(static_cast<float>(128.0 * std::pow(low_pass_gain(), 9)));
    const int32_t means[COMPONENT_COUNT] = {grey, grey, grey};
    // 4:2:0 frames take 1.5 x 32 x 32 bytes, 4:2:2 frames 2 x 32 x 32.
    for (const auto& [layout, frame] :
         {std::pair{Chroma_Layout::yuv420, 1536u}, std::pair{Chroma_Layout::yuv422, 2048u}}) {
        SCOPED_TRACE(testing::PrintToString(layout));
        Gop_Volume volume;
        // No fill follows, so the test depends on setup_gop_volume leaving the coefficients at
        // zero.
        setup_gop_volume(volume, picture_geometry(layout, 32, 32), FRAMES_PER_GOP);
        const std::vector<uint8_t> bytes = gop_frame_bytes(volume, means);
        EXPECT_EQ(bytes.size(), 16u * frame);
        EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 128; }));
    }
}

TEST(FrameOutput, GivesBackTheEncodersInputFramesByteForByte)
{
    struct Case {
        int32_t height, width;
    };
    // 40 x 40 pads every component; 64 x 48 pads chroma only in 4:2:0.
    for (const Case& c : {Case{40, 40}, Case{32, 32}, Case{64, 48}}) {
        for (const Chroma_Layout layout : BOTH_LAYOUTS) {
            SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " " << testing::PrintToString(layout));
            const std::vector<uint8_t> clip = generate_sample({c.height, c.width, FRAMES_PER_GOP, layout, 7});
            Gop_Volume volume;
            int32_t means[COMPONENT_COUNT];
            // The volume and the means belong together: gop_frame_bytes needs both to rebuild the
            // frames.
            load_gop_bytes(volume, picture_geometry(layout, c.height, c.width), clip, means);

            const std::vector<uint8_t> bytes = gop_frame_bytes(volume, means);
            // Sizes must agree first, because std::mismatch with three iterators reads as many
            // bytes from clip as bytes holds.
            ASSERT_EQ(bytes.size(), clip.size());
            const auto mismatch = std::mismatch(bytes.begin(), bytes.end(), clip.begin());
            EXPECT_TRUE(mismatch.first == bytes.end()) << "first difference at byte " << mismatch.first - bytes.begin();
        }
    }
}
