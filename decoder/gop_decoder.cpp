#include "decoder/gop_decoder.h"

#include <algorithm>

#include "core/stream_format.h"
#include "decoder/frame_output.h"
#include "decoder/set_partition_decoder.h"

namespace swell {

// A volume for the context's geometry that reads 0: fresh, cleared as its frames
// were taken, or cleared here.
static void prepare_volume(const Decoder_Context& context, Gop_Volume& volume, const Gop_Threads& threads)
{
    if (setup_gop_volume(volume, context.geometry, FRAMES_PER_GOP)) {
        for (Image_BW& image : volume.components)
            touch_fresh_pages(image.samples.data(), image.samples.size() * sizeof(float), threads);
    } else if (!volume.cleared) {
        clear_gop_volume(volume, threads);
    }
    volume.cleared = false;  // the coefficients go in next
}

// The block's header, then its bit planes: into the job's volume, set up here, or
// into the job's coefficient list.
static void decode_planes(const Decoder_Context& context, Decoder_Job& job, const Block_Window& window,
                          const Gop_Threads* volume_threads)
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
        if (volume_threads == nullptr) {
            decode_gop_coefficients(job.partition, job.coefficients, decoder, context.geometry, job.top_plane,
                                    context.requested_budget);
            return;
        }
        prepare_volume(context, job.volume, *volume_threads);
        decode_gop_planes(job.partition, job.volume, decoder, job.top_plane, context.requested_budget);
        reconstruct_gop(job.volume, job.gop_mean, *volume_threads);
    });
    job.past_end = decoder.bytes_past_end;
}

void decode_block(const Decoder_Context& context, Decoder_Job& job, const Block_Window& window,
                  const Gop_Threads& threads)
{
    decode_planes(context, job, window, &threads);
}

void decode_coefficients(const Decoder_Context& context, Decoder_Job& job, const Block_Window& window)
{
    decode_planes(context, job, window, nullptr);
}

void reconstruct_block(const Decoder_Context& context, const Decoder_Job& job, Gop_Volume& volume,
                       const Gop_Threads& threads)
{
    prepare_volume(context, volume, threads);
    place_coefficients(job.partition, job.coefficients, volume, threads);
    reconstruct_gop(volume, job.gop_mean, threads);
}

void reconstruct_block_spatially(const Decoder_Context& context, const Decoder_Job& job, Gop_Volume& volume,
                                 const Gop_Threads& threads)
{
    prepare_volume(context, volume, threads);
    place_coefficients(job.partition, job.coefficients, volume, threads);
    reconstruct_gop_spatially(volume, job.gop_mean, threads);
}

int64_t coefficient_job_bytes(int64_t budget)
{
    // Measured at 720p from 0.25 to 2 bit/pixel: the values, their places and the
    // partition coder's nodes take 22 to 26 bytes per byte of the budget, with the
    // room their vectors grow into.
    return fetch_bound(budget) + 32 * budget;
}

void take_decoded_frame(Gop_Volume& volume, int32_t frame, uint8_t* out, const Gop_Threads& threads)
{
    take_frame_bytes(volume, frame, out, threads);
}

void take_reconstructed_gop(Gop_Volume& volume, uint8_t* out, const Gop_Threads& threads)
{
    take_gop_bytes(volume, out, threads);
    volume.cleared = true;
}

}  // namespace swell
