// The decoder's two levels of state: the stream context every GOP shares (geometry,
// rates and budgets, the fetches past the end of the stream so far) and a GOP job
// that decodes one block window into its own volume. Any job can decode any GOP; the
// context applies the results in GOP order, so a run reports exactly what decoding
// the stream front to back reports.
#pragma once
#include <cstdint>

#include "core/gop_volume.h"
#include "core/pipeline.h"
#include "core/set_partitioning.h"
#include "decoder/arithmetic_decoder.h"
#include "decoder/set_partition_decoder.h"
#include "decoder/stream_reader.h"

namespace swell {

struct Decoder_Context {
    Picture_Geometry geometry;
    int32_t gop_count = 0;
    float encoded_rate = 0.0f;
    float requested_rate = 0.0f;
    int64_t encoded_budget = 0;
    int64_t requested_budget = 0;
    int32_t fetches_past_end = 0;  // over the GOPs applied so far
};

// A job decodes its GOP into its own volume (decode_block), or into a coefficient
// list, which at all but the highest rates takes far less memory than a volume, to be
// placed in a volume it shares with other jobs when its turn comes
// (decode_coefficients, then reconstruct_block).
struct Decoder_Job {
    Gop_Volume volume;
    Partition_Coder partition;
    Decoded_Coefficients coefficients;
    Arithmetic_Decoder decoder;
    int32_t gop_index = 0;
    int32_t top_plane = 0;
    int32_t gop_mean[COMPONENT_COUNT] = {};
    // Fetches past the end of the stream once the coder was primed (the move to the
    // block), and in all, up to the end of the decode or the error that stopped it.
    int32_t priming_past_end = 0;
    int32_t past_end = 0;
    Kept_Error error;
};

// Decodes a block window into the job's volume and reconstructs its frames; every
// error is kept in the job. A tail window only primes the coder.
void decode_block(const Decoder_Context& context, Decoder_Job& job, const Block_Window& window,
                  const Gop_Threads& threads = {});

// The same in two halves: the block's coefficients into the job's list, every error
// kept in the job; then, for a job that kept no error, those coefficients placed in
// `volume` (set up here for the context's geometry) and its frames reconstructed there.
void decode_coefficients(const Decoder_Context& context, Decoder_Job& job, const Block_Window& window);
void reconstruct_block(const Decoder_Context& context, const Decoder_Job& job, Gop_Volume& volume,
                       const Gop_Threads& threads = {});

// reconstruct_block but for the temporal levels, which take_reconstructed_gop then
// restores as it takes every frame of the volume at once.
void reconstruct_block_spatially(const Decoder_Context& context, const Decoder_Job& job, Gop_Volume& volume,
                                 const Gop_Threads& threads = {});

// What a job that holds no volume takes, at most in practice, for a block cut at
// `budget` bytes: the block's window and the coefficient lists it decodes.
int64_t coefficient_job_bytes(int64_t budget);

// Applies a decoded job to the context in GOP order: throws the error the stream
// gives at this GOP, with `started` called where a front-to-back decoder announces
// the GOP (after the move to it, before its header).
template <class Started>
void apply_decoded_gop(Decoder_Context& context, const Decoder_Job& job, Started&& started)
{
    const int32_t before = context.fetches_past_end;
    if (before + job.priming_past_end > MAX_FETCHES_PAST_END) fail(Error_Code::end_of_file_reached);
    started();
    // Past the limit before whatever stopped the job, or after it finished.
    if (before + job.past_end > MAX_FETCHES_PAST_END) fail(Error_Code::end_of_file_reached);
    job.error.rethrow_if_any();
    context.fetches_past_end = before + job.past_end;
}

// One frame of a reconstructed volume as raw bytes, its samples left +0: once every
// frame has been taken, mark the volume cleared and the next GOP set up in it is not
// cleared again.
void take_decoded_frame(Gop_Volume& volume, int32_t frame, uint8_t* out, const Gop_Threads& threads = {});

// Every frame of a volume that reconstruct_block_spatially left, as raw bytes, frame
// f at out + f * frame_bytes of the geometry, the volume left cleared.
void take_reconstructed_gop(Gop_Volume& volume, uint8_t* out, const Gop_Threads& threads = {});

}  // namespace swell
