// Runs a pipeline with nested loops and a loop of its own on an Executor, printing nothing,
// so that a test can run it under a CPU mask and check that the process stays silent.
//   executor_probe THREADS EXPECTED_CPUS [LIMIT]
// LIMIT (oneTBB only) holds oneTBB's max_allowed_parallelism at that value meanwhile.
// Exit status: 0 when every result is right, 1 when one is wrong, 2 when available_cpus()
// differs from EXPECTED_CPUS, 3 on bad arguments or an exception.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "core/executor.h"

#if defined(PROBE_GLOBAL_CONTROL)
#include <oneapi/tbb/global_control.h>
#endif

static bool run_probe(int32_t threads)
{
    swell::Executor executor(threads);
    constexpr int32_t SLOTS = 4;
    constexpr int64_t ITEMS = 24;
    constexpr int64_t LENGTH = 2000;
    std::vector<int64_t> sums(SLOTS, 0);
    bool right = true;
    executor.run_pipeline(
        SLOTS, [&](int64_t item, int32_t slot) {
            sums[slot] = 0;
            return item < ITEMS;
        },
        [&](int64_t item, int32_t slot) {
            std::atomic<int64_t> sum{0};
            executor.parallel_for(0, LENGTH, 16, [&](int64_t begin, int64_t end) {
                int64_t part = 0;
                for (int64_t i = begin; i < end; ++i) part += i * item;
                sum += part;
            });
            sums[slot] = sum;
        },
        [&](int64_t item, int32_t slot) { right = right && sums[slot] == item * LENGTH * (LENGTH - 1) / 2; });
    std::atomic<int64_t> count{0};
    executor.parallel_for(0, 100000, 7, [&](int64_t begin, int64_t end) { count += end - begin; });
    return right && count == 100000;
}

int main(int argc, char** argv)
{
    if (argc < 3) return 3;
    const auto threads = static_cast<int32_t>(std::atoi(argv[1]));
    const auto expected_cpus = static_cast<int32_t>(std::atoi(argv[2]));
    try {
#if defined(PROBE_GLOBAL_CONTROL)
        std::unique_ptr<tbb::global_control> limit;
        if (argc > 3)
            limit = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism,
                                                          static_cast<size_t>(std::atoi(argv[3])));
#endif
        if (swell::available_cpus() != expected_cpus) return 2;
        return run_probe(threads) ? 0 : 1;
    } catch (...) {
        return 3;
    }
}
