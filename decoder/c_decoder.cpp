// The C interface's decoding side: stream information and budgets, and the decoder
// handle with its GOP-by-GOP and push decoding.
#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "core/c_api.h"
#include "core/codec_error.h"
#include "core/numeric.h"
#include "core/pipeline.h"
#include "core/stream_format.h"
#include "decoder/frame_output.h"
#include "decoder/gop_decoder.h"
#include "decoder/stream_reader.h"

namespace swell {

// What a caller's stream information must hold to be one that a header gives.
static bool valid_stream_info(const swell_stream_info& info)
{
    const float rate = info.rate;
    // Both sides must lie between 4 and 8192 inclusive. This is checked before the budget helpers
    // are called, so they only see sizes in that range.
    if (info.width < 4 || info.height < 4 || info.width > 8192 || info.height > 8192) return false;
    if (info.gop_count < 1 || info.gop_count > MAX_GOP_COUNT) return false;
    // Written as a negated comparison so that a NaN rate is refused too: any ordered comparison
    // with NaN is false. The int32 check has to pass before gop_budget_for is called with the same
    // three values.
    if (!(rate > 0.0f) || !budget_fits_int32(info.height, info.width, rate)) return false;
    // The budget is not the caller's to choose. It must equal what the size and rate give, so a
    // struct that was zeroed or edited in one field only is refused.
    return info.gop_budget == gop_budget_for(info.height, info.width, rate);
}

// Checks the planes a caller wants written: each needs a pointer and a stride at least as wide as
// that plane in this layout. A negative stride therefore fails. The number of rows behind a
// pointer cannot be checked, so the caller answers for it.
static bool valid_picture(const swell_picture& picture, Chroma_Layout layout, Plane_Size size)
{
    for (int32_t c = 0; c < COMPONENT_COUNT; ++c) {
        if (picture.data[c] == nullptr || picture.stride[c] < plane_size(layout, size.height, size.width, c).width)
            return false;
    }
    return true;
}

// The size frames come out at: the settings' crop, or the stream's whole picture.
static Plane_Size output_size(const swell_decoder_settings& settings, int32_t height, int32_t width)
{
    // Only both sides at zero mean "no crop". A single zero, such as 640 by 0, falls through to
    // the check below and fails as an invalid argument.
    if (settings.picture_width == 0 && settings.picture_height == 0) return {height, width};
    if (settings.picture_width < 1 || settings.picture_height < 1 || settings.picture_width > width ||
        settings.picture_height > height)
        fail(Error_Code::invalid_argument);
    return {settings.picture_height, settings.picture_width};
}

}  // namespace swell

using namespace swell;

namespace {

// A block taken from the walk and decoded, until its frames have all gone out.
struct Decoded_Gop {
    Block_Window window;
    Decoder_Context context;  // the stream's, at this GOP's budget
    // Holds the decoded volume that the frames are read from. It is owned through a pointer so
    // that it can move to the idle list once the GOP is finished.
    std::unique_ptr<Decoder_Job> job;
    // Set when the block reaches the front of the queue and its in-order step begins, so that step
    // runs once however many frames are then taken from it.
    bool applied = false;
    // Runs from 0 to FRAMES_PER_GOP - 1 while frames remain. On reaching FRAMES_PER_GOP the block
    // leaves the queue.
    int32_t next_frame = 0;
};

}  // namespace

// One handle serves two ways of decoding. swell_decode_gop uses the settings, layout, pool and
// gop_job and leaves the push state alone. The push calls feed the walker, decode ready blocks
// side by side into the queue, then apply them and hand out their frames strictly from the front,
// in stream order.
struct swell_decoder {
    swell_decoder_settings settings{};
    Chroma_Layout layout = Chroma_Layout::yuv420;
    Pool_Use pool;
    // Reused by each swell_decode_gop call on this handle, so two such calls must not overlap.
    std::unique_ptr<Decoder_Job> gop_job = std::make_unique<Decoder_Job>();

    // Push decoding
    Sticky_Status status;
    Stream_Walker walker;
    // The stream-wide state, filled in by header(). Each block decodes with its own copy; this one
    // changes only as blocks are applied in order, or on a restart.
    Decoder_Context context;
    bool header_read = false;
    // Set once the tail has been applied; only a restart clears it.
    bool done = false;
    Plane_Size picture;  // what frames are cropped to
    // How many blocks may sit in the queue at once. It stays at 1 until header() has worked it
    // out.
    int32_t slots = 1;
    std::deque<Decoded_Gop> decoded;
    std::vector<std::unique_ptr<Decoder_Job>> idle_jobs;
    // Backs the frames handed out when the caller gives no picture. The next such frame overwrites
    // it and may move it, so pointers into it last only until then.
    std::vector<uint8_t> frame_buffer;

    // Reads the header once and derives from it what push decoding needs. It returns false while
    // bytes are missing. header_read is set last, so a refused header never counts as read.
    bool header()
    {
        if (header_read) return true;
        if (!walker.read_header()) return false;
        const Stream_Info& info = walker.info();
        // A limit of 0 means no limit. The area is multiplied in 64 bits, and the check comes
        // before any geometry or memory figure is derived from the header.
        if ((settings.max_picture_area > 0 && int64_t{info.height} * info.width > settings.max_picture_area) ||
            (settings.max_gop_count > 0 && info.gop_count > settings.max_gop_count))
            fail(Error_Code::exceeds_decoder_limits);
        picture = output_size(settings, info.height, info.width);
        context.geometry = picture_geometry(layout, info.height, info.width);
        context.gop_count = info.gop_count;
        context.encoded_rate = info.rate;
        context.encoded_budget = info.gop_budget;
        // The starting point is the full encoded budget. decode_ready_blocks replaces the
        // requested budget in each block's own copy.
        context.requested_rate = info.rate;
        context.requested_budget = info.gop_budget;
        // What one block in flight may hold: its decoded volume plus the bytes fetched at full
        // budget. The slot count weighs this against the number of threads.
        const int64_t job_bytes = gop_volume_bytes(context.geometry) + fetch_bound(info.gop_budget);
        slots = pipeline_slots(pool.thread_count(), job_bytes);
        header_read = true;
        return true;
    }

    // Moves the job to the idle list and leaves the pointer null, so a second call on the same
    // block does nothing. The caller still has to remove the block from the queue.
    void recycle(Decoded_Gop& gop)
    {
        if (gop.job) idle_jobs.push_back(std::move(gop.job));
    }

    // Takes the blocks whose bytes are in, as many as may be in flight, and decodes
    // them at once: false when none was ready.
    bool decode_ready_blocks()
    {
        // A caller who never set a budget gets the full one. This must be settled before the
        // walker is asked for blocks.
        if (!walker.budget_chosen()) walker.set_budget(context.encoded_budget);
        size_t first = decoded.size();
        // Takes what is there without waiting to fill the slots: with 4 slots and 2 blocks ready,
        // 2 are decoded now.
        while (static_cast<int32_t>(decoded.size()) < slots && !walker.done() && walker.block_ready()) {
            Decoded_Gop gop;
            with_memory_errors([&] { gop.window = walker.take_block(); });
            gop.context = context;
            // The budget can change from one GOP to the next, so it is looked up by index and kept
            // with the block.
            gop.context.requested_budget = walker.budget_of(gop.window.block.gop_index);
            if (idle_jobs.empty()) {
                gop.job = std::make_unique<Decoder_Job>();
            } else {
                gop.job = std::move(idle_jobs.back());
                idle_jobs.pop_back();
            }
            decoded.push_back(std::move(gop));
        }
        const size_t count = decoded.size() - first;
        if (count == 0) return false;
        // The queue is complete before the workers start, because they hold references into it.
        // Each index touches its own entry with its own context and job, so the blocks share no
        // decoding state here.
        pool.run([&](const Gop_Threads& threads) {
            threads.executor->parallel_for(0, static_cast<int64_t>(count), 1, [&](int64_t begin, int64_t end) {
                for (int64_t i = begin; i < end; ++i) {
                    Decoded_Gop& gop = decoded[first + static_cast<size_t>(i)];
                    decode_block(gop.context, *gop.job, gop.window, threads);
                }
            });
        });
        return true;
    }

    // The next frame, or why there is none.
    int next_frame(const swell_picture* into, swell_frame* frame)
    {
        if (!header()) return SWELL_ERROR_NEED_MORE_DATA;
        // Each pass hands out a frame, retires the tail, fills the queue or returns. On a fresh
        // stream the first pass decodes, and the second applies the front block and writes its
        // frame 0.
        for (;;) {
            if (!decoded.empty()) {
                Decoded_Gop& gop = decoded.front();
                // This step reads and updates the shared context, so it waits until the block is
                // at the front and cannot be done by the parallel decoding.
                if (!gop.applied) {
                    gop.applied = true;
                    // The tail gives no frames. It only adds its fetches past the end to the
                    // stream's running count, which must stay within MAX_FETCHES_PAST_END.
                    if (gop.window.is_tail) {
                        if (context.fetches_past_end + gop.job->priming_past_end > MAX_FETCHES_PAST_END)
                            fail(Error_Code::end_of_file_reached);
                        context.fetches_past_end += gop.job->priming_past_end;
                        recycle(gop);
                        decoded.pop_front();
                        done = true;
                        continue;
                    }
                    apply_decoded_gop(context, *gop.job, [] {});
                }
                write_frame(gop, into, frame);
                if (++gop.next_frame == FRAMES_PER_GOP) {
                    // The job goes back only after its last frame is written, since write_frame
                    // reads from its volume.
                    recycle(gop);
                    decoded.pop_front();
                }
                return SWELL_OK;
            }
            // Looked at only once the queue is empty, so frames still waiting go out before the
            // end is reported.
            if (done) return SWELL_ERROR_END_OF_STREAM;
            if (!decode_ready_blocks()) return SWELL_ERROR_NEED_MORE_DATA;
        }
    }

    // Copies frame gop.next_frame out of the job's volume, into the caller's planes or the
    // decoder's own buffer. The caller must have checked the strides already, and header() must
    // have set the picture size. A null frame means only the samples are wanted.
    void write_frame(const Decoded_Gop& gop, const swell_picture* into, swell_frame* frame)
    {
        swell_picture picture{};
        if (into != nullptr) {
            picture = *into;
        } else {
            // The planes are packed one after another with no padding. For a 64 by 48 picture in
            // yuv420 they start at offsets 0, 3072 and 3840, for 4608 bytes in all.
            frame_buffer.resize(static_cast<size_t>(frame_bytes(layout, this->picture.height, this->picture.width)));
            uint8_t* at = frame_buffer.data();
            for (int32_t c = 0; c < COMPONENT_COUNT; ++c) {
                const Plane_Size size = plane_size(layout, this->picture.height, this->picture.width, c);
                picture.data[c] = at;
                picture.stride[c] = size.width;
                at += static_cast<ptrdiff_t>(size.height) * size.width;
            }
        }
        pool.run([&](const Gop_Threads& threads) {
            frame_to_planes(gop.job->volume, gop.next_frame, this->picture, picture.data, picture.stride, threads);
        });
        if (frame != nullptr) {
            *frame = swell_frame{};
            frame->gop_index = gop.window.block.gop_index;
            frame->frame_index = gop.next_frame;
            // The budget this GOP was decoded at, which a later swell_decoder_set_budget does not
            // alter.
            frame->budget = gop.context.requested_budget;
            frame->picture = picture;
        }
    }

    // Drops the queued blocks, including one whose frames are partly out, but keeps their jobs for
    // reuse. The header and all that was derived from it stay valid, while the count of fetches
    // past the end starts again at zero.
    void restart(int32_t gop_index, int64_t offset)
    {
        for (Decoded_Gop& gop : decoded) recycle(gop);
        decoded.clear();
        walker.restart_at(gop_index, offset);
        context.fetches_past_end = 0;
        done = false;
    }
};

extern "C" {

int swell_read_stream_info(const uint8_t* data, size_t size, swell_stream_info* info)
{
    if (info == nullptr || (data == nullptr && size > 0)) return SWELL_ERROR_INVALID_ARGUMENT;
    *info = swell_stream_info{};
    if (size < static_cast<size_t>(STREAM_HEADER_BYTES)) return SWELL_ERROR_NEED_MORE_DATA;
    return guarded([&] {
        Stream_Walker walker;
        // Only the header's bytes are fed, however much the caller passed. The size check above
        // ensures they are all there, so the result of read_header needs no test.
        walker.feed(data, static_cast<size_t>(STREAM_HEADER_BYTES));
        walker.read_header();
        fill_stream_info(walker.info(), *info);
        return SWELL_OK;
    });
}

// The patch byte is a signed correction stored with a bias: a byte equal to PATCH_BIAS means a
// block of exactly gop_budget bytes, and one higher means one byte more.
int64_t swell_block_length(const swell_stream_info* info, uint8_t patch_byte)
{
    if (info == nullptr) return 0;
    return info->gop_budget + patch_byte - PATCH_BIAS;
}

// How many leading bytes of a block a decode at this budget needs. If fetch_bound gives 600 for a
// 1000-byte block the answer is 600; if it gives 1200 the answer is 1000. swell_decode_gop demands
// the same number.
int64_t swell_bytes_for_budget(int64_t block_length, int64_t budget)
{
    return std::max<int64_t>(0, std::min(block_length, fetch_bound(budget)));
}

int swell_decoder_open(swell_decoder** decoder, const swell_decoder_settings* settings)
{
    if (decoder == nullptr) return SWELL_ERROR_INVALID_ARGUMENT;
    *decoder = nullptr;
    swell_decoder_settings chosen;
    swell_decoder_default_settings(&chosen);
    // The caller's settings replace the defaults as a whole, not field by field, so every field
    // must be filled in.
    if (settings != nullptr) chosen = *settings;
    Chroma_Layout layout;
    if (!layout_of(chosen.layout, layout) || chosen.max_picture_area < 0 || chosen.max_gop_count < 0 ||
        chosen.picture_width < 0 || chosen.picture_height < 0)
        return SWELL_ERROR_INVALID_ARGUMENT;
    return guarded([&] {
        // Owned here until the pool has opened, so a failure on the way frees the decoder and the
        // caller's pointer stays null.
        auto made = std::make_unique<swell_decoder>();
        made->settings = chosen;
        made->layout = layout;
        made->pool.open(chosen.pool, chosen.threads);
        *decoder = made.release();
        return SWELL_OK;
    });
}

// Also frees the frame buffer, so frames received without a picture of the caller's own are
// invalid afterwards. A null decoder is accepted.
void swell_decoder_close(swell_decoder* decoder)
{
    delete decoder;
}

// Decodes one GOP from bytes the caller fetched. The frames argument must point to FRAMES_PER_GOP
// pictures. The sticky status is neither read nor set, so a failure here does not stop push
// decoding on the same handle.
int swell_decode_gop(swell_decoder* decoder, const swell_stream_info* info, int32_t gop_index, const uint8_t* block,
                     size_t size, int64_t budget, const swell_picture* frames)
{
    if (decoder == nullptr || info == nullptr || frames == nullptr || (block == nullptr && size > 0))
        return SWELL_ERROR_INVALID_ARGUMENT;
    if (!valid_stream_info(*info) || gop_index < 0 || gop_index >= info->gop_count) return SWELL_ERROR_INVALID_ARGUMENT;
    return guarded([&] {
        const swell_decoder_settings& settings = decoder->settings;
        if ((settings.max_picture_area > 0 && int64_t{info->height} * info->width > settings.max_picture_area) ||
            (settings.max_gop_count > 0 && info->gop_count > settings.max_gop_count))
            fail(Error_Code::exceeds_decoder_limits);
        check_decoder_geometry(info->height, info->width);
        const Picture_Geometry geometry = picture_geometry(decoder->layout, info->height, info->width);
        const Plane_Size picture = output_size(settings, info->height, info->width);
        // All pictures are checked before any decoding, so one bad picture means none is written.
        for (int32_t f = 0; f < FRAMES_PER_GOP; ++f) {
            if (!valid_picture(frames[f], decoder->layout, picture)) return SWELL_ERROR_INVALID_ARGUMENT;
        }
        if (budget > info->gop_budget) return SWELL_ERROR_REQUEST_TOO_LARGE;
        if (size == 0) return SWELL_ERROR_NEED_MORE_DATA;

        Block_Window window;
        // The block's first byte gives its length by the same sum as swell_block_length, which is
        // why at least one byte is needed above.
        window.gop_patch = block[0] - PATCH_BIAS;
        window.block.gop_index = gop_index;
        window.block.length = info->gop_budget + window.gop_patch;
        window.block.overshoot = window.gop_patch;
        const int64_t length = window.block.length;
        const int64_t shortest = gop_index == 0 ? MIN_FIRST_BLOCK_LENGTH : MIN_BLOCK_LENGTH;
        // A whole stream reports these once the GOP header is read, and reading it
        // cannot fail where more bytes follow.
        if (length < 1) fail(Error_Code::block_shorter_than_one_byte);
        if (length < shortest) fail(Error_Code::block_shorter_than_header);
        const int64_t needed = swell_bytes_for_budget(length, budget);
        if (static_cast<int64_t>(size) < needed) return SWELL_ERROR_NEED_MORE_DATA;
        // Copies only the bytes this budget needs; whatever else the caller passed is ignored.
        with_memory_errors([&] { window.bytes.assign(block, block + needed); });
        window.ends_stream = true;

        // Built afresh for each call, so nothing carries over from a GOP decoded earlier.
        Decoder_Context context;
        context.geometry = geometry;
        context.gop_count = info->gop_count;
        context.encoded_rate = info->rate;
        context.encoded_budget = info->gop_budget;
        context.requested_budget = budget;
        Decoder_Job& job = *decoder->gop_job;
        // The frames are written only after both decoding and applying have succeeded, so a
        // failure in either leaves the caller's pictures untouched.
        decoder->pool.run([&](const Gop_Threads& threads) {
            decode_block(context, job, window, threads);
            apply_decoded_gop(context, job, [] {});
            for (int32_t f = 0; f < FRAMES_PER_GOP; ++f)
                frame_to_planes(job.volume, f, picture, frames[f].data, frames[f].stride, threads);
        });
        return SWELL_OK;
    });
}

// Only hands the bytes to the walker. Parsing and decoding happen in the calls that ask for
// something, so stream errors can surface there.
int swell_decoder_send(swell_decoder* decoder, const uint8_t* data, size_t size)
{
    if (decoder == nullptr || (data == nullptr && size > 0)) return SWELL_ERROR_INVALID_ARGUMENT;
    // Sending after the finish is a misuse, unless the stream has already failed: then the call
    // goes on to the sticky status, which deals with the stored failure.
    if (decoder->walker.finished() && !Sticky_Status::is_failure(decoder->status.status))
        return SWELL_ERROR_INVALID_ARGUMENT;
    return decoder->status.run([&] {
        with_memory_errors([&] { decoder->walker.feed(data, size); });
        return SWELL_OK;
    });
}

int swell_decoder_finish(swell_decoder* decoder)
{
    if (decoder == nullptr) return SWELL_ERROR_INVALID_ARGUMENT;
    return decoder->status.run([&] {
        decoder->walker.finish();
        return SWELL_OK;
    });
}

int swell_decoder_info(swell_decoder* decoder, swell_stream_info* info)
{
    if (decoder == nullptr || info == nullptr) return SWELL_ERROR_INVALID_ARGUMENT;
    *info = swell_stream_info{};
    return decoder->status.run([&] {
        if (!decoder->header()) return SWELL_ERROR_NEED_MORE_DATA;
        fill_stream_info(decoder->walker.info(), *info);
        return SWELL_OK;
    });
}

int swell_decoder_set_budget(swell_decoder* decoder, int32_t gop_index, int64_t budget)
{
    if (decoder == nullptr) return SWELL_ERROR_INVALID_ARGUMENT;
    // Reading the header goes through the sticky status because a bad header is a failure of the
    // stream. The range checks that follow stay outside it.
    const int status = decoder->status.run([&] { return decoder->header() ? SWELL_OK : SWELL_ERROR_NEED_MORE_DATA; });
    if (status != SWELL_OK) return status;
    // A refusal leaves the decoder as it was: it is not a failure of the stream.
    if (gop_index < 0 || gop_index >= decoder->context.gop_count) return SWELL_ERROR_INVALID_ARGUMENT;
    if (budget > decoder->context.encoded_budget) return SWELL_ERROR_REQUEST_TOO_LARGE;
    bool taken = false;
    const int result = guarded([&] {
        taken = decoder->walker.set_budget_from(gop_index, budget);
        return SWELL_OK;
    });
    // An error thrown by the walker is stored by hand, as this call runs outside status.run. A
    // plain refusal, with taken still false, is not stored.
    if (result != SWELL_OK) return decoder->status.status = result;
    return taken ? SWELL_OK : SWELL_ERROR_INVALID_ARGUMENT;
}

int swell_decoder_receive_frame(swell_decoder* decoder, const swell_picture* into, swell_frame* frame)
{
    if (decoder == nullptr) return SWELL_ERROR_INVALID_ARGUMENT;
    if (frame != nullptr) *frame = swell_frame{};
    return decoder->status.run([&] {
        // Checking the caller's picture needs the output size, hence the header. If the header is
        // not in yet the check is skipped, and next_frame then returns before it writes anything.
        if (into != nullptr && !decoder->header_read && decoder->walker.header_available()) decoder->header();
        if (into != nullptr && decoder->header_read && !valid_picture(*into, decoder->layout, decoder->picture))
            return SWELL_ERROR_INVALID_ARGUMENT;
        return decoder->next_frame(into, frame);
    });
}

// The caller must give an offset that belongs to gop_index; here it is only checked for being
// negative.
int swell_decoder_seek(swell_decoder* decoder, int32_t gop_index, int64_t offset)
{
    if (decoder == nullptr) return SWELL_ERROR_INVALID_ARGUMENT;
    // Once the header has been read the stored status is not consulted, so a seek can revive a
    // failed decoder. Before that, a failure still stands.
    if (!decoder->header_read) {
        const int status = decoder->status.run([&] { return decoder->header() ? SWELL_OK : SWELL_ERROR_NEED_MORE_DATA; });
        if (status != SWELL_OK) return status;
    }
    // Refused before the status is cleared, so a bad seek does not wipe out an earlier failure.
    if (gop_index < 0 || gop_index >= decoder->context.gop_count || offset < 0) return SWELL_ERROR_INVALID_ARGUMENT;
    // A new start: whatever failed before it is behind it.
    decoder->status.status = SWELL_OK;
    return decoder->status.run([&] {
        decoder->restart(gop_index, offset);
        return SWELL_OK;
    });
}

}  // extern "C"
