/*
 * Turns raw frame bytes into wavelet coefficients with each component's mean taken out.
 * begin_gop_load prepares the volume, load_frame fills in the picture samples, and finish_gop_load
 * pads the chroma, transforms and removes the means. Chroma padding is computed from the picture's
 * edge samples, so the frames have to be loaded before finish_gop_load runs.
 */
#include "encoder/gop_loader.h"

#include <algorithm>
#include <optional>

#include "core/dsp/kernels.h"
#include "core/numeric.h"
#include "encoder/forward_transform.h"

namespace swell {

// The luma padding holds 0 in every GOP, so that no GOP depends on what coding the
// previous one left there.
static void clear_luma_padding(Image_BW& luma)
{
    for (int32_t f = 0; f < luma.padded_frames; ++f) {
        for (int32_t r = 0; r < luma.padded_rows; ++r) {
            float* row = luma.at(f, r, 0);
            // Rows inside the picture are cleared only to the right of it, rows below it over
            // their full width.
            const int32_t from = r < luma.nominal_rows ? luma.nominal_cols : 0;
            std::fill(row + from, row + luma.padded_cols, 0.0f);
        }
    }
}

void begin_gop_load(Gop_Volume& volume, const Picture_Geometry& geometry)
{
    setup_gop_volume(volume, geometry, FRAMES_PER_GOP);
    clear_luma_padding(volume.components[0]);
}

void load_frame(Gop_Volume& volume, int32_t frame, std::span<const uint8_t> bytes, size_t valid_bytes,
                const Gop_Threads& threads)
{
    size_t start = 0;  // of the component's plane in the frame's bytes
    const Dsp_Kernels& kernels = dsp_kernels();
    for (Image_BW& image : volume.components) {
        const size_t cols = static_cast<size_t>(image.nominal_cols);
        threads.split(image.nominal_rows, 64, [&](int64_t begin, int64_t end) {
            for (int64_t r = begin; r < end; ++r) {
                const size_t position = start + static_cast<size_t>(r) * cols;
                float* row = image.at(frame, static_cast<int32_t>(r), 0);
                // Comparing first keeps the unsigned subtraction from wrapping. With 320 columns
                // and 1000 valid bytes, luma row 3 starts at 960 and gets 40 samples; row 4 starts
                // at 1280 and gets none, so it is filled with -1.
                const size_t got = valid_bytes > position ? std::min(cols, valid_bytes - position) : 0;
                kernels.byte_samples(bytes.data() + position, static_cast<int32_t>(got), row);
                std::fill(row + got, row + cols, -1.0f);
            }
        });
        start += static_cast<size_t>(image.nominal_rows) * cols;
    }
}

void finish_gop_load(Gop_Volume& volume, int32_t gop_mean[COMPONENT_COUNT], const Gop_Threads& threads,
                     Descendant_Max_Volume* maxima)
{
    // Each chroma frame is extended alone.
    const int32_t frames = volume.components[1].padded_frames;
    // One item is one frame of one chroma component: with 16 frames, item 20 is frame 4 of
    // component 2.
    threads.split(2 * int64_t{frames}, 1, [&](int64_t begin, int64_t end) {
        for (int64_t item = begin; item < end; ++item)
            extend_chroma(volume, 1 + static_cast<int32_t>(item / frames), static_cast<int32_t>(item % frames));
    });
    if (maxima) size_descendant_maxima(*maxima, volume);
    for (int32_t c = 0; c < COMPONENT_COUNT; ++c) {
        std::optional<Frame_Maxima_Folder> folder;
        Frame_Pair_Done pair_done;
        if (maxima) {
            folder.emplace(*maxima, volume, c, threads);
            // Runs on whichever thread finishes a pair, during forward_transform, so the folder is
            // declared outside this block to outlive the call. Without maxima pair_done stays
            // empty and is skipped.
            pair_done = [&](int32_t pair) { folder->pair_done(pair); };
        }
        forward_transform(volume, c, threads, pair_done);
        gop_mean[c] = remove_mean(volume, c);
    }
}

void extend_chroma(Gop_Volume& volume, int32_t component, int32_t frame)
{
    Image_BW& image = volume.components[component];
    const int32_t nr = image.nominal_rows, nc = image.nominal_cols;
    const int32_t pr = image.padded_rows, pc = image.padded_cols;
    auto at = [&](int32_t r, int32_t c) -> float& { return *image.at(frame, r, c); };
    auto mean2 = [](float a, float b) { return static_cast<float>((static_cast<double>(a) + b) / 2.0); };
    auto mean3 = [](float a, float b, float c) {
        return static_cast<float>((static_cast<double>(a) + b + c) / 3.0);
    };

    // Each new column is a vertically smoothed copy of the one to its left...
    for (int32_t j = nc - 1; j <= pc - 2; ++j) {
        // The end samples have one vertical neighbour and average two values, the others three: a
        // column 10, 20, 60 is followed by 15, 30, 40.
        at(0, j + 1) = mean2(at(0, j), at(1, j));
        at(nr - 1, j + 1) = mean2(at(nr - 1, j), at(nr - 2, j));
        for (int32_t r = nr - 2; r >= 1; --r) at(r, j + 1) = mean3(at(r - 1, j), at(r, j), at(r + 1, j));
    }
    // ...and each new row a horizontally smoothed copy of the row above, full width.
    for (int32_t i = nr - 1; i <= pr - 2; ++i) {
        // Reads the full padded width of the row above, which is why the columns have to be
        // extended first.
        at(i + 1, 0) = mean2(at(i, 0), at(i, 1));
        at(i + 1, pc - 1) = mean2(at(i, pc - 1), at(i, pc - 2));
        for (int32_t k = pc - 2; k >= 1; --k) at(i + 1, k) = mean3(at(i, k - 1), at(i, k), at(i, k + 1));
    }
}

int32_t remove_mean(Gop_Volume& volume, int32_t component)
{
    Image_BW& image = volume.components[component];
    // The transform leaves its lowest band at the start of each axis, halved once per level: at 3
    // levels, 16 frames of 256 by 320 shrink to 2 of 32 by 40.
    const int32_t lf = image.padded_frames >> volume.levels;
    const int32_t lr = image.padded_rows >> volume.levels;
    const int32_t lc = image.padded_cols >> volume.levels;
    // Because of that rounding, the order of the loops below is part of the result; summing in
    // another order could change the mean.
    float sum = 0.0f;  // float accumulator, rounded after every addition
    for (int32_t f = 0; f < lf; ++f)
        for (int32_t r = 0; r < lr; ++r)
            for (int32_t c = 0; c < lc; ++c) sum += *image.at(f, r, c);
    const double quotient = static_cast<double>(sum) / lf / lr / lc;
    // The header carries the mean as an integer, so the rounded value is what gets subtracted: for
    // 117.3, 117 is removed and about 0.3 stays in the coefficients.
    const int32_t mean = nearest_integer(static_cast<float>(quotient));
    for (int32_t f = 0; f < lf; ++f)
        for (int32_t r = 0; r < lr; ++r)
            for (int32_t c = 0; c < lc; ++c) {
                float* x = image.at(f, r, c);
                *x = static_cast<float>(static_cast<double>(*x) - mean);
            }
    return mean;
}

}  // namespace swell
