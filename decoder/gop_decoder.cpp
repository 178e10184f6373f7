#include "decoder/gop_decoder.h"

#include "core/stream_format.h"
#include "decoder/frame_output.h"
#include "decoder/set_partition_decoder.h"

namespace swell {

void decode_block(const Decoder_Context& context, Decoder_Job& job, const Block_Window& window,
                  const Gop_Threads& threads)
{
    job.error.clear();
    job.gop_index = window.block.gop_index;
    Arithmetic_Decoder& decoder = job.decoder;
    const bool first = window.block.gop_index == 0 && !window.is_tail;
    start_window(decoder, window.bytes.data(), static_cast<int64_t>(window.bytes.size()), window.ends_stream,
                 first ? 5 : 1);
    job.priming_past_end = 0;
    keep_errors(job.error, [&] {
        start_decoder(decoder);
        if (first) {
            for (int32_t i = 0; i < 3; ++i) decode_bits(decoder, SIZE_FIELD_BITS);
        }
        job.priming_past_end = decoder.bytes_past_end;
        if (window.is_tail) return;

        job.top_plane = decode_bits(decoder, TOP_PLANE_BITS);
        for (int32_t c = 0; c < COMPONENT_COUNT; ++c) {
            const int32_t low = decode_bits(decoder, MEAN_BYTE_BITS);
            const int32_t high = decode_bits(decoder, MEAN_BYTE_BITS);
            job.gop_mean[c] = mean_from_bytes(low, high);
        }
        // Before the volume is set up: a few bytes claiming a large picture must not
        // cost the memory of that picture.
        check_decoder_geometry(context.geometry.rows, context.geometry.cols);
        if (window.problem) fail(*window.problem);
        if (setup_gop_volume(job.volume, context.geometry, FRAMES_PER_GOP)) {
            touch_gop_volumes({&job.volume}, threads);
        } else {
            clear_gop_volume(job.volume, threads);
        }
        decode_gop_planes(job.partition, job.volume, decoder, job.top_plane, context.requested_budget);
        reconstruct_gop(job.volume, job.gop_mean, threads);
    });
    job.past_end = decoder.bytes_past_end;
}

void decoded_frame(const Decoder_Job& job, int32_t frame, uint8_t* out, const Gop_Threads& threads)
{
    frame_to_bytes(job.volume, frame, out, threads);
}

}  // namespace swell
