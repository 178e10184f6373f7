// The three kinds of pass both transforms make over a component, split among a run's
// threads: temporal lines (every position of the frame across the frames), vertical
// lines (columns of every frame) and horizontal lines (rows of every frame). Every
// line is filtered alone, in the same blocks of TRANSFORM_LANES, however the blocks
// are shared out, so the split never changes a value.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>

#include "core/filter_bank.h"
#include "core/parallel.h"

namespace swell {

// Filters `count` neighbouring lines of n samples `stride` apart, starting at `first`.
using Line_Filter = void (*)(float* first, int32_t n, ptrdiff_t stride, int64_t count, float* scratch);
// The same for every level of the lines at once, reading and writing the volume once:
// n samples, `levels` levels.
using Levels_Filter = void (*)(float* first, int32_t n, int32_t levels, ptrdiff_t stride, int64_t count,
                               float* scratch);
// Filters one row of n contiguous samples in place.
using Row_Filter = void (*)(const Filter_Bank& bank, float* row, int32_t n, float* scratch);

// Where a pass runs: a component's samples, frames of frame_stride floats, rows of
// `cols` floats, and how many scratch floats a line needs.
struct Pass_Area {
    float* samples;
    int32_t frames;
    int64_t frame_stride;
    int32_t cols;
    size_t scratch_size;
};

// Lines across all the frames at every position of the frame, every level in one
// sweep; scratch_size must also cover temporal_block_floats(frames).
void temporal_pass(const Gop_Threads& threads, const Pass_Area& area, int32_t levels, Levels_Filter filter);

// The floats a Levels_Filter keeps a block of lanes in, beside its line.
inline size_t temporal_block_floats(int32_t frames)
{
    return static_cast<size_t>(frames) * TRANSFORM_LANES;
}
// Runs pass(frame_area) for every frame, where frame_area is the area of that frame
// alone: all of one frame's passes while it is in cache. Frames are shared out one at
// a time; the passes inside may share out their lines too.
void for_each_frame(const Gop_Threads& threads, const Pass_Area& area,
                    const std::function<void(const Pass_Area& frame_area)>& pass);

// The first `cn` columns of every frame, each a line of `rn` samples.
void vertical_pass(const Gop_Threads& threads, const Pass_Area& area, int32_t rn, int32_t cn, Line_Filter filter);
// The first `rn` rows of every frame, each a line of `cn` samples.
void horizontal_pass(const Gop_Threads& threads, const Pass_Area& area, int32_t rn, int32_t cn,
                     const Filter_Bank& bank, Row_Filter filter);

}  // namespace swell
