// The C interface's whole-stream decoder: the library's decoder behind a handle, its
// callbacks C functions with the caller's pointer, its failures statuses.
#include <memory>
#include <mutex>

#include "core/c_api.h"
#include "core/codec_error.h"
#include "core/engine.h"
#include "core/executor.h"
#include "core/pipeline.h"

using namespace swell;

// The pool serves only the whole-stream pull decode; taking one GOP at a time passes the decoder
// no executor.
struct swell_stream_decoder {
    explicit swell_stream_decoder(const Decoder_Settings& settings) : decoder(settings) {}
    engine::Decoder decoder;
    Pool_Use pool;
};

namespace {

// The C callbacks of one call as the decoder's functions. They are called one at a
// time: a pull decode reads ahead on one thread while it hands frames over on another.
// A failure returned by one ends the call with its status.
class C_Callbacks {
public:
    // The returned function keeps this object's address, so the C_Callbacks must outlive the
    // decoder call it is passed to.
    Read_Function reader(swell_read_function read, void* user)
    {
        if (read == nullptr) return {};
        return [this, read, user](uint8_t* data, size_t size) {
            int64_t got = 0;
            {
                const std::lock_guard<std::mutex> lock(turn_);
                got = read(user, data, size);
            }
            // Checked before the cast: as a size_t, -1 would become a huge count instead of a
            // failed read.
            if (got < 0) fail(Error_Code::read_error);
            return static_cast<size_t>(got);  // more than asked for is refused where it is read
        };
    }

    Skip_Function skipper(swell_skip_function skip, void* user)
    {
        if (skip == nullptr) return {};
        return [this, skip, user](int64_t count) {
            int64_t passed = 0;
            {
                const std::lock_guard<std::mutex> lock(turn_);
                passed = skip(user, count);
            }
            // A result of -1 is handed on to the decoder as it is; from -2 down the call ends with
            // a read error.
            if (passed < -1) fail(Error_Code::read_error);
            return passed;
        };
    }

    Frame_Function framer(swell_frame_function frame, void* user)
    {
        if (frame == nullptr) return {};
        return [this, frame, user](int32_t gop_index, int32_t frame_index, std::span<const uint8_t> data) {
            int result = 0;
            {
                const std::lock_guard<std::mutex> lock(turn_);
                // The bytes lie in a buffer the decoder fills again for later frames, so the
                // callback has to copy what it wants to keep.
                result = frame(user, gop_index, frame_index, data.data(), data.size());
            }
            // The decoder keeps this failure as it passes through: after a stop, later decoding
            // calls on the handle report it again.
            if (result != 0) fail(Error_Code::stopped_by_callback);
        };
    }

    Progress_Function reporter(swell_progress_function progress, void* user)
    {
        if (progress == nullptr) return {};
        return [this, progress, user](const Progress& event) {
            swell_progress c_event{};
            c_event.stage = event.stage == Progress::Stage::finished ? SWELL_PROGRESS_FINISHED : SWELL_PROGRESS_STARTED;
            c_event.gop_index = event.gop_index;
            c_event.gop_count = event.gop_count;
            c_event.bytes = event.bytes;
            // Counts whole GOPs: for the GOP at index 2 it is 2 * FRAMES_PER_GOP when started and
            // 3 * FRAMES_PER_GOP when finished.
            c_event.frames_done = event.frames_done;
            int result = 0;
            {
                const std::lock_guard<std::mutex> lock(turn_);
                result = progress(user, &c_event);
            }
            if (result != 0) fail(Error_Code::stopped_by_callback);
        };
    }

private:
    // One mutex for all four functions, held only around the user's call, so that a failure is
    // thrown after it has been released.
    std::mutex turn_;
};

}  // namespace

extern "C" {

int swell_stream_decoder_open(swell_stream_decoder** decoder, const swell_decoder_settings* settings)
{
    // The out pointer is cleared right after this check, so each later failure leaves the caller a
    // null handle.
    if (decoder == nullptr) return SWELL_ERROR_INVALID_ARGUMENT;
    *decoder = nullptr;
    swell_decoder_settings chosen;
    swell_decoder_default_settings(&chosen);
    // The caller's settings replace the defaults as a whole; fields left unset are not filled in
    // from them.
    if (settings != nullptr) chosen = *settings;
    Decoder_Settings engine_settings;
    // Zero passes here: a limit of 0 is not applied, and unless both picture sides are above 0 the
    // frames keep the stream's own size.
    if (!layout_of(chosen.layout, engine_settings.layout) || chosen.max_picture_area < 0 || chosen.max_gop_count < 0 ||
        chosen.picture_width < 0 || chosen.picture_height < 0)
        return SWELL_ERROR_INVALID_ARGUMENT;
    engine_settings.threads = chosen.threads;
    engine_settings.limits.max_picture_area = chosen.max_picture_area;
    engine_settings.limits.max_gop_count = chosen.max_gop_count;
    engine_settings.picture_size = {chosen.picture_height, chosen.picture_width};
    return guarded([&] {
        // Held by the unique_ptr until the pool is open: if that throws, the new decoder is freed
        // and the caller's pointer stays null.
        auto made = std::make_unique<swell_stream_decoder>(engine_settings);
        made->pool.open(chosen.pool, chosen.threads);
        *decoder = made.release();
        return SWELL_OK;
    });
}

void swell_stream_decoder_close(swell_stream_decoder* decoder)
{
    delete decoder;
}

int swell_stream_decoder_send(swell_stream_decoder* decoder, const uint8_t* data, size_t size)
{
    if (decoder == nullptr || (data == nullptr && size > 0)) return SWELL_ERROR_INVALID_ARGUMENT;
    return guarded([&] {
        decoder->decoder.feed(std::span<const uint8_t>(data, size));
        return SWELL_OK;
    });
}

int swell_stream_decoder_finish(swell_stream_decoder* decoder)
{
    if (decoder == nullptr) return SWELL_ERROR_INVALID_ARGUMENT;
    return guarded([&] {
        decoder->decoder.finish();
        return SWELL_OK;
    });
}

int swell_stream_decoder_read_header(swell_stream_decoder* decoder)
{
    if (decoder == nullptr) return SWELL_ERROR_INVALID_ARGUMENT;
    // Needing more data is not kept as a failure: send more and ask again. Once the header is
    // read, further calls succeed at once.
    return guarded([&] { return decoder->decoder.read_header() ? SWELL_OK : SWELL_ERROR_NEED_MORE_DATA; });
}

int swell_stream_decoder_pull_header(swell_stream_decoder* decoder, swell_read_function read, void* read_user)
{
    if (decoder == nullptr || read == nullptr) return SWELL_ERROR_INVALID_ARGUMENT;
    return guarded([&] {
        C_Callbacks callbacks;
        decoder->decoder.read_header(callbacks.reader(read, read_user));
        return SWELL_OK;
    });
}

int swell_stream_decoder_info(const swell_stream_decoder* decoder, swell_stream_info* info)
{
    if (decoder == nullptr || info == nullptr) return SWELL_ERROR_INVALID_ARGUMENT;
    fill_stream_info(decoder->decoder.info(), *info);
    return SWELL_OK;
}

int swell_stream_decoder_set_rate(swell_stream_decoder* decoder, float rate)
{
    if (decoder == nullptr) return SWELL_ERROR_INVALID_ARGUMENT;
    return guarded([&] {
        // Needs the header, and a rate above 0 and no higher than the encoded one. A refused rate
        // leaves the decoder as it was. Once the walker has used its budget, only a rate giving
        // the same budget is accepted.
        decoder->decoder.set_rate(rate);
        return SWELL_OK;
    });
}

int64_t swell_stream_decoder_budget(const swell_stream_decoder* decoder)
{
    return decoder == nullptr ? 0 : decoder->decoder.requested_budget();
}

int swell_stream_decoder_decode_next_gop(swell_stream_decoder* decoder, swell_frame_function frame, void* frame_user,
                                         swell_progress_function progress, void* progress_user)
{
    if (decoder == nullptr) return SWELL_ERROR_INVALID_ARGUMENT;
    return guarded([&] {
        C_Callbacks callbacks;
        if (decoder->decoder.decode_next_gop(callbacks.framer(frame, frame_user),
                                             callbacks.reporter(progress, progress_user)))
            return SWELL_OK;
        // No GOP came out: either the tail block was taken, now or earlier, which sets done, or
        // the next block is not all in and the call can be repeated after sending more.
        return decoder->decoder.done() ? SWELL_ERROR_END_OF_STREAM : SWELL_ERROR_NEED_MORE_DATA;
    });
}

int swell_stream_decoder_done(const swell_stream_decoder* decoder)
{
    // Turns 1 when the tail block is applied, not with the last GOP's frames, so one more decode
    // call is needed after them.
    return decoder != nullptr && decoder->decoder.done() ? 1 : 0;
}

int32_t swell_stream_decoder_gops_decoded(const swell_stream_decoder* decoder)
{
    return decoder == nullptr ? 0 : decoder->decoder.gops_decoded();
}

int32_t swell_stream_decoder_block_count(const swell_stream_decoder* decoder)
{
    return decoder == nullptr ? 0 : static_cast<int32_t>(decoder->decoder.blocks().size());
}

int swell_stream_decoder_block(const swell_stream_decoder* decoder, int32_t index, swell_block_info* block)
{
    if (decoder == nullptr || block == nullptr) return SWELL_ERROR_INVALID_ARGUMENT;
    *block = swell_block_info{};
    const std::vector<Gop_Block>& blocks = decoder->decoder.blocks();
    // The block is zeroed already, so a bad index leaves no old values in it. With 3 blocks, 0 to
    // 2 are valid.
    if (index < 0 || static_cast<size_t>(index) >= blocks.size()) return SWELL_ERROR_INVALID_ARGUMENT;
    const Gop_Block& found = blocks[static_cast<size_t>(index)];
    block->gop_index = found.gop_index;
    block->overshoot = found.overshoot;
    block->offset = found.offset;
    block->length = found.length;
    return SWELL_OK;
}

int swell_stream_decoder_decode_stream(swell_stream_decoder* decoder, swell_read_function read, void* read_user,
                                       swell_skip_function skip, void* skip_user, swell_frame_function frame,
                                       void* frame_user, swell_progress_function progress, void* progress_user)
{
    if (decoder == nullptr || read == nullptr) return SWELL_ERROR_INVALID_ARGUMENT;
    return guarded([&] {
        C_Callbacks callbacks;
        decoder->pool.run([&](const Gop_Threads& threads) {
            // Can follow a pulled header: the decoder sees that it has been read and goes on from
            // there. Only read is required; the other three callbacks may be null.
            decoder->decoder.decode_stream(callbacks.reader(read, read_user), callbacks.skipper(skip, skip_user),
                                           callbacks.framer(frame, frame_user),
                                           callbacks.reporter(progress, progress_user), *threads.executor);
        });
        return SWELL_OK;
    });
}

}  // extern "C"
