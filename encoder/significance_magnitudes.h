// Per tree member with descendants, the largest coefficient magnitude among them, so
// that a descendant set's significance at any threshold is one comparison; and the
// GOP's top plane, the exponent of its first threshold.
#pragma once
#include <atomic>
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
        bool third_level_folded = false;  // by a Frame_Maxima_Folder, for finish_descendant_maxima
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

// Both steps while the transform's output is in cache, for one component: pair_done(p)
// runs the first step on frame p of the box, once the transform has finished frames
// 2p and 2p + 1; and then, on each frame f of the level-3 group members whose own and
// children's frames (f, 2f and 2f + 1) have all had the first step, their children's
// maxima, which finish_descendant_maxima then leaves as they are. Pairs may finish in
// any order and on any thread; every pair of the component must be passed once before
// finish_descendant_maxima.
class Frame_Maxima_Folder {
public:
    Frame_Maxima_Folder(Descendant_Max_Volume& maxima, const Gop_Volume& volume, int32_t component,
                        const Gop_Threads& threads);
    void pair_done(int32_t pair);

private:
    void frame_ready(int32_t frame);

    Descendant_Max_Volume& maxima_;
    const Gop_Volume& volume_;
    int32_t component_;
    const Gop_Threads& threads_;
    std::vector<std::atomic<int32_t>> waiting_;  // per frame of level-3 members, pairs still to finish
};

}  // namespace swell
