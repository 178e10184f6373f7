#include "decoder/gop_decoder.h"

#include <algorithm>

#include "core/stream_format.h"
#include "decoder/frame_output.h"
#include "decoder/set_partition_decoder.h"

namespace swell {

void decode_coefficients(const Decoder_Context& context, Decoder_Job& job, const Block_Window& window)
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
        // Before anything is set up for the picture: a few bytes claiming a large one
        // must not cost the memory of that picture.
        check_decoder_geometry(context.geometry.rows, context.geometry.cols);
        if (window.problem) fail(*window.problem);
        decode_gop_coefficients(job.partition, job.coefficients, decoder, context.geometry, job.top_plane,
                                context.requested_budget);
    });
    job.past_end = decoder.bytes_past_end;
}

void reconstruct_block(const Decoder_Context& context, const Decoder_Job& job, Gop_Volume& volume,
                       const Gop_Threads& threads)
{
    if (setup_gop_volume(volume, context.geometry, FRAMES_PER_GOP)) {
        touch_gop_volumes({&volume}, threads);
    } else {
        clear_gop_volume(volume, threads);
    }
    place_coefficients(job.partition, job.coefficients, volume, threads);
    reconstruct_gop(volume, job.gop_mean, threads);
}

void decode_block(const Decoder_Context& context, Decoder_Job& job, const Block_Window& window,
                  const Gop_Threads& threads)
{
    decode_coefficients(context, job, window);
    if (job.error || window.is_tail) return;
    keep_errors(job.error, [&] { reconstruct_block(context, job, job.volume, threads); });
}

int64_t coefficient_job_bytes(const Picture_Geometry& geometry, int64_t budget)
{
    (void)geometry;
    return fetch_bound(budget) + 64 * budget;
}

void decoded_frame(const Gop_Volume& volume, int32_t frame, uint8_t* out, const Gop_Threads& threads)
{
    frame_to_bytes(volume, frame, out, threads);
}

}  // namespace swell
