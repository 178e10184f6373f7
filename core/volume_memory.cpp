#include "core/volume_memory.h"

#include <sys/mman.h>

#include <cstdlib>

namespace swell {

// Below this an allocation comes from the heap and is zeroed there; above it straight
// from the kernel, which zeroes it, with a hint for huge pages.
static constexpr size_t LARGE_ALLOCATION = size_t{4} << 20;

void* allocate_zeroed(size_t bytes)
{
    if (bytes < LARGE_ALLOCATION) {
        void* memory = std::calloc(bytes == 0 ? 1 : bytes, 1);
        if (memory == nullptr) throw std::bad_alloc();
        return memory;
    }
    void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) throw std::bad_alloc();
    // Measured against no hint and against mappings populated up front (MAP_POPULATE,
    // MADV_POPULATE_WRITE), 720p, 20 GOPs, 1 to 15 threads: the hint gave the least user
    // plus kernel time in the medians, though the kernel's share of a huge page's first
    // touch (its zeroing) varies widely from run to run; populating up front moves that
    // work onto the allocating thread and was slowest. Mapping the volume 2 MiB-aligned
    // with one thread per huge page at first touch gave more huge pages and more kernel
    // time.
#ifdef MADV_HUGEPAGE
    madvise(memory, bytes, MADV_HUGEPAGE);  // a hint: without it the pages are only smaller
#endif
    return memory;
}

void release_zeroed(void* memory, size_t bytes)
{
    if (memory == nullptr) return;
    if (bytes < LARGE_ALLOCATION) {
        std::free(memory);
    } else {
        munmap(memory, bytes);
    }
}

void allocate_samples(Sample_Array& samples, size_t count)
{
    samples = Sample_Array();
    samples.resize(count);  // reads 0: fresh from the allocator, not written
}

}  // namespace swell
