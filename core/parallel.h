// How one GOP's own work is split over a run's threads: loops whose iterations are
// independent (lines of a transform pass, frames, rows), run on the executor or
// inline when there is none. Chunks are the same at every thread count, and nothing
// computed in one iteration is read by another, so the result never depends on it.
#pragma once
#include <cstdint>
#include <functional>

namespace swell {

class Executor;

struct Gop_Threads {
    Executor* executor = nullptr;  // none: everything on the calling thread

    // body(begin, end) over chunks of [0, count), each at least `grain` long.
    void split(int64_t count, int64_t grain, const std::function<void(int64_t, int64_t)>& body) const;
};

}  // namespace swell
