// The 9/7 biorthogonal filter pair and the one-dimensional steps built on it: the
// whole-sample mirror, the two symmetric kernels, and the analysis and synthesis
// of one line. Lines are filtered in a scratch buffer with a margin of half_length
// samples on either side; a buffer may hold several lines side by side ("lanes",
// position-major), which filters them together without changing any value.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace swell {

struct Filter_Bank {
    int32_t half_length;
    float long_taps[5];   // centre tap first; tap k weighs the two samples at distance k
    float short_taps[4];
};

extern const Filter_Bank analysis_bank;   // low-pass 9 taps, high-pass 7 taps
extern const Filter_Bank synthesis_bank;  // odd outputs 9 taps, even outputs 7 taps

// Kernels: each mirrored pair is summed before it is multiplied, and the terms are
// accumulated from the centre outwards, all in double. stride is the distance
// between neighbouring samples of the line.
inline double filter_9tap(const float* taps, const float* x, ptrdiff_t stride = 1)
{
    double sum = static_cast<double>(taps[0]) * static_cast<double>(x[0]);
    sum += static_cast<double>(taps[1]) * (static_cast<double>(x[stride]) + static_cast<double>(x[-stride]));
    sum += static_cast<double>(taps[2]) * (static_cast<double>(x[2 * stride]) + static_cast<double>(x[-2 * stride]));
    sum += static_cast<double>(taps[3]) * (static_cast<double>(x[3 * stride]) + static_cast<double>(x[-3 * stride]));
    sum += static_cast<double>(taps[4]) * (static_cast<double>(x[4 * stride]) + static_cast<double>(x[-4 * stride]));
    return sum;
}

inline double filter_7tap(const float* taps, const float* x, ptrdiff_t stride = 1)
{
    double sum = static_cast<double>(taps[0]) * static_cast<double>(x[0]);
    sum += static_cast<double>(taps[1]) * (static_cast<double>(x[stride]) + static_cast<double>(x[-stride]));
    sum += static_cast<double>(taps[2]) * (static_cast<double>(x[2 * stride]) + static_cast<double>(x[-2 * stride]));
    sum += static_cast<double>(taps[3]) * (static_cast<double>(x[3 * stride]) + static_cast<double>(x[-3 * stride]));
    return sum;
}

// Writes half_length samples in front of first and behind last (a line of at least
// 2 samples). Short lines continue as the periodic whole-sample mirror.
void mirror_extend(const Filter_Bank& bank, float* first, float* last);

// The same for `lanes` lines stored position-major: sample i of lane l at line[i * lanes + l].
void mirror_extend_lanes(const Filter_Bank& bank, float* line, int32_t n, int32_t lanes);

// Analysis of a line of even length n placed at line[0..n-1] (margin in front and
// behind): low[m] centred on sample 2m, high[m] on sample 2m + 1.
void analysis_step(const Filter_Bank& bank, float* line, int32_t n, float* low, float* high);

// Synthesis: interleaves low and high (n/2 each) into line[0..n-1], mirrors, and
// writes the n restored samples to out, which may overlap low and high.
void synthesis_step(const Filter_Bank& bank, float* line, int32_t n, const float* low, const float* high, float* out);

// Lane versions: the line is already in place (position-major, `lanes` wide). Results
// go to low[m * out_stride + l] and high[m * out_stride + l] (analysis), and to
// out[i * out_stride + l] (synthesis, whose interleaved line is already in place).
void analysis_step_lanes(const Filter_Bank& bank, float* line, int32_t n, int32_t lanes, float* low, float* high,
                         ptrdiff_t out_stride);
void synthesis_step_lanes(const Filter_Bank& bank, float* line, int32_t n, int32_t lanes, float* out,
                          ptrdiff_t out_stride);

// One scratch buffer per transform call. Its contents start undefined: every kernel
// writes the places it reads (lines, their mirror margins, split rows) first. A failed
// allocation throws the scratch_allocation error, which the programs report outside
// their usual framing.
class Scratch_Line {
public:
    explicit Scratch_Line(size_t floats);
    ~Scratch_Line();
    Scratch_Line(const Scratch_Line&) = delete;
    Scratch_Line& operator=(const Scratch_Line&) = delete;
    float* data() { return data_; }

private:
    float* data_;
};

// Lines of a volume as the transforms walk them: `lanes` neighbouring lines whose
// samples lie `stride` floats apart, copied into or out of a position-major buffer.
inline constexpr int32_t TRANSFORM_LANES = 32;

// Copies one lane row; a full block's row is a fixed-size copy the compiler unrolls.
inline void copy_lane_row(float* to, const float* from, int32_t lanes)
{
    if (lanes == TRANSFORM_LANES) {
#if defined(__wasm__) && defined(__clang__)
        // WebAssembly's compiler calls memcpy even for this fixed size.
        __builtin_memcpy_inline(to, from, TRANSFORM_LANES * sizeof(float));
#else
        std::memcpy(to, from, TRANSFORM_LANES * sizeof(float));
#endif
    } else {
        std::memcpy(to, from, static_cast<size_t>(lanes) * sizeof(float));
    }
}

inline void gather_lines(const float* source, int32_t n, ptrdiff_t stride, int32_t lanes, float* line)
{
    for (int32_t i = 0; i < n; ++i) copy_lane_row(line + static_cast<ptrdiff_t>(i) * lanes, source + i * stride, lanes);
}

// gather_lines, asking for the next block's rows (the TRANSFORM_LANES floats after
// each row) meanwhile: a block's rows lie far apart, more streams than the hardware
// prefetcher follows, and the next block is read once this one is filtered.
inline void gather_lines_ahead(const float* source, int32_t n, ptrdiff_t stride, int32_t lanes, float* line)
{
    for (int32_t i = 0; i < n; ++i) {
        const float* row = source + i * stride;
        __builtin_prefetch(row + TRANSFORM_LANES);
        __builtin_prefetch(row + TRANSFORM_LANES + 16);
        copy_lane_row(line + static_cast<ptrdiff_t>(i) * lanes, row, lanes);
    }
}

// Scratch capacity for lines of up to `longest` samples walked TRANSFORM_LANES at a time.
inline size_t scratch_floats(int32_t longest, const Filter_Bank& bank)
{
    return static_cast<size_t>(longest + 2 * bank.half_length) * TRANSFORM_LANES;
}

}  // namespace swell
