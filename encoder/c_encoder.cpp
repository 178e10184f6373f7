// The C interface's encoder: frames pushed one at a time and loaded into the GOP
// they belong to; complete GOPs coded on the encoder's threads while later frames
// arrive, and their blocks handed out in order; flush completes the last GOP and adds
// the tail.
//
// With one slot (one thread, or memory for one GOP) a GOP is coded on the caller's
// thread as its last frame goes in. With more, a coding thread of the encoder's own
// takes the complete GOPs as they come, as many at once as are waiting, and codes
// them on the pool; the caller's frames load meanwhile into the next GOP, on the
// caller's thread, and a frame that completes a GOP waits while slots - 1 GOPs are
// already waiting or being coded. So at most `slots` GOPs are held at once.
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/c_api.h"
#include "core/codec_error.h"
#include "core/gop_volume.h"
#include "core/page_buffer.h"
#include "core/geometry.h"
#include "core/pipeline.h"
#include "swell/swell.hpp"
#include "encoder/gop_encoder.h"

using namespace swell;

namespace {

// A GOP whose frames are all in, waiting to be coded or for its block to go out.
struct Coded_Gop {
    int32_t gop_index = 0;
    std::unique_ptr<Encoder_Job> job;
    Kept_Error error;
    bool coded = false;
};

// A block handed out, kept until the next call.
struct Output_Block {
    int32_t gop_index = 0;
    int32_t kind = SWELL_BLOCK_GOP;
    std::vector<uint8_t> bytes;
    Kept_Error error;
};

}  // namespace

struct swell_encoder {
    swell_encoder_settings settings{};
    std::optional<engine::Encoder> whole;  // whole GOPs and whole streams, apart from the push state
    Encoder_Context context;
    bool count_later = false;  // the GOP count is learnt at flush
    Pool_Use pool;
    int32_t slots = 1;
    Sticky_Status status;

    Plane_Size picture;            // of the frames sent, padded to the coded size
    bool padded = false;
    Page_Buffer picture_frame;     // one frame at the picture size, before padding
    std::vector<int64_t> block_lengths;  // by GOP, for the trailer's index

    int64_t frames_sent = 0;
    bool flushed = false;
    std::unique_ptr<Encoder_Job> filling;  // the GOP frames go into now
    Page_Buffer packed;                    // one frame, for frames given as planes and for repeats
    Page_Buffer first_gop;                 // GOP 0's frames while the count is unknown
    bool last_frame_kept = false;          // `packed` holds the last frame sent
    size_t first_gop_valid[FRAMES_PER_GOP] = {};

    // Shared with the coding thread, under `mutex`.
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Coded_Gop> waiting;         // complete, not yet coded
    int32_t coding = 0;                    // GOPs the coding thread holds
    std::deque<Output_Block> out;
    bool delivered = false;                // out.front() was handed out
    std::vector<std::unique_ptr<Encoder_Job>> idle_jobs;
    bool stopping = false;
    std::thread coder;                     // started with the first complete GOP, when slots > 1
    std::vector<Coded_Gop> batch;          // the coding thread's, while it codes

    ~swell_encoder()
    {
        if (coder.joinable()) {
            {
                const std::lock_guard<std::mutex> lock(mutex);
                stopping = true;
            }
            changed.notify_all();
            coder.join();
        }
    }

    int64_t frame_size() const { return context.frame_bytes; }
    bool in_background() const { return slots > 1; }

    std::unique_ptr<Encoder_Job> take_job()
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (idle_jobs.empty()) return std::make_unique<Encoder_Job>();
        std::unique_ptr<Encoder_Job> job = std::move(idle_jobs.back());
        idle_jobs.pop_back();
        return job;
    }

    // One frame's bytes (valid: how many are input; the rest code as -1) into its GOP.
    void load(const uint8_t* frame, size_t valid)
    {
        const int32_t gop = static_cast<int32_t>(frames_sent / FRAMES_PER_GOP);
        const int32_t index = static_cast<int32_t>(frames_sent % FRAMES_PER_GOP);
        const size_t size = static_cast<size_t>(frame_size());
        if (gop == 0 && count_later) {
            if (index == 0) first_gop.resize(size * FRAMES_PER_GOP);
            std::memcpy(first_gop.data() + size * index, frame, size);
            if (valid < size) std::memset(first_gop.data() + size * index + valid, 0, size - valid);
            first_gop_valid[index] = valid;
        } else {
            if (index == 0) {
                filling = take_job();
                begin_gop(context, *filling);
            }
            const std::span<const uint8_t> bytes(frame, size);
            if (in_background()) {
                // The pool may be coding earlier GOPs: this frame loads on the caller's thread.
                load_gop_frame(context, *filling, index, bytes, valid);
            } else {
                pool.run([&](const Gop_Threads& threads) {
                    load_gop_frame(context, *filling, index, bytes, valid, threads);
                });
            }
        }
        frames_sent += 1;
        if (index == FRAMES_PER_GOP - 1 && !(gop == 0 && count_later)) {
            Coded_Gop done;
            done.gop_index = gop;
            done.job = std::move(filling);
            if (in_background()) {
                hand_over(std::move(done));
            } else {
                pool.run([&](const Gop_Threads& threads) {
                    keep_errors(done.error, [&] { encode_gop(context, *done.job, done.gop_index, threads); });
                });
                const std::lock_guard<std::mutex> lock(mutex);
                queue_block(done);
            }
        }
    }

    // A complete GOP to the coding thread, once fewer than slots - 1 are held there.
    void hand_over(Coded_Gop gop)
    {
        if (!coder.joinable()) {
            batch.reserve(static_cast<size_t>(slots));  // the coding thread never allocates for it
            coder = std::thread([this] { code_in_background(); });
        }
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return static_cast<int32_t>(waiting.size()) + coding < slots - 1; });
        waiting.push_back(std::move(gop));
        changed.notify_all();
    }

    // The coding thread: every GOP waiting, coded at once, its blocks queued in order.
    void code_in_background()
    {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            changed.wait(lock, [&] { return stopping || !waiting.empty(); });
            if (waiting.empty()) return;
            batch.clear();
            while (!waiting.empty()) {
                batch.push_back(std::move(waiting.front()));
                waiting.pop_front();
            }
            coding = static_cast<int32_t>(batch.size());
            lock.unlock();
            code_batch(batch);
            lock.lock();
            for (Coded_Gop& gop : batch) queue_block(gop);
            coding = 0;
            changed.notify_all();
        }
    }

    // Waits until the coding thread has queued every GOP handed to it.
    void wait_for_coding()
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return waiting.empty() && coding == 0; });
    }

    // Codes GOPs at once on the pool; what each throws stays with it.
    void code_batch(std::vector<Coded_Gop>& batch)
    {
        const auto code_all = [&](const Gop_Threads& threads) {
            threads.executor->parallel_for(0, static_cast<int64_t>(batch.size()), 1, [&](int64_t begin, int64_t end) {
                for (int64_t i = begin; i < end; ++i) {
                    Coded_Gop& gop = batch[static_cast<size_t>(i)];
                    keep_errors(gop.error, [&] { encode_gop(context, *gop.job, gop.gop_index, threads); });
                }
            });
        };
        try {
            pool.run(code_all);
        } catch (...) {
            // Only the pool's own failure reaches here: it ends every GOP of the batch.
            for (Coded_Gop& gop : batch)
                if (!gop.error) gop.error.keep_current();
        }
    }

    // Under `mutex`. A block queued cannot fail: its error, if any, goes out with it.
    void queue_block(Coded_Gop& gop) noexcept
    {
        Output_Block block;
        block.gop_index = gop.gop_index;
        block.error = gop.error;
        if (!gop.error) block.bytes.swap(gop.job->coder.block);
        try {
            if (block_lengths.size() <= static_cast<size_t>(gop.gop_index))
                block_lengths.resize(static_cast<size_t>(gop.gop_index) + 1, 0);
            block_lengths[static_cast<size_t>(gop.gop_index)] = static_cast<int64_t>(block.bytes.size());
            out.push_back(std::move(block));
            idle_jobs.push_back(std::move(gop.job));
        } catch (const std::bad_alloc&) {
            out_of_memory = true;
        }
    }
    bool out_of_memory = false;  // a block could not be queued: every later call fails

    // The frame that repeats: the last one sent.
    void fill_frame(bool repeat)
    {
        const size_t size = static_cast<size_t>(frame_size());
        if (repeat && last_frame_kept) {
            load(packed.data(), size);
        } else {
            packed.resize(size);
            load(packed.data(), 0);
        }
    }

    // A frame at the picture size into `packed`, padded to the coded size, and loaded.
    void send_picture(const uint8_t* frame)
    {
        packed.resize(static_cast<size_t>(frame_size()));
        if (padded) {
            pad_frame(context.geometry.layout, picture, {context.geometry.rows, context.geometry.cols}, frame,
                      packed.data());
        } else if (frame != packed.data()) {
            std::memcpy(packed.data(), frame, packed.size());
        }
        last_frame_kept = true;
        load(packed.data(), packed.size());
    }

    // What the user gave, and where each block lies, after the tail.
    std::vector<uint8_t> trailer(int64_t real_frames) const
    {
        Trailer_Fields fields;
        fields.layout = context.geometry.layout;
        if (settings.frame_rate_num > 0 && settings.frame_rate_den > 0)
            fields.frame_rate = Ratio{static_cast<uint32_t>(settings.frame_rate_num),
                                      static_cast<uint32_t>(settings.frame_rate_den)};
        fields.frame_count = static_cast<uint32_t>(real_frames);
        fields.picture_size = picture;
        std::vector<Gop_Block> blocks;
        int64_t offset = 0;
        for (size_t g = 0; g < block_lengths.size(); ++g) {
            Gop_Block block;
            block.gop_index = static_cast<int32_t>(g);
            block.offset = offset;
            block.length = block_lengths[g];
            block.overshoot = static_cast<int32_t>(block.length - context.gop_budget);
            blocks.push_back(block);
            offset += block.length;
        }
        return engine::trailer_bytes(fields, blocks);
    }

    void flush()
    {
        const bool repeat = settings.fill == SWELL_FILL_REPEAT;
        const int64_t real_frames = frames_sent;
        if (count_later) {
            if (frames_sent == 0) fail(Error_Code::gop_count_out_of_range);
            while (frames_sent % FRAMES_PER_GOP != 0) fill_frame(repeat);
            context.gop_count = static_cast<int32_t>(frames_sent / FRAMES_PER_GOP);
        } else {
            while (frames_sent < int64_t{context.gop_count} * FRAMES_PER_GOP) fill_frame(repeat);
        }
        wait_for_coding();
        if (count_later) {
            Coded_Gop gop;
            gop.gop_index = 0;
            gop.job = take_job();
            const size_t size = static_cast<size_t>(frame_size());
            keep_errors(gop.error, [&] {
                begin_gop(context, *gop.job);
                pool.run([&](const Gop_Threads& threads) {
                    for (int32_t f = 0; f < FRAMES_PER_GOP; ++f)
                        load_gop_frame(context, *gop.job, f,
                                       std::span<const uint8_t>(first_gop.data() + size * f, size),
                                       first_gop_valid[f], threads);
                    encode_gop(context, *gop.job, 0, threads);
                });
            });
            const std::lock_guard<std::mutex> lock(mutex);
            queue_block(gop);
        }
        const std::lock_guard<std::mutex> lock(mutex);
        if (out_of_memory) fail(Error_Code::insufficient_memory);
        Output_Block tail;
        tail.kind = SWELL_BLOCK_TAIL;
        tail.gop_index = context.gop_count;
        tail.bytes = {0x00, 0x02};  // a never-patched next block's patch byte, and an empty coder's flush
        out.push_back(std::move(tail));
        if (settings.trailer) {
            Output_Block trailer_block;
            trailer_block.kind = SWELL_BLOCK_TRAILER;
            trailer_block.gop_index = context.gop_count;
            trailer_block.bytes = trailer(real_frames);
            out.push_back(std::move(trailer_block));
        }
        flushed = true;
    }
};

extern "C" {

int swell_encoder_open(swell_encoder** encoder, const swell_encoder_settings* settings)
{
    if (encoder == nullptr || settings == nullptr) return SWELL_ERROR_INVALID_ARGUMENT;
    *encoder = nullptr;
    Chroma_Layout layout;
    if (!layout_of(settings->layout, layout) || (settings->fill != SWELL_FILL_REPEAT &&
                                                 settings->fill != SWELL_FILL_MINUS_ONE))
        return SWELL_ERROR_INVALID_ARGUMENT;
    return guarded([&] {
        const bool count_later = settings->gop_count == 0;
        Encoder_Settings whole;
        whole.height = settings->height;
        whole.width = settings->width;
        whole.gop_count = settings->gop_count;
        whole.rate = settings->rate;
        whole.layout = layout;
        whole.gop_count_later = count_later;
        whole.threads = settings->threads;
        whole.pad_to_coded_size = settings->exact_size == 0;
        auto made = std::make_unique<swell_encoder>();
        made->whole.emplace(whole);  // checks the settings, in the order it documents
        const Plane_Size coded = made->whole->coded_size();
        made->settings = *settings;
        made->count_later = count_later;
        made->picture = {settings->height, settings->width};
        made->padded = made->picture != coded;
        made->context = make_encoder_context(layout, coded.height, coded.width, count_later ? 0 : settings->gop_count,
                                             settings->rate);
        made->pool.open(settings->pool, settings->threads);
        const int64_t job_bytes = gop_volume_bytes(made->context.geometry) * 9 / 8 +
                                  std::max<int64_t>(made->context.gop_budget, 0);
        made->slots = pipeline_slots(resolve_thread_count(settings->threads), job_bytes);
        *encoder = made.release();
        return SWELL_OK;
    });
}

void swell_encoder_close(swell_encoder* encoder)
{
    delete encoder;
}

int64_t swell_encoder_gop_budget(const swell_encoder* encoder)
{
    return encoder == nullptr ? 0 : encoder->context.gop_budget;
}

// A refusal that leaves the encoder as it was: a failed one answers with its failure.
static int check_frame_room(const swell_encoder& encoder)
{
    if (Sticky_Status::is_failure(encoder.status.status)) return encoder.status.status;
    if (encoder.flushed) return SWELL_ERROR_INVALID_ARGUMENT;
    if (!encoder.count_later && encoder.frames_sent == int64_t{encoder.context.gop_count} * FRAMES_PER_GOP)
        return SWELL_ERROR_INVALID_ARGUMENT;
    if (encoder.count_later && encoder.frames_sent == int64_t{MAX_GOP_COUNT} * FRAMES_PER_GOP)
        return SWELL_ERROR_GOP_COUNT;  // the stream cannot hold another GOP; it may still be flushed
    return SWELL_OK;
}

int swell_encoder_send_frame(swell_encoder* encoder, const swell_picture* frame)
{
    if (encoder == nullptr || frame == nullptr) return SWELL_ERROR_INVALID_ARGUMENT;
    const Plane_Size picture = encoder->picture;
    const Chroma_Layout layout = encoder->context.geometry.layout;
    for (int32_t c = 0; c < COMPONENT_COUNT; ++c) {
        if (frame->data[c] == nullptr || frame->stride[c] < plane_size(layout, picture.height, picture.width, c).width)
            return SWELL_ERROR_INVALID_ARGUMENT;
    }
    const int room = check_frame_room(*encoder);
    if (room != SWELL_OK) return room;
    return encoder->status.run([&] {
        with_memory_errors([&] {
            Page_Buffer& packed = encoder->padded ? encoder->picture_frame : encoder->packed;
            packed.resize(static_cast<size_t>(frame_bytes(layout, picture.height, picture.width)));
            uint8_t* at = packed.data();
            for (int32_t c = 0; c < COMPONENT_COUNT; ++c) {
                const Plane_Size size = plane_size(layout, picture.height, picture.width, c);
                for (int32_t r = 0; r < size.height; ++r) {
                    std::memcpy(at, frame->data[c] + r * frame->stride[c], static_cast<size_t>(size.width));
                    at += size.width;
                }
            }
            encoder->send_picture(packed.data());
        });
        return SWELL_OK;
    });
}

int swell_encoder_send_packed(swell_encoder* encoder, const uint8_t* data, size_t size)
{
    if (encoder == nullptr || data == nullptr) return SWELL_ERROR_INVALID_ARGUMENT;
    const Plane_Size picture = encoder->picture;
    if (static_cast<int64_t>(size) != frame_bytes(encoder->context.geometry.layout, picture.height, picture.width))
        return SWELL_ERROR_INVALID_ARGUMENT;
    const int room = check_frame_room(*encoder);
    if (room != SWELL_OK) return room;
    return encoder->status.run([&] {
        with_memory_errors([&] { encoder->send_picture(data); });
        return SWELL_OK;
    });
}

int swell_encoder_flush(swell_encoder* encoder)
{
    if (encoder == nullptr) return SWELL_ERROR_INVALID_ARGUMENT;
    if (encoder->flushed && !Sticky_Status::is_failure(encoder->status.status)) return SWELL_ERROR_INVALID_ARGUMENT;
    return encoder->status.run([&] {
        with_memory_errors([&] { encoder->flush(); });
        return SWELL_OK;
    });
}

int swell_encoder_set_gop_count(swell_encoder* encoder, int32_t gop_count)
{
    if (encoder == nullptr) return SWELL_ERROR_INVALID_ARGUMENT;
    if (Sticky_Status::is_failure(encoder->status.status)) return encoder->status.status;
    if (gop_count < 1 || gop_count > MAX_GOP_COUNT) return SWELL_ERROR_GOP_COUNT;
    if (encoder->frames_sent > 0 || encoder->flushed) return SWELL_ERROR_INVALID_ARGUMENT;
    encoder->whole->set_gop_count(gop_count);
    encoder->count_later = false;
    encoder->context.gop_count = gop_count;
    encoder->settings.gop_count = gop_count;
    return SWELL_OK;
}

int swell_encoder_receive_block(swell_encoder* encoder, swell_block* block)
{
    if (encoder == nullptr || block == nullptr) return SWELL_ERROR_INVALID_ARGUMENT;
    *block = swell_block{};
    return encoder->status.run([&] {
        const std::lock_guard<std::mutex> lock(encoder->mutex);
        if (encoder->out_of_memory) fail(Error_Code::insufficient_memory);
        if (encoder->delivered) {
            encoder->out.pop_front();
            encoder->delivered = false;
        }
        if (encoder->out.empty()) return encoder->flushed ? SWELL_ERROR_END_OF_STREAM : SWELL_ERROR_NEED_MORE_DATA;
        const Output_Block& next = encoder->out.front();
        next.error.rethrow_if_any();
        block->gop_index = next.gop_index;
        block->kind = next.kind;
        block->data = next.bytes.data();
        block->size = next.bytes.size();
        encoder->delivered = true;
        return SWELL_OK;
    });
}

int swell_encoder_encode_gop(const swell_encoder* encoder, int32_t gop_index, const uint8_t* frames, size_t size,
                             size_t valid, swell_write_function write, void* user)
{
    if (encoder == nullptr || frames == nullptr || write == nullptr) return SWELL_ERROR_INVALID_ARGUMENT;
    return guarded([&] {
        const std::vector<uint8_t> block =
            encoder->whole->encode_gop(gop_index, std::span<const uint8_t>(frames, size), valid);
        return write(user, block.data(), block.size()) < 0 ? SWELL_ERROR_WRITE : SWELL_OK;
    });
}

int swell_encoder_encode_stream(swell_encoder* encoder, swell_read_function read, void* read_user,
                                swell_block_function block, void* block_user, swell_progress_function progress,
                                void* progress_user, int64_t* written)
{
    if (written != nullptr) *written = 0;
    if (encoder == nullptr || read == nullptr || block == nullptr) return SWELL_ERROR_INVALID_ARGUMENT;
    // A callback's failure unwinds the run as the C++ callbacks' exceptions do, and
    // becomes its status at the boundary.
    const Read_Function read_frames = [&](uint8_t* data, size_t size) -> size_t {
        const int64_t got = read(read_user, data, size);
        if (got < 0) fail(Error_Code::read_error);
        return static_cast<size_t>(got);
    };
    const Block_Function take_block = [&](int32_t gop_index, std::span<const uint8_t> bytes) {
        swell_block out{};
        out.kind = SWELL_BLOCK_GOP;
        out.gop_index = gop_index;
        out.data = bytes.data();
        out.size = bytes.size();
        if (block(block_user, &out) != 0) fail(Error_Code::write_error);
    };
    Progress_Function report;
    if (progress != nullptr) {
        report = [&](const Progress& event) {
            swell_progress out{};
            out.stage = event.stage == Progress::Stage::finished ? SWELL_PROGRESS_FINISHED : SWELL_PROGRESS_STARTED;
            out.gop_index = event.gop_index;
            out.gop_count = event.gop_count;
            out.bytes = event.bytes;
            out.frames_done = event.frames_done;
            if (progress(progress_user, &out) != 0) fail(Error_Code::stopped_by_callback);
        };
    }
    return guarded([&] {
        int64_t bytes = 0;
        encoder->pool.run([&](const Gop_Threads& threads) {
            bytes = encoder->whole->encode_stream(read_frames, take_block, report, threads.executor);
        });
        if (written != nullptr) *written = bytes;
        return SWELL_OK;
    });
}

}  // extern "C"
