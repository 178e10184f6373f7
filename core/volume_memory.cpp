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

static constexpr size_t HUGE_PAGE = size_t{2} << 20;

// Writes one byte of every small page of piece `piece` (a huge page's span) of an
// allocation; once a piece takes longer than its small pages would, the pages of the
// allocation still to come are asked for small.
static void touch_piece(char* memory, size_t bytes, int64_t piece, std::atomic<bool>& small_pages)
{
    constexpr size_t PAGE = 4096;
    // A huge page's worth of small pages measured 0.7 to 1.2 ms; a fresh huge page 0.08
    // to 0.2 ms from memory freed a moment before, 5 to 7 ms from the host.
    constexpr auto SLOW_PIECE = std::chrono::microseconds(2000);
    auto* const bytes_at = static_cast<volatile char*>(memory);
    const size_t first = static_cast<size_t>(piece) * HUGE_PAGE;
    const size_t last = std::min(first + HUGE_PAGE, bytes);
    const auto start = std::chrono::steady_clock::now();
    for (size_t at = first; at < last; at += PAGE) bytes_at[at] = 0;  // reads 0 already
    if (small_pages.load(std::memory_order_relaxed) || std::chrono::steady_clock::now() - start <= SLOW_PIECE)
        return;
#ifdef MADV_NOHUGEPAGE
    // Huge pages already in stay; only the pages still to come change.
    if (!small_pages.exchange(true)) madvise(memory, bytes, MADV_NOHUGEPAGE);
#endif
}

static int64_t pieces_of(size_t bytes)
{
    return static_cast<int64_t>((bytes + HUGE_PAGE - 1) / HUGE_PAGE);
}

void touch_fresh_pages(void* memory, size_t bytes, const Gop_Threads& threads)
{
    std::atomic<bool> small_pages{bytes < LARGE_ALLOCATION};  // small allocations are the heap's
    threads.split(pieces_of(bytes), 1, [&](int64_t begin, int64_t end) {
        for (int64_t piece = begin; piece < end; ++piece)
            touch_piece(static_cast<char*>(memory), bytes, piece, small_pages);
    });
}

void Fresh_Pages::add(void* memory, size_t bytes)
{
    Allocation& allocation = allocations_.emplace_back();
    allocation.memory = static_cast<char*>(memory);
    allocation.bytes = bytes;
    allocation.first_piece = pieces_;
    allocation.small_pages.store(bytes < LARGE_ALLOCATION, std::memory_order_relaxed);
    pieces_ += pieces_of(bytes);
}

bool Fresh_Pages::touch_piece()
{
    if (next_piece_.load(std::memory_order_relaxed) >= pieces_) return false;
    const int64_t piece = next_piece_.fetch_add(1, std::memory_order_relaxed);
    if (piece >= pieces_) return false;
    auto allocation = allocations_.begin();
    while (piece >= allocation->first_piece + pieces_of(allocation->bytes)) ++allocation;
    swell::touch_piece(allocation->memory, allocation->bytes, piece - allocation->first_piece,
                       allocation->small_pages);
    // Release: the pieces' writes come before whatever the finishing thread writes.
    if (pieces_done_.fetch_add(1, std::memory_order_release) + 1 == pieces_) pieces_done_.notify_all();
    return true;
}

void Fresh_Pages::finish()
{
    while (touch_piece()) {
    }
    for (int64_t done = pieces_done_.load(std::memory_order_acquire); done < pieces_;
         done = pieces_done_.load(std::memory_order_acquire))
        pieces_done_.wait(done, std::memory_order_acquire);
}

void allocate_samples(Sample_Array& samples, size_t count)
{
    samples = Sample_Array();
    samples.resize(count);  // reads 0: fresh from the allocator, not written
}

}  // namespace swell
