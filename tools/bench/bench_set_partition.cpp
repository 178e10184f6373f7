// The bit-plane coder of one 352x288 GOP at 0.25, 1 and 4 bits per luma pixel, in
// coded bytes per second.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "core/numeric.h"
#include "core/set_partitioning.h"
#include "decoder/set_partition_decoder.h"
#include "encoder/set_partition_encoder.h"
#include "encoder/significance_magnitudes.h"
#include "tools/bench/bench_support.h"

static constexpr int32_t HEIGHT = 288;
static constexpr int32_t WIDTH = 352;

static float rate_of(const benchmark::State& state)
{
    return static_cast<float>(state.range(0)) / 100.0f;
}

struct Coded_Gop {
    Gop_Volume transformed;
    Descendant_Max_Volume maxima;
    int32_t top_plane = 0;
    int64_t budget = 0;
};

static void prepare(Coded_Gop& gop, float rate)
{
    int32_t means[COMPONENT_COUNT];
    load_sample_gop(gop.transformed, HEIGHT, WIDTH, means);
    gop.top_plane = compute_descendant_maxima(gop.maxima, gop.transformed, 0);
    gop.budget = gop_budget_for(HEIGHT, WIDTH, rate);
}

static void copy_volume(Gop_Volume& to, const Gop_Volume& from)
{
    for (int32_t c = 0; c < COMPONENT_COUNT; ++c) {
        const Image_BW& source = from.components[c];
        Image_BW& target = to.components[c];
        if (target.samples.size() != source.samples.size()) {
            target = Image_BW();
            target.nominal_rows = source.nominal_rows;
            target.nominal_cols = source.nominal_cols;
            target.nominal_frames = source.nominal_frames;
            target.padded_rows = source.padded_rows;
            target.padded_cols = source.padded_cols;
            target.padded_frames = source.padded_frames;
            target.samples.resize(source.samples.size());
        }
        std::memcpy(target.samples.data(), source.samples.data(), source.samples.size() * sizeof(float));
    }
    to.levels = from.levels;
    to.bytes_per_sample = from.bytes_per_sample;
}

static int64_t encode_once(Partition_Coder& partition, Gop_Volume& work, const Coded_Gop& gop, const char* path)
{
    Arithmetic_Encoder coder;
    start_encoder(coder, path);
    encode_gop_planes(partition, work, gop.maxima, coder, gop.top_plane, gop.budget);
    flush_encoder(coder);
    const int64_t bytes = coder.byte_count;
    close_encoder(coder);
    return bytes;
}

static void encode_gop_planes_cif(benchmark::State& state)
{
    Coded_Gop gop;
    prepare(gop, rate_of(state));
    Gop_Volume work;
    Partition_Coder partition;
    int64_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        copy_volume(work, gop.transformed);  // coding consumes the coefficients
        state.ResumeTiming();
        bytes += encode_once(partition, work, gop, "/dev/null");
    }
    state.SetBytesProcessed(bytes);
}

static void decode_gop_planes_cif(benchmark::State& state)
{
    Coded_Gop gop;
    prepare(gop, rate_of(state));
    Gop_Volume work;
    Partition_Coder partition;
    copy_volume(work, gop.transformed);
    const char* path = bench_scratch_path();
    const int64_t coded = encode_once(partition, work, gop, path);
    int64_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (Image_BW& image : work.components) std::fill(image.samples.begin(), image.samples.end(), 0.0f);
        Arithmetic_Decoder decoder;
        decoder.stream = std::fopen(path, "rb");
        state.ResumeTiming();
        start_decoder(decoder);
        decode_gop_planes(partition, work, decoder, gop.top_plane, gop.budget);
        state.PauseTiming();
        std::fclose(decoder.stream);
        state.ResumeTiming();
        bytes += coded;
    }
    state.SetBytesProcessed(bytes);
}

// Arguments: the rate in hundredths of a bit per luma pixel.
BENCHMARK(encode_gop_planes_cif)->Arg(25)->Arg(100)->Arg(400)->Unit(benchmark::kMillisecond);
BENCHMARK(decode_gop_planes_cif)->Arg(25)->Arg(100)->Arg(400)->Unit(benchmark::kMillisecond);
