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

// Reads one block's GOP header, decodes and writes its frames, moves to the next block.
void decode_gop(Decoder_Run& run);
