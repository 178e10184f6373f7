// The C interface's statuses: the library's error codes as the pinned negative
// numbers of swell.h, and a call's exception turned into its status.
#pragma once
#include <memory>
#include <mutex>

#include "core/engine.h"
#include "core/executor.h"
#include "core/parallel.h"
#include "swell/swell.h"
#include "swell/swell.hpp"

// A pool's threads, and the turn that handles sharing it take: one run at a time.
struct swell_thread_pool {
    explicit swell_thread_pool(int32_t threads) : executor(threads) {}
    swell::Executor executor;
    std::mutex turn;
};

namespace swell {

// Inside a catch block: the status of the exception in flight.
int status_of_current_exception();

// Runs `body` (returning a status) with every exception turned into its status.
template <typename Body>
int guarded(Body&& body) noexcept
{
    try {
        return body();
    } catch (...) {
        return status_of_current_exception();
    }
}

// A handle's first failure, which every later call returns; the two statuses that
// are not failures pass through.
struct Sticky_Status {
    int status = SWELL_OK;

    static bool is_failure(int result)
    {
        return result < 0 && result != SWELL_ERROR_NEED_MORE_DATA && result != SWELL_ERROR_END_OF_STREAM;
    }
    template <typename Body>
    int run(Body&& body)
    {
        if (is_failure(status)) return status;
        const int result = guarded(body);
        if (is_failure(result)) status = result;
        return result;
    }
};

// The layout named by a C setting: false for a value that names none.
bool layout_of(int32_t value, Chroma_Layout& layout);

// A stream header's information as the C record gives it, its reserved fields zero.
void fill_stream_info(const Stream_Info& from, swell_stream_info& to);

// The pool a handle runs on: the caller's, or one of its own kept for its life. Its
// own is started by the first run, so a handle that never runs on it (an encoder used
// only for whole GOPs, a decoder only asked for the header) starts no threads.
class Pool_Use {
public:
    void open(swell_thread_pool* shared, int32_t threads);
    // Runs body(threads) with the pool's turn held. Runs may start on several threads at once.
    template <typename Body>
    void run(Body&& body)
    {
        swell_thread_pool& pool = this->pool();
        const std::lock_guard<std::mutex> lock(pool.turn);
        body(Gop_Threads{&pool.executor});
    }
    int32_t thread_count() const { return shared_ != nullptr ? shared_->executor.thread_count() : threads_; }
    Executor& executor() { return pool().executor; }

private:
    swell_thread_pool& pool();

    swell_thread_pool* shared_ = nullptr;
    int32_t threads_ = 1;  // of its own pool
    std::once_flag started_;
    std::unique_ptr<swell_thread_pool> own_;
};

}  // namespace swell
