#include "core/pipeline.h"

#include <unistd.h>

#include <algorithm>

#include "core/executor.h"
#include "core/parallel.h"

namespace swell {

int32_t default_thread_count()
{
    return std::min(available_cpus(), MAX_THREADS);
}

size_t read_some(const Read_Function& read, uint8_t* data, size_t size)
{
    const size_t got = read(data, size);
    if (got > size) fail(Error_Code::invalid_argument);
    return got;
}

int32_t resolve_thread_count(int32_t threads)
{
    if (threads < 0 || threads > MAX_THREADS) fail(Error_Code::invalid_thread_count);
    return threads == 0 ? default_thread_count() : threads;
}

// GOPs in flight: one per thread up to eight, then one per four more threads. Each
// GOP in flight holds a volume of its own, first touched when it arrives; past eight,
// at 720p on a 15-core machine, new volumes cost more in page faults and memory
// bandwidth than the extra GOP gains, while the GOPs already in flight still spread
// their transform passes over every thread.
static int32_t useful_slots(int32_t threads)
{
    return threads <= 8 ? threads : 8 + (threads - 8) / 4;
}

int32_t pipeline_slots(int32_t threads, int64_t job_bytes)
{
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    threads = useful_slots(threads);
    int64_t fit = threads;
    if (pages > 0 && page_size > 0 && job_bytes > 0) fit = int64_t{pages} * page_size / 2 / job_bytes;
    return static_cast<int32_t>(std::clamp<int64_t>(fit, 1, threads));
}

}  // namespace swell

namespace swell {

void Gop_Threads::split(int64_t count, int64_t grain, const std::function<void(int64_t, int64_t)>& body) const
{
    if (count <= 0) return;
    if (executor == nullptr || executor->thread_count() == 1 || count <= grain) {
        body(0, count);
        return;
    }
    executor->parallel_for(0, count, grain, body);
}

}  // namespace swell
