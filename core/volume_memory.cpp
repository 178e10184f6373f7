#include "core/volume_memory.h"

#include <sys/mman.h>

#include <cstdint>

namespace swell {

// Huge pages are 2 MiB; below a few of them the hint buys nothing.
static constexpr size_t HUGE_PAGE = size_t{2} << 20;
static constexpr size_t LARGE_ALLOCATION = 2 * HUGE_PAGE;

void allocate_samples(std::vector<float>& samples, size_t count)
{
    samples = std::vector<float>();  // the old storage goes before the new one comes
    samples.reserve(count);
#ifdef MADV_HUGEPAGE
    const size_t bytes = count * sizeof(float);
    if (bytes >= LARGE_ALLOCATION) {
        // The pages the zeros below touch first come as huge pages: a hint, nothing more.
        const uintptr_t begin = (reinterpret_cast<uintptr_t>(samples.data()) + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
        const uintptr_t end = (reinterpret_cast<uintptr_t>(samples.data()) + bytes) & ~(HUGE_PAGE - 1);
        if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    }
#endif
    samples.resize(count);
}

}  // namespace swell
