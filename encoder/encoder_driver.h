// The encoder program: command line, stream header, the GOP loop (load, maxima, GOP
// header, bit planes, flush) and the patching of every block's overshoot byte.
#pragma once
#include <cstdint>
#include <vector>

#include "core/gop_volume.h"
#include "core/set_partitioning.h"
#include "encoder/arithmetic_encoder.h"
#include "encoder/gop_loader.h"
#include "encoder/significance_magnitudes.h"

struct Encoder_Run {  // one per process, owned by run_encoder
    int32_t height = 0, width = 0, frames = FRAMES_PER_GOP, gop_count = 0;
    float rate = 0.0f;
    int64_t gop_budget = 0;
    float bits_per_pixel_factor = 0.0f;
    int32_t gop_index = 0;
    int32_t gop_mean[COMPONENT_COUNT] = {};
    int32_t top_plane = 0;
    int64_t finished_bytes = 0;
    std::vector<int64_t> patch_position;  // gop_count + 1 entries: file offset of each block's patch byte
    std::vector<int32_t> gop_overshoot;   // block length minus gop_budget
    Raw_Input input;
    Gop_Volume volume;
    Descendant_Max_Volume maxima;
    Partition_Coder partition;
    Arithmetic_Encoder coder;
};

// The whole program; returns the exit status of a normal run or a usage message.
int run_encoder(int argc, char** argv);

// The checks of the command line's values, in the order they are reported.
void check_encoder_arguments(int32_t height, int32_t width, int32_t gop_count, float rate);

// The steps of a run, for callers that supply their own streams (run.input.stream
// and the coder's): the checked arguments and the budget, then the whole file, whose
// length in bytes is returned once it is patched and closed.
void set_encoder_arguments(Encoder_Run& run, int32_t height, int32_t width, int32_t gop_count, float rate);
int64_t encode_stream(Encoder_Run& run);

// Codes one loaded GOP: header, planes, flush, and the block's overshoot.
void encode_gop(Encoder_Run& run);
