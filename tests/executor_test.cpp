// The executor at several thread counts: the chunks of a loop, the order and slots of a
// pipeline, errors from every stage, loops inside pipeline work, the inline run of one
// thread, and silence under a small CPU mask.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/executor.h"

namespace {

using swell::Executor;

// The most threads seen at once inside the code it guards; a thread inside twice (a loop
// body inside its own pipeline stage) counts once.
struct Thread_Gauge {
    std::atomic<int32_t> now{0};
    std::atomic<int32_t> peak{0};
};

// Counts the Inside objects alive on the current thread. The depth belongs to the thread, not to
// one gauge, so under nested guards of two gauges only the outer gauge would count it.
thread_local int32_t gauge_depth = 0;

// Scope guard that counts its thread into a gauge. The destructor also runs when a stage or loop
// body throws, so now falls back to 0 once the bodies have been left. The gauge must outlive the
// guard.
struct Inside {
    Thread_Gauge& gauge;
    explicit Inside(Thread_Gauge& g) : gauge(g) {
        // A nested guard only deepens the count; its destructor still runs and takes that step
        // back.
        if (gauge_depth++ > 0) return;
        const int32_t now = ++gauge.now;
        int32_t peak = gauge.peak.load();
        // A failed exchange reloads peak, so the loop ends once another thread has stored an equal
        // or higher value: a thread that counted 3 gives up when peak reads 4.
        while (now > peak && !gauge.peak.compare_exchange_weak(peak, now)) {}
    }
    ~Inside() {
        if (--gauge_depth == 0) --gauge.now;
    }
};

// Waits a time that varies from item to item, so that neighbours tend to finish out of order:
// items 0 to 4 ask for 0, 200, 400, 100 and 300 microseconds, and the pattern repeats after five.
void pause_for(int64_t item)
{
    std::this_thread::sleep_for(std::chrono::microseconds(100 * ((item * 7) % 5)));
}

class ExecutorAtThreads : public testing::TestWithParam<int32_t> {};

INSTANTIATE_TEST_SUITE_P(Counts, ExecutorAtThreads, testing::Values(1, 2, 4, 16));

// ---------------------------------------------------------------------------------
// Loops

using Chunk = std::pair<int64_t, int64_t>;

// Records the chunks a loop hands out. Bodies may overlap and come in any order, hence the lock
// around the push and the sort by begin, without which two executors could not be compared.
std::vector<Chunk> chunks_seen(Executor& executor, int64_t begin, int64_t end, int64_t grain)
{
    std::mutex mutex;
    std::vector<Chunk> chunks;
    executor.parallel_for(begin, end, grain, [&](int64_t b, int64_t e) {
        const std::lock_guard<std::mutex> lock(mutex);
        chunks.emplace_back(b, e);
    });
    std::sort(chunks.begin(), chunks.end());
    return chunks;
}

struct Chunk_Case {
    int64_t begin, end, grain, count;
};

TEST(ExecutorLoop, ChunksCoverTheRangeAtLeastGrainLongAndAlike)
{
    constexpr int64_t BIG = int64_t{1} << 60;
    constexpr int64_t MAX = std::numeric_limits<int64_t>::max();
    // The count is the length divided by the grain, rounded down, but at least 1 unless the range
    // is empty: 10 by 3 gives 3, 7 by 100 gives 1, 100 by 7 gives 14. A grain of 0 or below acts
    // as 1. The last range is exactly MAX long, so its length just fits in int64_t.
    const Chunk_Case cases[] = {
        {0, 0, 1, 0},       {5, 3, 1, 0},           {0, 10, 3, 3},           {0, 7, 100, 1},
        {-5, 1000, 1, 1005}, {0, 1000, 0, 1000},    {0, 1000, -4, 1000},     {0, 16, 4, 4},
        {BIG, BIG + 100, 7, 14}, {-(MAX / 2) - 1, MAX / 2, MAX / 3, 3},
    };
    // One thread gives the reference. The larger counts must produce the same boundaries, so the
    // split may not depend on how many threads share the loop.
    Executor inline_executor(1);
    for (const Chunk_Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "[" << c.begin << ", " << c.end << ") grain " << c.grain);
        const std::vector<Chunk> reference = chunks_seen(inline_executor, c.begin, c.end, c.grain);
        ASSERT_EQ(static_cast<int64_t>(reference.size()), c.count);
        int64_t at = c.begin;
        int64_t shortest = std::numeric_limits<int64_t>::max();
        int64_t longest = 0;
        for (const Chunk& chunk : reference) {
            // Each chunk must start where the one before it ended, which rules out gaps and
            // overlaps.
            EXPECT_EQ(chunk.first, at);
            shortest = std::min(shortest, chunk.second - chunk.first);
            longest = std::max(longest, chunk.second - chunk.first);
            at = chunk.second;
        }
        if (c.count > 0) {
            EXPECT_EQ(at, c.end);
            // A remainder is spread over the chunks instead of forming a short tail: 10 by 3 gives
            // two chunks of 3 and one of 4.
            EXPECT_LE(longest - shortest, 1);
            if (c.end - c.begin >= c.grain) {
                EXPECT_GE(shortest, c.grain);
            }
        }
        for (const int32_t threads : {2, 4, 16}) {
            Executor executor(threads);
            EXPECT_EQ(chunks_seen(executor, c.begin, c.end, c.grain), reference) << threads << " threads";
        }
    }
}

TEST_P(ExecutorAtThreads, LoopErrorReachesTheCallerAfterEveryChunkHasEnded)
{
    Executor executor(GetParam());
    Thread_Gauge gauge;
    std::atomic<int64_t> ran{0};
    try {
        executor.parallel_for(0, 200, 1, [&](int64_t begin, int64_t) {
            const Inside inside(gauge);
            pause_for(begin);
            ++ran;
            if (begin == 37) throw std::runtime_error("chunk 37");
        });
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "chunk 37");
        EXPECT_EQ(gauge.now, 0);
    }
    // Only the throwing chunk is certain to have run; how many others start before the loop gives
    // up is left open.
    EXPECT_GE(ran, 1);
    EXPECT_LE(gauge.peak, GetParam());
    std::atomic<int64_t> covered{0};
    executor.parallel_for(0, 1000, 3, [&](int64_t begin, int64_t end) { covered += end - begin; });
    EXPECT_EQ(covered, 1000);
}

// ---------------------------------------------------------------------------------
// Pipelines

enum class Stage { none, input, work, output };

const char* name_of(Stage stage)
{
    switch (stage) {
    case Stage::input: return "input";
    case Stage::work: return "work";
    case Stage::output: return "output";
    default: return "none";
    }
}

// Runs a pipeline of `items` items whose stages check, as they run, everything the
// executor promises; one stage of one item may throw. Faults are counted, not asserted,
// since they are found on worker threads.
struct Pipeline_Check {
    int32_t slots = 1;
    int64_t items = 0;
    Stage throw_stage = Stage::none;
    int64_t throw_item = -1;

    // Guards inputs, outputs and slot_owner, and is held for the updates of in_flight; the other
    // counters are atomic because stages touch them without it.
    std::mutex mutex;
    std::vector<int64_t> inputs, outputs;     // items in call order
    std::vector<int64_t> slot_owner;          // the item holding each slot, or -1
    std::vector<std::atomic<int32_t>> state;  // by item: stages done
    std::atomic<int32_t> in_input{0}, in_output{0};
    std::atomic<int64_t> faults{0};
    Thread_Gauge in_flight;                   // items between input start and output end
    Thread_Gauge busy;

    // state gets its full size here because atomics cannot be moved when a vector grows. Its
    // elements start at 0, no stage reached.
    Pipeline_Check(int32_t slot_count, int64_t item_count)
        : slots(slot_count), items(item_count), slot_owner(slot_count, -1), state(item_count + 1) {}

    void fault() { ++faults; }

    void run(Executor& executor) {
        executor.run_pipeline(
            slots,
            [&](int64_t item, int32_t slot) {
                const Inside inside(busy);
                // A nonzero count means that another input call is still running. The pause below
                // comes before the decrement, which gives such an overlap time to show.
                if (in_input++ != 0) fault();
                {
                    const std::lock_guard<std::mutex> lock(mutex);
                    inputs.push_back(item);
                    // Slots go round in order, so with 3 slots item 7 must get slot 1, and the
                    // item that held it before must have given it up.
                    if (slot != item % slots || slot_owner[slot] != -1) fault();
                    slot_owner[slot] = item;
                    ++in_flight.now;
                    in_flight.peak = std::max(in_flight.peak.load(), in_flight.now.load());
                }
                const bool more = item < items;
                // The call that ends the input has taken a slot like the others, but no later
                // stage will run for it, so it releases the slot itself.
                if (!more) {
                    const std::lock_guard<std::mutex> lock(mutex);
                    slot_owner[slot] = -1;
                    --in_flight.now;
                }
                pause_for(item + 1);
                --in_input;
                // Thrown after in_input has been lowered, so the failure does not look like an
                // overlap. state is still 0, so a later work call on this item would count as a
                // fault.
                if (throw_stage == Stage::input && item == throw_item) throw std::runtime_error("input " + std::to_string(item));
                if (more) state[item] = 1;
                return more;
            },
            [&](int64_t item, int32_t slot) {
                const Inside inside(busy);
                // The exchange checks and advances in one step: finding 0 means that work came
                // before input, finding 2 that it ran twice.
                if (state[item].exchange(2) != 1) fault();
                {
                    const std::lock_guard<std::mutex> lock(mutex);
                    if (slot_owner[slot] != item) fault();
                }
                pause_for(item);
                if (throw_stage == Stage::work && item == throw_item) throw std::runtime_error("work " + std::to_string(item));
            },
            [&](int64_t item, int32_t slot) {
                const Inside inside(busy);
                if (in_output++ != 0) fault();
                if (state[item].exchange(3) != 2) fault();
                pause_for(item + 2);
                {
                    const std::lock_guard<std::mutex> lock(mutex);
                    outputs.push_back(item);
                    if (slot_owner[slot] != item) fault();
                    slot_owner[slot] = -1;
                    --in_flight.now;
                }
                --in_output;
                // The item is already in outputs when this throws, so a failed output still counts
                // as recorded.
                if (throw_stage == Stage::output && item == throw_item) throw std::runtime_error("output " + std::to_string(item));
            });
    }
};

std::vector<int64_t> first_items(int64_t count)
{
    std::vector<int64_t> items(count);
    for (int64_t i = 0; i < count; ++i) items[i] = i;
    return items;
}

TEST_P(ExecutorAtThreads, PipelineKeepsStageOrderAndAtMostSlotsInFlight)
{
    Executor executor(GetParam());
    for (const int32_t slots : {1, 2, 5, 16}) {
        SCOPED_TRACE(testing::Message() << slots << " slots");
        Pipeline_Check check(slots, 40);
        check.run(executor);
        EXPECT_EQ(check.faults, 0);
        EXPECT_EQ(check.inputs, first_items(41));  // the last returns false and ends input
        EXPECT_EQ(check.outputs, first_items(40));
        // The ending call, item 40, counts as in flight too, so it must also wait for a free slot.
        EXPECT_LE(check.in_flight.peak, slots);
        EXPECT_LE(check.busy.peak, GetParam());
    }
}

TEST_P(ExecutorAtThreads, PipelineStopsAtAnErrorAndRethrowsItOnceAllStagesHaveEnded)
{
    Executor executor(GetParam());
    const Stage stages[] = {Stage::input, Stage::work, Stage::output};
    for (const Stage stage : stages) {
        // Item 0 fails before a slot has been reused; item 6, with 3 slots, is the third holder of
        // slot 0.
        for (const int64_t item : {int64_t{0}, int64_t{6}}) {
            SCOPED_TRACE(testing::Message() << name_of(stage) << " of item " << item << " throws");
            Pipeline_Check check(3, 30);
            check.throw_stage = stage;
            check.throw_item = item;
            try {
                check.run(executor);
                ADD_FAILURE() << "no exception";
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()), std::string(name_of(stage)) + " " + std::to_string(item));
                EXPECT_EQ(check.busy.now, 0);
            }
            EXPECT_EQ(check.faults, 0);
            // Outputs are a prefix that stops before the failed item, or at it when the
            // output itself threw.
            const int64_t last = stage == Stage::output ? item + 1 : item;
            // For item 6 this allows at most 6 outputs, 0 to 5, after a failed input or work, and
            // 7 after a failed output.
            ASSERT_LE(static_cast<int64_t>(check.outputs.size()), last);
            EXPECT_EQ(check.outputs, first_items(static_cast<int64_t>(check.outputs.size())));
            if (stage == Stage::output) {
                EXPECT_EQ(check.outputs, first_items(item + 1));
            }
            if (stage == Stage::input) {
                EXPECT_EQ(check.inputs.back(), item);
            }
        }
    }
    Pipeline_Check after(2, 10);  // the executor still works
    after.run(executor);
    EXPECT_EQ(after.outputs, first_items(10));
}

TEST_P(ExecutorAtThreads, LoopsInsideWorkShareTheThreads)
{
    Executor executor(GetParam());
    constexpr int32_t SLOTS = 4;
    constexpr int64_t LENGTH = 3000;
    Thread_Gauge busy;
    // One sum per slot is enough, since a slot passes to the next item only after the current
    // item's output has read it.
    std::vector<int64_t> sums(SLOTS);
    std::vector<int64_t> wrong;
    executor.run_pipeline(
        SLOTS, [&](int64_t item, int32_t) { return item < 24; },
        [&](int64_t item, int32_t slot) {
            const Inside inside(busy);
            std::atomic<int64_t> sum{0};
            executor.parallel_for(0, LENGTH, 50, [&](int64_t begin, int64_t end) {
                const Inside inner(busy);
                std::atomic<int64_t> inner_sum{0};
                executor.parallel_for(begin, end, 10, [&](int64_t b, int64_t e) {
                    const Inside innermost(busy);
                    for (int64_t i = b; i < e; ++i) inner_sum += i + item;
                });
                sum += inner_sum;
            });
            sums[slot] = sum;
        },
        [&](int64_t item, int32_t slot) {
            // The indices add up to 4498500 and the item is added once for each of the 3000, so
            // item 2 must give 4504500.
            if (sums[slot] != LENGTH * (LENGTH - 1) / 2 + LENGTH * item) wrong.push_back(item);
        });
    // The message is built only when the check fails, so front() is not called on an empty vector.
    EXPECT_TRUE(wrong.empty()) << "first wrong item " << wrong.front();
    EXPECT_LE(busy.peak, GetParam());
}

// ---------------------------------------------------------------------------------
// Thread counts

TEST(ExecutorThreads, OneThreadRunsEverythingOnTheCaller)
{
    Executor executor(1);
    const std::thread::id caller = std::this_thread::get_id();
    int64_t elsewhere = 0;
    const auto note = [&] { elsewhere += std::this_thread::get_id() != caller; };
    const auto loop = [&] {
        executor.parallel_for(0, 100, 1, [&](int64_t, int64_t) { note(); });
    };
    executor.run_pipeline(
        2, [&](int64_t item, int32_t) { note(); return item < 8; },
        [&](int64_t, int32_t) { note(); loop(); }, [&](int64_t, int32_t) { note(); });
    loop();
    EXPECT_EQ(elsewhere, 0);
}

TEST(ExecutorThreads, CountMustBeFromOneTo256)
{
    for (const int32_t threads : {0, -1, 257}) EXPECT_THROW(Executor{threads}, std::invalid_argument) << threads;
    for (const int32_t threads : {1, 256}) EXPECT_EQ(Executor(threads).thread_count(), threads);
    EXPECT_STREQ(swell::executor_backend(), EXECUTOR_BACKEND);
}

// ---------------------------------------------------------------------------------
// Silence: the probe program runs pipelines and loops under a CPU mask; any output it
// makes comes from the backend.

struct Probe_Result {
    // Stays -1 when the probe could not be started or was ended by a signal, so such a run cannot
    // pass for a success.
    int status = -1;
    std::string output;  // standard output and error
};

// cpus: the first that many CPUs of this process's mask, or 0 for the whole mask.
Probe_Result run_probe(int32_t cpus, int32_t threads, int32_t limit)
{
    cpu_set_t mask;
    CPU_ZERO(&mask);
    if (sched_getaffinity(0, sizeof mask, &mask) != 0) return {};
    int32_t expected = CPU_COUNT(&mask);
    if (cpus > 0) {
        cpu_set_t first;
        CPU_ZERO(&first);
        // CPU numbers in a mask may have gaps, so the loop counts the set ones it meets: from CPUs
        // 2, 3 and 6, a request for two keeps 2 and 3.
        for (int32_t cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < cpus; ++cpu) {
            if (CPU_ISSET(cpu, &mask)) {
                CPU_SET(cpu, &first);
                ++kept;
            }
        }
        mask = first;
        expected = cpus;
    }
    const std::string arguments[] = {EXECUTOR_PROBE_PATH, std::to_string(threads), std::to_string(expected),
                                     std::to_string(limit)};
    // The pointers refer to arguments, which must live until execv. With a limit of 0 the null
    // comes one place earlier and ends the list, so the probe gets no LIMIT.
    char* argv[] = {const_cast<char*>(arguments[0].c_str()), const_cast<char*>(arguments[1].c_str()),
                    const_cast<char*>(arguments[2].c_str()), limit > 0 ? const_cast<char*>(arguments[3].c_str()) : nullptr,
                    nullptr};
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0) return {};
    const pid_t child = fork();
    if (child == 0) {
        close(pipe_ends[0]);
        dup2(pipe_ends[1], 1);
        dup2(pipe_ends[1], 2);
        // Set after the fork, so only the child is restricted, and the mask survives execv. _exit
        // leaves without flushing stdio buffers copied from the parent; 126 and 127 lie outside
        // the probe's own statuses.
        if (sched_setaffinity(0, sizeof mask, &mask) != 0) _exit(126);
        execv(argv[0], argv);
        _exit(127);
    }
    // The parent's copy of the write end must be closed, or read would keep waiting instead of
    // returning 0 when the child ends.
    close(pipe_ends[1]);
    Probe_Result result;
    char buffer[4096];
    // Reads to the end before waiting for the child; in the other order, a child with more output
    // than the pipe holds would block and never exit. An interrupted read is tried again.
    for (ssize_t n; (n = read(pipe_ends[0], buffer, sizeof buffer)) != 0;) {
        if (n > 0) result.output.append(buffer, static_cast<size_t>(n));
        else if (errno != EINTR) break;
    }
    close(pipe_ends[0]);
    int status = 0;
    // A failed fork gives -1, which waitpid would take to mean any child.
    if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status)) result.status = WEXITSTATUS(status);
    return result;
}

struct Probe_Case {
    int32_t cpus, threads, limit;
};

TEST(ExecutorSilence, ManyThreadsUnderASmallCpuMaskPrintNothing)
{
    // limit: a max_allowed_parallelism of oneTBB held by the program meanwhile.
    const Probe_Case cases[] = {{1, 256, 0}, {1, 2, 0}, {2, 64, 0}, {1, 8, 4}, {2, 16, 1}, {0, 256, 0}};
    const int32_t cpus = swell::available_cpus();
    for (const Probe_Case& c : cases) {
        // The mask is cut from this process's own CPUs, so a case that asks for more of them is
        // skipped; a cpus of 0 always runs.
        if (c.cpus > cpus) continue;
        SCOPED_TRACE(testing::Message() << c.threads << " threads on " << (c.cpus > 0 ? std::to_string(c.cpus) : "all") << " CPUs, limit " << c.limit);
        const Probe_Result result = run_probe(c.cpus, c.threads, c.limit);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.output, "");
    }
}

}  // namespace
