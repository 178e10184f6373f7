/*
 * Turns each pass over a component into numbered work items, lets Gop_Threads::split share out
 * runs of them, and maps an item number back to a sample address inside the run. The filtering
 * itself is done by the function passed in, working on area.samples. A run makes its own scratch
 * line, so concurrent runs share only the samples, where their lines do not overlap.
 * for_each_frame narrows the area to one frame, which the vertical and horizontal passes take as
 * it is.
 */
#include "core/transform_passes.h"

#include <algorithm>

namespace swell {

// Lines are shared out in groups of this many lane blocks, rows in runs of this many.
static constexpr int64_t TEMPORAL_GRAIN = 64;
static constexpr int64_t VERTICAL_GRAIN = 4;
static constexpr int64_t HORIZONTAL_GRAIN = 32;
static constexpr int64_t ROW_PREFETCH_DISTANCE = 2;

void temporal_pass(const Gop_Threads& threads, const Pass_Area& area, int32_t levels, Levels_Filter filter)
{
    const int64_t groups = (area.frame_stride + TRANSFORM_LANES - 1) / TRANSFORM_LANES;
    threads.split(groups, TEMPORAL_GRAIN, [&](int64_t begin, int64_t end) {
        Scratch_Line scratch(area.scratch_size);
        const int64_t first = begin * TRANSFORM_LANES;
        // The last group may be partial: with 8 lanes and a stride of 20, group 2 covers positions
        // 16 to 19. Unclamped, it would run on into the next frame's samples.
        const int64_t last = std::min(end * TRANSFORM_LANES, area.frame_stride);
        filter(area.samples + first, area.frames, levels, area.frame_stride, last - first, scratch.data());
    });
}

void for_each_frame(const Gop_Threads& threads, const Pass_Area& area,
                    const std::function<void(const Pass_Area& frame_area)>& pass)
{
    threads.split(area.frames, 1, [&](int64_t begin, int64_t end) {
        for (int64_t frame = begin; frame < end; ++frame) {
            Pass_Area frame_area = area;
            frame_area.samples += frame * area.frame_stride;
            frame_area.frames = 1;
            pass(frame_area);
        }
    });
}

void vertical_pass(const Gop_Threads& threads, const Pass_Area& area, int32_t rn, int32_t cn, Line_Filter filter)
{
    const int64_t column_groups = (cn + TRANSFORM_LANES - 1) / TRANSFORM_LANES;
    // Items count through the column groups of frame 0, then frame 1: with 3 groups, item 7 is
    // group 1 of frame 2.
    threads.split(area.frames * column_groups, VERTICAL_GRAIN, [&](int64_t begin, int64_t end) {
        Scratch_Line scratch(area.scratch_size);
        for (int64_t item = begin; item < end; ++item) {
            const int64_t first = (item % column_groups) * TRANSFORM_LANES;
            const int64_t count = std::min<int64_t>(TRANSFORM_LANES, cn - first);
            filter(area.samples + (item / column_groups) * area.frame_stride + first, rn, area.cols, count,
                   scratch.data());
        }
    });
}

void horizontal_pass(const Gop_Threads& threads, const Pass_Area& area, int32_t rn, int32_t cn,
                     const Filter_Bank& bank, Row_Filter filter)
{
    // Widened before multiplying, so the row count cannot overflow 32 bits.
    threads.split(int64_t{area.frames} * rn, HORIZONTAL_GRAIN, [&](int64_t begin, int64_t end) {
        Scratch_Line scratch(area.scratch_size);
        const auto row_at = [&](int64_t item) {
            return area.samples + (item / rn) * area.frame_stride + (item % rn) * area.cols;
        };
        for (int64_t item = begin; item < end; ++item) {
            // The row after next is asked for while this one is filtered: a pass's first
            // rows come from memory, and one row's filtering hides one row's misses.
            if (item + ROW_PREFETCH_DISTANCE < end) {
                const float* ahead = row_at(item + ROW_PREFETCH_DISTANCE);
                // Sixteen floats are 64 bytes, a common cache line size.
                for (int32_t i = 0; i < cn; i += 16) __builtin_prefetch(ahead + i);
            }
            filter(bank, row_at(item), cn, scratch.data());
        }
    });
}

}  // namespace swell
