// Byte buffers that start on a page boundary. The kernel copies a read() into user
// memory with a string move that runs at a quarter of its speed when the destination
// lies a few bytes (1 to 31 measured on x86-64) past the source's place in its page.
// A large heap block starts 16 bytes into a page, so every read of a file from a page
// boundary (a raw frame, a stream chunk) fell in that window: 2.4 against 10 GB/s
// from the page cache. The buffers large reads land in are these instead. These are the
// library's own; the programs and tools have theirs in support/page_buffer.h.
#pragma once
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace swell {

inline constexpr size_t PAGE_BYTES = 4096;

template <class T>
struct Page_Aligned_Allocator {
    using value_type = T;
    Page_Aligned_Allocator() = default;
    template <class U>
    Page_Aligned_Allocator(const Page_Aligned_Allocator<U>&)
    {
    }
    T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t{PAGE_BYTES})); }
    void deallocate(T* memory, size_t) { ::operator delete(memory, std::align_val_t{PAGE_BYTES}); }
    template <class U>
    bool operator==(const Page_Aligned_Allocator<U>&) const
    {
        return true;
    }
};

using Page_Buffer = std::vector<uint8_t, Page_Aligned_Allocator<uint8_t>>;

}  // namespace swell
