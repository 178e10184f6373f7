#include "core/executor.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <limits>
#include <stdexcept>

#if defined(SWELL_EXECUTOR_INLINE)
#elif defined(SWELL_EXECUTOR_TBB)
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_pipeline.h>
#include <oneapi/tbb/task_arena.h>
#else
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>
#endif

namespace swell {

#if defined(SWELL_EXECUTOR_INLINE)
int32_t available_cpus()
{
    return 1;  // the only thread there is
}
#else
int32_t available_cpus()
{
    // Grow the mask until the kernel accepts its size: it refuses one smaller than its own.
    for (int32_t cpus = 1024; cpus <= (1 << 20); cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (set == nullptr) return 1;
        const size_t size = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(size, set);
        const bool read = sched_getaffinity(0, size, set) == 0;
        const bool too_small = !read && errno == EINVAL;
        const int32_t count = read ? CPU_COUNT_S(size, set) : 0;
        CPU_FREE(set);
        if (read) return std::max(count, 1);
        if (!too_small) break;
    }
    return 1;
}
#endif

// ---------------------------------------------------------------------------------
// What both backends share: the chunks of a loop, the slots of a pipeline, and the
// inline runs of a thread count of 1.

namespace {

// [begin, end) in count pieces: the first `longer` of them one longer than `length`.
struct Chunks {
    int64_t begin = 0;
    int64_t count = 0;
    int64_t length = 0;
    int64_t longer = 0;
    int64_t start(int64_t chunk) const { return begin + chunk * length + std::min(chunk, longer); }
};

Chunks chunks_of(int64_t begin, int64_t end, int64_t grain)
{
    Chunks chunks;
    if (end <= begin) return chunks;
    const int64_t size = end - begin;
    chunks.begin = begin;
    chunks.count = std::max<int64_t>(1, size / std::max<int64_t>(grain, 1));
    chunks.length = size / chunks.count;
    chunks.longer = size % chunks.count;
    return chunks;
}

void run_chunks_inline(const Chunks& chunks, const std::function<void(int64_t, int64_t)>& body)
{
    for (int64_t chunk = 0; chunk < chunks.count; ++chunk) body(chunks.start(chunk), chunks.start(chunk + 1));
}

int32_t slot_of(int64_t item, int32_t slots)
{
    return static_cast<int32_t>(item % slots);
}

void run_pipeline_inline(int32_t slots, const std::function<bool(int64_t, int32_t)>& input,
                         const std::function<void(int64_t, int32_t)>& work,
                         const std::function<void(int64_t, int32_t)>& output)
{
    for (int64_t item = 0;; ++item) {
        const int32_t slot = slot_of(item, slots);
        if (!input(item, slot)) return;
        work(item, slot);
        output(item, slot);
    }
}

int32_t checked_thread_count(int32_t threads)
{
    if (threads < 1 || threads > MAX_THREADS)
        throw std::invalid_argument("thread count must be from 1 to 256");
    return threads;
}

}  // namespace

#if defined(SWELL_EXECUTOR_INLINE)

// ---------------------------------------------------------------------------------
// No threads at all, for targets that have none (a WebAssembly instance): every call
// runs inline on the caller's thread, in item or chunk order, at any thread count.

const char* executor_backend()
{
    return "inline";
}

struct Executor_Pool {};

Executor::Executor(int32_t threads) : requested_threads(checked_thread_count(threads)) {}

Executor::~Executor() = default;

void Executor::parallel_for(int64_t begin, int64_t end, int64_t grain,
                            const std::function<void(int64_t, int64_t)>& body)
{
    run_chunks_inline(chunks_of(begin, end, grain), body);
}

void Executor::run_pipeline(int32_t slots, const std::function<bool(int64_t, int32_t)>& input,
                            const std::function<void(int64_t, int32_t)>& work,
                            const std::function<void(int64_t, int32_t)>& output)
{
    run_pipeline_inline(std::max(slots, 1), input, work, output);
}

#elif defined(SWELL_EXECUTOR_TBB)

// ---------------------------------------------------------------------------------
// oneTBB: an arena of the thread count; every call runs inside it.

const char* executor_backend()
{
    return "tbb";
}

struct Executor_Pool {
    explicit Executor_Pool(int32_t concurrency) : arena(concurrency) {}
    tbb::task_arena arena;
};

Executor::Executor(int32_t threads) : requested_threads(checked_thread_count(threads))
{
    if (requested_threads == 1) return;
    // oneTBB warns on standard error when an arena asks for more workers than its current
    // limit (the CPUs of the affinity mask minus one, unless a global_control says
    // otherwise), and does so when the arena is initialised; asking for at most the
    // limit keeps it silent.
    const size_t limit = tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
    const auto concurrency = static_cast<int32_t>(std::min<size_t>(requested_threads, std::max<size_t>(limit, 1)));
    pool = std::make_unique<Executor_Pool>(concurrency);
    pool->arena.initialize();
}

Executor::~Executor() = default;

void Executor::parallel_for(int64_t begin, int64_t end, int64_t grain,
                            const std::function<void(int64_t, int64_t)>& body)
{
    const Chunks chunks = chunks_of(begin, end, grain);
    if (!pool || chunks.count <= 1) return run_chunks_inline(chunks, body);
    // Isolated, so that a thread waiting for this loop's chunks takes no other work
    // (another pipeline item) that would hold the loop up until it is done.
    pool->arena.execute([&] {
        tbb::this_task_arena::isolate([&] {
            tbb::parallel_for(tbb::blocked_range<int64_t>(0, chunks.count, 1),
                              [&](const tbb::blocked_range<int64_t>& range) {
                                  for (int64_t chunk = range.begin(); chunk != range.end(); ++chunk)
                                      body(chunks.start(chunk), chunks.start(chunk + 1));
                              });
        });
    });
}

void Executor::run_pipeline(int32_t slots, const std::function<bool(int64_t, int32_t)>& input,
                            const std::function<void(int64_t, int32_t)>& work,
                            const std::function<void(int64_t, int32_t)>& output)
{
    slots = std::max(slots, 1);
    if (!pool) return run_pipeline_inline(slots, input, work, output);
    // A token is live from its input to the end of its output, so with `slots` tokens the
    // item k - slots has left the output stage before item k's input starts.
    int64_t next_item = 0;
    const auto read = [&](tbb::flow_control& control) -> int64_t {
        const int64_t item = next_item;
        if (!input(item, slot_of(item, slots))) {
            control.stop();
            return -1;
        }
        next_item = item + 1;
        return item;
    };
    const auto process = [&](int64_t item) -> int64_t {
        work(item, slot_of(item, slots));
        return item;
    };
    const auto write = [&](int64_t item) { output(item, slot_of(item, slots)); };
    pool->arena.execute([&] {
        tbb::parallel_pipeline(static_cast<size_t>(slots),
                               tbb::make_filter<void, int64_t>(tbb::filter_mode::serial_in_order, read) &
                                   tbb::make_filter<int64_t, int64_t>(tbb::filter_mode::parallel, process) &
                                   tbb::make_filter<int64_t, void>(tbb::filter_mode::serial_in_order, write));
    });
}

#else

// ---------------------------------------------------------------------------------
// std::thread: thread_count() - 1 workers and the calling thread share one queue of tasks.
// A pipeline is tasks that hand the serial stages to each other; a loop's caller and
// helpers claim chunks from a counter, so a thread waiting for a loop only ever waits for
// chunks that are running.

const char* executor_backend()
{
    return "threads";
}

struct Executor_Pool {
    explicit Executor_Pool(int32_t threads);
    ~Executor_Pool();

    void submit(std::function<void()> task);
    // Runs queued tasks until `done`, read and written under `mutex`, becomes true.
    void help_until(const bool& done);
    void set_done(bool& done);

    std::mutex mutex;
    std::condition_variable wake;               // a task was queued, or a flag was set
    std::deque<std::function<void()>> queue;    // tasks never throw
    bool closing = false;
    std::vector<std::thread> workers;
};

Executor_Pool::Executor_Pool(int32_t threads)
{
    try {
        for (int32_t i = 1; i < threads; ++i) workers.emplace_back([this] { help_until(closing); });
    } catch (...) {
        set_done(closing);
        for (std::thread& worker : workers) worker.join();
        throw;
    }
}

Executor_Pool::~Executor_Pool()
{
    set_done(closing);
    for (std::thread& worker : workers) worker.join();
}

void Executor_Pool::submit(std::function<void()> task)
{
    {
        const std::lock_guard<std::mutex> lock(mutex);
        queue.push_back(std::move(task));
    }
    wake.notify_one();
}

void Executor_Pool::help_until(const bool& done)
{
    std::unique_lock<std::mutex> lock(mutex);
    while (!done) {
        if (queue.empty()) {
            wake.wait(lock);
            continue;
        }
        {
            const std::function<void()> task = std::move(queue.front());
            queue.pop_front();
            lock.unlock();
            task();
        }
        lock.lock();
    }
}

void Executor_Pool::set_done(bool& done)
{
    {
        const std::lock_guard<std::mutex> lock(mutex);
        done = true;
    }
    wake.notify_all();
}

Executor::Executor(int32_t threads) : requested_threads(checked_thread_count(threads))
{
    if (requested_threads > 1) pool = std::make_unique<Executor_Pool>(requested_threads);
}

Executor::~Executor() = default;

namespace {

struct Loop {
    const std::function<void(int64_t, int64_t)>* body = nullptr;  // used only while chunks remain
    Chunks chunks;
    std::atomic<int64_t> next_chunk{0};
    std::atomic<int64_t> chunks_ended{0};
    std::atomic<bool> failed{false};
    std::mutex mutex;                         // guards the fields below
    std::condition_variable ended;
    bool all_ended = false;
    int64_t error_chunk = std::numeric_limits<int64_t>::max();
    std::exception_ptr error;
};

void run_chunks(Loop& loop)
{
    for (;;) {
        const int64_t chunk = loop.next_chunk.fetch_add(1, std::memory_order_relaxed);
        if (chunk >= loop.chunks.count) return;
        if (!loop.failed.load(std::memory_order_relaxed)) {
            try {
                (*loop.body)(loop.chunks.start(chunk), loop.chunks.start(chunk + 1));
            } catch (...) {
                const std::lock_guard<std::mutex> lock(loop.mutex);
                loop.failed.store(true, std::memory_order_relaxed);
                if (chunk < loop.error_chunk) {
                    loop.error_chunk = chunk;
                    loop.error = std::current_exception();
                }
            }
        }
        if (loop.chunks_ended.fetch_add(1, std::memory_order_acq_rel) + 1 == loop.chunks.count) {
            const std::lock_guard<std::mutex> lock(loop.mutex);
            loop.all_ended = true;
            loop.ended.notify_all();
        }
    }
}

}  // namespace

void Executor::parallel_for(int64_t begin, int64_t end, int64_t grain,
                            const std::function<void(int64_t, int64_t)>& body)
{
    const Chunks chunks = chunks_of(begin, end, grain);
    if (!pool || chunks.count <= 1) return run_chunks_inline(chunks, body);
    // Helpers that start after the last chunk was claimed find nothing to do; the shared
    // record outlives the call for them.
    const auto loop = std::make_shared<Loop>();
    loop->body = &body;
    loop->chunks = chunks;
    const int64_t helpers = std::min<int64_t>(chunks.count, requested_threads) - 1;
    try {
        for (int64_t i = 0; i < helpers; ++i) pool->submit([loop] { run_chunks(*loop); });
    } catch (...) {
        // Fewer helpers: the caller's own share grows.
    }
    run_chunks(*loop);
    std::exception_ptr error;
    {
        std::unique_lock<std::mutex> lock(loop->mutex);
        loop->ended.wait(lock, [&] { return loop->all_ended; });
        // Taken out of the shared record, so that a helper dropping the last reference to
        // it later never touches the exception the caller is handling.
        error = std::move(loop->error);
    }
    if (error) std::rethrow_exception(error);
}

namespace {

// One run of a pipeline. The thread that reads an item then works on it; whichever thread
// finds the next item to write ready becomes the writer and writes while items are ready.
struct Pipeline_Run {
    Pipeline_Run(Executor_Pool& p, int32_t slot_count, const std::function<bool(int64_t, int32_t)>& in,
                 const std::function<void(int64_t, int32_t)>& process,
                 const std::function<void(int64_t, int32_t)>& out)
        : pool(p), slots(slot_count), input(in), work(process), output(out), worked(static_cast<size_t>(slot_count), 0) {}

    Executor_Pool& pool;
    int32_t slots;
    const std::function<bool(int64_t, int32_t)>& input;
    const std::function<void(int64_t, int32_t)>& work;
    const std::function<void(int64_t, int32_t)>& output;

    std::mutex mutex;                 // guards the fields below
    int64_t next_input = 0;           // items below it have been read
    int64_t next_output = 0;          // items below it have been written
    std::vector<uint8_t> worked;      // by slot: that slot's item waits for its output
    bool reading = false;             // a reading task is queued or running
    bool input_ended = false;
    bool writing = false;
    bool stopped = false;             // a stage threw
    int64_t tasks = 0;                // queued or running
    int64_t error_item = std::numeric_limits<int64_t>::max();
    std::exception_ptr error;

    bool ended = false;               // no task left; guarded by pool.mutex
};

using Run_Lock = std::unique_lock<std::mutex>;

void read_item(Pipeline_Run& run);

// Called inside a catch block.
void record_error(Pipeline_Run& run, int64_t item)
{
    run.stopped = true;
    if (item < run.error_item) {
        run.error_item = item;
        run.error = std::current_exception();
    }
}

void schedule_reading(Pipeline_Run& run)
{
    run.reading = true;
    ++run.tasks;
    try {
        run.pool.submit([&run] { read_item(run); });
    } catch (...) {
        run.reading = false;
        --run.tasks;
        record_error(run, run.next_input);
    }
}

bool may_read(const Pipeline_Run& run)
{
    return !run.stopped && !run.input_ended && run.next_input - run.next_output < run.slots;
}

// Leaves the lock released; the run may be gone once the last task has ended.
void end_task(Pipeline_Run& run, Run_Lock& lock)
{
    const bool last = --run.tasks == 0;
    lock.unlock();
    if (last) run.pool.set_done(run.ended);
}

void write_ready_items(Pipeline_Run& run, Run_Lock& lock)
{
    if (run.writing) return;
    run.writing = true;
    while (!run.stopped && run.next_output < run.next_input && run.worked[slot_of(run.next_output, run.slots)]) {
        const int64_t item = run.next_output;
        const int32_t slot = slot_of(item, run.slots);
        lock.unlock();
        try {
            run.output(item, slot);
            lock.lock();
        } catch (...) {
            lock.lock();
            record_error(run, item);
            break;
        }
        run.worked[slot] = 0;
        run.next_output = item + 1;
        if (!run.reading && may_read(run)) schedule_reading(run);
    }
    run.writing = false;
}

void read_item(Pipeline_Run& run)
{
    Run_Lock lock(run.mutex);
    if (!may_read(run)) {
        run.reading = false;
        return end_task(run, lock);
    }
    const int64_t item = run.next_input;
    const int32_t slot = slot_of(item, run.slots);
    lock.unlock();
    bool more = false;
    try {
        more = run.input(item, slot);
        lock.lock();
    } catch (...) {
        lock.lock();
        record_error(run, item);
    }
    if (!more) {
        run.input_ended = true;
        run.reading = false;
        return end_task(run, lock);
    }
    run.next_input = item + 1;
    // The next item is read by another task while this one works on its own.
    run.reading = false;
    if (may_read(run)) schedule_reading(run);
    if (run.stopped) return end_task(run, lock);
    lock.unlock();
    bool failed = false;
    try {
        run.work(item, slot);
        lock.lock();
    } catch (...) {
        lock.lock();
        record_error(run, item);
        failed = true;
    }
    // The task ends after its handler has closed: once the last task ends the caller
    // rethrows the exception, and the two threads would otherwise release it at once.
    if (failed) return end_task(run, lock);
    run.worked[slot] = 1;
    write_ready_items(run, lock);
    end_task(run, lock);
}

}  // namespace

void Executor::run_pipeline(int32_t slots, const std::function<bool(int64_t, int32_t)>& input,
                            const std::function<void(int64_t, int32_t)>& work,
                            const std::function<void(int64_t, int32_t)>& output)
{
    slots = std::max(slots, 1);
    if (!pool) return run_pipeline_inline(slots, input, work, output);
    Pipeline_Run run(*pool, slots, input, work, output);
    {
        const Run_Lock lock(run.mutex);
        schedule_reading(run);
        if (run.tasks == 0) std::rethrow_exception(run.error);
    }
    pool->help_until(run.ended);
    if (run.error) std::rethrow_exception(run.error);
}

#endif

}  // namespace swell
