#include "core/pipeline.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>

#include "core/engine.h"
#include "core/executor.h"
#include "core/parallel.h"

namespace swell {

int32_t engine::default_thread_count()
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
    return threads == 0 ? engine::default_thread_count() : threads;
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

namespace {

// A number from the first line of a file of /proc or /sys; -1 when there is none ("max").
int64_t number_in(const std::string& path)
{
    std::ifstream file(path);
    std::string text;
    if (!file || !(file >> text) || text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return -1;
    try {
        return std::stoll(text);
    } catch (const std::exception&) {
        return -1;  // beyond int64: no limit worth the name
    }
}

// A value of a "name value" file such as memory.stat; 0 when it is not there.
int64_t stat_value(const std::string& path, const std::string& name)
{
    std::ifstream file(path);
    std::string key;
    int64_t value = 0;
    while (file >> key >> value) {
        if (key == name) return value;
    }
    return 0;
}

// What this process's memory cgroup leaves: its limit less what the group uses, the
// page cache it may drop not counted as used; -1 without a limit. cgroup v2 first,
// then v1, each at the process's own group and at the root of what it sees.
int64_t cgroup_memory_left()
{
    std::string v2_group, v1_group;
    {
        std::ifstream file("/proc/self/cgroup");
        std::string line;
        while (std::getline(file, line)) {
            const size_t first = line.find(':'), second = line.find(':', first + 1);
            if (first == std::string::npos || second == std::string::npos) continue;
            const std::string controllers = std::string(",").append(line, first + 1, second - first - 1).append(",");
            const std::string group = line.substr(second + 1);
            if (line.rfind("0::", 0) == 0) v2_group = group;
            if (controllers.find(",memory,") != std::string::npos) v1_group = group;
        }
    }
    struct Layout {
        std::string directory;
        const char *limit, *usage, *dropable;
    };
    const Layout layouts[] = {
        {"/sys/fs/cgroup" + v2_group, "memory.max", "memory.current", "inactive_file"},
        {"/sys/fs/cgroup", "memory.max", "memory.current", "inactive_file"},
        {"/sys/fs/cgroup/memory" + v1_group, "memory.limit_in_bytes", "memory.usage_in_bytes", "total_inactive_file"},
        {"/sys/fs/cgroup/memory", "memory.limit_in_bytes", "memory.usage_in_bytes", "total_inactive_file"},
    };
    for (const Layout& layout : layouts) {
        if (!std::ifstream(layout.directory + "/" + layout.limit)) continue;
        const int64_t limit = number_in(layout.directory + "/" + layout.limit);
        // "max", or v1's page-rounded largest number: no limit.
        if (limit < 0 || limit >= (int64_t{1} << 60)) return -1;
        const int64_t used = std::max<int64_t>(0, number_in(layout.directory + "/" + layout.usage) -
                                                      stat_value(layout.directory + "/memory.stat", layout.dropable));
        return std::max<int64_t>(0, limit - used);
    }
    return -1;
}

// Address-space reservations a run makes besides its GOP jobs, per thread: a stack,
// and a malloc arena that reserves 64 MiB of address space whatever it holds.
constexpr int64_t ADDRESS_SPACE_PER_THREAD = int64_t{72} << 20;
constexpr int64_t ADDRESS_SPACE_RESERVE = int64_t{64} << 20;

}  // namespace

int64_t usable_memory(int32_t threads)
{
    int64_t usable = INT64_MAX;
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    if (pages > 0 && page_size > 0) usable = int64_t{pages} * page_size / 2;

    // What RLIMIT_AS leaves beyond the address space mapped already.
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        std::ifstream statm("/proc/self/statm");
        int64_t mapped_pages = 0;
        statm >> mapped_pages;
        const int64_t mapped = page_size > 0 ? mapped_pages * page_size : 0;
        const int64_t left = static_cast<int64_t>(limit.rlim_cur) - mapped - ADDRESS_SPACE_RESERVE -
                             int64_t{threads} * ADDRESS_SPACE_PER_THREAD;
        usable = std::min(usable, left);
    }

    const int64_t group_left = cgroup_memory_left();
    if (group_left >= 0) usable = std::min(usable, group_left);
    return usable;
}

int32_t pipeline_slots(int32_t threads, int64_t job_bytes)
{
    const int32_t slots = useful_slots(threads);
    int64_t fit = slots;
    if (job_bytes > 0) fit = usable_memory(threads) / job_bytes;
    return static_cast<int32_t>(std::clamp<int64_t>(fit, 1, slots));
}

int32_t balanced_slots(int32_t slots, int64_t items)
{
    slots = std::max(slots, 1);
    if (items <= 0) return slots;
    const int64_t rounds = (items + slots - 1) / slots;
    return static_cast<int32_t>((items + rounds - 1) / rounds);
}

int32_t shared_volume_slots(int32_t threads, int64_t job_bytes, int64_t shared_bytes)
{
    // Twice the threads: while one GOP after another goes through the shared part, the
    // others' threads go on with the GOPs after them.
    const int32_t slots = threads == 1 ? 1 : 2 * threads;
    int64_t fit = slots;
    if (job_bytes > 0) fit = (usable_memory(threads) - shared_bytes) / job_bytes;
    return static_cast<int32_t>(std::clamp<int64_t>(fit, 1, slots));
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
