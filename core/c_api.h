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

// The pool a handle runs on: the caller's, or one of its own kept for its life.
class Pool_Use {
public:
    void open(swell_thread_pool* shared, int32_t threads);
    // Runs body(threads) with the pool's turn held.
    template <typename Body>
    void run(Body&& body)
    {
        const std::lock_guard<std::mutex> lock(pool_->turn);
        body(Gop_Threads{&pool_->executor});
    }
    int32_t thread_count() const { return pool_->executor.thread_count(); }
    Executor& executor() { return pool_->executor; }

private:
    std::unique_ptr<swell_thread_pool> own_;
    swell_thread_pool* pool_ = nullptr;
};

}  // namespace swell
