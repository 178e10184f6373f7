// The kernels of every target this machine runs, plain included, one line at a time
// and as the full 720p GOP transforms; and the descendant maxima of a 720p GOP.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/dsp/kernels.h"
#include "encoder/significance_magnitudes.h"
#include "tools/bench/bench_support.h"

using namespace swell;

namespace {

constexpr int32_t HEIGHT = 720;
constexpr int32_t WIDTH = 1280;

// The table holds one target for the length of a benchmark.
struct Forced_Target {
    explicit Forced_Target(int64_t target) { swell::force_dsp_target(target); }
    // This selects the best target, not whichever was active before, so a benchmark that forces
    // nothing runs on the best one and these objects are not meant to nest.
    ~Forced_Target() { swell::force_dsp_target(swell::BEST_DSP_TARGET); }
};

std::vector<float> byte_values(size_t count)
{
    std::vector<float> values(count);
    uint32_t state = 12345;
    for (float& x : values) {
        state = state * 1664525u + 1013904223u;
        // The top byte of the state gives whole values from 0 to 255, the range of picture
        // samples.
        x = static_cast<float>(state >> 24);
    }
    return values;
}

// A vertical pass's block: HEIGHT places of TRANSFORM_LANES lanes.
void lanes(benchmark::State& state, int64_t target, bool analysis)
{
    // Forcing comes before the table is fetched, and the object lives to the end of the function,
    // so the whole timed loop runs on the chosen target.
    const Forced_Target forced(target);
    const swell::Dsp_Kernels& kernels = swell::dsp_kernels();
    const int32_t n = HEIGHT, width = TRANSFORM_LANES, margin = analysis_bank.half_length;
    // The block has margin extra places at each end, for the filter taps that reach past the first
    // and last of the n places.
    const std::vector<float> input = byte_values(static_cast<size_t>((n + 2 * margin) * width));
    std::vector<float> line = input, out(static_cast<size_t>(n * width));
    for (auto _ : state) {
        std::copy(input.begin(), input.end(), line.begin());  // as the gather would
        // Skips the leading margin, so that place 0 is the first real one. Analysis splits its
        // output into two halves of n / 2 = 360 places, the second starting 360 * width floats
        // into out; synthesis fills all 720 places as one block.
        float* place0 = line.data() + margin * width;
        if (analysis)
            kernels.analyse_lanes(analysis_bank, place0, n, width, out.data(), out.data() + n / 2 * width, width);
        else
            kernels.synthesise_lanes(synthesis_bank, place0, n, width, out.data(), width);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * n * width);
}

// One horizontal line of WIDTH samples, in place.
void row(benchmark::State& state, int64_t target, bool analysis)
{
    const Forced_Target forced(target);
    const swell::Dsp_Kernels& kernels = swell::dsp_kernels();
    const std::vector<float> input = byte_values(WIDTH);
    std::vector<float> values = input, scratch(scratch_floats(WIDTH, analysis_bank));
    for (auto _ : state) {
        // The kernel overwrites the row, so the input is restored before each pass; otherwise
        // every iteration would filter the previous one's output. The copy is part of the measured
        // time.
        std::copy(input.begin(), input.end(), values.begin());
        if (analysis)
            kernels.analyse_row(analysis_bank, values.data(), WIDTH, scratch.data());
        else
            kernels.synthesise_row(synthesis_bank, values.data(), WIDTH, scratch.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * WIDTH);
}

void sample_bytes(benchmark::State& state, int64_t target)
{
    const Forced_Target forced(target);
    const swell::Dsp_Kernels& kernels = swell::dsp_kernels();
    std::vector<float> samples = byte_values(WIDTH);
    // The offset moves every sample off a whole number, to between 0.3 and 255.3, so that the
    // conversion to bytes is not handed values that are already exact.
    for (float& x : samples) x += 0.3f;
    std::vector<uint8_t> bytes(WIDTH);
    for (auto _ : state) {
        kernels.sample_bytes(samples.data(), WIDTH, bytes.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * WIDTH);
}

// All three components of a 720p GOP.
void transform_gop(benchmark::State& state, int64_t target, bool forward)
{
    // The target stays forced while the GOP is loaded as well as through the timed transforms.
    const Forced_Target forced(target);
    Gop_Volume volume;
    int32_t means[COMPONENT_COUNT];
    load_sample_gop(volume, HEIGHT, WIDTH, means);
    time_gop_transforms(state, volume, forward);
}

void descendant_maxima_720p(benchmark::State& state)
{
    Gop_Volume volume;
    int32_t means[COMPONENT_COUNT];
    load_sample_gop(volume, HEIGHT, WIDTH, means);
    Descendant_Max_Volume maxima;
    // One run before the loop keeps the first filling of a new maxima volume out of the
    // measurement.
    compute_descendant_maxima(maxima, volume);
    for (auto _ : state) {
        benchmark::DoNotOptimize(compute_descendant_maxima(maxima, volume));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * gop_samples(volume));
}

// The targets are known only at run time, so the BENCHMARK macros cannot list them. Initialising
// this constant runs the lambda during static initialisation, which registers everything before
// the benchmark library's main looks for work; the value itself is never read.
[[maybe_unused]] const bool REGISTERED = [] {
    for (int64_t target : swell::dsp_targets()) {
        const std::string name = swell::dsp_target_name(target);
        // Arguments after the function are stored with the benchmark and passed on after its
        // state: here the target and the direction, true for analysis or forward.
        benchmark::RegisterBenchmark(("analyse_lanes_720x32/" + name).c_str(), lanes, target, true);
        benchmark::RegisterBenchmark(("synthesise_lanes_720x32/" + name).c_str(), lanes, target, false);
        benchmark::RegisterBenchmark(("analyse_row_1280/" + name).c_str(), row, target, true);
        benchmark::RegisterBenchmark(("synthesise_row_1280/" + name).c_str(), row, target, false);
        benchmark::RegisterBenchmark(("sample_bytes_1280/" + name).c_str(), sample_bytes, target);
        benchmark::RegisterBenchmark(("forward_transform_gop_720p/" + name).c_str(), transform_gop, target, true)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("inverse_transform_gop_720p/" + name).c_str(), transform_gop, target, false)
            ->Unit(benchmark::kMillisecond);
    }
    // Registered once, outside the loop, because this benchmark forces no target.
    benchmark::RegisterBenchmark("descendant_maxima_720p", descendant_maxima_720p)->Unit(benchmark::kMillisecond);
    return true;
}();

}  // namespace
