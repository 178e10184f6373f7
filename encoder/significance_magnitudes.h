// Per tree member with descendants, the largest coefficient magnitude among them, so
// that a descendant set's significance at any threshold is one comparison; and the
// GOP's top plane, the exponent of its first threshold.
#pragma once
#include <cstdint>
#include <vector>

#include "core/gop_volume.h"
#include "core/parallel.h"
#include "core/volume_memory.h"

namespace swell {

// Every member that has descendants lies in the first half of the component along
// each axis, so each component keeps only that box: 1/8 of the volume, indexed
// [frame][row][col] like the volume itself.
struct Descendant_Max_Volume {
    struct Box {
        int32_t frames = 0, rows = 0, cols = 0;
        Sample_Array maxima;
    };
    Box components[COMPONENT_COUNT];

    float& at(int32_t component, int32_t frame, int32_t row, int32_t col)
    {
        Box& box = components[component];
        return box.maxima[(static_cast<size_t>(frame) * box.rows + row) * box.cols + col];
    }
    float at(int32_t component, int32_t frame, int32_t row, int32_t col) const
    {
        const Box& box = components[component];
        return box.maxima[(static_cast<size_t>(frame) * box.rows + row) * box.cols + col];
    }
};

// Fills the maxima for the loaded GOP (allocating them when the volume's size differs
// from theirs) and returns the top plane, 0 where the largest magnitude is below 1.
int32_t compute_descendant_maxima(Descendant_Max_Volume& maxima, const Gop_Volume& volume,
                                  const Gop_Threads& threads = {});

// The same in steps, so that the first can run while the transform's output is in
// cache. The storage sized for the volume, allocated where its size differs:
void size_descendant_maxima(Descendant_Max_Volume& maxima, const Gop_Volume& volume);
// The first step on frame `frame` of one component's box: every entry the largest
// magnitude of its children, which lie in frames 2 frame and 2 frame + 1 of the
// transformed component. It reads nothing of the lowest band that counts, so it may
// run before the mean is taken out.
void fold_frame_magnitudes(Descendant_Max_Volume& maxima, const Gop_Volume& volume, int32_t component,
                           int32_t frame, const Gop_Threads& threads = {});
// The rest, once every frame of every component had its first step: the higher tree
// levels and the root groups. Returns the top plane.
int32_t finish_descendant_maxima(Descendant_Max_Volume& maxima, const Gop_Volume& volume);

}  // namespace swell
