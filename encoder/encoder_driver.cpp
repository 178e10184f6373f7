/*
 * Runs the command-line encoder from argument checks to the closed code file. One Encoder_Run
 * carries the state: set_encoder_arguments fills in size, rate and budget, which encode_stream and
 * encode_gop then read, so it has to come first. The GOPs are loaded and coded one at a time, and
 * each block's first byte is filled in at the end, because it depends on the block's finished
 * length.
 */
#include "encoder/encoder_driver.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "core/fatal_error.h"
#include "core/numeric.h"
#include "core/stream_format.h"
#include "encoder/set_partition_encoder.h"

void check_encoder_arguments(int32_t height, int32_t width, int32_t gop_count, float rate)
{
    if (std::max(height, width) > MAX_LUMA_SIZE) fatal_error("image is too large!");
    // Written as a negation so that NaN, for which the comparison is false, is rejected too.
    if (!(rate > 0.0f)) fatal_error("input rate needs to be larger than 0!");
    if (gop_count < 1 || gop_count > MAX_GOP_COUNT) fatal_error("GOP count must be from 1 to 2048");
    if (height < 32 || width < 32 || height % 8 != 0 || width % 8 != 0)
        fatal_error("image height and width must be multiples of 8, at least 32");
    if (!budget_fits_int32(height, width, rate)) fatal_error("input rate is too large");
}

void encode_gop(Encoder_Run& run)
{
    Arithmetic_Encoder& coder = run.coder;
    // Reads the transformed volume, so the GOP has to be loaded first. The same plane number goes
    // into the header and to encode_gop_planes.
    run.top_plane = compute_descendant_maxima(run.maxima, run.volume, run.gop_index);
    encode_bits(coder, TOP_PLANE_BITS, run.top_plane);
    for (int32_t c = 0; c < COMPONENT_COUNT; ++c) {
        encode_bits(coder, MEAN_BYTE_BITS, mean_low_byte(run.gop_mean[c]));
        encode_bits(coder, MEAN_BYTE_BITS, mean_high_byte(run.gop_mean[c]));
    }
    encode_gop_planes(run.partition, run.volume, run.maxima, coder, run.top_plane, run.gop_budget);
    flush_encoder(coder);

    // A block whose planes ran out far below its budget is padded until its patch
    // byte can describe it; one that overshoots too far cannot be described at all.
    while (coder.byte_count - run.gop_budget < MIN_OVERSHOOT) write_raw_byte(coder, 0x00);
    // byte_count includes the block's patch byte, and in block 0 the stream header, since
    // encode_stream writes them before the call. With a budget of 1000 and 1012 bytes written, the
    // overshoot is 12.
    const int64_t overshoot = coder.byte_count - run.gop_budget;
    if (overshoot > MAX_OVERSHOOT) fatal_error("GOP block overshoot cannot be represented");
    run.gop_overshoot[run.gop_index] = static_cast<int32_t>(overshoot);
}

void set_encoder_arguments(Encoder_Run& run, int32_t height, int32_t width, int32_t gop_count, float rate)
{
    check_encoder_arguments(height, width, gop_count, rate);
    run.height = height;
    run.width = width;
    run.gop_count = gop_count;
    run.rate = rate;
    // A file size times this factor, divided by the GOP count, gives bits per pixel: at 320 by 240
    // the divisor is 1228800, so one GOP of 153600 bytes comes to 1.0.
    run.bits_per_pixel_factor = static_cast<float>(8.0 / (run.height * run.width * 16));
    run.gop_budget = gop_budget_for(run.height, run.width, run.rate);
}

int64_t encode_stream(Encoder_Run& run)
{
    run.patch_position.assign(static_cast<size_t>(run.gop_count) + 1, 0);
    run.gop_overshoot.assign(static_cast<size_t>(run.gop_count), 0);
    Arithmetic_Encoder& coder = run.coder;
    write_raw_byte(coder, 0x00);  // block 0's patch byte, filled in at the end
    write_raw_float(coder, run.rate);
    encode_bits(coder, SIZE_FIELD_BITS, (run.height >> 2) - 1);
    encode_bits(coder, SIZE_FIELD_BITS, (run.width >> 2) - 1);
    encode_bits(coder, SIZE_FIELD_BITS, run.gop_count - 1);

    for (run.gop_index = 0; run.gop_index < run.gop_count; ++run.gop_index) {
        std::printf("Encoding GOP %d...\n", run.gop_index);
        load_gop(run.volume, run.input, run.height, run.width, run.frames, 1, run.gop_index, run.gop_mean);
        encode_gop(run);
        run.patch_position[run.gop_index + 1] = output_position(coder);
        run.finished_bytes += coder.byte_count;
        // Cleared before the placeholder is written, so that this byte counts towards the next
        // block's length; finished_bytes keeps the running total.
        coder.byte_count = 0;
        write_raw_byte(coder, 0x00);  // the next block's patch byte; after the last GOP, the tail
    }

    // The cast to one byte relies on the overshoot limits that encode_gop enforces. The loop stops
    // before the last recorded position, so the tail byte stays 0x00.
    for (int32_t g = 0; g < run.gop_count; ++g)
        patch_byte(coder, run.patch_position[g], static_cast<uint8_t>(run.gop_overshoot[g] + PATCH_BIAS));
    seek_output_end(coder);
    close_encoder(coder);
    return run.finished_bytes + coder.byte_count;
}

int run_encoder(int argc, char** argv)
{
    if (argc != 7) {
        std::printf("Usage: %s infile codefile height width GOP bitrate\n", argv[0]);
        return 0;
    }
    auto owned = std::make_unique<Encoder_Run>();
    Encoder_Run& run = *owned;
    const int32_t height = parse_int_argument(argv[3]);
    const int32_t width = parse_int_argument(argv[4]);
    const int32_t gop_count = parse_int_argument(argv[5]);
    set_encoder_arguments(run, height, width, gop_count, parse_rate_argument(argv[6]));

    run.input.stream = std::fopen(argv[1], "rb");
    // The input is opened before the coder is started on the code file, so a missing input is
    // reported first.
    if (run.input.stream == nullptr) fatal_error("read error");
    start_encoder(run.coder, argv[2]);
    const int64_t size = encode_stream(run);
    std::fclose(run.input.stream);

    const double bits_per_pixel = static_cast<double>(size) * run.bits_per_pixel_factor / run.gop_count;
    std::printf("\n  Compressed file size = %ld bytes (%6.3f bits/pixel).\n", static_cast<long>(size), bits_per_pixel);
    return 0;
}
