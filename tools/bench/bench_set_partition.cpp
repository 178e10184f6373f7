// The bit-plane coder of one GOP (352x288 at 0.25, 1 and 4 bits per luma pixel, and
// 1280x720 at 0.25 and 1, where the volume is far larger than the caches), in coded
// bytes per second.
#include <benchmark/benchmark.h>

#include <cstring>
#include <utility>
#include <vector>

#include "core/numeric.h"
#include "core/set_partitioning.h"
#include "decoder/set_partition_decoder.h"
#include "encoder/set_partition_encoder.h"
#include "encoder/significance_magnitudes.h"
#include "tools/bench/bench_support.h"

using namespace swell;

// Arguments: the rate in hundredths of a bit per luma pixel, the height, the width.
static float rate_of(const benchmark::State& state)
{
    // Benchmark arguments are integers, hence the hundredths: 25 stands for 0.25 bits per luma
    // pixel.
    return static_cast<float>(state.range(0)) / 100.0f;
}

// Everything the coding benchmarks need from one GOP. The coefficients in transformed are the
// master copy and are coded only through a work volume; top_plane and budget go unchanged to both
// encoder and decoder, which must agree on them.
struct Coded_Gop {
    Gop_Volume transformed;
    Descendant_Max_Volume maxima;
    int32_t top_plane = 0;
    int64_t budget = 0;
};

static void prepare(Coded_Gop& gop, const benchmark::State& state)
{
    const auto height = static_cast<int32_t>(state.range(1));
    const auto width = static_cast<int32_t>(state.range(2));
    int32_t means[COMPONENT_COUNT];
    load_sample_gop(gop.transformed, height, width, means);
    // The maxima are taken from the transformed coefficients, so the GOP must be loaded first; the
    // same call returns the highest bit plane to start coding from.
    gop.top_plane = compute_descendant_maxima(gop.maxima, gop.transformed);
    gop.budget = gop_budget_for(height, width, rate_of(state));
}

static void copy_volume(Gop_Volume& to, const Gop_Volume& from)
{
    for (int32_t c = 0; c < COMPONENT_COUNT; ++c) {
        const Image_BW& source = from.components[c];
        Image_BW& target = to.components[c];
        // Only a change in sample count rebuilds the target, so repeated copies of one GOP cost a
        // memcpy and no allocation. With equal counts the target's dimensions are left alone, so a
        // work volume must be reused only for GOPs of the same shape.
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
    to.geometry = from.geometry;
    to.levels = from.levels;
}

// Runs one complete coding pass. The coder is restarted first so that nothing carries over from an
// earlier pass, and flushed last because an arithmetic coder still holds pending state after the
// final decision; the block and its byte count are complete only then.
static void encode_once(Partition_Coder& partition, Gop_Volume& work, const Coded_Gop& gop, Arithmetic_Encoder& coder)
{
    start_encoder(coder);
    encode_gop_planes(partition, work, gop.maxima, coder, gop.top_plane, gop.budget);
    flush_encoder(coder);
}

static void encode_planes(benchmark::State& state)
{
    Coded_Gop gop;
    prepare(gop, state);
    Gop_Volume work;
    Partition_Coder partition;
    Arithmetic_Encoder coder;
    int64_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        copy_volume(work, gop.transformed);  // coding consumes the coefficients
        state.ResumeTiming();
        encode_once(partition, work, gop, coder);
        // Read after the flush, so the count includes the final bytes.
        bytes += coder.byte_count;
    }
    state.SetBytesProcessed(bytes);
}

// The GOP's coded block, coded once; `work` is left with the GOP's geometry.
static std::vector<uint8_t> coded_block(Partition_Coder& partition, Gop_Volume& work, const Coded_Gop& gop)
{
    copy_volume(work, gop.transformed);
    Arithmetic_Encoder coder;
    encode_once(partition, work, gop, coder);
    return std::move(coder.block);
}

static void decode_planes(benchmark::State& state)
{
    Coded_Gop gop;
    prepare(gop, state);
    Gop_Volume work;
    Partition_Coder partition;
    // Besides the bytes, this call gives work its dimensions, geometry and levels, which the
    // clearing and decoding below depend on.
    const std::vector<uint8_t> coded = coded_block(partition, work, gop);
    int64_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Each pass must start from an empty volume, not from the coefficients the previous pass
        // decoded; clearing is left out of the time.
        clear_gop_volume(work);
        Arithmetic_Decoder decoder;
        start_window(decoder, coded.data(), static_cast<int64_t>(coded.size()), true, 0);
        state.ResumeTiming();
        // The window is opened with the clock stopped, but starting the decoder on it is counted
        // as part of decoding.
        start_decoder(decoder);
        // The stream is read with the same top plane and budget it was written with; other values
        // would make the decoder follow different decisions from the encoder's.
        decode_gop_planes(partition, work, decoder, gop.top_plane, gop.budget);
        bytes += static_cast<int64_t>(coded.size());
    }
    state.SetBytesProcessed(bytes);
}

// The same GOP decoded into a list of values, as a decoder with GOPs in flight does.
static void decode_coefficient_list(benchmark::State& state)
{
    Coded_Gop gop;
    prepare(gop, state);
    Gop_Volume work;
    Partition_Coder partition;
    const std::vector<uint8_t> coded = coded_block(partition, work, gop);
    Decoded_Coefficients coefficients;
    int64_t bytes = 0;
    for (auto _ : state) {
        // There is no volume to clear here, so the clock never stops and the decoder's small setup
        // is included in the time.
        Arithmetic_Decoder decoder;
        start_window(decoder, coded.data(), static_cast<int64_t>(coded.size()), true, 0);
        start_decoder(decoder);
        // The output is a list rather than a volume, so the geometry is passed explicitly, taken
        // from the volume that coded_block filled.
        decode_gop_coefficients(partition, coefficients, decoder, work.geometry, gop.top_plane, gop.budget);
        bytes += static_cast<int64_t>(coded.size());
    }
    state.SetBytesProcessed(bytes);
}

static void coded_sizes(benchmark::internal::Benchmark* bench)
{
    // The order is the one rate_of and prepare read: rate, height, width.
    for (const int64_t rate : {25, 100, 400}) bench->Args({rate, 288, 352});
    for (const int64_t rate : {25, 100}) bench->Args({rate, 720, 1280});
}
BENCHMARK(encode_planes)->Apply(coded_sizes)->Unit(benchmark::kMillisecond);
BENCHMARK(decode_planes)->Apply(coded_sizes)->Unit(benchmark::kMillisecond);
BENCHMARK(decode_coefficient_list)->Apply(coded_sizes)->Unit(benchmark::kMillisecond);
