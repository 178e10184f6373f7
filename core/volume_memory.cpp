#include "core/volume_memory.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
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

void touch_fresh_pages(void* memory, size_t bytes, const Gop_Threads& threads)
{
    constexpr size_t PAGE = 4096;
    constexpr size_t HUGE_PAGE = size_t{2} << 20;
    // A huge page's worth of small pages measured 0.7 to 1.2 ms; a fresh huge page 0.08
    // to 0.2 ms from memory freed a moment before, 5 to 7 ms from the host.
    constexpr auto SLOW_PIECE = std::chrono::microseconds(2000);
    auto* const bytes_at = static_cast<volatile char*>(memory);
    std::atomic<bool> small_pages{bytes < LARGE_ALLOCATION};  // small allocations are the heap's
    const auto pieces = static_cast<int64_t>((bytes + HUGE_PAGE - 1) / HUGE_PAGE);
    threads.split(pieces, 1, [&](int64_t begin, int64_t end) {
        for (int64_t piece = begin; piece < end; ++piece) {
            const size_t first = static_cast<size_t>(piece) * HUGE_PAGE;
            const size_t last = std::min(first + HUGE_PAGE, bytes);
            const auto start = std::chrono::steady_clock::now();
            for (size_t at = first; at < last; at += PAGE) bytes_at[at] = 0;  // reads 0 already
            if (small_pages.load(std::memory_order_relaxed) ||
                std::chrono::steady_clock::now() - start <= SLOW_PIECE)
                continue;
#ifdef MADV_NOHUGEPAGE
            // Huge pages already in stay; only the pages still to come change.
            if (!small_pages.exchange(true)) madvise(memory, bytes, MADV_NOHUGEPAGE);
#endif
        }
    });
}

void allocate_samples(Sample_Array& samples, size_t count)
{
    samples = Sample_Array();
    samples.resize(count);  // reads 0: fresh from the allocator, not written
}

}  // namespace swell
