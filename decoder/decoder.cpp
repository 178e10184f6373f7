// The public decoder: a stream walker fed from the caller, a context that applies
// decoded GOPs in order, and GOP jobs that decode block windows.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/codec_error.h"
#include "core/engine.h"
#include "core/executor.h"
#include "core/parallel.h"
#include "core/pipeline.h"
#include "core/volume_memory.h"
#include "decoder/gop_decoder.h"
#include "decoder/stream_reader.h"
#include "swell/swell.hpp"

namespace swell::engine {

struct Decoder::State {
    Decoder_Settings settings;
    Stream_Walker walker;
    Decoder_Context context;
    bool header_read = false;
    bool rate_set = false;
    int32_t gops_decoded = 0;
    bool done = false;
    std::unique_ptr<Decoder_Job> job = std::make_unique<Decoder_Job>();
    std::vector<uint8_t> frame;
    Plane_Size picture;  // frames are cropped to it when it is smaller than the coded size
    bool cropped = false;
    std::vector<uint8_t> coded_frame;
    // A GOP's frames as bytes, at the coded size, for runs that hand them over while the
    // next GOP is reconstructed: tens of MiB, taken as a volume is.
    std::vector<uint8_t, Zeroed_Allocator<uint8_t>> gop_frames;
    // What ended the decoding (a damaged stream, a failed read, a callback's throw):
    // the walker and the GOPs in flight are left where it stopped them, so every
    // later call reports it again.
    Kept_Error failure;

    // Runs fn, which may leave the decoder part way: what it throws fails the decoder.
    template <class F>
    void guarded(F&& fn)
    {
        failure.rethrow_if_any();
        try {
            with_memory_errors(fn);
        } catch (...) {
            failure.keep_current();
            throw;
        }
    }

    void check_header()
    {
        if (!header_read) fail(Error_Code::invalid_argument);
    }

    void ensure_rate()
    {
        check_header();
        if (!rate_set) set_rate(context.encoded_rate);
    }

    void set_rate(float rate)
    {
        check_header();
        if (!(rate > 0.0f)) fail(Error_Code::request_rate_not_positive);
        if (rate > context.encoded_rate) fail(Error_Code::request_rate_too_large);
        const int64_t budget = gop_budget_for(context.geometry.rows, context.geometry.cols, rate);
        // The walker cuts every block at the budget it was given first.
        if (walker.budget_used() && budget != context.requested_budget) fail(Error_Code::invalid_argument);
        context.requested_rate = rate;
        context.requested_budget = budget;
        rate_set = true;
        guarded([&] { walker.set_budget(budget); });
    }

    bool header()
    {
        if (header_read) return true;
        if (!walker.read_header()) return false;
        const Stream_Info& info = walker.info();
        const Decoder_Limits& limits = settings.limits;
        if ((limits.max_picture_area > 0 && int64_t{info.height} * info.width > limits.max_picture_area) ||
            (limits.max_gop_count > 0 && info.gop_count > limits.max_gop_count))
            fail(Error_Code::exceeds_decoder_limits);
        const Plane_Size& wanted = settings.picture_size;
        if (wanted.height > info.height || wanted.width > info.width) fail(Error_Code::invalid_argument);
        picture = wanted.height > 0 && wanted.width > 0 ? wanted : Plane_Size{info.height, info.width};
        cropped = picture != Plane_Size{info.height, info.width};
        context.geometry = picture_geometry(settings.layout, info.height, info.width);
        context.gop_count = info.gop_count;
        context.encoded_rate = info.rate;
        context.encoded_budget = info.gop_budget;
        header_read = true;
        return true;
    }

    // Passes a decoded GOP on in order: the error it ends with, or its frames from
    // `volume`, where they are reconstructed first if `reconstruct`; `volume_read` is
    // called once the volume has been read. With `beside` (which throws nothing), the
    // volume holds the GOP with its temporal levels still to restore (if it holds it
    // yet), and every frame is turned into bytes in that one sweep; then the frames are
    // handed over while `beside` runs; without it, a frame at a time.
    // stream_bytes: what the input had taken once this GOP's block was in.
    void apply(const Decoder_Job& decoded, const Frame_Function& frame_function, const Progress_Function& progress,
               int64_t stream_bytes, const Gop_Threads& threads, Gop_Volume& volume, bool reconstruct,
               const std::function<void()>& volume_read = {}, const std::function<void()>& beside = {})
    {
        const int32_t index = decoded.gop_index;
        const auto report = [&](Progress::Stage stage) {
            if (!progress) return;
            Progress event;
            event.stage = stage;
            event.gop_index = index;
            event.gop_count = context.gop_count;
            event.bytes = stream_bytes;
            event.frames_done = int64_t{gops_decoded} * FRAMES_PER_GOP;
            progress(event);
        };
        apply_decoded_gop(context, decoded, [&] { report(Progress::Stage::started); });
        if (reconstruct) {
            if (beside)
                reconstruct_block_spatially(context, decoded, volume, threads);
            else
                reconstruct_block(context, decoded, volume, threads);
        }
        const Plane_Size coded{context.geometry.rows, context.geometry.cols};
        const auto coded_bytes = static_cast<size_t>(frame_bytes(settings.layout, coded.height, coded.width));
        frame.resize(static_cast<size_t>(frame_bytes(settings.layout, picture.height, picture.width)));
        // A frame's bytes at the coded size, handed over cropped if the picture is smaller.
        const auto hand_over = [&](int32_t f, const uint8_t* bytes) {
            if (cropped) crop_frame(settings.layout, coded, picture, bytes, frame.data());
            if (frame_function)
                frame_function(index, f, cropped ? std::span<const uint8_t>(frame) : std::span(bytes, coded_bytes));
        };
        if (!beside) {
            if (cropped) coded_frame.resize(coded_bytes);
            uint8_t* const bytes = cropped ? coded_frame.data() : frame.data();
            for (int32_t f = 0; f < FRAMES_PER_GOP; ++f) {
                take_decoded_frame(volume, f, bytes, threads);
                hand_over(f, bytes);
            }
            volume.cleared = true;
            if (volume_read) volume_read();
        } else {
            const bool fresh = gop_frames.empty();
            gop_frames.resize(gop_frame_bytes());
            if (fresh) touch_fresh_pages(gop_frames.data(), gop_frames.size(), threads);
            take_reconstructed_gop(volume, gop_frames.data(), threads);
            if (volume_read) volume_read();
            // The frames are handed over by another thread if one is free, otherwise by
            // the calling thread once `beside` is done.
            threads.split(2, 1, [&](int64_t begin, int64_t end) {
                for (int64_t part = begin; part < end; ++part) {
                    if (part == 0) {
                        beside();
                        continue;
                    }
                    for (int32_t f = 0; f < FRAMES_PER_GOP; ++f) hand_over(f, gop_frames.data() + f * coded_bytes);
                }
            });
        }
        gops_decoded += 1;
        report(Progress::Stage::finished);
    }

    // A GOP's frames as bytes at the coded size.
    size_t gop_frame_bytes() const
    {
        return static_cast<size_t>(frame_bytes(settings.layout, context.geometry.rows, context.geometry.cols)) *
               FRAMES_PER_GOP;
    }

    void apply_tail(const Decoder_Job& decoded)
    {
        if (context.fetches_past_end + decoded.priming_past_end > MAX_FETCHES_PAST_END)
            fail(Error_Code::end_of_file_reached);
        context.fetches_past_end += decoded.priming_past_end;
        done = true;
    }

    // One step of a front-to-back decode, if its bytes are in.
    bool next(const Frame_Function& frame_function, const Progress_Function& progress)
    {
        if (done || !walker.block_ready()) return false;
        const Block_Window window = walker.take_block();
        decode_block(context, *job, window);
        if (window.is_tail) {
            apply_tail(*job);
            return false;
        }
        apply(*job, frame_function, progress, walker.bytes_received(), {}, job->volume, false);
        return true;
    }
};

Decoder::Decoder(const Decoder_Settings& settings) : state_(std::make_unique<State>())
{
    resolve_thread_count(settings.threads);
    state_->settings = settings;
}

Decoder::~Decoder() = default;

void Decoder::feed(std::span<const uint8_t> bytes)
{
    state_->guarded([&] { state_->walker.feed(bytes.data(), bytes.size()); });
}

void Decoder::finish()
{
    state_->guarded([&] { state_->walker.finish(); });
}

bool Decoder::read_header()
{
    bool read = false;
    state_->guarded([&] { read = state_->header(); });
    return read;
}

const Stream_Info& Decoder::read_header(const Read_Function& read)
{
    state_->guarded([&] {
        const Skip_Function no_skip;
        Stream_Pull pull(read, no_skip);
        pull.until(state_->walker, [&] { return state_->walker.header_available(); });
        state_->header();
    });
    return info();
}

const Stream_Info& Decoder::info() const
{
    return state_->walker.info();
}

void Decoder::set_rate(float rate)
{
    state_->failure.rethrow_if_any();
    state_->set_rate(rate);  // a rate it refuses leaves the decoder as it was
}

int64_t Decoder::requested_budget() const
{
    return state_->context.requested_budget;
}

bool Decoder::decode_next_gop(const Frame_Function& frame, const Progress_Function& progress)
{
    State& state = *state_;
    state.failure.rethrow_if_any();
    state.check_header();
    bool decoded = false;
    state.guarded([&] {
        state.ensure_rate();
        decoded = state.next(frame, progress);
    });
    return decoded;
}

bool Decoder::done() const
{
    return state_->done;
}

int32_t Decoder::gops_decoded() const
{
    return state_->gops_decoded;
}

const std::vector<Gop_Block>& Decoder::blocks() const
{
    return state_->walker.blocks();
}

namespace {

// One block in flight: its window and the job that decodes it.
struct Decoder_Slot {
    Block_Window window;
    std::unique_ptr<Decoder_Job> job;
    Kept_Error error;          // reading the window failed
    int64_t stream_bytes = 0;  // taken from the input once the window was in
    // Which item's coefficients are in, ready to be reconstructed, and which item's
    // reconstruction has been taken on: items, so that a slot's next item starts afresh.
    std::atomic<int64_t> ready{-1};
    std::atomic<int64_t> claimed{-1};
    bool reconstructed = false;  // its volume holds its frames already
};

}  // namespace

void Decoder::decode_stream(const Read_Function& read, const Skip_Function& skip, const Frame_Function& frame,
                            const Progress_Function& progress, Executor& executor)
{
    State& state = *state_;
    read_header(read);
    state.guarded([&] {
        state.ensure_rate();
        Stream_Pull pull(read, skip);

        const int32_t threads = executor.thread_count();
        // The GOPs in flight decode their coefficients side by side, into lists that
        // take little memory, and are reconstructed one after another in one volume:
        // GOP k once GOP k - 1 has been turned into bytes. A job whose turn has come
        // when its coefficients are in reconstructs there and then; otherwise the
        // next is reconstructed beside the handing over of the frames before it, or
        // when its own turn to be passed on comes. Where a GOP is reconstructed
        // changes nothing in its frames. At rates where a list would take as much as
        // a volume, each job decodes into a volume of its own instead.
        const int64_t volume_bytes = gop_volume_bytes(state.context.geometry);
        const int64_t list_job_bytes = coefficient_job_bytes(state.context.requested_budget);
        const bool shared = list_job_bytes < volume_bytes;
        const int32_t slot_count =
            shared ? shared_volume_slots(threads, list_job_bytes, volume_bytes)
                   : pipeline_slots(threads, volume_bytes + fetch_bound(state.context.requested_budget));
        Gop_Volume volume;
        std::atomic<int64_t> volume_free{0};  // items before this one are done with the volume
        // The volume and the frames' bytes are first written once the first GOP's
        // coefficients are in: their pages are brought in before then, by the threads
        // that start on the GOPs after it, rather than on the way to the first frames.
        // Set up by the first of those threads whose block is in, unless a GOP is
        // reconstructed first (then the volume is set up as it is reconstructed).
        Fresh_Pages fresh;
        std::once_flag fresh_set_up;
        const auto set_up_fresh = [&] {
            std::call_once(fresh_set_up, [&] {
                const Picture_Geometry& geometry = state.context.geometry;
                if (!shared || threads == 1 || !valid_decoder_geometry(geometry.rows, geometry.cols)) return;
                if (setup_gop_volume(volume, geometry, FRAMES_PER_GOP)) {
                    volume.cleared = true;  // fresh: it reads 0
                    for (Image_BW& image : volume.components)
                        fresh.add(image.samples.data(), image.samples.size() * sizeof(float));
                }
                if (state.gop_frames.empty()) {
                    state.gop_frames.resize(state.gop_frame_bytes());
                    fresh.add(state.gop_frames.data(), state.gop_frames.size());
                }
            });
        };
        const auto finish_fresh = [&] {
            std::call_once(fresh_set_up, [] {});
            fresh.finish();
        };
        // The decoder's own job goes into the first slot and comes back however the run ends.
        Gop_Slots<Decoder_Slot> slots(slot_count, [&](Decoder_Slot& slot) {
            if (!state.job) state.job = std::move(slot.job);
        });
        slots[0].job = std::move(state.job);
        const Gop_Threads gop_threads{&executor};

        // Reconstructs an item whose turn for the volume has come, if its coefficients
        // are in and no one else has taken it on.
        const auto reconstruct_if_ready = [&](int64_t item) {
            Decoder_Slot& slot = slots[static_cast<int32_t>(item % slot_count)];
            if (slot.ready.load(std::memory_order_acquire) != item) return;
            if (slot.claimed.exchange(item, std::memory_order_acq_rel) == item) return;
            Decoder_Job& job = *slot.job;
            finish_fresh();
            keep_errors(job.error, [&] {
                if (threads > 1)
                    reconstruct_block_spatially(state.context, job, volume, gop_threads);
                else
                    reconstruct_block(state.context, job, volume, gop_threads);
            });
            slot.reconstructed = true;
        };

        executor.run_pipeline(
            slot_count,
            [&](int64_t, int32_t slot_index) {
                Decoder_Slot& slot = slots[slot_index];
                if (slots.input_stopped() || state.walker.done()) return false;
                slots.take_input(slot, [&] {
                    pull.until(state.walker, [&] { return state.walker.block_ready(); });
                    slot.window = state.walker.take_block();
                    if (!slot.job) slot.job = std::make_unique<Decoder_Job>();
                    return true;
                });
                // A block that cannot be decoded ends the run too.
                if (slot.window.problem) slots.stop_input();
                slot.stream_bytes = state.walker.bytes_received();
                return true;
            },
            [&](int64_t item, int32_t slot_index) {
                Decoder_Slot& slot = slots[slot_index];
                slot.reconstructed = false;
                slots.work(slot, [&] {
                    Decoder_Job& job = *slot.job;
                    if (!shared) {
                        decode_block(state.context, job, slot.window, gop_threads);
                        slot.reconstructed = true;
                        return;
                    }
                    if (item > 0 && item < threads && !slot.window.is_tail && !slot.window.problem) {
                        set_up_fresh();
                        while (fresh.touch_piece()) {
                        }
                    }
                    decode_coefficients(state.context, job, slot.window);
                    if (job.error || slot.window.is_tail) return;
                    slot.ready.store(item, std::memory_order_release);
                    if (volume_free.load(std::memory_order_acquire) == item) reconstruct_if_ready(item);
                });
            },
            [&](int64_t item, int32_t slot_index) {
                Decoder_Slot& slot = slots[slot_index];
                slot.error.rethrow_if_any();
                if (slot.window.is_tail) {
                    state.apply_tail(*slot.job);
                } else if (!shared) {
                    state.apply(*slot.job, frame, progress, slot.stream_bytes, gop_threads, slot.job->volume, false);
                } else {
                    finish_fresh();
                    // On one thread nothing runs beside.
                    const auto next = [&] { reconstruct_if_ready(item + 1); };
                    state.apply(
                        *slot.job, frame, progress, slot.stream_bytes, gop_threads, volume, !slot.reconstructed,
                        [&] { volume_free.store(item + 1, std::memory_order_release); },
                        threads > 1 ? std::function<void()>(next) : std::function<void()>());
                }
            });
    });
}

Stream_Info walk_stream(const Read_Function& read, const Skip_Function& skip, const Block_Info_Function& block)
{
    Stream_Walker walker;
    Stream_Pull pull(read, skip);
    Stream_Info info;
    with_memory_errors([&] {
        pull.until(walker, [&] { return walker.header_available(); });
        walker.read_header();
        info = walker.info();
        walker.set_budget(0);  // the GOP header is all a walk reads of a block
        while (walker.next_index() < info.gop_count) {
            pull.until(walker, [&] { return walker.block_ready(); });
            const Block_Window window = walker.take_block();
            if (window.problem) fail(*window.problem);
            if (block) block(window.block, read_gop_header(window));
        }
    });
    return info;
}

}  // namespace swell::engine
