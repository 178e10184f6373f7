// Storage for GOP-sized arrays of floats. A fresh GOP volume is tens or hundreds of
// MiB: taken straight from the kernel in huge pages where it allows, it costs a few
// hundred page faults instead of tens of thousands, and it arrives zero-filled, so it
// is not written twice. Every allocation reads 0 until it is written.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <new>
#include <utility>
#include <vector>

#include "core/parallel.h"

namespace swell {

void* allocate_zeroed(size_t bytes);  // throws std::bad_alloc
void release_zeroed(void* memory, size_t bytes);

// Faults in the pages of an allocation of allocate_zeroed that nothing has written
// yet, in pieces of a huge page's span split among the threads. A fresh huge page costs
// a few hundredths of a millisecond per MiB where the memory was freed a moment
// before, but several milliseconds per MiB on a virtual machine whose host has taken
// it back, against about half a millisecond for small pages either way: once a piece
// takes longer than small pages would, the rest comes in small pages.
void touch_fresh_pages(void* memory, size_t bytes, const Gop_Threads& threads);

// The same first touch for allocations needed only later in a run, taken a piece at a
// time by whichever threads have a moment before then; finish() is called, by the
// thread about to write them, before anything else writes them.
class Fresh_Pages {
public:
    Fresh_Pages() = default;
    Fresh_Pages(const Fresh_Pages&) = delete;
    Fresh_Pages& operator=(const Fresh_Pages&) = delete;

    // Before any piece is touched.
    void add(void* memory, size_t bytes);
    // Touches the next piece nobody has claimed; false once every piece is claimed.
    bool touch_piece();
    // Touches the pieces left, then waits for those other threads are touching.
    void finish();

private:
    struct Allocation {
        char* memory = nullptr;
        size_t bytes = 0;
        int64_t first_piece = 0;  // over all allocations, in the order added
        std::atomic<bool> small_pages{false};
    };
    std::deque<Allocation> allocations_;
    int64_t pieces_ = 0;
    std::atomic<int64_t> next_piece_{0};
    std::atomic<int64_t> pieces_done_{0};
};

template <class T>
struct Zeroed_Allocator {
    using value_type = T;
    Zeroed_Allocator() = default;
    template <class U>
    Zeroed_Allocator(const Zeroed_Allocator<U>&)
    {
    }
    T* allocate(size_t n) { return static_cast<T*>(allocate_zeroed(n * sizeof(T))); }
    void deallocate(T* memory, size_t n) { release_zeroed(memory, n * sizeof(T)); }
    // A new element is left as the allocation made it (zero) rather than written again.
    template <class U, class... Args>
    void construct(U* place, Args&&... args)
    {
        if constexpr (sizeof...(Args) == 0) {
            ::new (static_cast<void*>(place)) U;
        } else {
            ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
        }
    }
    template <class U>
    bool operator==(const Zeroed_Allocator<U>&) const
    {
        return true;
    }
};

// The floats of a component of the volume, or of the descendant maxima.
using Sample_Array = std::vector<float, Zeroed_Allocator<float>>;

// Replaces `samples` by `count` zeros: the old storage goes before the new one comes.
void allocate_samples(Sample_Array& samples, size_t count);

}  // namespace swell
