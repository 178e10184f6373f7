/*
 * Generates a GOP of video in memory, passes it through the encoder's loader, and times its
 * transform in either direction. Loading leaves the volume transformed, and the timing loop relies
 * on that: for each component the inverse runs first and the forward second, whichever is being
 * measured, so every iteration ends in the state it began in.
 */
#include "tools/bench/bench_support.h"

#include <span>
#include <vector>

#include "decoder/inverse_transform.h"
#include "encoder/forward_transform.h"
#include "encoder/gop_loader.h"
#include "tools/sample_generator.h"

using namespace swell;

void load_sample_gop(Gop_Volume& volume, int32_t height, int32_t width, int32_t gop_mean[COMPONENT_COUNT])
{
    Sample_Request request;
    request.height = height;
    request.width = width;
    request.frames = FRAMES_PER_GOP;
    request.layout = Chroma_Layout::yuv420;
    const std::vector<uint8_t> frames = generate_sample(request);
    // The generated frames lie back to back, so frame f starts at f * frame. At 288x352 a 4:2:0
    // frame takes 152064 bytes, and frame 2 starts at 304128.
    const size_t frame = static_cast<size_t>(frame_bytes(request.layout, height, width));
    begin_gop_load(volume, picture_geometry(request.layout, height, width));
    for (int32_t f = 0; f < FRAMES_PER_GOP; ++f)
        load_frame(volume, f, std::span<const uint8_t>(frames.data() + f * frame, frame), frame);
    finish_gop_load(volume, gop_mean);
}

int64_t gop_samples(const Gop_Volume& volume)
{
    int64_t samples = 0;
    for (const Image_BW& image : volume.components) samples += static_cast<int64_t>(image.samples.size());
    return samples;
}

void time_gop_transforms(benchmark::State& state, Gop_Volume& volume, bool forward)
{
    for (auto _ : state) {
        for (int32_t c = 0; c < COMPONENT_COUNT; ++c) {
            if (forward) {
                // Only the direction under test runs with the clock on. Swapping the two calls
                // would apply a forward transform to coefficients that are already transformed.
                state.PauseTiming();
                inverse_transform(volume, c);
                state.ResumeTiming();
                forward_transform(volume, c);
            } else {
                inverse_transform(volume, c);
                state.PauseTiming();
                forward_transform(volume, c);
                state.ResumeTiming();
            }
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * gop_samples(volume));
    state.SetLabel("items = samples");
}
