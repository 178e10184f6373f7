// Forward and inverse 3D transform of one GOP, in samples per second.
#include <benchmark/benchmark.h>

#include "tools/bench/bench_support.h"

using namespace swell;

static void forward_and_inverse(benchmark::State& state, bool forward)
{
    Gop_Volume volume;
    int32_t means[COMPONENT_COUNT];
    // Loading happens once, before any timing. The means are an output the loader requires;
    // nothing here uses them.
    load_sample_gop(volume, static_cast<int32_t>(state.range(0)), static_cast<int32_t>(state.range(1)), means);
    time_gop_transforms(state, volume, forward);
}

static void forward_transform_gop(benchmark::State& state)
{
    forward_and_inverse(state, true);
}

static void inverse_transform_gop(benchmark::State& state)
{
    forward_and_inverse(state, false);
}

// The arguments are height, then width, as forward_and_inverse reads them.
BENCHMARK(forward_transform_gop)->Args({288, 352})->Args({1080, 1920})->Unit(benchmark::kMillisecond);
BENCHMARK(inverse_transform_gop)->Args({288, 352})->Args({1080, 1920})->Unit(benchmark::kMillisecond);
