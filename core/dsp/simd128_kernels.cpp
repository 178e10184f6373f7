// The vector side of the kernel table for WebAssembly (Highway has no double lanes
// there), written with SIMD128's own operations: f64x2 for the filters, so that each
// output is the plain kernel's sum, pair by pair and term by term in its order, rounded
// to float once where it is stored; f32x4 for the output bytes, whose rounding is exact
// in float. SIMD128 has no fused multiply-add (relaxed SIMD, which has one, is never
// enabled), so products and sums stay apart. Only the decoder is built for
// WebAssembly: the analysis kernels stay plain.
#include <wasm_simd128.h>

#include <cmath>
#include <cstring>

#include "core/dsp/vector_kernels.h"

namespace swell {

namespace {

constexpr int64_t SIMD128_TARGET = 1;

// The filters read 4 places beyond each end of a line, which a mirror of half_length 4
// (both banks) fills.
constexpr int32_t REACH = 4;

using Vec = v128_t;

// Two lanes of floats widened to double, and rounded back.
inline Vec load_pair(const float* from)
{
    return wasm_f64x2_promote_low_f32x4(wasm_v128_load64_zero(from));
}

inline void store_pair(float* to, Vec v)
{
    wasm_v128_store64_lane(to, wasm_f32x4_demote_f64x2_zero(v), 0);
}

// One lane, in lane 0.
inline Vec load_one(const float* from)
{
    return wasm_f64x2_promote_low_f32x4(wasm_v128_load32_zero(from));
}

inline void store_one(float* to, Vec v)
{
    wasm_v128_store32_lane(to, wasm_f32x4_demote_f64x2_zero(v), 0);
}

struct Taps {
    Vec t[5];
    Taps(const float* taps, int32_t count)
    {
        for (int32_t k = 0; k < 5; ++k) t[k] = wasm_f64x2_splat(k < count ? static_cast<double>(taps[k]) : 0.0);
    }
};

// The 9-tap and 7-tap sums: centre term, then each pair (right + left) times its tap,
// added from the centre outwards.
inline Vec sum_9tap(const Taps& taps, Vec x0, Vec r1, Vec l1, Vec r2, Vec l2, Vec r3, Vec l3, Vec r4, Vec l4)
{
    Vec sum = wasm_f64x2_mul(taps.t[0], x0);
    sum = wasm_f64x2_add(sum, wasm_f64x2_mul(taps.t[1], wasm_f64x2_add(r1, l1)));
    sum = wasm_f64x2_add(sum, wasm_f64x2_mul(taps.t[2], wasm_f64x2_add(r2, l2)));
    sum = wasm_f64x2_add(sum, wasm_f64x2_mul(taps.t[3], wasm_f64x2_add(r3, l3)));
    return wasm_f64x2_add(sum, wasm_f64x2_mul(taps.t[4], wasm_f64x2_add(r4, l4)));
}

inline Vec sum_7tap(const Taps& taps, Vec x0, Vec r1, Vec l1, Vec r2, Vec l2, Vec r3, Vec l3)
{
    Vec sum = wasm_f64x2_mul(taps.t[0], x0);
    sum = wasm_f64x2_add(sum, wasm_f64x2_mul(taps.t[1], wasm_f64x2_add(r1, l1)));
    sum = wasm_f64x2_add(sum, wasm_f64x2_mul(taps.t[2], wasm_f64x2_add(r2, l2)));
    return wasm_f64x2_add(sum, wasm_f64x2_mul(taps.t[3], wasm_f64x2_add(r3, l3)));
}

// ---------------------------------------------------------------------------------
// Lanes: two neighbouring lanes (or the one left over) walk down the line together,
// the window of the nine places around the current even place held in registers, two
// new places loaded per step.

template <Vec (*LOAD)(const float*), void (*STORE)(float*, Vec)>
inline void synthesise_lane_group(const Taps& long_taps, const Taps& short_taps, const float* __restrict line,
                                  int32_t n, ptrdiff_t lanes, float* __restrict out, ptrdiff_t out_stride)
{
    Vec xm3 = LOAD(line - 3 * lanes), xm2 = LOAD(line - 2 * lanes), xm1 = LOAD(line - lanes);
    Vec x0 = LOAD(line), x1 = LOAD(line + lanes), x2 = LOAD(line + 2 * lanes), x3 = LOAD(line + 3 * lanes);
    Vec x4 = LOAD(line + 4 * lanes), x5 = LOAD(line + 5 * lanes);
    const int32_t half = n / 2;
    for (int32_t m = 0;; ++m) {
        // Even outputs from the 7-tap kernel on a low value, odd ones from the 9-tap
        // kernel on a high value.
        STORE(out + 2 * m * out_stride, sum_7tap(short_taps, x0, x1, xm1, x2, xm2, x3, xm3));
        STORE(out + (2 * m + 1) * out_stride, sum_9tap(long_taps, x1, x2, x0, x3, xm1, x4, xm2, x5, xm3));
        if (m + 1 == half) break;
        xm3 = xm1, xm2 = x0, xm1 = x1, x0 = x2, x1 = x3, x2 = x4, x3 = x5;
        x4 = LOAD(line + (2 * m + 6) * lanes);
        x5 = LOAD(line + (2 * m + 7) * lanes);
    }
}

void synthesise_lanes(const Filter_Bank& bank, float* line, int32_t n, int32_t lanes, float* out,
                      ptrdiff_t out_stride)
{
    mirror_extend_lanes(bank, line, n, lanes);
    const Taps long_taps(bank.long_taps, 5), short_taps(bank.short_taps, 4);
    int32_t l = 0;
    for (; l + 2 <= lanes; l += 2)
        synthesise_lane_group<load_pair, store_pair>(long_taps, short_taps, line + l, n, lanes, out + l, out_stride);
    if (l < lanes)
        synthesise_lane_group<load_one, store_one>(long_taps, short_taps, line + l, n, lanes, out + l, out_stride);
}

// A line whose odd places are +0: every term on an odd place is the tap's zero.
// Adding -0 leaves every sum as it is, so only the +0 terms are added (they turn a
// sum of -0 into +0). The window holds the even places 2m - 2 .. 2m + 4.
struct Zero_Term {
    Vec value;
    bool added;
    explicit Zero_Term(float tap)
        : value(wasm_f64x2_splat(static_cast<double>(tap) * 0.0)), added(!std::signbit(static_cast<double>(tap) * 0.0))
    {
    }
};

inline Vec add_zero(Vec sum, const Zero_Term& term)
{
    return term.added ? wasm_f64x2_add(sum, term.value) : sum;
}

template <Vec (*LOAD)(const float*), void (*STORE)(float*, Vec)>
inline void synthesise_low_lane_group(const Filter_Bank& bank, const float* __restrict line, int32_t n,
                                      ptrdiff_t lanes, float* __restrict out, ptrdiff_t out_stride)
{
    const Vec short0 = wasm_f64x2_splat(static_cast<double>(bank.short_taps[0]));
    const Vec short2 = wasm_f64x2_splat(static_cast<double>(bank.short_taps[2]));
    const Vec long1 = wasm_f64x2_splat(static_cast<double>(bank.long_taps[1]));
    const Vec long3 = wasm_f64x2_splat(static_cast<double>(bank.long_taps[3]));
    const Zero_Term short1(bank.short_taps[1]), short3(bank.short_taps[3]);
    const Zero_Term long0(bank.long_taps[0]), long2(bank.long_taps[2]), long4(bank.long_taps[4]);
    Vec em2 = LOAD(line - 2 * lanes), e0 = LOAD(line), e2 = LOAD(line + 2 * lanes), e4 = LOAD(line + 4 * lanes);
    const int32_t half = n / 2;
    for (int32_t m = 0;; ++m) {
        Vec even = wasm_f64x2_mul(short0, e0);
        even = add_zero(even, short1);
        even = wasm_f64x2_add(even, wasm_f64x2_mul(short2, wasm_f64x2_add(e2, em2)));
        STORE(out + 2 * m * out_stride, add_zero(even, short3));
        Vec odd = wasm_f64x2_add(long0.value, wasm_f64x2_mul(long1, wasm_f64x2_add(e2, e0)));
        odd = add_zero(odd, long2);
        odd = wasm_f64x2_add(odd, wasm_f64x2_mul(long3, wasm_f64x2_add(e4, em2)));
        STORE(out + (2 * m + 1) * out_stride, add_zero(odd, long4));
        if (m + 1 == half) break;
        em2 = e0, e0 = e2, e2 = e4;
        e4 = LOAD(line + (2 * m + 6) * lanes);
    }
}

void synthesise_low_lanes(const Filter_Bank& bank, float* line, int32_t n, int32_t lanes, float* out,
                          ptrdiff_t out_stride)
{
    mirror_extend_lanes(bank, line, n, lanes);
    int32_t l = 0;
    for (; l + 2 <= lanes; l += 2)
        synthesise_low_lane_group<load_pair, store_pair>(bank, line + l, n, lanes, out + l, out_stride);
    if (l < lanes) synthesise_low_lane_group<load_one, store_one>(bank, line + l, n, lanes, out + l, out_stride);
}

// ---------------------------------------------------------------------------------
// Rows: the interleaved line's even places (the low values, the row's first half) and
// odd places (the high values, its second half), widened to double once, in two
// arrays with REACH / 2 places of mirror on either side, so that consecutive outputs
// are consecutive lanes and every tap is one load.

// For a line of n samples, the place 0..n-1 that each mirror place takes its value
// from, as mirror_extend writes them: before[i - 1] for place -i, after[i - 1] for
// place n - 1 + i. On short lines a read may land on a mirror place already written.
void mirror_sources(int32_t n, int32_t before[REACH], int32_t after[REACH])
{
    for (int32_t i = 1; i <= REACH; ++i) {
        before[i - 1] = i <= n - 1 ? i : after[i - n];
        after[i - 1] = n - 1 - i >= 0 ? n - 1 - i : before[i - n];
    }
}

// The value at place i of the interleaved line held in `row`.
inline double interleaved(const float* row, int32_t half, int32_t i)
{
    return static_cast<double>(i % 2 == 0 ? row[i / 2] : row[half + i / 2]);
}

void synthesise_row(const Filter_Bank& bank, float* row, int32_t n, float* scratch)
{
    const int32_t half = n / 2;
    // even[j] = y[2j] and odd[j] = y[2j + 1] for j = -2 .. half + 1, inside the scratch
    // (which holds far more than these n + 8 doubles), with room for the last pair's
    // loads one place beyond.
    double* even = reinterpret_cast<double*>((reinterpret_cast<uintptr_t>(scratch) + 15) & ~uintptr_t{15}) + REACH / 2;
    double* odd = even + half + REACH + 2;

    int32_t j = 0;
    for (; j + 2 <= half; j += 2) {
        wasm_v128_store(even + j, load_pair(row + j));
        wasm_v128_store(odd + j, load_pair(row + half + j));
    }
    for (; j < half; ++j) {
        even[j] = static_cast<double>(row[j]);
        odd[j] = static_cast<double>(row[half + j]);
    }
    int32_t before[REACH] = {}, after[REACH] = {};
    mirror_sources(n, before, after);
    odd[-1] = interleaved(row, half, before[0]);       // y[-1]
    even[-1] = interleaved(row, half, before[1]);      // y[-2]
    odd[-2] = interleaved(row, half, before[2]);       // y[-3]
    even[-2] = interleaved(row, half, before[3]);      // y[-4]
    even[half] = interleaved(row, half, after[0]);     // y[n]
    odd[half] = interleaved(row, half, after[1]);      // y[n + 1]
    even[half + 1] = interleaved(row, half, after[2]); // y[n + 2]
    odd[half + 1] = interleaved(row, half, after[3]);  // y[n + 3]

    // The row is read in full above, so the outputs may overwrite it. Outputs m and
    // m + 1 together; a last single m computes a second lane from the places beyond,
    // which is never stored.
    const Taps long_taps(bank.long_taps, 5), short_taps(bank.short_taps, 4);
    for (int32_t m = 0; m < half; m += 2) {
        const double* e = even + m;
        const double* o = odd + m;
        const Vec em1 = wasm_v128_load(e - 1), e0 = wasm_v128_load(e), e1 = wasm_v128_load(e + 1);
        const Vec e2 = wasm_v128_load(e + 2);
        const Vec om2 = wasm_v128_load(o - 2), om1 = wasm_v128_load(o - 1), o0 = wasm_v128_load(o);
        const Vec o1 = wasm_v128_load(o + 1), o2 = wasm_v128_load(o + 2);
        // x[2m] on y[2m] = e0: +- 1 = o0, om1; +- 2 = e1, em1; +- 3 = o1, om2.
        const Vec x_even = sum_7tap(short_taps, e0, o0, om1, e1, em1, o1, om2);
        // x[2m + 1] on y[2m + 1] = o0: +- 1 = e1, e0; +- 2 = o1, om1; +- 3 = e2, em1; +- 4 = o2, om2.
        const Vec x_odd = sum_9tap(long_taps, o0, e1, e0, o1, om1, e2, em1, o2, om2);
        const Vec pairs = wasm_i32x4_shuffle(wasm_f32x4_demote_f64x2_zero(x_even), wasm_f32x4_demote_f64x2_zero(x_odd),
                                             0, 4, 1, 5);
        if (m + 2 <= half) {
            wasm_v128_store(row + 2 * m, pairs);
        } else {
            wasm_v128_store64_lane(row + 2 * m, pairs, 0);
        }
    }
}

// A row whose high values are +0 (and not read): they are written, then the row
// restored in full.
void synthesise_low_row(const Filter_Bank& bank, float* row, int32_t n, float* scratch)
{
    std::memset(row + n / 2, 0, static_cast<size_t>(n / 2) * sizeof(float));
    synthesise_row(bank, row, n, scratch);
}

// ---------------------------------------------------------------------------------
// Output bytes, 16 at a time, in float. For x >= 0 the plain kernel's byte is
// floor(x + 0.5) clamped to 255. With n = x rounded to nearest even, x - n is exact
// (|x - n| <= 1/2 and both are multiples of x's last place, or x < 1), and
// floor(x + 0.5) is n + 1 where x - n is exactly one half, n elsewhere. Everything
// below 0 and NaN give 0; infinity gives 255 (x - n is then NaN, and the clamp 255).

inline Vec rounded_bytes(const float* samples)
{
    const Vec x = wasm_v128_load(samples);
    const Vec nearest = wasm_f32x4_nearest(x);
    const Vec up = wasm_f32x4_eq(wasm_f32x4_sub(x, nearest), wasm_f32x4_splat(0.5f));
    const Vec rounded = wasm_f32x4_add(nearest, wasm_v128_and(up, wasm_f32x4_splat(1.0f)));
    const Vec clamped = wasm_f32x4_min(rounded, wasm_f32x4_splat(255.0f));
    return wasm_i32x4_trunc_sat_f32x4(wasm_v128_and(clamped, wasm_f32x4_ge(x, wasm_f32x4_splat(0.0f))));
}

inline void sample_bytes16(const float* samples, uint8_t* bytes)
{
    const Vec low = wasm_i16x8_narrow_i32x4(rounded_bytes(samples), rounded_bytes(samples + 4));
    const Vec high = wasm_i16x8_narrow_i32x4(rounded_bytes(samples + 8), rounded_bytes(samples + 12));
    wasm_v128_store(bytes, wasm_u8x16_narrow_i16x8(low, high));
}

void sample_bytes(const float* samples, int32_t count, uint8_t* bytes)
{
    int32_t i = 0;
    for (; i + 16 <= count; i += 16) sample_bytes16(samples + i, bytes + i);
    if (i == count) return;
    float rest[16] = {};
    uint8_t rest_bytes[16];
    std::memcpy(rest, samples + i, static_cast<size_t>(count - i) * sizeof(float));
    sample_bytes16(rest, rest_bytes);
    std::memcpy(bytes + i, rest_bytes, static_cast<size_t>(count - i));
}

// The inverse passes' +0 tests as the plain kernels make them, before these kernels.
void synthesise_sparse_row(const Filter_Bank& bank, float* row, int32_t n, float* scratch)
{
    tested_synthesise_row(synthesise_row, synthesise_low_row, bank, row, n, scratch);
}

void synthesise_sparse_columns(const Filter_Bank& bank, float* first, int32_t n, ptrdiff_t stride, int32_t lanes,
                               float* scratch)
{
    gathered_synthesise_columns(synthesise_lanes, synthesise_low_lanes, bank, first, n, stride, lanes, scratch);
}

}  // namespace

void fill_vector_kernels(Dsp_Kernels& table, int64_t target)
{
    if (target != BEST_DSP_TARGET && target != SIMD128_TARGET) return;
    table.synthesise_lanes = synthesise_lanes;
    table.synthesise_low_lanes = synthesise_low_lanes;
    table.synthesise_row = synthesise_row;
    table.synthesise_low_row = synthesise_low_row;
    table.synthesise_sparse_row = synthesise_sparse_row;
    table.synthesise_sparse_columns = synthesise_sparse_columns;
    table.sample_bytes = sample_bytes;
    table.target = SIMD128_TARGET;
    table.target_name = "SIMD128";
}

std::vector<int64_t> vector_targets()
{
    return {SIMD128_TARGET};
}

const char* vector_target_name(int64_t target)
{
    return target == SIMD128_TARGET ? "SIMD128" : "none";
}

}  // namespace swell
