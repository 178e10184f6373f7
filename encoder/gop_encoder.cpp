/*
 * Turns the frames of one GOP into a finished block held in the job's own coder. A caller runs
 * begin_gop, then load_gop_frame for the frames, then encode_gop, which transforms, codes, pads
 * and patches. The context is only read during these steps, while everything that changes lives in
 * the job.
 */
#include "encoder/gop_encoder.h"

#include <algorithm>

#include "core/codec_error.h"
#include "core/numeric.h"
#include "core/stream_format.h"
#include "encoder/gop_loader.h"
#include "encoder/set_partition_encoder.h"

namespace swell {

// The order decides which error is reported: a 30 by 30 image with rate 0 gives rate_not_positive,
// not invalid_image_size.
void check_encoder_settings(int32_t height, int32_t width, int32_t gop_count, float rate)
{
    if (std::max(height, width) > MAX_LUMA_SIZE) fail(Error_Code::image_too_large);
    if (!(rate > 0.0f)) fail(Error_Code::rate_not_positive);
    if (gop_count < 1 || gop_count > MAX_GOP_COUNT) fail(Error_Code::gop_count_out_of_range);
    if (height < 32 || width < 32 || height % 8 != 0 || width % 8 != 0) fail(Error_Code::invalid_image_size);
    if (!budget_fits_int32(height, width, rate)) fail(Error_Code::rate_too_large);
}

Encoder_Context make_encoder_context(Chroma_Layout layout, int32_t height, int32_t width, int32_t gop_count,
                                     float rate)
{
    Encoder_Context context;
    context.geometry = picture_geometry(layout, height, width);
    context.gop_count = gop_count;
    context.rate = rate;
    context.gop_budget = gop_budget_for(height, width, rate);
    context.frame_bytes = frame_bytes(layout, height, width);
    return context;
}

void begin_gop(const Encoder_Context& context, Encoder_Job& job)
{
    begin_gop_load(job.volume, context.geometry);
}

void load_gop_frame(const Encoder_Context&, Encoder_Job& job, int32_t frame, std::span<const uint8_t> bytes,
                    size_t valid_bytes, const Gop_Threads& threads)
{
    load_frame(job.volume, frame, bytes, valid_bytes, threads);
}

void encode_gop(const Encoder_Context& context, Encoder_Job& job, int32_t gop_index, const Gop_Threads& threads)
{
    // Only block 0 carries the GOP count, so the count may still be 0 while other GOPs are coded,
    // but has to be settled before this one.
    if (gop_index == 0 && (context.gop_count < 1 || context.gop_count > MAX_GOP_COUNT))
        fail(Error_Code::gop_count_out_of_range);
    // Passing the maxima lets them be gathered during the transform; finish_descendant_maxima then
    // completes them and yields the top plane.
    finish_gop_load(job.volume, job.gop_mean, threads, &job.maxima);
    job.top_plane = finish_descendant_maxima(job.maxima, job.volume);

    Arithmetic_Encoder& coder = job.coder;
    const auto put = [&](int32_t bits, int32_t value) { encode_bits(coder, bits, value); };
    start_encoder(coder);
    write_raw_byte(coder, 0x00);  // the patch byte, set once the block's length is known
    if (gop_index == 0) {
        write_raw_float(coder, context.rate);
        write_stream_fields(put, {context.geometry.rows, context.geometry.cols, context.gop_count});
    }
    Gop_Header header;
    header.top_plane = job.top_plane;
    std::copy_n(job.gop_mean, COMPONENT_COUNT, header.means);
    write_gop_fields(put, header);
    encode_gop_planes(job.partition, job.volume, job.maxima, coder, job.top_plane, context.gop_budget);
    flush_encoder(coder);

    const int64_t length = framed_block_length(coder.byte_count, context.gop_budget);
    while (coder.byte_count < length) write_raw_byte(coder, 0x00);
    // Comes after the padding, because the byte describes the block's final length against the
    // budget.
    set_patch_byte(coder.block, context.gop_budget);
}

}  // namespace swell
