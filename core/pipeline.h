// Stages of a run over GOPs: items 0, 1, 2, ... go through a serial input stage in
// order, a work stage, and a serial output stage in order. Errors found in the input
// or work stage are kept with the item and thrown by the output stage, so that a
// run reports the error of the earliest GOP after exactly the output of the GOPs
// before it.
#pragma once
#include <cstdint>
#include <exception>
#include <functional>
#include <utility>
#include <vector>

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

// The slots of a run over GOPs: each holds one GOP in flight and, in `error`, what its
// input or work threw. Once a GOP's input fails, or the caller stops the input, no
// more is taken, so the run ends with that GOP's error after the output of every GOP
// before it. However the run ends, `release` gets every slot back.
template <class Slot>
class Gop_Slots {
public:
    Gop_Slots(int32_t count, std::function<void(Slot&)> release)
        : slots_(static_cast<size_t>(count)), release_(std::move(release))
    {
    }
    ~Gop_Slots()
    {
        if (!release_) return;
        for (Slot& slot : slots_) {
            try {
                release_(slot);
            } catch (...) {
                // What a slot held is only lost: the next run makes it again.
            }
        }
    }
    Gop_Slots(const Gop_Slots&) = delete;
    Gop_Slots& operator=(const Gop_Slots&) = delete;

    int32_t size() const { return static_cast<int32_t>(slots_.size()); }
    Slot& operator[](int32_t index) { return slots_[static_cast<size_t>(index)]; }

    // Input stage: false once the input has stopped. Otherwise runs read(), which
    // returns whether there was an item, keeping what it throws with the slot; an
    // item whose input failed still goes on, to report its error.
    template <class Read>
    bool take_input(Slot& slot, Read&& read)
    {
        if (stopped_) return false;
        slot.error.clear();
        bool more = true;
        keep_errors(slot.error, [&] { more = read(); });
        if (slot.error) stopped_ = true;
        return more;
    }
    bool input_stopped() const { return stopped_; }
    void stop_input() { stopped_ = true; }

    // Work stage: runs work() unless the slot's input failed, keeping what it throws.
    template <class Work>
    void work(Slot& slot, Work&& work)
    {
        if (!slot.error) keep_errors(slot.error, work);
    }

private:
    std::vector<Slot> slots_;
    std::function<void(Slot&)> release_;
    bool stopped_ = false;
};

// Calls a read function, refusing an answer of more bytes than were asked for.
size_t read_some(const Read_Function& read, uint8_t* data, size_t size);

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

// The fewest of `slots` that take `items` GOPs through in as few rounds as all of them
// do: a GOP's coding is serial, so a run lasts about a round per `slots` GOPs, and
// every slot's volume is memory the kernel must first zero. 10 GOPs on 8 slots take
// two rounds either way, on 5 slots with three volumes fewer. Unknown counts (0) keep
// every slot.
int32_t balanced_slots(int32_t slots, int64_t items);

// The same for jobs that hold no volume of their own but share `shared_bytes`, set up
// once: two GOPs in flight per thread (one on one thread), as memory allows.
int32_t shared_volume_slots(int32_t threads, int64_t job_bytes, int64_t shared_bytes);

}  // namespace swell
