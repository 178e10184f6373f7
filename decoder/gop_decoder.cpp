#include "decoder/gop_decoder.h"

#include <algorithm>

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
    job.priming_past_end = 0;
    keep_errors(job.error, [&] {
        start_block_code(decoder, window, window.ends_stream);
        job.priming_past_end = decoder.bytes_past_end;
        if (window.is_tail) return;

        const Gop_Header header = read_gop_fields([&](int32_t bits) { return decode_bits(decoder, bits); });
        job.top_plane = header.top_plane;
        std::copy_n(header.means, COMPONENT_COUNT, job.gop_mean);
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
