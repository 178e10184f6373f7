// The public encoder: settings checked once, GOP jobs handed out to calls, and the
// whole-stream run as a pipeline over GOPs: raw frames read in order, GOPs coded on
// any thread, blocks handed over in order.
#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/codec_error.h"
#include "core/engine.h"
#include "core/executor.h"
#include "core/page_buffer.h"
#include "core/parallel.h"
#include "core/pipeline.h"
#include "core/stream_format.h"
#include "encoder/gop_encoder.h"
#include "swell/swell.hpp"

namespace swell::engine {

struct Encoder::State {
    Encoder_Settings settings;
    Encoder_Context context;
    Plane_Size picture;  // of the frames given, padded to the context's coded size
    bool padded = false;
    int64_t picture_frame_bytes = 0;
    std::mutex jobs_mutex;
    std::vector<std::unique_ptr<Encoder_Job>> idle_jobs;

    std::unique_ptr<Encoder_Job> take_job()
    {
        std::lock_guard<std::mutex> lock(jobs_mutex);
        if (idle_jobs.empty()) return std::make_unique<Encoder_Job>();
        std::unique_ptr<Encoder_Job> job = std::move(idle_jobs.back());
        idle_jobs.pop_back();
        return job;
    }
    // Frames of the picture size padded to the coded size; a frame that is not whole
    // ends the valid bytes.
    size_t pad_frames(std::span<const uint8_t> frames, size_t valid_bytes, Page_Buffer& out) const
    {
        const size_t picture_frame = static_cast<size_t>(picture_frame_bytes);
        const size_t coded_frame = static_cast<size_t>(context.frame_bytes);
        out.resize(coded_frame * FRAMES_PER_GOP);
        const Plane_Size coded{context.geometry.rows, context.geometry.cols};
        const size_t whole = valid_bytes / picture_frame;
        for (size_t f = 0; f < whole; ++f)
            pad_frame(context.geometry.layout, picture, coded, frames.data() + f * picture_frame,
                      out.data() + f * coded_frame);
        return whole * coded_frame;
    }

    void return_job(std::unique_ptr<Encoder_Job> job)
    {
        std::lock_guard<std::mutex> lock(jobs_mutex);
        idle_jobs.push_back(std::move(job));
    }
};

Encoder::Encoder(const Encoder_Settings& settings) : state_(std::make_unique<State>())
{
    // A count given later is checked when it is given.
    const int32_t gop_count = settings.gop_count_later ? 1 : settings.gop_count;
    Plane_Size coded{settings.height, settings.width};
    if (settings.pad_to_coded_size) {
        // The checks in the same order, on the sizes given and then on the coded ones.
        if (std::max(settings.height, settings.width) > MAX_LUMA_SIZE) fail(Error_Code::image_too_large);
        if (!(settings.rate > 0.0f)) fail(Error_Code::rate_not_positive);
        if (gop_count < 1 || gop_count > MAX_GOP_COUNT) fail(Error_Code::gop_count_out_of_range);
        if (settings.height < 1 || settings.width < 1) fail(Error_Code::invalid_image_size);
        coded = {coded_size_for(settings.height), coded_size_for(settings.width)};
    }
    check_encoder_settings(coded.height, coded.width, gop_count, settings.rate);
    resolve_thread_count(settings.threads);
    state_->settings = settings;
    state_->context = make_encoder_context(settings.layout, coded.height, coded.width,
                                           settings.gop_count_later ? 0 : settings.gop_count, settings.rate);
    state_->picture = {settings.height, settings.width};
    state_->padded = state_->picture != coded;
    state_->picture_frame_bytes = frame_bytes(settings.layout, settings.height, settings.width);
}

Encoder::~Encoder() = default;

const Encoder_Settings& Encoder::settings() const
{
    return state_->settings;
}

Plane_Size Encoder::coded_size() const
{
    return {state_->context.geometry.rows, state_->context.geometry.cols};
}

int64_t Encoder::gop_budget() const
{
    return state_->context.gop_budget;
}

int64_t Encoder::gop_bytes() const
{
    return state_->picture_frame_bytes * FRAMES_PER_GOP;
}



void Encoder::set_gop_count(int32_t gop_count)
{
    if (gop_count < 1 || gop_count > MAX_GOP_COUNT) fail(Error_Code::gop_count_out_of_range);
    state_->settings.gop_count = gop_count;
    state_->context.gop_count = gop_count;
}

std::span<const uint8_t> Encoder::stream_tail()
{
    return swell::stream_tail();
}

// Loads 16 frames from a buffer holding the whole GOP.
static void load_gop_buffer(const Encoder_Context& context, Encoder_Job& job, std::span<const uint8_t> frames,
                            size_t valid_bytes)
{
    begin_gop(context, job);
    const size_t frame = static_cast<size_t>(context.frame_bytes);
    for (int32_t f = 0; f < FRAMES_PER_GOP; ++f) {
        const size_t start = static_cast<size_t>(f) * frame;
        const size_t valid = valid_bytes > start ? std::min(frame, valid_bytes - start) : 0;
        load_gop_frame(context, job, f, frames.subspan(start, frame), valid);
    }
}

std::vector<uint8_t> Encoder::encode_gop(int32_t gop_index, std::span<const uint8_t> frames, size_t valid_bytes) const
{
    if (static_cast<int64_t>(frames.size()) != gop_bytes() || gop_index < 0 || gop_index >= MAX_GOP_COUNT)
        fail(Error_Code::invalid_argument);
    std::unique_ptr<Encoder_Job> job = state_->take_job();
    std::vector<uint8_t> block;
    with_memory_errors([&] {
        if (state_->padded) {
            Page_Buffer coded;
            const size_t valid = state_->pad_frames(frames, std::min(valid_bytes, frames.size()), coded);
            load_gop_buffer(state_->context, *job, coded, valid);
        } else {
            load_gop_buffer(state_->context, *job, frames, std::min(valid_bytes, frames.size()));
        }
        swell::encode_gop(state_->context, *job, gop_index);
        block = std::move(job->coder.block);
    });
    state_->return_job(std::move(job));
    return block;
}

// Fills `size` bytes unless the input ends first; returns how many it got.
static size_t read_fully(const Read_Function& read, uint8_t* data, size_t size)
{
    size_t got = 0;
    while (got < size) {
        const size_t n = read_some(read, data + got, size - got);
        if (n == 0) break;
        got += n;
    }
    return got;
}

namespace {

// One GOP in flight: its job from input to the end of its coding, then the block it
// coded until that is handed over.
struct Encoder_Slot {
    std::unique_ptr<Encoder_Job> job;
    std::vector<uint8_t> block;
    Kept_Error error;
    bool deferred = false;    // GOP 0 of a run whose count is not known yet
    int64_t frames_read = 0;  // of the input, once this GOP was read
};

// The jobs of a run, each with a volume: a GOP takes one as it is read and gives it
// back as soon as it is coded, so that a GOP coded early lets the next GOP in at once
// instead of waiting for the GOPs before it to be handed over. The job given back
// last is taken first.
class Job_Pool {
public:
    explicit Job_Pool(std::function<void(std::unique_ptr<Encoder_Job>)> release) : release_(std::move(release)) {}
    ~Job_Pool()
    {
        for (std::unique_ptr<Encoder_Job>& job : free_) release_(std::move(job));
    }
    Job_Pool(const Job_Pool&) = delete;
    Job_Pool& operator=(const Job_Pool&) = delete;

    // A free job, waiting for one to be given back if none is; none once closed.
    std::unique_ptr<Encoder_Job> take()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        given_back_.wait(lock, [&] { return closed_ || !free_.empty(); });
        if (closed_) return nullptr;
        std::unique_ptr<Encoder_Job> job = std::move(free_.back());
        free_.pop_back();
        return job;
    }

    void give_back(std::unique_ptr<Encoder_Job> job)
    {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            free_.push_back(std::move(job));
        }
        given_back_.notify_one();
    }

    // The run is ending early: a GOP waiting for a job, or asking for one later, gets none.
    void close()
    {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            closed_ = true;
        }
        given_back_.notify_all();
    }

private:
    std::function<void(std::unique_ptr<Encoder_Job>)> release_;
    std::mutex mutex_;
    std::condition_variable given_back_;
    std::vector<std::unique_ptr<Encoder_Job>> free_;
    bool closed_ = false;
};

// The raw input, read frame by frame into the jobs; once it ends, every later sample
// is -1. Two frame buffers, so that the next frame is read while the one before it
// is loaded.
struct Raw_Input {
    const Read_Function& read;
    Page_Buffer frame;
    Page_Buffer next;
    bool ended = false;
    int64_t frames_read = 0;  // frames holding at least one byte of input

    size_t next_frame() { return next_frame_into(frame); }

    size_t next_frame_into(Page_Buffer& buffer)
    {
        const size_t got = ended ? 0 : read_fully(read, buffer.data(), buffer.size());
        if (got < buffer.size()) ended = true;
        if (got > 0) frames_read += 1;
        return got;
    }
};

}  // namespace

int64_t Encoder::encode_stream(const Read_Function& read, const Block_Function& block,
                               const Progress_Function& progress, Executor* shared) const
{
    State& state = *state_;
    const bool count_later = state.settings.gop_count_later && state.context.gop_count == 0;
    Encoder_Context context = state.context;
    // Padded frames come from whole frames of the picture size, one at a time.
    Page_Buffer picture_frame(state.padded ? static_cast<size_t>(state.picture_frame_bytes) : 0);
    const Read_Function padded_read = [&](uint8_t* data, size_t size) -> size_t {
        if (size != static_cast<size_t>(context.frame_bytes)) fail(Error_Code::internal_fault);
        if (read_fully(read, picture_frame.data(), picture_frame.size()) < picture_frame.size()) return 0;
        pad_frame(context.geometry.layout, state.picture, {context.geometry.rows, context.geometry.cols},
                  picture_frame.data(), data);
        return size;
    };
    Raw_Input input{state.padded ? padded_read : read, Page_Buffer(static_cast<size_t>(context.frame_bytes)),
                    Page_Buffer(static_cast<size_t>(context.frame_bytes))};

    int64_t written = 0;
    const auto report = [&](Progress::Stage stage, int32_t gop_index, int64_t frames_read) {
        if (!progress || gop_index >= MAX_GOP_COUNT) return;
        Progress event;
        event.stage = stage;
        event.gop_index = gop_index;
        event.gop_count = context.gop_count;
        event.bytes = written;
        event.frames_done = frames_read;
        progress(event);
    };

    // With the count unknown, GOP 0 is coded last, once the input has ended: its raw
    // frames wait here.
    Page_Buffer first_gop;
    size_t first_gop_valid = 0;

    const int32_t threads = resolve_thread_count(state.settings.threads);
    const int64_t job_bytes = gop_volume_bytes(context.geometry) * 9 / 8 + std::max<int64_t>(context.gop_budget, 0);
    const int32_t job_count =
        balanced_slots(pipeline_slots(threads, job_bytes), count_later ? 0 : int64_t{context.gop_count});
    // Twice as many GOPs in flight as jobs: the extra ones hold only their blocks.
    const int32_t slot_count = 2 * job_count;
    Gop_Slots<Encoder_Slot> slots(slot_count, [&](Encoder_Slot& slot) {
        if (slot.job) state.return_job(std::move(slot.job));
    });
    Job_Pool jobs([&](std::unique_ptr<Encoder_Job> job) { state.return_job(std::move(job)); });
    std::optional<Executor> own;
    Executor& executor = shared != nullptr ? *shared : own.emplace(threads);
    const Gop_Threads gop_threads{&executor};

    // The jobs' volumes, set up and brought in on every thread before the first GOP is
    // read. Touched one GOP at a time as each is read instead, the later volumes are
    // brought in by the threads the earlier GOPs leave free, and the last GOP of a
    // round starts later.
    const int64_t made_jobs = count_later ? job_count : std::min<int64_t>(job_count, context.gop_count);
    with_memory_errors([&] {
        std::vector<Gop_Volume*> volumes;
        for (int64_t i = 0; i < made_jobs; ++i) {
            std::unique_ptr<Encoder_Job> job = state.take_job();
            Gop_Volume& volume = job->volume;
            jobs.give_back(std::move(job));
            if (setup_gop_volume(volume, context.geometry, FRAMES_PER_GOP)) volumes.push_back(&volume);
        }
        touch_gop_volumes(volumes, gop_threads);
    });

    const auto read_gop = [&](int64_t item, Encoder_Slot& slot) -> bool {
        const int32_t gop_index = static_cast<int32_t>(item);
        if (!count_later && gop_index == context.gop_count) return false;
        if (count_later && gop_index == 0) {
            first_gop.resize(static_cast<size_t>(context.frame_bytes * FRAMES_PER_GOP));  // coded frames
            for (int32_t f = 0; f < FRAMES_PER_GOP; ++f) {
                const size_t got = input.next_frame();
                std::copy_n(input.frame.begin(), got, first_gop.begin() + f * input.frame.size());
                if (got > 0) first_gop_valid = f * input.frame.size() + got;
            }
            if (first_gop_valid == 0) fail(Error_Code::gop_count_out_of_range);
            slot.deferred = true;
            return true;
        }
        // With the count unknown, a GOP exists when its first frame has a byte.
        const size_t first = input.next_frame();
        if (count_later) {
            if (first == 0) return false;
            if (gop_index == MAX_GOP_COUNT) fail(Error_Code::gop_count_out_of_range);
        }
        slot.job = jobs.take();
        if (!slot.job) return false;  // the run is ending
        begin_gop(context, *slot.job);
        // Each frame after the first is read while the one before it is loaded: the
        // read is serial, in input order, and the load spreads over the threads left.
        // On one thread the load comes first, then the read.
        size_t got = first;
        for (int32_t f = 0; f < FRAMES_PER_GOP; ++f) {
            const bool last = f + 1 == FRAMES_PER_GOP;
            size_t next_got = 0;
            gop_threads.split(last ? 1 : 2, 1, [&](int64_t begin, int64_t end) {
                for (int64_t part = begin; part < end; ++part) {
                    if (part == 0) load_gop_frame(context, *slot.job, f, input.frame, got, gop_threads);
                    if (part == 1) next_got = input.next_frame_into(input.next);
                }
            });
            input.frame.swap(input.next);
            got = next_got;
        }
        return true;
    };

    executor.run_pipeline(
        slot_count,
        [&](int64_t item, int32_t slot_index) {
            if (slots.input_stopped()) return false;
            Encoder_Slot& slot = slots[slot_index];
            slot.deferred = false;
            const bool more = slots.take_input(slot, [&] { return read_gop(item, slot); });
            slot.frames_read = input.frames_read;
            return more;
        },
        [&](int64_t item, int32_t slot_index) {
            Encoder_Slot& slot = slots[slot_index];
            if (slot.deferred) return;
            slots.work(slot, [&] { swell::encode_gop(context, *slot.job, static_cast<int32_t>(item), gop_threads); });
            if (!slot.job) return;  // its input failed before it took one
            slot.block.swap(slot.job->coder.block);
            jobs.give_back(std::move(slot.job));
        },
        [&](int64_t item, int32_t slot_index) {
            Encoder_Slot& slot = slots[slot_index];
            const int32_t gop_index = static_cast<int32_t>(item);
            if (slot.deferred && !slot.error) return;
            try {
                report(Progress::Stage::started, gop_index, slot.frames_read);
                slot.error.rethrow_if_any();
                block(gop_index, slot.block);
                written += static_cast<int64_t>(slot.block.size());
                report(Progress::Stage::finished, gop_index, slot.frames_read);
            } catch (...) {
                jobs.close();  // no GOP read after this one is coded
                throw;
            }
        });

    if (count_later) {
        // Every GOP read has been coded; the count is what the input held.
        context.gop_count = static_cast<int32_t>((input.frames_read + FRAMES_PER_GOP - 1) / FRAMES_PER_GOP);
        report(Progress::Stage::started, 0, input.frames_read);
        std::unique_ptr<Encoder_Job>& job = slots[0].job;
        job = jobs.take();
        with_memory_errors([&] {
            load_gop_buffer(context, *job, first_gop, first_gop_valid);
            swell::encode_gop(context, *job, 0, gop_threads);
        });
        block(0, job->coder.block);
        written += static_cast<int64_t>(job->coder.block.size());
        report(Progress::Stage::finished, 0, input.frames_read);
    }
    return written;
}

}  // namespace swell::engine
