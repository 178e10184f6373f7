#include "encoder/significance_magnitudes.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/numeric.h"
#include "core/volume_memory.h"
#include "core/set_partitioning.h"

namespace swell {

// A NaN never wins, so any order of folding gives the largest of the other values.
static inline void fold(float& into, float x)
{
    if (x > into) into = x;
}

// Each entry of the maxima box below is filled from its eight children at twice its
// coordinates, the finest tree level first, so one pass over contiguous rows per
// level replaces a walk down every subtree. A max is exact, so the order of the
// folds changes nothing. The lowest band's dimensions are even, so every place of
// the box is a member of a group at level 2 or higher or of a root group.
struct Box_View {
    float* maxima;
    int32_t rows, cols;
    float* row(int32_t frame, int32_t r) const { return maxima + (static_cast<size_t>(frame) * rows + r) * cols; }
};

// Every entry takes the largest magnitude of its children: final for the members of
// level-2 groups, whose children have no descendants. The four rows of children are
// folded across first, in contiguous runs, then each pair of neighbouring columns.
static void fold_child_magnitudes(Box_View box, int32_t first_frame, int32_t frames, const Image_BW& image,
                                  const Gop_Threads& threads)
{
    // Every entry is computed alone, so the rows of the box split among threads.
    threads.split(int64_t{frames} * box.rows, 16, [&](int64_t begin, int64_t end) {
        std::vector<float> across(static_cast<size_t>(2 * box.cols));
        for (int64_t item = begin; item < end; ++item) {
            const int32_t f = first_frame + static_cast<int32_t>(item / box.rows);
            const int32_t r = static_cast<int32_t>(item % box.rows);
            const float* near = image.at(2 * f, 2 * r, 0);
            const float* below = near + image.padded_cols;
            const float* next = image.at(2 * f + 1, 2 * r, 0);
            const float* next_below = next + image.padded_cols;
            for (int32_t k = 0; k < 2 * box.cols; ++k) {
                float largest = 0.0f;
                fold(largest, std::fabs(near[k]));
                fold(largest, std::fabs(below[k]));
                fold(largest, std::fabs(next[k]));
                fold(largest, std::fabs(next_below[k]));
                across[k] = largest;
            }
            float* out = box.row(f, r);
            for (int32_t c = 0; c < box.cols; ++c) {
                float largest = across[2 * c];
                fold(largest, across[2 * c + 1]);
                out[c] = largest;
            }
        }
    });
}

// The members of level-`level` groups (3 and up) add their children's maxima: the
// box of frames x rows x cols minus the inner box of half that size. As in
// fold_child_magnitudes, the four rows of children are folded across first, then
// each pair of neighbouring columns into the entry.
// Children lie outside the box of the level's members, so frames may be folded in any
// order; [first_frame, end_frame) are folded here.
static void fold_child_maxima(Box_View box, int32_t first_frame, int32_t end_frame, int32_t frames, int32_t rows,
                              int32_t cols, std::vector<float>& across)
{
    across.resize(static_cast<size_t>(2 * cols));
    for (int32_t f = first_frame; f < end_frame; ++f)
        for (int32_t r = 0; r < rows; ++r) {
            const bool inner = f < frames / 2 && r < rows / 2;
            const int32_t first = inner ? cols / 2 : 0;
            const float* near = box.row(2 * f, 2 * r);
            const float* below = box.row(2 * f, 2 * r + 1);
            const float* next = box.row(2 * f + 1, 2 * r);
            const float* next_below = box.row(2 * f + 1, 2 * r + 1);
            for (int32_t k = 2 * first; k < 2 * cols; ++k) {
                float largest = 0.0f;  // every maximum is at least +0
                fold(largest, near[k]);
                fold(largest, below[k]);
                fold(largest, next[k]);
                fold(largest, next_below[k]);
                across[static_cast<size_t>(k)] = largest;
            }
            float* out = box.row(f, r);
            for (int32_t c = first; c < cols; ++c) {
                float largest = out[c];
                fold(largest, across[static_cast<size_t>(2 * c)]);
                fold(largest, across[static_cast<size_t>(2 * c + 1)]);
                out[c] = largest;
            }
        }
}

void size_descendant_maxima(Descendant_Max_Volume& maxima, const Gop_Volume& volume)
{
    for (int32_t c = 0; c < COMPONENT_COUNT; ++c) {
        const Image_BW& image = volume.components[c];
        Descendant_Max_Volume::Box& box = maxima.components[c];
        if (box.frames == image.padded_frames / 2 && box.rows == image.padded_rows / 2 &&
            box.cols == image.padded_cols / 2 && !box.maxima.empty())
            continue;
        box.frames = image.padded_frames / 2;
        box.rows = image.padded_rows / 2;
        box.cols = image.padded_cols / 2;
        allocate_samples(box.maxima, static_cast<size_t>(box.frames) * box.rows * box.cols);
    }
}

void fold_frame_magnitudes(Descendant_Max_Volume& maxima, const Gop_Volume& volume, int32_t component,
                           int32_t frame, const Gop_Threads& threads)
{
    Descendant_Max_Volume::Box& storage = maxima.components[component];
    const Box_View box{storage.maxima.data(), storage.rows, storage.cols};
    fold_child_magnitudes(box, frame, 1, volume.components[component], threads);
}

// The frames of level-3 members; frame f waits for pairs f, 2f and 2f + 1 (pair 0 and
// pair 1 alone for frame 0).
Frame_Maxima_Folder::Frame_Maxima_Folder(Descendant_Max_Volume& maxima, const Gop_Volume& volume, int32_t component,
                                         const Gop_Threads& threads)
    : maxima_(maxima),
      volume_(volume),
      component_(component),
      threads_(threads),
      waiting_(static_cast<size_t>(volume.levels >= 3 ? volume.components[component].padded_frames >> 2 : 0))
{
    for (size_t f = 0; f < waiting_.size(); ++f) waiting_[f].store(f == 0 ? 2 : 3, std::memory_order_relaxed);
    maxima_.components[component].third_level_folded = !waiting_.empty();
}

void Frame_Maxima_Folder::pair_done(int32_t pair)
{
    fold_frame_magnitudes(maxima_, volume_, component_, pair, threads_);
    if (waiting_.empty()) return;
    frame_ready(pair / 2);
    if (pair != pair / 2 && pair < static_cast<int32_t>(waiting_.size())) frame_ready(pair);
}

void Frame_Maxima_Folder::frame_ready(int32_t frame)
{
    if (waiting_[static_cast<size_t>(frame)].fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    Descendant_Max_Volume::Box& storage = maxima_.components[component_];
    const Image_BW& image = volume_.components[component_];
    const Box_View box{storage.maxima.data(), storage.rows, storage.cols};
    std::vector<float> across;
    fold_child_maxima(box, frame, frame + 1, image.padded_frames >> 2, image.padded_rows >> 2, image.padded_cols >> 2,
                      across);
}

int32_t compute_descendant_maxima(Descendant_Max_Volume& maxima, const Gop_Volume& volume, const Gop_Threads& threads)
{
    size_descendant_maxima(maxima, volume);
    for (int32_t component = 0; component < COMPONENT_COUNT; ++component) {
        Descendant_Max_Volume::Box& storage = maxima.components[component];
        const Box_View box{storage.maxima.data(), storage.rows, storage.cols};
        fold_child_magnitudes(box, 0, storage.frames, volume.components[component], threads);
        storage.third_level_folded = false;  // every level is folded here
    }
    return finish_descendant_maxima(maxima, volume);
}

int32_t finish_descendant_maxima(Descendant_Max_Volume& maxima, const Gop_Volume& volume)
{
    const int32_t levels = volume.levels;
    float largest = 0.0f;
    std::vector<float> across;
    for (int32_t component = 0; component < COMPONENT_COUNT; ++component) {
        const Image_BW& image = volume.components[component];
        Descendant_Max_Volume::Box& storage = maxima.components[component];
        const Box_View box{storage.maxima.data(), storage.rows, storage.cols};
        const int32_t first_level = storage.third_level_folded ? 4 : 3;
        storage.third_level_folded = false;
        for (int32_t level = first_level; level <= levels; ++level) {
            const int32_t frames = image.padded_frames >> (level - 1);
            fold_child_maxima(box, 0, frames, frames, image.padded_rows >> (level - 1), image.padded_cols >> (level - 1),
                              across);
        }

        // Root groups: member 0 keeps its own magnitude; member m's children are the
        // group one lowest-band size away along each axis it is offset in.
        const int32_t band_frames = image.padded_frames >> levels;
        const int32_t band_rows = image.padded_rows >> levels;
        const int32_t band_cols = image.padded_cols >> levels;
        for (int32_t f = 0; f < band_frames; f += 2)
            for (int32_t r = 0; r < band_rows; r += 2)
                for (int32_t col = 0; col < band_cols; col += 2) {
                    const float own = std::fabs(*image.at(f, r, col));
                    maxima.at(component, f, r, col) = own;
                    fold(largest, own);
                    for (int32_t m = 1; m < 8; ++m) {
                        const int32_t mf = f + member_frame_offset(m);
                        const int32_t mr = r + member_row_offset(m);
                        const int32_t mc = col + member_col_offset(m);
                        fold(largest, std::fabs(*image.at(mf, mr, mc)));
                        const int32_t gf = f + member_frame_offset(m) * band_frames;
                        const int32_t gr = r + member_row_offset(m) * band_rows;
                        const int32_t gc = col + member_col_offset(m) * band_cols;
                        float below = 0.0f;
                        for (int32_t k = 0; k < 8; ++k) {
                            const int32_t cf = gf + member_frame_offset(k);
                            const int32_t cr = gr + member_row_offset(k);
                            const int32_t cc = gc + member_col_offset(k);
                            fold(below, std::fabs(*image.at(cf, cr, cc)));
                            if (levels > 1) fold(below, maxima.at(component, cf, cr, cc));
                        }
                        maxima.at(component, mf, mr, mc) = below;
                        fold(largest, below);
                    }
                }
    }

    return top_plane_for(largest);
}

}  // namespace swell
