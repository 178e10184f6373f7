// Stages of a run over GOPs: items 0, 1, 2, ... go through a serial input stage in
// order, a work stage, and a serial output stage in order. Errors found in the input
// or work stage are kept with the item and thrown by the output stage, so that a
// run reports the error of the earliest GOP after exactly the output of the GOPs
// before it.
#pragma once
#include <cstdint>
#include <exception>
#include <functional>

#include "core/codec_error.h"

namespace swell {

// Runs fn, turning a failed allocation into the codec's own error.
template <class F>
void with_memory_errors(F&& fn)
{
    try {
        fn();
    } catch (const std::bad_alloc&) {
        fail(Error_Code::insufficient_memory);
    }
}

// An error kept for later, with the item it belongs to.
struct Kept_Error {
    std::exception_ptr error;
    explicit operator bool() const { return error != nullptr; }
    void keep_current() { error = std::current_exception(); }
    void rethrow_if_any() const
    {
        if (error) std::rethrow_exception(error);
    }
    void clear() { error = nullptr; }
};

// Runs fn and keeps what it throws, allocation failures as "insufficient memory".
template <class F>
void keep_errors(Kept_Error& kept, F&& fn)
{
    try {
        with_memory_errors(fn);
    } catch (...) {
        kept.keep_current();
    }
}

}  // namespace swell

namespace swell {

// A run's thread count: 0 asks for default_thread_count().
int32_t resolve_thread_count(int32_t threads);

// The memory a run on `threads` threads may still take: the least of half the
// machine's physical memory, what the address-space limit (RLIMIT_AS) leaves beyond
// what is mapped and what the threads will reserve, and what the cgroup's memory
// limit leaves beyond what the group uses.
int64_t usable_memory(int32_t threads);

// GOPs a run keeps in flight: at most one per thread, never more jobs of `job_bytes`
// than usable_memory() holds, and always at least one.
int32_t pipeline_slots(int32_t threads, int64_t job_bytes);

}  // namespace swell
