// Storage for GOP-sized arrays of floats. A fresh GOP volume is tens or hundreds of
// MiB: taken straight from the kernel in huge pages where it allows, it costs a few
// hundred page faults instead of tens of thousands, and it arrives zero-filled, so
// nothing is written twice. Every allocation reads 0 until it is written.
#pragma once
#include <cstddef>
#include <new>
#include <utility>
#include <vector>

namespace swell {

void* allocate_zeroed(size_t bytes);        // throws std::bad_alloc
void release_zeroed(void* memory, size_t bytes);

template <class T>
struct Volume_Allocator {
    using value_type = T;
    Volume_Allocator() = default;
    template <class U>
    Volume_Allocator(const Volume_Allocator<U>&)
    {
    }
    T* allocate(size_t n) { return static_cast<T*>(allocate_zeroed(n * sizeof(T))); }
    void deallocate(T* memory, size_t n) { release_zeroed(memory, n * sizeof(T)); }
    // Elements are left as the allocation made them (zero), not written again.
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
    bool operator==(const Volume_Allocator<U>&) const
    {
        return true;
    }
};

using Sample_Array = std::vector<float, Volume_Allocator<float>>;

}  // namespace swell
