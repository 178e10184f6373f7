// The codec's threads: a pipeline over GOPs (serial in-order input, parallel work, serial
// in-order output) and parallel loops inside a GOP, behind one small interface. The backend
// is chosen when the library is built: oneTBB, a pool of std::thread of our own (the one
// a ThreadSanitizer build uses, since the system's oneTBB is not instrumented for it), or
// none at all for targets without threads, which runs everything inline.
//
// Work is split the same way at every thread count and in both backends, so a result that
// depends only on how work is split never depends on the thread count. Neither backend
// prints: oneTBB's warning about asking for more workers than the process may run on is
// avoided by never asking for them.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>

namespace swell {

inline constexpr int32_t MAX_THREADS = 256;

// CPUs in the process's affinity mask, at least 1.
int32_t available_cpus();

// "tbb", "threads" or "inline" (no threads at all): the backend this library was built with.
const char* executor_backend();

struct Executor_Pool;  // the backend's threads; absent when the thread count is 1

class Executor {
public:
    // threads: 1..MAX_THREADS, otherwise std::invalid_argument. A count of 1 creates no
    // pool: every call then runs inline on the caller's thread, in item or chunk order.
    // The oneTBB backend runs at most min(threads, what oneTBB may currently use) threads;
    // by default oneTBB may use as many as available_cpus().
    explicit Executor(int32_t threads);
    ~Executor();
    Executor(const Executor&) = delete;
    Executor& operator=(const Executor&) = delete;

    int32_t thread_count() const { return requested_threads; }

    // Calls body(chunk_begin, chunk_end) on the chunks of [begin, end) and returns when all
    // have run. The chunks are max(1, (end - begin) / grain) pieces of near-equal length
    // (grain below 1 counts as 1): each at least grain long unless the whole range is
    // shorter, the same pieces at every thread count. Nothing runs when end <= begin.
    // May be called from inside a pipeline stage or another loop's body: it then shares
    // the same threads, never more than thread_count() in all.
    // If a body throws, no further chunk starts, the call waits for the chunks already
    // running and rethrows one of the exceptions (the earliest chunk's in the std::thread
    // backend).
    void parallel_for(int64_t begin, int64_t end, int64_t grain,
                      const std::function<void(int64_t, int64_t)>& body);

    // Runs items 0, 1, 2, ... through three stages, each called with (item, slot):
    //   input   serially in item order, one call at a time, until it returns false (that
    //           item does not exist, and input is not called again);
    //   work    in parallel, any number of items at once, after that item's input;
    //   output  serially in item order, one call at a time, after that item's work.
    // slots (at least 1, smaller counts as 1): at most that many items are in flight, from
    // the start of their input to the end of their output. Item k uses slot k % slots, the
    // caller's storage for that item, so a slot is reused only after the output of its
    // previous item has returned.
    // If any stage throws, no new item is taken and the stages not yet started are skipped;
    // once the stages already running have returned, the exception is rethrown to the
    // caller, one of them if several threw (the earliest item's in the std::thread backend). Outputs run for a
    // prefix of the items: once a stage of item k has thrown, output(j) never runs for
    // j >= k. A caller that needs the same error at every thread count stores each item's
    // error and throws only from output.
    // Must not be called from inside a stage or a loop body, nor from several threads at
    // once on one Executor.
    void run_pipeline(int32_t slots, const std::function<bool(int64_t, int32_t)>& input,
                      const std::function<void(int64_t, int32_t)>& work,
                      const std::function<void(int64_t, int32_t)>& output);

private:
    int32_t requested_threads = 1;
    std::unique_ptr<Executor_Pool> pool;
};

}  // namespace swell
