// The decoder program: command line, stream header and rate checks, then per GOP
// block its header, the bit planes up to the requested budget, the frames, and the
// move to the next block.
#pragma once
#include <cstdint>

#include "core/gop_volume.h"
#include "core/set_partitioning.h"
#include "decoder/arithmetic_decoder.h"
#include "decoder/frame_output.h"

struct Decoder_Run {  // one per process, owned by run_decoder
    int32_t rows = 0, cols = 0, frames = FRAMES_PER_GOP, gop_count = 0;
    float requested_rate = 0.0f;
    int64_t encoded_budget = 0;
    int64_t requested_budget = 0;
    int32_t gop_index = 0;
    int32_t top_plane = 0;
    int32_t gop_mean[COMPONENT_COUNT] = {};
    Arithmetic_Decoder decoder;
    Raw_Output output;
    Gop_Volume volume;
    Partition_Coder partition;
};

// The whole program; returns the exit status of a normal run or a usage message.
int run_decoder(int argc, char** argv);

// The steps of a run, for callers that supply their own streams: the stream header
// (with the check of the stored rate), the requested rate and both budgets, then
// every GOP to run.output.
void read_stream_header(Decoder_Run& run);
void set_requested_rate(Decoder_Run& run, float requested_rate);
void decode_gops(Decoder_Run& run);

// Checks that the block lies in the file, then reads one block's GOP header, decodes and writes its frames, moves to the next block.
void decode_gop(Decoder_Run& run);
