// Forward and inverse 3D transform of one GOP, in samples per second.
#include <benchmark/benchmark.h>

#include "decoder/inverse_transform.h"
#include "encoder/forward_transform.h"
#include "tools/bench/bench_support.h"

using namespace swell;

static int64_t gop_samples(const Gop_Volume& volume)
{
    int64_t samples = 0;
    for (const Image_BW& image : volume.components) samples += static_cast<int64_t>(image.samples.size());
    return samples;
}

static void forward_and_inverse(benchmark::State& state, bool forward)
{
    Gop_Volume volume;
    int32_t means[COMPONENT_COUNT];
    load_sample_gop(volume, static_cast<int32_t>(state.range(0)), static_cast<int32_t>(state.range(1)), means);
    for (auto _ : state) {
        for (int32_t c = 0; c < COMPONENT_COUNT; ++c) {
            // The untimed opposite transform keeps the values bounded across iterations.
            state.PauseTiming();
            if (forward) inverse_transform(volume, c);
            state.ResumeTiming();
            if (forward) {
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

static void forward_transform_gop(benchmark::State& state)
{
    forward_and_inverse(state, true);
}

static void inverse_transform_gop(benchmark::State& state)
{
    forward_and_inverse(state, false);
}

BENCHMARK(forward_transform_gop)->Args({288, 352})->Args({1080, 1920})->Unit(benchmark::kMillisecond);
BENCHMARK(inverse_transform_gop)->Args({288, 352})->Args({1080, 1920})->Unit(benchmark::kMillisecond);
