// The transforms' and the frame output's inner loops, reached through one table of
// function pointers. The table starts with the plain kernels, which define the
// results, and is then upgraded once to the vector kernels of the best target this
// CPU runs. Every vector kernel gives the plain kernel's bits: double lanes, the
// same pair sums, products and additions in the same order, no fused multiply-add.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "core/filter_bank.h"

namespace swell {

struct Dsp_Kernels {
    // Temporal and vertical lines, `lanes` side by side in the position-major layout of
    // filter_bank.h: mirror, then filter, with the contract of analysis_step_lanes and
    // synthesis_step_lanes.
    void (*analyse_lanes)(const Filter_Bank& bank, float* line, int32_t n, int32_t lanes, float* low, float* high,
                          ptrdiff_t out_stride);
    void (*synthesise_lanes)(const Filter_Bank& bank, float* line, int32_t n, int32_t lanes, float* out,
                             ptrdiff_t out_stride);
    // synthesise_lanes on a line whose high values (the odd places) are all +0, which
    // is never read: only the even places need to be in place, and the odd places are
    // left with any contents. The outputs are synthesise_lanes' bits on that line; at
    // low rates whole blocks of the high bands are +0 and this does half the work.
    void (*synthesise_low_lanes)(const Filter_Bank& bank, float* line, int32_t n, int32_t lanes, float* out,
                                 ptrdiff_t out_stride);
    // Every level of the analysis of `lanes` (at most TRANSFORM_LANES) neighbouring
    // lines of n samples `stride` floats apart at `first`, in place: each level's low
    // and high values where a level-by-level pass would leave them, every value
    // rounded to float where that pass stores it, so the result is that pass's bits.
    // scratch holds at least levels_scratch_floats(n) floats; its contents are not kept.
    void (*analyse_levels)(const Filter_Bank& bank, float* first, int32_t n, int32_t levels, ptrdiff_t stride,
                           int32_t lanes, float* scratch);
    // Its inverse, coarsest level first, with the bits of a level-by-level pass that
    // restores a level whose high values are all +0 from its low values alone and
    // leaves a level whose values are all +0 as it is (both give the full synthesis'
    // bits). scratch as for analyse_levels.
    void (*synthesise_levels)(const Filter_Bank& bank, float* first, int32_t n, int32_t levels, ptrdiff_t stride,
                              int32_t lanes, float* scratch);

    // One horizontal line of even length n, in place: analysis leaves the low values at
    // row[0..n/2-1] and the high values after them; synthesis takes them from there and
    // leaves the n samples. scratch holds at least scratch_floats(n, bank) floats and
    // its contents are not kept.
    void (*analyse_row)(const Filter_Bank& bank, float* row, int32_t n, float* scratch);
    void (*synthesise_row)(const Filter_Bank& bank, float* row, int32_t n, float* scratch);
    // synthesise_row on a row whose high values (its second half) are all +0, which is
    // never read.
    void (*synthesise_low_row)(const Filter_Bank& bank, float* row, int32_t n, float* scratch);

    // The inverse spatial passes' lines as they come, most of them all +0 at low rates:
    // a row, or a block of `lanes` (at most TRANSFORM_LANES) neighbouring columns of n
    // samples `stride` floats apart at `first` (low values on rows 0..n/2-1, high values
    // after them), restored in place. A line whose values are all +0 is left as it is,
    // and one whose high values are all +0 is restored from its low values alone (both
    // give the full synthesis' bits). scratch holds at least scratch_floats(n, bank)
    // floats and its contents are not kept.
    void (*synthesise_sparse_row)(const Filter_Bank& bank, float* row, int32_t n, float* scratch);
    void (*synthesise_sparse_columns)(const Filter_Bank& bank, float* first, int32_t n, ptrdiff_t stride,
                                      int32_t lanes, float* scratch);

    // Decoded samples to output bytes: nearest integer (halves away from zero, NaN 0),
    // clamped to 0..255.
    void (*sample_bytes)(const float* samples, int32_t count, uint8_t* bytes);
    // Input bytes to samples: each byte's value as a float (exact).
    void (*byte_samples)(const uint8_t* bytes, int32_t count, float* samples);

    int64_t target;           // PLAIN_DSP_TARGET, or the vector target (a Highway target bit)
    const char* target_name;  // "plain", "SCALAR" or "EMU128", "SSSE3", "SSE4", "AVX2", "NEON", ...
};

// The lane kernels' signature, and analyse_levels done through one of them: the
// lanes gathered from the volume once into scratch, each level analysed by
// analyse_lanes into a block laid out as the volume holds it, the block stored once
// at the end. The plain table's analyse_levels is this with the plain lane kernel.
using Analyse_Lanes = void (*)(const Filter_Bank& bank, float* line, int32_t n, int32_t lanes, float* low,
                               float* high, ptrdiff_t out_stride);
void gathered_analyse_levels(Analyse_Lanes analyse_lanes, const Filter_Bank& bank, float* first, int32_t n,
                             int32_t levels, ptrdiff_t stride, int32_t lanes, float* scratch);

// synthesise_levels done through the lane kernels, likewise: each level restored
// from the block into the line and back, by synthesise_low_lanes where its high
// values are all +0 and not at all where its low values are too; a block that no
// level restores is not stored back.
using Synthesise_Lanes = void (*)(const Filter_Bank& bank, float* line, int32_t n, int32_t lanes, float* out,
                                  ptrdiff_t out_stride);
void gathered_synthesise_levels(Synthesise_Lanes synthesise_lanes, Synthesise_Lanes synthesise_low_lanes,
                                const Filter_Bank& bank, float* first, int32_t n, int32_t levels, ptrdiff_t stride,
                                int32_t lanes, float* scratch);

// synthesise_sparse_row and synthesise_sparse_columns done through the row and lane
// kernels: the +0 tests first, then the kernel they call for; the columns gathered
// into scratch as an interleaved line (low values on even places, high on odd ones).
// The plain table's entries are these with the plain kernels.
using Synthesise_Row = void (*)(const Filter_Bank& bank, float* row, int32_t n, float* scratch);
void tested_synthesise_row(Synthesise_Row synthesise_row, Synthesise_Row synthesise_low_row, const Filter_Bank& bank,
                           float* row, int32_t n, float* scratch);
void gathered_synthesise_columns(Synthesise_Lanes synthesise_lanes, Synthesise_Lanes synthesise_low_lanes,
                                 const Filter_Bank& bank, float* first, int32_t n, ptrdiff_t stride, int32_t lanes,
                                 float* scratch);

// Whether every float of a run is +0, bit for bit. Inline: the spatial passes call it
// for every row and block.
inline bool all_positive_zero(const float* values, int64_t count)
{
    const auto bits_of = [](float value) {
        uint32_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        return bits;
    };
    constexpr int64_t CHUNK = 64;
    int64_t i = 0;
    for (; i + CHUNK <= count; i += CHUNK) {
        uint32_t bits = 0;
        for (int64_t k = 0; k < CHUNK; ++k) bits |= bits_of(values[i + k]);
        if (bits != 0) return false;
    }
    uint32_t bits = 0;
    for (; i < count; ++i) bits |= bits_of(values[i]);
    return bits == 0;
}

// The scratch analyse_levels and synthesise_levels need for lines of n samples: the block beside a line
// with its margins.
inline size_t levels_scratch_floats(int32_t n, const Filter_Bank& bank)
{
    return static_cast<size_t>(2 * n + 2 * bank.half_length) * TRANSFORM_LANES;
}

inline constexpr int64_t PLAIN_DSP_TARGET = 0;
inline constexpr int64_t BEST_DSP_TARGET = -1;

// The kernels the codec runs: on first use the best this CPU runs (thread-safe)
// whose kernels give the plain kernels' bits on a small fixed input; a target that
// does not falls back to the next best, and at the end to the plain kernels.
const Dsp_Kernels& dsp_kernels();

// The plain kernels alone: the definitions every other target must match bit for bit.
const Dsp_Kernels& plain_dsp_kernels();

// For tests and benchmarks only; the programs have no switch for it.
//
// dsp_targets() lists PLAIN_DSP_TARGET, then every vector target that this build
// compiled and this CPU runs, from the simplest to the best. force_dsp_target refills
// the table that dsp_kernels() returns with the kernels of one of them, unchecked, or
// with the start-up choice again for BEST_DSP_TARGET; it returns false and changes
// nothing for a target not in the list. No kernel may be running while it is called.
std::vector<int64_t> dsp_targets();
bool force_dsp_target(int64_t target);
const char* dsp_target_name(int64_t target);

// The start-up check of one table against the plain kernels (microseconds), and the
// choice it makes among tables listed best first.
bool matches_plain_kernels(const Dsp_Kernels& kernels);
Dsp_Kernels first_sound_kernels(std::span<const Dsp_Kernels> best_first);

}  // namespace swell
