#include "encoder/gop_encoder.h"

#include <algorithm>

#include "core/codec_error.h"
#include "core/numeric.h"
#include "core/stream_format.h"
#include "encoder/gop_loader.h"
#include "encoder/set_partition_encoder.h"

namespace swell {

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
    if (gop_index == 0 && (context.gop_count < 1 || context.gop_count > MAX_GOP_COUNT))
        fail(Error_Code::gop_count_out_of_range);
    finish_gop_load(job.volume, job.gop_mean, threads);
    job.top_plane = compute_descendant_maxima(job.maxima, job.volume, threads);

    Arithmetic_Encoder& coder = job.coder;
    start_encoder(coder);
    write_raw_byte(coder, 0x00);  // the patch byte, set once the block's length is known
    if (gop_index == 0) {
        write_raw_float(coder, context.rate);
        encode_bits(coder, SIZE_FIELD_BITS, (context.geometry.rows >> 2) - 1);
        encode_bits(coder, SIZE_FIELD_BITS, (context.geometry.cols >> 2) - 1);
        encode_bits(coder, SIZE_FIELD_BITS, context.gop_count - 1);
    }
    encode_bits(coder, TOP_PLANE_BITS, job.top_plane);
    for (int32_t c = 0; c < COMPONENT_COUNT; ++c) {
        encode_bits(coder, MEAN_BYTE_BITS, mean_low_byte(job.gop_mean[c]));
        encode_bits(coder, MEAN_BYTE_BITS, mean_high_byte(job.gop_mean[c]));
    }
    encode_gop_planes(job.partition, job.volume, job.maxima, coder, job.top_plane, context.gop_budget);
    flush_encoder(coder);

    // A block whose planes ran out far below its budget is padded until its patch
    // byte can describe it; one that overshoots too far cannot be described at all.
    while (coder.byte_count - context.gop_budget < MIN_OVERSHOOT) write_raw_byte(coder, 0x00);
    const int64_t overshoot = coder.byte_count - context.gop_budget;
    if (overshoot > MAX_OVERSHOOT) fail(Error_Code::overshoot_unrepresentable);
    coder.block[0] = static_cast<uint8_t>(overshoot + PATCH_BIAS);
}

}  // namespace swell
