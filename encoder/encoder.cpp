// The public encoder: settings checked once, GOP jobs handed out to calls, and the
// whole-stream run as an input, work and output stage per GOP.
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "core/codec_error.h"
#include "core/pipeline.h"
#include "core/stream_format.h"
#include "encoder/gop_encoder.h"
#include "swell/swell.h"

namespace swell {

struct Encoder::State {
    Encoder_Settings settings;
    Encoder_Context context;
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
    void return_job(std::unique_ptr<Encoder_Job> job)
    {
        std::lock_guard<std::mutex> lock(jobs_mutex);
        idle_jobs.push_back(std::move(job));
    }
};

static void check_thread_count(int32_t threads)
{
    if (threads < 0 || threads > 256) fail(Error_Code::invalid_thread_count);
}

Encoder::Encoder(const Encoder_Settings& settings) : state_(std::make_unique<State>())
{
    // A count given later is checked when it is given.
    check_encoder_settings(settings.height, settings.width, settings.gop_count_later ? 1 : settings.gop_count,
                           settings.rate);
    check_thread_count(settings.threads);
    state_->settings = settings;
    state_->context = make_encoder_context(settings.layout, settings.height, settings.width,
                                           settings.gop_count_later ? 0 : settings.gop_count, settings.rate);
}

Encoder::~Encoder() = default;

const Encoder_Settings& Encoder::settings() const
{
    return state_->settings;
}

int64_t Encoder::gop_budget() const
{
    return state_->context.gop_budget;
}

int64_t Encoder::gop_bytes() const
{
    return state_->context.frame_bytes * FRAMES_PER_GOP;
}

void Encoder::set_gop_count(int32_t gop_count)
{
    if (gop_count < 1 || gop_count > MAX_GOP_COUNT) fail(Error_Code::gop_count_out_of_range);
    state_->settings.gop_count = gop_count;
    state_->context.gop_count = gop_count;
}

std::span<const uint8_t> Encoder::stream_tail()
{
    // After the last block: the never-patched placeholder of a next block, then the
    // one byte that flushing an empty coder writes.
    static const uint8_t TAIL[2] = {0x00, 0x02};
    return TAIL;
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
        load_gop_buffer(state_->context, *job, frames, std::min(valid_bytes, frames.size()));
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
        const size_t n = read(data + got, size - got);
        if (n == 0) break;
        got += n;
    }
    return got;
}

namespace {

// One GOP in flight through the stages.
struct Encoder_Slot {
    std::unique_ptr<Encoder_Job> job;
    int32_t gop_index = 0;
    Kept_Error error;
};

// Reads GOP after GOP into jobs, frame by frame, from the raw input.
struct Frame_Reader {
    const Read_Function& read;
    std::vector<uint8_t> frame;
    bool ended = false;
    int64_t frames_with_input = 0;

    // Reads one GOP into the slot's job; false when the input had already ended at
    // the GOP's first frame (only asked when the count is not known).
    bool read_gop(const Encoder_Context& context, Encoder_Slot& slot, bool stop_at_end)
    {
        if (stop_at_end && !ended) {
            // Is there any more input? The first frame decides.
            const size_t got = read_fully(read, frame.data(), frame.size());
            if (got == 0) {
                ended = true;
                return false;
            }
            begin_gop(context, *slot.job);
            load_frame_bytes(context, slot, 0, got);
            for (int32_t f = 1; f < FRAMES_PER_GOP; ++f) read_frame(context, slot, f);
            return true;
        }
        if (stop_at_end && ended) return false;
        begin_gop(context, *slot.job);
        for (int32_t f = 0; f < FRAMES_PER_GOP; ++f) read_frame(context, slot, f);
        return true;
    }

    void read_frame(const Encoder_Context& context, Encoder_Slot& slot, int32_t f)
    {
        const size_t got = ended ? 0 : read_fully(read, frame.data(), frame.size());
        if (got < frame.size()) ended = true;
        load_frame_bytes(context, slot, f, got);
    }

    void load_frame_bytes(const Encoder_Context& context, Encoder_Slot& slot, int32_t f, size_t got)
    {
        if (got > 0) frames_with_input += 1;
        load_gop_frame(context, *slot.job, f, frame, got);
    }
};

}  // namespace

int64_t Encoder::encode_stream(const Read_Function& read, const Block_Function& block,
                               const Progress_Function& progress) const
{
    State& state = *state_;
    const bool count_later = state.settings.gop_count_later && state.context.gop_count == 0;
    Encoder_Context context = state.context;
    Frame_Reader reader{read, std::vector<uint8_t>(static_cast<size_t>(context.frame_bytes))};

    int64_t written = 0;
    int64_t frames_done = 0;
    const auto report = [&](Progress::Stage stage, int32_t gop_index) {
        if (!progress) return;
        Progress event;
        event.stage = stage;
        event.gop_index = gop_index;
        event.gop_count = count_later ? 0 : context.gop_count;
        event.bytes = written;
        event.frames_done = frames_done;
        progress(event);
    };

    // With the count unknown, GOP 0 is coded last: its raw frames wait here.
    std::vector<uint8_t> first_gop;
    size_t first_gop_valid = 0;

    Encoder_Slot slot;
    slot.job = state.take_job();
    int32_t gop_index = 0;
    for (;; ++gop_index) {
        if (!count_later && gop_index == context.gop_count) break;
        // Input stage
        slot.gop_index = gop_index;
        slot.error.clear();
        bool have_gop = true;
        keep_errors(slot.error, [&] {
            if (count_later && gop_index == 0) {
                first_gop.resize(static_cast<size_t>(gop_bytes()));
                first_gop_valid = read_fully(read, first_gop.data(), first_gop.size());
                if (first_gop_valid == 0) fail(Error_Code::gop_count_out_of_range);
                if (first_gop_valid < first_gop.size()) reader.ended = true;
                reader.frames_with_input += static_cast<int64_t>((first_gop_valid + context.frame_bytes - 1) /
                                                                 context.frame_bytes);
                return;
            }
            if (count_later && gop_index >= MAX_GOP_COUNT) {
                if (reader.ended || read_fully(read, reader.frame.data(), 1) == 0) {
                    have_gop = false;
                    return;
                }
                fail(Error_Code::gop_count_out_of_range);
            }
            have_gop = reader.read_gop(context, slot, count_later);
        });
        if (!have_gop) break;
        const bool deferred = count_later && gop_index == 0;
        // Work stage
        if (!slot.error && !deferred) keep_errors(slot.error, [&] { swell::encode_gop(context, *slot.job, gop_index); });
        // Output stage
        if (deferred && !slot.error) continue;
        report(Progress::Stage::started, gop_index);
        slot.error.rethrow_if_any();
        block(gop_index, slot.job->coder.block);
        written += static_cast<int64_t>(slot.job->coder.block.size());
        frames_done = std::min<int64_t>(reader.frames_with_input, int64_t{gop_index + 1} * FRAMES_PER_GOP);
        report(Progress::Stage::finished, gop_index);
    }

    if (count_later) {
        context.gop_count = gop_index;
        report(Progress::Stage::started, 0);
        with_memory_errors([&] {
            load_gop_buffer(context, *slot.job, first_gop, first_gop_valid);
            swell::encode_gop(context, *slot.job, 0);
        });
        block(0, slot.job->coder.block);
        written += static_cast<int64_t>(slot.job->coder.block.size());
        frames_done = reader.frames_with_input;
        report(Progress::Stage::finished, 0);
    }
    state.return_job(std::move(slot.job));
    return written;
}

}  // namespace swell
