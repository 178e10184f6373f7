/*
 * Decodes a coded file into a file of frames at a rate given on the command line. One Decoder_Run
 * carries the state from step to step: the header gives the picture size and GOP count, these and
 * the rates give a requested and an encoded budget per GOP, and the GOPs are then decoded in
 * stream order. The steps cannot be reordered, since each read moves the same arithmetic decoder
 * along. Failures go to fatal_error rather than back to the caller.
 */
#include "decoder/decoder_driver.h"

#include <cmath>
#include <cstdio>
#include <memory>

#include "core/fatal_error.h"
#include "core/numeric.h"
#include "core/stream_format.h"
#include "decoder/set_partition_decoder.h"

void decode_gop(Decoder_Run& run)
{
    Arithmetic_Decoder& decoder = run.decoder;
    run.top_plane = decode_bits(decoder, TOP_PLANE_BITS);
    for (int32_t c = 0; c < COMPONENT_COUNT; ++c) {
        const int32_t low = decode_bits(decoder, MEAN_BYTE_BITS);
        const int32_t high = decode_bits(decoder, MEAN_BYTE_BITS);
        run.gop_mean[c] = mean_from_bytes(low, high);
    }
    // Before the volume is set up: a few bytes claiming a large picture at a high
    // rate must not cost the memory of that picture.
    check_decoder_geometry(run.volume, run.rows, run.cols, 1);
    check_gop_block(decoder, run.encoded_budget);
    setup_gop_volume(run.volume, run.rows, run.cols, run.frames, 1, run.gop_index, Program_Side::decoder);
    decode_gop_planes(run.partition, run.volume, decoder, run.top_plane, run.requested_budget);
    output_gop(run.volume, run.gop_mean, run.output);
    // Decoding is bounded by the requested budget, which may be below the encoded one; the rest of
    // the block is passed over so that the next GOP is read from its own start.
    skip_to_next_gop(decoder, run.encoded_budget);
}

void read_stream_header(Decoder_Run& run)
{
    Arithmetic_Decoder& decoder = run.decoder;
    // Sides are multiples of 4 from 4 up: a field of 0 gives 4, and 87 gives 352.
    run.rows = 4 * decode_bits(decoder, SIZE_FIELD_BITS) + 4;
    run.cols = 4 * decode_bits(decoder, SIZE_FIELD_BITS) + 4;
    run.gop_count = decode_bits(decoder, SIZE_FIELD_BITS) + 1;
    // The encoder writes only finite positive rates whose budget is an int32.
    const float rate = decoder.encoded_rate;
    // Written as a negated comparison so that NaN is refused too.
    if (!(rate > 0.0f) || !std::isfinite(rate) || !budget_fits_int32(run.rows, run.cols, rate))
        fatal_error("corrupt stream: invalid encoded rate");
}

void set_requested_rate(Decoder_Run& run, float requested_rate)
{
    run.requested_rate = requested_rate;
    if (!(run.requested_rate > 0.0f)) fatal_error("request rate is less or equal to 0");
    if (run.requested_rate > run.decoder.encoded_rate) fatal_error("request rate larger than encoded rate.");
    run.requested_budget = gop_budget_for(run.rows, run.cols, run.requested_rate);
    run.encoded_budget = gop_budget_for(run.rows, run.cols, run.decoder.encoded_rate);
}

void decode_gops(Decoder_Run& run)
{
    for (run.gop_index = 0; run.gop_index < run.gop_count; ++run.gop_index) {
        std::printf("Decoding GOP %d...\n", run.gop_index);
        decode_gop(run);
    }
}

int run_decoder(int argc, char** argv)
{
    if (argc != 4) {
        std::printf("Usage: %s decoded_file outfile bitrate\n", argv[0]);
        return 0;
    }
    auto owned = std::make_unique<Decoder_Run>();
    Decoder_Run& run = *owned;
    start_input(run.decoder, argv[1]);
    const float requested_rate = parse_rate_argument(argv[3]);
    read_stream_header(run);
    set_requested_rate(run, requested_rate);

    run.output.stream = std::fopen(argv[2], "wb");
    if (run.output.stream == nullptr) fatal_error("write error");
    decode_gops(run);
    close_input(run.decoder);
    // Buffered bytes may be written only here, so a full disk can first show as a failed close.
    if (std::fclose(run.output.stream) != 0) fatal_error("write error");
    return 0;
}
