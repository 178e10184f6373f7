// The encoder's two levels of state: the stream context that every GOP shares
// (geometry, rate, budget, GOP count), and a GOP job that owns what coding one GOP
// needs. Any job can code any GOP; nothing of one GOP is left for the next.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "core/gop_volume.h"
#include "core/parallel.h"
#include "core/set_partitioning.h"
#include "encoder/arithmetic_encoder.h"
#include "encoder/significance_magnitudes.h"

namespace swell {

struct Encoder_Context {
    Picture_Geometry geometry;
    int32_t gop_count = 0;  // 0 until known
    float rate = 0.0f;
    int64_t gop_budget = 0;
    int64_t frame_bytes = 0;  // of one raw frame
};

struct Encoder_Job {
    Gop_Volume volume;
    Descendant_Max_Volume maxima;
    Partition_Coder partition;
    Arithmetic_Encoder coder;  // holds the finished block
    int32_t gop_mean[COMPONENT_COUNT] = {};
    int32_t top_plane = 0;
};

// The checks of an encoder's settings, in the order they are reported.
void check_encoder_settings(int32_t height, int32_t width, int32_t gop_count, float rate);
Encoder_Context make_encoder_context(Chroma_Layout layout, int32_t height, int32_t width, int32_t gop_count,
                                     float rate);

// Loading: begin, one call per frame, then the transform.
void begin_gop(const Encoder_Context& context, Encoder_Job& job);
void load_gop_frame(const Encoder_Context& context, Encoder_Job& job, int32_t frame, std::span<const uint8_t> bytes,
                    size_t valid_bytes, const Gop_Threads& threads = {});

// Transforms the loaded GOP and codes it into job.coder.block, patch byte set.
void encode_gop(const Encoder_Context& context, Encoder_Job& job, int32_t gop_index, const Gop_Threads& threads = {});

}  // namespace swell
