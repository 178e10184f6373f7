// Vector versions of the kernels, compiled once per Highway target (foreach_target
// includes this file again for each) and chosen at run time. Lanes are doubles: each
// output is the plain kernel's sum, pair by pair and term by term in its order, and
// is rounded to float once where it is stored.

// AVX-512 comes as AVX3 (F, VL, DQ, BW) alone: AVX3_DL asks for more of the CPU and
// gives these kernels nothing. AVX3's target attributes include fma, like AVX2's, so
// products and sums stay apart only through -ffp-contract=off and separate Mul and Add calls.
#ifndef HWY_DISABLED_TARGETS
#define HWY_DISABLED_TARGETS HWY_AVX3_DL
#endif

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "core/dsp/vector_kernels.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "core/dsp/vector_kernels.h"

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <utility>

HWY_BEFORE_NAMESPACE();
namespace swell {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

#if HWY_HAVE_FLOAT64

// The filters read 4 places beyond each end of a line, which a mirror of
// half_length 4 (both banks) fills.
constexpr int32_t REACH = 4;

template <class D>
using Vec = hn::Vec<D>;
using Full = hn::ScalableTag<double>;  // the target's widest vector of doubles
using One = hn::CappedTag<double, 1>;  // one lane, for what is left over
constexpr int LANE_VECTORS = 2;        // full vectors of lanes that walk a line together

template <class D>
HWY_INLINE Vec<D> load_wide(D d, const float* from)
{
    return hn::PromoteTo(d, hn::LoadU(hn::Rebind<float, D>(), from));
}

// Rounds to float as the plain kernels' cast does. The DemoteTo of EMU128 (and of
// SCALAR, which GCC before 12.3 builds in its place) clamps infinities and values
// beyond the float range to +-FLT_MAX, where the cast, like the hardware conversion
// of the other targets, gives infinity.
template <class D>
HWY_INLINE Vec<hn::Rebind<float, D>> narrow(D d, Vec<D> v)
{
    const hn::Rebind<float, D> df;
#if HWY_TARGET == HWY_EMU128 || HWY_TARGET == HWY_SCALAR
    constexpr size_t MOST_LANES = 16;  // beyond any emulated vector of doubles
    double wide[MOST_LANES];
    float rounded[MOST_LANES];
    hn::StoreU(v, d, wide);
    for (size_t i = 0; i < hn::Lanes(d); ++i) rounded[i] = static_cast<float>(wide[i]);
    return hn::LoadU(df, rounded);
#else
    return hn::DemoteTo(df, v);
#endif
}

template <class D>
HWY_INLINE void store_narrow(D d, Vec<D> v, float* to)
{
    hn::StoreU(narrow(d, v), hn::Rebind<float, D>(), to);
}

// The 9-tap and 7-tap sums: centre term, then each pair (right + left) times its
// tap, added from the centre outwards.
template <class D>
struct Taps {
    Vec<D> t[5];
    Taps(D d, const float* taps, int32_t count)
    {
        for (int32_t k = 0; k < 5; ++k) t[k] = hn::Set(d, k < count ? static_cast<double>(taps[k]) : 0.0);
    }
};

template <class D>
HWY_INLINE Vec<D> sum_9tap(const Taps<D>& taps, Vec<D> x0, Vec<D> r1, Vec<D> l1, Vec<D> r2, Vec<D> l2, Vec<D> r3,
                           Vec<D> l3, Vec<D> r4, Vec<D> l4)
{
    Vec<D> sum = hn::Mul(taps.t[0], x0);
    sum = hn::Add(sum, hn::Mul(taps.t[1], hn::Add(r1, l1)));
    sum = hn::Add(sum, hn::Mul(taps.t[2], hn::Add(r2, l2)));
    sum = hn::Add(sum, hn::Mul(taps.t[3], hn::Add(r3, l3)));
    return hn::Add(sum, hn::Mul(taps.t[4], hn::Add(r4, l4)));
}

template <class D>
HWY_INLINE Vec<D> sum_7tap(const Taps<D>& taps, Vec<D> x0, Vec<D> r1, Vec<D> l1, Vec<D> r2, Vec<D> l2, Vec<D> r3,
                           Vec<D> l3)
{
    Vec<D> sum = hn::Mul(taps.t[0], x0);
    sum = hn::Add(sum, hn::Mul(taps.t[1], hn::Add(r1, l1)));
    sum = hn::Add(sum, hn::Mul(taps.t[2], hn::Add(r2, l2)));
    return hn::Add(sum, hn::Mul(taps.t[3], hn::Add(r3, l3)));
}

// ---------------------------------------------------------------------------------
// Lanes: K vectors of neighbouring lanes walk down the line together, the window of
// the nine places around the current even place held in registers, two new places
// loaded per step. The K vectors share the cache lines of each place, and their
// independent sums keep the vector units busy; each lane's sums are those of one
// vector alone, so K never changes a value.
template <class D, int K>
struct Window {
    Vec<D> v[K];
    HWY_INLINE void load(D d, const float* HWY_RESTRICT place)
    {
        for (int k = 0; k < K; ++k) v[k] = load_wide(d, place + k * static_cast<ptrdiff_t>(hn::Lanes(d)));
    }
};

template <class D, int K>
HWY_INLINE void store_narrow_k(D d, const Vec<D> (&sums)[K], float* to)
{
    for (int k = 0; k < K; ++k) store_narrow(d, sums[k], to + k * static_cast<ptrdiff_t>(hn::Lanes(d)));
}

template <class D, int K>
HWY_INLINE void analyse_lane_group(D d, const Filter_Bank& bank, const float* HWY_RESTRICT line, int32_t n,
                                   ptrdiff_t lanes, float* HWY_RESTRICT low, float* HWY_RESTRICT high,
                                   ptrdiff_t out_stride)
{
    const Taps<D> long_taps(d, bank.long_taps, 5), short_taps(d, bank.short_taps, 4);
    Window<D, K> xm4, xm3, xm2, xm1, x0, x1, x2, x3, x4;
    xm4.load(d, line - 4 * lanes), xm3.load(d, line - 3 * lanes);
    xm2.load(d, line - 2 * lanes), xm1.load(d, line - lanes);
    x0.load(d, line), x1.load(d, line + lanes), x2.load(d, line + 2 * lanes);
    x3.load(d, line + 3 * lanes), x4.load(d, line + 4 * lanes);
    const int32_t half = n / 2;
    for (int32_t m = 0;; ++m) {
        // low[m] centred on place 2m, high[m] on 2m + 1
        Vec<D> lows[K], highs[K];
        for (int k = 0; k < K; ++k) {
            lows[k] = sum_9tap(long_taps, x0.v[k], x1.v[k], xm1.v[k], x2.v[k], xm2.v[k], x3.v[k], xm3.v[k], x4.v[k],
                               xm4.v[k]);
            highs[k] = sum_7tap(short_taps, x1.v[k], x2.v[k], x0.v[k], x3.v[k], xm1.v[k], x4.v[k], xm2.v[k]);
        }
        store_narrow_k<D, K>(d, lows, low + m * out_stride);
        store_narrow_k<D, K>(d, highs, high + m * out_stride);
        if (m + 1 == half) break;
        xm4 = xm2, xm3 = xm1, xm2 = x0, xm1 = x1, x0 = x2, x1 = x3, x2 = x4;
        x3.load(d, line + (2 * m + 5) * lanes);
        x4.load(d, line + (2 * m + 6) * lanes);
    }
}

// The sliding window of a synthesis: low value k of the interleaved line at low_row(k),
// high value k at high_row(k), for k from -2 (the mirror places) on; output places 2m
// and 2m + 1 stored `out_stride` apart from `out`, each only after every value it
// overwrites was read.
template <class D, int K, class Low_Row, class High_Row>
HWY_INLINE void synthesise_window(D d, const Filter_Bank& bank, int32_t n, const Low_Row& low_row,
                                  const High_Row& high_row, float* out, ptrdiff_t out_stride)
{
    const Taps<D> long_taps(d, bank.long_taps, 5), short_taps(d, bank.short_taps, 4);
    Window<D, K> xm3, xm2, xm1, x0, x1, x2, x3, x4, x5;
    xm3.load(d, high_row(-2)), xm2.load(d, low_row(-1));
    xm1.load(d, high_row(-1)), x0.load(d, low_row(0)), x1.load(d, high_row(0));
    x2.load(d, low_row(1)), x3.load(d, high_row(1));
    x4.load(d, low_row(2)), x5.load(d, high_row(2));
    const int32_t half = n / 2;
    for (int32_t m = 0;; ++m) {
        // Even outputs from the 7-tap kernel on a low value, odd ones from the 9-tap
        // kernel on a high value.
        Vec<D> evens[K], odds[K];
        for (int k = 0; k < K; ++k) {
            evens[k] = sum_7tap(short_taps, x0.v[k], x1.v[k], xm1.v[k], x2.v[k], xm2.v[k], x3.v[k], xm3.v[k]);
            odds[k] = sum_9tap(long_taps, x1.v[k], x2.v[k], x0.v[k], x3.v[k], xm1.v[k], x4.v[k], xm2.v[k], x5.v[k],
                               xm3.v[k]);
        }
        store_narrow_k<D, K>(d, evens, out + 2 * m * out_stride);
        store_narrow_k<D, K>(d, odds, out + (2 * m + 1) * out_stride);
        if (m + 1 == half) break;
        xm3 = xm1, xm2 = x0, xm1 = x1, x0 = x2, x1 = x3, x2 = x4, x3 = x5;
        x4.load(d, low_row(m + 3));
        x5.load(d, high_row(m + 3));
    }
}

template <class D, int K>
HWY_INLINE void synthesise_lane_group(D d, const Filter_Bank& bank, const float* HWY_RESTRICT line, int32_t n,
                                      ptrdiff_t lanes, float* HWY_RESTRICT out, ptrdiff_t out_stride)
{
    synthesise_window<D, K>(
        d, bank, n, [&](int32_t k) { return line + 2 * k * lanes; },
        [&](int32_t k) { return line + (2 * k + 1) * lanes; }, out, out_stride);
}

// A product with the +0 of a high value: the tap's sign on zero. Adding -0 leaves
// every sum as it is, so only the +0 terms are added (they turn a sum of -0 into +0).
template <class D>
struct Zero_Term {
    Vec<D> value;
    bool added;
    Zero_Term(D d, float tap)
        : value(hn::Set(d, static_cast<double>(tap) * 0.0)), added(!std::signbit(static_cast<double>(tap) * 0.0))
    {
    }
};

template <class D>
HWY_INLINE Vec<D> add_zero(Vec<D> sum, const Zero_Term<D>& term)
{
    return term.added ? hn::Add(sum, term.value) : sum;
}

// The synthesis of a line whose odd places are +0: the window holds the even places
// 2m - 2 .. 2m + 4, one loaded per step, and every term on an odd place is its zero.
template <class D, int K>
HWY_INLINE void synthesise_low_lane_group(D d, const Filter_Bank& bank, const float* HWY_RESTRICT line, int32_t n,
                                          ptrdiff_t lanes, float* HWY_RESTRICT out, ptrdiff_t out_stride)
{
    const Vec<D> short0 = hn::Set(d, static_cast<double>(bank.short_taps[0]));
    const Vec<D> short2 = hn::Set(d, static_cast<double>(bank.short_taps[2]));
    const Vec<D> long1 = hn::Set(d, static_cast<double>(bank.long_taps[1]));
    const Vec<D> long3 = hn::Set(d, static_cast<double>(bank.long_taps[3]));
    const Zero_Term<D> short1(d, bank.short_taps[1]), short3(d, bank.short_taps[3]);
    const Zero_Term<D> long0(d, bank.long_taps[0]), long2(d, bank.long_taps[2]), long4(d, bank.long_taps[4]);
    Window<D, K> em2, e0, e2, e4;
    em2.load(d, line - 2 * lanes), e0.load(d, line), e2.load(d, line + 2 * lanes);
    e4.load(d, line + 4 * lanes);
    const int32_t half = n / 2;
    for (int32_t m = 0;; ++m) {
        Vec<D> evens[K], odds[K];
        for (int k = 0; k < K; ++k) {
            // x[2m] = e0: +- 1 odd; +- 2 = e2, em2; +- 3 odd.
            Vec<D> even = hn::Mul(short0, e0.v[k]);
            even = add_zero(even, short1);
            even = hn::Add(even, hn::Mul(short2, hn::Add(e2.v[k], em2.v[k])));
            evens[k] = add_zero(even, short3);
            // x[2m + 1], odd: +- 1 = e2, e0; +- 2 odd; +- 3 = e4, em2; +- 4 odd. The
            // centre term is the first of the sum, so its zero is always added.
            Vec<D> odd = hn::Add(long0.value, hn::Mul(long1, hn::Add(e2.v[k], e0.v[k])));
            odd = add_zero(odd, long2);
            odd = hn::Add(odd, hn::Mul(long3, hn::Add(e4.v[k], em2.v[k])));
            odds[k] = add_zero(odd, long4);
        }
        store_narrow_k<D, K>(d, evens, out + 2 * m * out_stride);
        store_narrow_k<D, K>(d, odds, out + (2 * m + 1) * out_stride);
        if (m + 1 == half) break;
        em2 = e0, e0 = e2, e2 = e4;
        e4.load(d, line + (2 * m + 6) * lanes);
    }
}

// mirror_extend_lanes with a full block's rows copied in float vectors, in its order
// of rows (on lines shorter than the margin a row read may be one just written).
HWY_INLINE void mirror_lanes(const Filter_Bank& bank, float* line, int32_t n, int32_t lanes)
{
    if (lanes != TRANSFORM_LANES) {
        mirror_extend_lanes(bank, line, n, lanes);
        return;
    }
    const hn::CappedTag<float, TRANSFORM_LANES> df;
    const int32_t width = static_cast<int32_t>(hn::Lanes(df));
    float* first = line;
    float* last = line + static_cast<ptrdiff_t>(n - 1) * TRANSFORM_LANES;
    for (int32_t i = 1; i <= bank.half_length; ++i) {
        const ptrdiff_t step = static_cast<ptrdiff_t>(i) * TRANSFORM_LANES;
        for (int32_t l = 0; l < TRANSFORM_LANES; l += width)
            hn::StoreU(hn::LoadU(df, first + step + l), df, first - step + l);
        for (int32_t l = 0; l < TRANSFORM_LANES; l += width)
            hn::StoreU(hn::LoadU(df, last - step + l), df, last + step + l);
    }
}

// A line's lanes in groups: LANE_VECTORS full vectors at a time, then one, then one
// lane at a time; group(d, K, l) runs on the group of lanes from l.
template <class Group>
HWY_INLINE void for_lane_groups(int32_t lanes, const Group& group)
{
    const Full d;
    const int32_t width = static_cast<int32_t>(hn::Lanes(d));
    int32_t l = 0;
    for (; l + LANE_VECTORS * width <= lanes; l += LANE_VECTORS * width)
        group(d, std::integral_constant<int, LANE_VECTORS>{}, l);
    for (; l + width <= lanes; l += width) group(d, std::integral_constant<int, 1>{}, l);
    for (; l < lanes; ++l) group(One(), std::integral_constant<int, 1>{}, l);
}

void synthesise_low_lanes(const Filter_Bank& bank, float* line, int32_t n, int32_t lanes, float* out,
                          ptrdiff_t out_stride)
{
    mirror_lanes(bank, line, n, lanes);
    for_lane_groups(lanes, [&](auto d, auto k, int32_t l) {
        synthesise_low_lane_group<decltype(d), k>(d, bank, line + l, n, lanes, out + l, out_stride);
    });
}

void analyse_lanes(const Filter_Bank& bank, float* line, int32_t n, int32_t lanes, float* low, float* high,
                   ptrdiff_t out_stride)
{
    mirror_lanes(bank, line, n, lanes);
    for_lane_groups(lanes, [&](auto d, auto k, int32_t l) {
        analyse_lane_group<decltype(d), k>(d, bank, line + l, n, lanes, low + l, high + l, out_stride);
    });
}

// ---------------------------------------------------------------------------------
// Every level of a GOP's temporal lines, held in registers: a vector of lanes is
// loaded from each of the HELD_LENGTH frames of the volume once, each level's outputs
// are rounded to float as the level-by-level pass stores them and widened again for
// the next level, and each level's high values and the last level's low values are
// stored into the volume where that pass leaves them. The mirror places are the
// registers of the places mirror_extend_lanes copies them from.
constexpr int32_t HELD_LENGTH = 16;

// The place 0..n-1 that place p (-REACH .. n - 1 + REACH) of a mirrored line of n
// holds, as mirror_extend_lanes writes them.
constexpr int32_t mirrored(int32_t n, int32_t p)
{
    int32_t source[HELD_LENGTH + 2 * REACH] = {};
    for (int32_t i = 0; i < n; ++i) source[REACH + i] = i;
    for (int32_t i = 1; i <= REACH; ++i) {
        source[REACH - i] = source[REACH + i];
        source[REACH + n - 1 + i] = source[REACH + n - 1 - i];
    }
    return source[REACH + p];
}

template <class F, int... M>
HWY_INLINE void for_each_place(std::integer_sequence<int, M...>, const F& f)
{
    (f(std::integral_constant<int, M>{}), ...);
}

// A value rounded to float and widened again, the float hidden from the optimiser:
// on the coarsest level of a GOP (two places, every sum made of the same two floats)
// GCC was seen to drop the rounding otherwise. Both level kernels round through it.
template <class D>
HWY_INLINE Vec<D> rounded_to_float(D d, Vec<D> v)
{
    auto f = narrow(d, v);
#if HWY_ARCH_X86 && HWY_TARGET != HWY_EMU128 && HWY_TARGET != HWY_SCALAR
    asm("" : "+v"(f.raw));
    return hn::PromoteTo(d, f);
#else
    constexpr size_t MOST_LANES = 16;
    float held[MOST_LANES];
    hn::StoreU(f, hn::Rebind<float, D>(), held);
    asm volatile("" : : "r"(held) : "memory");
    return hn::PromoteTo(d, hn::LoadU(hn::Rebind<float, D>(), held));
#endif
}

template <class D, int L>
HWY_INLINE void analyse_held_levels(D d, const Taps<D>& long_taps, const Taps<D>& short_taps, const Vec<D> (&x)[L],
                                    int32_t levels, float* HWY_RESTRICT first, ptrdiff_t stride)
{
    constexpr int HALF = L / 2;
    Vec<D> lows[HALF];
    for_each_place(std::make_integer_sequence<int, HALF>{}, [&](auto place) {
        constexpr int m = decltype(place)::value;
        constexpr int c = 2 * m;
        // low[m] centred on place 2m, high[m] on 2m + 1, as analyse_lane_group sums them
        lows[m] = sum_9tap(long_taps, x[mirrored(L, c)], x[mirrored(L, c + 1)], x[mirrored(L, c - 1)],
                           x[mirrored(L, c + 2)], x[mirrored(L, c - 2)], x[mirrored(L, c + 3)],
                           x[mirrored(L, c - 3)], x[mirrored(L, c + 4)], x[mirrored(L, c - 4)]);
        const Vec<D> high = sum_7tap(short_taps, x[mirrored(L, c + 1)], x[mirrored(L, c + 2)], x[mirrored(L, c)],
                                     x[mirrored(L, c + 3)], x[mirrored(L, c - 1)], x[mirrored(L, c + 4)],
                                     x[mirrored(L, c - 2)]);
        store_narrow(d, high, first + (HALF + m) * stride);
    });
    if constexpr (HALF >= 2) {
        if (levels > 1) {
            Vec<D> next[HALF];
            for (int m = 0; m < HALF; ++m) next[m] = rounded_to_float(d, lows[m]);
            analyse_held_levels<D, HALF>(d, long_taps, short_taps, next, levels - 1, first, stride);
            return;
        }
    }
    for (int m = 0; m < HALF; ++m) store_narrow(d, lows[m], first + m * stride);
}

template <class D>
HWY_INLINE void analyse_held_lanes(D d, const Filter_Bank& bank, float* HWY_RESTRICT first, int32_t levels,
                                   ptrdiff_t stride)
{
    const Taps<D> long_taps(d, bank.long_taps, 5), short_taps(d, bank.short_taps, 4);
    Vec<D> x[HELD_LENGTH];
    for (int i = 0; i < HELD_LENGTH; ++i) x[i] = load_wide(d, first + i * stride);
    analyse_held_levels<D, HELD_LENGTH>(d, long_taps, short_taps, x, levels, first, stride);
}

// Whether a block's levels can be held in registers: lines of the held length, and no
// level beyond a line of two. Other blocks go through the lane kernels.
static bool levels_held(const Filter_Bank& bank, int32_t n, int32_t levels)
{
    return n == HELD_LENGTH && levels >= 1 && (HELD_LENGTH >> (levels - 1)) >= 2 && bank.half_length == REACH;
}

// `held(d, lines)` on each vector of a block's lanes, the next block's rows asked for
// meanwhile, as gather_lines_ahead does.
template <class Held>
HWY_INLINE void for_held_vectors(float* first, int32_t n, ptrdiff_t stride, int32_t lanes, Held held)
{
    for (int32_t i = 0; i < n; ++i) {
        const float* row = first + i * stride;
        __builtin_prefetch(row + TRANSFORM_LANES);
        __builtin_prefetch(row + TRANSFORM_LANES + 16);
    }
    for_lane_groups(lanes, [&](auto d, auto k, int32_t l) {
        const int32_t width = static_cast<int32_t>(hn::Lanes(d));
        for (int32_t v = 0; v < decltype(k)::value; ++v) held(d, first + l + v * width);
    });
}

void analyse_levels(const Filter_Bank& bank, float* first, int32_t n, int32_t levels, ptrdiff_t stride,
                    int32_t lanes, float* scratch)
{
    if (!levels_held(bank, n, levels)) {
        gathered_analyse_levels(analyse_lanes, bank, first, n, levels, stride, lanes, scratch);
        return;
    }
    for_held_vectors(first, n, stride, lanes,
                     [&](auto d, float* lines) { analyse_held_lanes(d, bank, lines, levels, stride); });
}

void synthesise_lanes(const Filter_Bank& bank, float* line, int32_t n, int32_t lanes, float* out,
                      ptrdiff_t out_stride);

// The inverse, coarsest level first: place p of a level's interleaved line of L is
// the low value x[p / 2] on even places, the high value x[L / 2 + p / 2] on odd ones.
template <int L>
constexpr int interleaved(int p)
{
    const int q = mirrored(L, p);
    return q % 2 == 0 ? q / 2 : L / 2 + q / 2;
}

template <class D>
HWY_INLINE bool all_positive_zero(D, const Vec<D>* x, int count)
{
    const hn::RebindToUnsigned<D> du;
    auto bits = hn::BitCast(du, x[0]);
    for (int i = 1; i < count; ++i) bits = hn::Or(bits, hn::BitCast(du, x[i]));
    return hn::AllTrue(du, hn::Eq(bits, hn::Zero(du)));
}

template <class D>
struct Synthesis_Taps {
    Taps<D> long_taps, short_taps;
    Vec<D> short0, short2, long1, long3;
    Zero_Term<D> short1, short3, long0, long2, long4;
    Synthesis_Taps(D d, const Filter_Bank& bank)
        : long_taps(d, bank.long_taps, 5), short_taps(d, bank.short_taps, 4),
          short0(hn::Set(d, static_cast<double>(bank.short_taps[0]))),
          short2(hn::Set(d, static_cast<double>(bank.short_taps[2]))),
          long1(hn::Set(d, static_cast<double>(bank.long_taps[1]))),
          long3(hn::Set(d, static_cast<double>(bank.long_taps[3]))), short1(d, bank.short_taps[1]),
          short3(d, bank.short_taps[3]), long0(d, bank.long_taps[0]), long2(d, bank.long_taps[2]),
          long4(d, bank.long_taps[4])
    {
    }
};

// One level of L places from x[0 .. L - 1] (low values, then high values), each
// output rounded to float as the level-by-level pass stores it: back into
// x[0 .. L - 1], or on the last level (STORED) straight into the volume's rows.
// Returns false where the level's values are all +0 and are left as they are.
template <class D, int L, bool STORED>
HWY_INLINE bool synthesise_held_level(D d, const Synthesis_Taps<D>& t, Vec<D>* x, float* HWY_RESTRICT first,
                                      ptrdiff_t stride)
{
    constexpr int HALF = L / 2;
    Vec<D> out[STORED ? 1 : L];
    auto put = [&](int p, Vec<D> v) {
        if constexpr (STORED) {
            store_narrow(d, v, first + p * stride);
        } else {
            out[p] = v;
        }
    };
    if (!all_positive_zero(d, x + HALF, HALF)) {
        for_each_place(std::make_integer_sequence<int, HALF>{}, [&](auto place) {
            constexpr int c = 2 * decltype(place)::value;
            // as synthesise_lane_group sums them
            put(c, sum_7tap(t.short_taps, x[interleaved<L>(c)], x[interleaved<L>(c + 1)], x[interleaved<L>(c - 1)],
                            x[interleaved<L>(c + 2)], x[interleaved<L>(c - 2)], x[interleaved<L>(c + 3)],
                            x[interleaved<L>(c - 3)]));
            put(c + 1, sum_9tap(t.long_taps, x[interleaved<L>(c + 1)], x[interleaved<L>(c + 2)],
                                x[interleaved<L>(c)], x[interleaved<L>(c + 3)], x[interleaved<L>(c - 1)],
                                x[interleaved<L>(c + 4)], x[interleaved<L>(c - 2)], x[interleaved<L>(c + 5)],
                                x[interleaved<L>(c - 3)]));
        });
    } else if (!all_positive_zero(d, x, HALF)) {
        for_each_place(std::make_integer_sequence<int, HALF>{}, [&](auto place) {
            constexpr int c = 2 * decltype(place)::value;
            // as synthesise_low_lane_group sums them; the odd places are all +0
            const Vec<D> em2 = x[interleaved<L>(c - 2)], e0 = x[interleaved<L>(c)];
            const Vec<D> e2 = x[interleaved<L>(c + 2)], e4 = x[interleaved<L>(c + 4)];
            Vec<D> even = hn::Mul(t.short0, e0);
            even = add_zero(even, t.short1);
            even = hn::Add(even, hn::Mul(t.short2, hn::Add(e2, em2)));
            put(c, add_zero(even, t.short3));
            Vec<D> odd = hn::Add(t.long0.value, hn::Mul(t.long1, hn::Add(e2, e0)));
            odd = add_zero(odd, t.long2);
            odd = hn::Add(odd, hn::Mul(t.long3, hn::Add(e4, em2)));
            put(c + 1, add_zero(odd, t.long4));
        });
    } else {
        return false;
    }
    if constexpr (!STORED)
        for (int p = 0; p < L; ++p) x[p] = rounded_to_float(d, out[p]);
    return true;
}

// The levels from the one of L places on; whether any coarser level was restored
// (and x then holds values the volume does not).
template <class D, int L>
HWY_INLINE void synthesise_held_levels(D d, const Synthesis_Taps<D>& t, Vec<D>* x, int32_t levels,
                                       bool restored, float* HWY_RESTRICT first, ptrdiff_t stride)
{
    if constexpr (L < HELD_LENGTH) {
        if ((HELD_LENGTH >> levels) * 2 == L) {
            restored = synthesise_held_level<D, L, false>(d, t, x, first, stride) || restored;
            --levels;
        }
        synthesise_held_levels<D, 2 * L>(d, t, x, levels, restored, first, stride);
    } else {
        if (synthesise_held_level<D, L, true>(d, t, x, first, stride)) return;
        // Lanes that no level restores keep their values; storing them back would not change them.
        if (restored)
            for (int i = 0; i < HELD_LENGTH; ++i) store_narrow(d, x[i], first + i * stride);
    }
}

template <class D>
HWY_INLINE void synthesise_held_lanes(D d, const Filter_Bank& bank, float* HWY_RESTRICT first, int32_t levels,
                                      ptrdiff_t stride)
{
    const Synthesis_Taps<D> t(d, bank);
    Vec<D> x[HELD_LENGTH];
    for (int i = 0; i < HELD_LENGTH; ++i) x[i] = load_wide(d, first + i * stride);
    synthesise_held_levels<D, 2>(d, t, x, levels, false, first, stride);
}

void synthesise_levels(const Filter_Bank& bank, float* first, int32_t n, int32_t levels, ptrdiff_t stride,
                       int32_t lanes, float* scratch)
{
    if (!levels_held(bank, n, levels)) {
        gathered_synthesise_levels(synthesise_lanes, synthesise_low_lanes, bank, first, n, levels, stride, lanes,
                                   scratch);
        return;
    }
    for_held_vectors(first, n, stride, lanes,
                     [&](auto d, float* lines) { synthesise_held_lanes(d, bank, lines, levels, stride); });
}

void synthesise_lanes(const Filter_Bank& bank, float* line, int32_t n, int32_t lanes, float* out,
                      ptrdiff_t out_stride)
{
    mirror_lanes(bank, line, n, lanes);
    for_lane_groups(lanes, [&](auto d, auto k, int32_t l) {
        synthesise_lane_group<decltype(d), k>(d, bank, line + l, n, lanes, out + l, out_stride);
    });
}

// ---------------------------------------------------------------------------------
// Rows: the line's even and odd places, widened to double once, in two arrays with
// REACH / 2 places of mirror on either side, so that consecutive outputs are
// consecutive lanes and every tap is one unaligned load.

// For a line of n samples, the place 0..n-1 that each mirror place takes its value
// from, as mirror_extend writes them: before[i - 1] for place -i, after[i - 1] for
// place n - 1 + i. On short lines a read may land on a mirror place already written.
static void mirror_sources(int32_t n, int32_t before[REACH], int32_t after[REACH])
{
    for (int32_t i = 1; i <= REACH; ++i) {
        before[i - 1] = i <= n - 1 ? i : after[i - n];
        after[i - 1] = n - 1 - i >= 0 ? n - 1 - i : before[i - n];
    }
}

struct Split_Line {
    double* even;  // even[j] = x[2j], j = -2 .. n/2 + 1
    double* odd;   // odd[j] = x[2j + 1], j = -2 .. n/2 + 1
};

// Both arrays inside the caller's scratch, which holds far more than the n + 8
// doubles they take. They are only touched through vector loads and stores, which
// may alias the floats the scratch otherwise holds.
static Split_Line split_line(float* scratch, int32_t n)
{
    const uintptr_t aligned = (reinterpret_cast<uintptr_t>(scratch) + 63) & ~static_cast<uintptr_t>(63);
    double* even = reinterpret_cast<double*>(aligned) + REACH / 2;
    return {even, even + n / 2 + REACH};
}

template <class D>
HWY_INLINE void copy_wide(D d, const float* from, double* to)
{
    hn::StoreU(load_wide(d, from), d, to);
}

// Fills the mirror places of the split line from `place`, which gives the address of
// the float at each place 0..n-1 of the line.
template <class Place>
HWY_INLINE void fill_mirror(const Split_Line& split, int32_t n, Place place)
{
    int32_t before[REACH] = {}, after[REACH] = {};
    mirror_sources(n, before, after);
    const One d1;
    const int32_t half = n / 2;
    copy_wide(d1, place(before[0]), split.odd - 1);   // x[-1]
    copy_wide(d1, place(before[1]), split.even - 1);  // x[-2]
    copy_wide(d1, place(before[2]), split.odd - 2);   // x[-3]
    copy_wide(d1, place(before[3]), split.even - 2);  // x[-4]
    copy_wide(d1, place(after[0]), split.even + half);      // x[n]
    copy_wide(d1, place(after[1]), split.odd + half);       // x[n + 1]
    copy_wide(d1, place(after[2]), split.even + half + 1);  // x[n + 2]
    copy_wide(d1, place(after[3]), split.odd + half + 1);   // x[n + 3]
}

struct Row_Place {
    const float* row;
    const float* operator()(int32_t i) const { return row + i; }
};

// In the interleaved line of a synthesis, even places hold the low values (the first
// half of the row) and odd places the high values (the second half).
struct Interleaved_Place {
    const float* row;
    int32_t half;
    const float* operator()(int32_t i) const { return i % 2 == 0 ? row + i / 2 : row + half + i / 2; }
};

template <class D>
HWY_INLINE void split_analysis_input(D d, const float* row, int32_t j, const Split_Line& split)
{
    const hn::Rebind<float, D> df;
    Vec<decltype(df)> even, odd;
    hn::LoadInterleaved2(df, row + 2 * j, even, odd);
    hn::StoreU(hn::PromoteTo(d, even), d, split.even + j);
    hn::StoreU(hn::PromoteTo(d, odd), d, split.odd + j);
}

template <class D>
HWY_INLINE void analyse_row_outputs(D d, const Taps<D>& long_taps, const Taps<D>& short_taps,
                                    const Split_Line& split, int32_t m, float* low, float* high)
{
    const double* e = split.even + m;
    const double* o = split.odd + m;
    const Vec<D> em2 = hn::LoadU(d, e - 2), em1 = hn::LoadU(d, e - 1), e0 = hn::LoadU(d, e);
    const Vec<D> e1 = hn::LoadU(d, e + 1), e2 = hn::LoadU(d, e + 2);
    const Vec<D> om2 = hn::LoadU(d, o - 2), om1 = hn::LoadU(d, o - 1), o0 = hn::LoadU(d, o), o1 = hn::LoadU(d, o + 1);
    // low[m] on x[2m] = e0: neighbours x[2m +- 1] = o0, om1; +- 2 = e1, em1; +- 3 = o1, om2; +- 4 = e2, em2.
    store_narrow(d, sum_9tap(long_taps, e0, o0, om1, e1, em1, o1, om2, e2, em2), low + m);
    // high[m] on x[2m + 1] = o0: +- 1 = e1, e0; +- 2 = o1, om1; +- 3 = e2, em1.
    store_narrow(d, sum_7tap(short_taps, o0, e1, e0, o1, om1, e2, em1), high + m);
}

void analyse_row(const Filter_Bank& bank, float* row, int32_t n, float* scratch)
{
    const Full d;
    const One d1;
    const int32_t width = static_cast<int32_t>(hn::Lanes(d));
    const int32_t half = n / 2;
    const Split_Line split = split_line(scratch, n);

    int32_t j = 0;
    for (; j + width <= half; j += width) split_analysis_input(d, row, j, split);
    for (; j < half; ++j) split_analysis_input(d1, row, j, split);
    fill_mirror(split, n, Row_Place{row});

    // The row is read in full above, so the outputs may overwrite it.
    const Taps<Full> long_taps(d, bank.long_taps, 5), short_taps(d, bank.short_taps, 4);
    const Taps<One> long_taps1(d1, bank.long_taps, 5), short_taps1(d1, bank.short_taps, 4);
    int32_t m = 0;
    for (; m + width <= half; m += width) analyse_row_outputs(d, long_taps, short_taps, split, m, row, row + half);
    for (; m < half; ++m) analyse_row_outputs(d1, long_taps1, short_taps1, split, m, row, row + half);
}

template <class D>
HWY_INLINE void split_synthesis_input(D d, const float* row, int32_t half, int32_t j, const Split_Line& split)
{
    copy_wide(d, row + j, split.even + j);
    copy_wide(d, row + half + j, split.odd + j);
}

template <class D>
HWY_INLINE void synthesise_row_outputs(D d, const Taps<D>& long_taps, const Taps<D>& short_taps,
                                       const Split_Line& split, int32_t m, float* row)
{
    const double* e = split.even + m;
    const double* o = split.odd + m;
    const Vec<D> em1 = hn::LoadU(d, e - 1), e0 = hn::LoadU(d, e), e1 = hn::LoadU(d, e + 1), e2 = hn::LoadU(d, e + 2);
    const Vec<D> om2 = hn::LoadU(d, o - 2), om1 = hn::LoadU(d, o - 1), o0 = hn::LoadU(d, o);
    const Vec<D> o1 = hn::LoadU(d, o + 1), o2 = hn::LoadU(d, o + 2);
    // x[2m] on y[2m] = e0: +- 1 = o0, om1; +- 2 = e1, em1; +- 3 = o1, om2.
    const Vec<D> even = sum_7tap(short_taps, e0, o0, om1, e1, em1, o1, om2);
    // x[2m + 1] on y[2m + 1] = o0: +- 1 = e1, e0; +- 2 = o1, om1; +- 3 = e2, em1; +- 4 = o2, om2.
    const Vec<D> odd = sum_9tap(long_taps, o0, e1, e0, o1, om1, e2, em1, o2, om2);
    const hn::Rebind<float, D> df;
    hn::StoreInterleaved2(narrow(d, even), narrow(d, odd), df, row + 2 * m);
}

void synthesise_row(const Filter_Bank& bank, float* row, int32_t n, float* scratch)
{
    const Full d;
    const One d1;
    const int32_t width = static_cast<int32_t>(hn::Lanes(d));
    const int32_t half = n / 2;
    const Split_Line split = split_line(scratch, n);

    int32_t j = 0;
    for (; j + width <= half; j += width) split_synthesis_input(d, row, half, j, split);
    for (; j < half; ++j) split_synthesis_input(d1, row, half, j, split);
    fill_mirror(split, n, Interleaved_Place{row, half});

    const Taps<Full> long_taps(d, bank.long_taps, 5), short_taps(d, bank.short_taps, 4);
    const Taps<One> long_taps1(d1, bank.long_taps, 5), short_taps1(d1, bank.short_taps, 4);
    int32_t m = 0;
    for (; m + width <= half; m += width) synthesise_row_outputs(d, long_taps, short_taps, split, m, row);
    for (; m < half; ++m) synthesise_row_outputs(d1, long_taps1, short_taps1, split, m, row);
}

// A row whose high values are +0: the even places alone, and every term on an odd
// place its zero, as in synthesise_low_lanes.
template <class D>
struct Low_Row_Taps {
    Vec<D> short0, short2, long1, long3;
    Zero_Term<D> short1, short3, long0, long2, long4;
    Low_Row_Taps(D d, const Filter_Bank& bank)
        : short0(hn::Set(d, static_cast<double>(bank.short_taps[0]))),
          short2(hn::Set(d, static_cast<double>(bank.short_taps[2]))),
          long1(hn::Set(d, static_cast<double>(bank.long_taps[1]))),
          long3(hn::Set(d, static_cast<double>(bank.long_taps[3]))),
          short1(d, bank.short_taps[1]),
          short3(d, bank.short_taps[3]),
          long0(d, bank.long_taps[0]),
          long2(d, bank.long_taps[2]),
          long4(d, bank.long_taps[4])
    {
    }
};

template <class D>
HWY_INLINE void synthesise_low_row_outputs(D d, const Low_Row_Taps<D>& taps, const double* even_places, int32_t m,
                                           float* row)
{
    const double* e = even_places + m;
    const Vec<D> em1 = hn::LoadU(d, e - 1), e0 = hn::LoadU(d, e), e1 = hn::LoadU(d, e + 1), e2 = hn::LoadU(d, e + 2);
    // x[2m] on y[2m] = e0: +- 2 = e1, em1.
    Vec<D> even = hn::Mul(taps.short0, e0);
    even = add_zero(even, taps.short1);
    even = hn::Add(even, hn::Mul(taps.short2, hn::Add(e1, em1)));
    even = add_zero(even, taps.short3);
    // x[2m + 1] on y[2m + 1], +0: +- 1 = e1, e0; +- 3 = e2, em1.
    Vec<D> odd = hn::Add(taps.long0.value, hn::Mul(taps.long1, hn::Add(e1, e0)));
    odd = add_zero(odd, taps.long2);
    odd = hn::Add(odd, hn::Mul(taps.long3, hn::Add(e2, em1)));
    odd = add_zero(odd, taps.long4);
    const hn::Rebind<float, D> df;
    hn::StoreInterleaved2(narrow(d, even), narrow(d, odd), df, row + 2 * m);
}

void synthesise_low_row(const Filter_Bank& bank, float* row, int32_t n, float* scratch)
{
    const Full d;
    const One d1;
    const int32_t width = static_cast<int32_t>(hn::Lanes(d));
    const int32_t half = n / 2;
    const Split_Line split = split_line(scratch, n);

    int32_t j = 0;
    for (; j + width <= half; j += width) copy_wide(d, row + j, split.even + j);
    for (; j < half; ++j) copy_wide(d1, row + j, split.even + j);
    // The even mirror places take even places, which hold the low values.
    int32_t before[REACH] = {}, after[REACH] = {};
    mirror_sources(n, before, after);
    copy_wide(d1, row + before[1] / 2, split.even - 1);     // x[-2]
    copy_wide(d1, row + before[3] / 2, split.even - 2);     // x[-4]
    copy_wide(d1, row + after[0] / 2, split.even + half);   // x[n]
    copy_wide(d1, row + after[2] / 2, split.even + half + 1);  // x[n + 2]

    const Low_Row_Taps<Full> taps(d, bank);
    const Low_Row_Taps<One> taps1(d1, bank);
    int32_t m = 0;
    for (; m + width <= half; m += width) synthesise_low_row_outputs(d, taps, split.even, m, row);
    for (; m < half; ++m) synthesise_low_row_outputs(d1, taps1, split.even, m, row);
}

// ---------------------------------------------------------------------------------
// The inverse spatial passes' lines as they come: the +0 tests a vector at a time,
// and a full block of columns restored in place.

// Whether a run of floats is all +0, a full vector of floats at a time, stopping at
// the first vectors that are not.
static bool positive_zero_run(const float* from, int32_t count)
{
    const hn::ScalableTag<float> df;
    const hn::RebindToUnsigned<decltype(df)> du;
    const hn::CappedTag<float, 1> df1;
    const hn::RebindToUnsigned<decltype(df1)> du1;
    const int32_t width = static_cast<int32_t>(hn::Lanes(df));
    int32_t j = 0;
    for (; j + 4 * width <= count; j += 4 * width) {
        const auto bits = hn::Or(hn::Or(hn::BitCast(du, hn::LoadU(df, from + j)),
                                        hn::BitCast(du, hn::LoadU(df, from + j + width))),
                                 hn::Or(hn::BitCast(du, hn::LoadU(df, from + j + 2 * width)),
                                        hn::BitCast(du, hn::LoadU(df, from + j + 3 * width))));
        if (!hn::AllTrue(du, hn::Eq(bits, hn::Zero(du)))) return false;
    }
    auto bits = hn::Zero(du);
    for (; j + width <= count; j += width) bits = hn::Or(bits, hn::BitCast(du, hn::LoadU(df, from + j)));
    auto rest = hn::Zero(du1);
    for (; j < count; ++j) rest = hn::Or(rest, hn::BitCast(du1, hn::LoadU(df1, from + j)));
    return hn::AllTrue(du, hn::Eq(bits, hn::Zero(du))) && hn::AllTrue(du1, hn::Eq(rest, hn::Zero(du1)));
}

void synthesise_sparse_row(const Filter_Bank& bank, float* row, int32_t n, float* scratch)
{
    const int32_t half = n / 2;
    if (!positive_zero_run(row + half, half)) {
        synthesise_row(bank, row, n, scratch);
    } else if (!positive_zero_run(row, half)) {
        synthesise_low_row(bank, row, n, scratch);
    }
}

// Whether `rows` rows of a full block of lanes, `stride` apart from `first`, are all
// +0, stopping at the first row that is not.
static bool positive_zero_rows(const float* first, int32_t rows, ptrdiff_t stride)
{
    const hn::CappedTag<float, TRANSFORM_LANES> df;
    const hn::RebindToUnsigned<decltype(df)> du;
    constexpr int32_t WIDTH = static_cast<int32_t>(hn::MaxLanes(df));
    for (int32_t r = 0; r < rows; ++r) {
        const float* row = first + r * stride;
        auto bits = hn::BitCast(du, hn::LoadU(df, row));
        for (int32_t l = WIDTH; l < TRANSFORM_LANES; l += WIDTH)
            bits = hn::Or(bits, hn::BitCast(du, hn::LoadU(df, row + l)));
        if (!hn::AllTrue(du, hn::Eq(bits, hn::Zero(du)))) return false;
    }
    return true;
}

// Copies one row of a full block of lanes.
HWY_INLINE void copy_block_row(const float* from, float* to)
{
    const hn::CappedTag<float, TRANSFORM_LANES> df;
    constexpr int32_t WIDTH = static_cast<int32_t>(hn::MaxLanes(df));
    for (int32_t l = 0; l < TRANSFORM_LANES; l += WIDTH) hn::StoreU(hn::LoadU(df, from + l), df, to + l);
}

// Copies `rows` rows of a full block of lanes, `stride` apart from `from`, to every
// other place of a line of lanes from `to`.
static void copy_block_rows(const float* from, int32_t rows, ptrdiff_t stride, float* to)
{
    for (int32_t r = 0; r < rows; ++r)
        copy_block_row(from + r * stride, to + static_cast<ptrdiff_t>(2 * r) * TRANSFORM_LANES);
}

// A block's columns restored in place without gathering their high values: the low
// values are read from a copy (`low`, rows TRANSFORM_LANES apart, with the mirror rows
// -2, -1, half and half + 1 written around them), the high values from the volume's
// own rows (`high`, `stride` apart), but for their mirror rows -2, -1, half and
// half + 1, copies of rows 1, 0, half - 2 and half - 3 in `side`. Each output pair is
// stored over rows whose values were all read before, so the sums are those of
// synthesise_lane_group on the interleaved line.
template <class D, int K>
HWY_INLINE void synthesise_column_group(D d, const Filter_Bank& bank, const float* HWY_RESTRICT low,
                                        const float* high, const float* HWY_RESTRICT side, ptrdiff_t stride,
                                        int32_t n, float* out)
{
    const int32_t half = n / 2;
    const auto high_row = [&](int32_t k) {
        return k < 0 ? side + (k + 2) * TRANSFORM_LANES
                     : k < half ? high + k * stride : side + (2 + k - half) * TRANSFORM_LANES;
    };
    const auto low_row = [&](int32_t k) { return low + k * TRANSFORM_LANES; };
    synthesise_window<D, K>(d, bank, n, low_row, high_row, out, stride);
}

// Lines this long or longer mirror by reflection alone (shorter ones wrap around).
constexpr int32_t SHORTEST_IN_PLACE = 8;

static void synthesise_columns_in_place(const Filter_Bank& bank, float* first, int32_t n, ptrdiff_t stride,
                                        float* scratch)
{
    const int32_t half = n / 2;
    float* low = scratch + 2 * TRANSFORM_LANES;
    float* side = low + static_cast<ptrdiff_t>(half + 2) * TRANSFORM_LANES;
    const float* high = first + half * stride;
    for (int32_t k = 0; k < half; ++k) copy_block_row(first + k * stride, low + k * TRANSFORM_LANES);
    // The mirror places as mirror_extend_lanes fills them: place -2 holds place 2,
    // -4 place 4, n place n - 2, n + 2 place n - 4 (low values); -1 place 1, -3
    // place 3, n + 1 place n - 3, n + 3 place n - 5 (high values).
    copy_block_row(low + 1 * TRANSFORM_LANES, low - 1 * TRANSFORM_LANES);
    copy_block_row(low + 2 * TRANSFORM_LANES, low - 2 * TRANSFORM_LANES);
    copy_block_row(low + (half - 1) * TRANSFORM_LANES, low + half * TRANSFORM_LANES);
    copy_block_row(low + (half - 2) * TRANSFORM_LANES, low + (half + 1) * TRANSFORM_LANES);
    copy_block_row(high + 1 * stride, side);
    copy_block_row(high, side + TRANSFORM_LANES);
    copy_block_row(high + (half - 2) * stride, side + 2 * TRANSFORM_LANES);
    copy_block_row(high + (half - 3) * stride, side + 3 * TRANSFORM_LANES);
    for_lane_groups(TRANSFORM_LANES, [&](auto d, auto k, int32_t l) {
        synthesise_column_group<decltype(d), k>(d, bank, low + l, high + l, side + l, stride, n, first + l);
    });
}

// gathered_synthesise_columns with the tests and copies a vector at a time, and the
// columns restored in place where the block is full and its high values count.
void synthesise_sparse_columns(const Filter_Bank& bank, float* first, int32_t n, ptrdiff_t stride, int32_t lanes,
                               float* scratch)
{
    if (lanes != TRANSFORM_LANES || bank.half_length != REACH) {
        gathered_synthesise_columns(synthesise_lanes, synthesise_low_lanes, bank, first, n, stride, lanes, scratch);
        return;
    }
    // The interleaved line: low values on even places, high values on odd ones.
    const int32_t half = n / 2;
    float* line = scratch + static_cast<ptrdiff_t>(bank.half_length) * TRANSFORM_LANES;
    if (!positive_zero_rows(first + half * stride, half, stride)) {
        if (n >= SHORTEST_IN_PLACE) {
            synthesise_columns_in_place(bank, first, n, stride, scratch);
            return;
        }
        copy_block_rows(first, half, stride, line);
        copy_block_rows(first + half * stride, half, stride, line + TRANSFORM_LANES);
        synthesise_lanes(bank, line, n, lanes, first, stride);
    } else if (!positive_zero_rows(first, half, stride)) {
        copy_block_rows(first, half, stride, line);
        synthesise_low_lanes(bank, line, n, lanes, first, stride);
    }
}

// ---------------------------------------------------------------------------------
// Output bytes, a full vector of floats at a time. For x >= 0 the nearest integer is
// floor(x + 0.5). With n = x rounded to nearest even, x - n is exact (|x - n| <= 1/2
// and both are multiples of x's last place, or x < 1), and floor(x + 0.5) is n + 1
// where x - n is exactly one half, n elsewhere. The clamp to 255 comes before the
// conversion, which would saturate differently on each target; everything below 0
// and NaN give 0, infinity 255 (x - n is then NaN, and the clamp 255).

template <class D>
HWY_INLINE void convert_samples(D d, const float* samples, uint8_t* bytes)
{
    const Vec<D> x = hn::LoadU(d, samples);
    const Vec<D> nearest = hn::Round(x);
    const auto up = hn::Eq(hn::Sub(x, nearest), hn::Set(d, 0.5f));
    const Vec<D> rounded = hn::Add(nearest, hn::IfThenElseZero(up, hn::Set(d, 1.0f)));
    const Vec<D> clamped = hn::Min(rounded, hn::Set(d, 255.0f));
    const Vec<D> kept = hn::IfThenElseZero(hn::Ge(x, hn::Zero(d)), clamped);  // false for NaN
    const hn::Rebind<int32_t, D> di;
    const hn::Rebind<uint8_t, D> du8;
    hn::StoreU(hn::DemoteTo(du8, hn::ConvertTo(di, kept)), du8, bytes);
}

// `convert(tag, i)` over a run of `count` values: a full vector of floats at a time,
// then one at a time for the rest.
template <class Convert>
HWY_INLINE void convert_run(int32_t count, Convert convert)
{
    const hn::ScalableTag<float> d;
    const int32_t width = static_cast<int32_t>(hn::Lanes(d));
    int32_t i = 0;
    for (; i + width <= count; i += width) convert(d, i);
    for (; i < count; ++i) convert(hn::CappedTag<float, 1>(), i);
}

void sample_bytes(const float* samples, int32_t count, uint8_t* bytes)
{
    convert_run(count, [&](auto d, int32_t i) { convert_samples(d, samples + i, bytes + i); });
}

// Input bytes, a full vector of floats at a time: widened to int32, then converted,
// which is exact for 0..255.
template <class D>
HWY_INLINE void convert_bytes(D d, const uint8_t* bytes, float* samples)
{
    const hn::Rebind<int32_t, D> di;
    const hn::Rebind<uint8_t, D> du8;
    hn::StoreU(hn::ConvertTo(d, hn::PromoteTo(di, hn::LoadU(du8, bytes))), d, samples);
}

void byte_samples(const uint8_t* bytes, int32_t count, float* samples)
{
    convert_run(count, [&](auto d, int32_t i) { convert_bytes(d, bytes + i, samples + i); });
}

#endif  // HWY_HAVE_FLOAT64

void fill_target_kernels(Dsp_Kernels& table)
{
#if HWY_HAVE_FLOAT64
    table.analyse_lanes = analyse_lanes;
    table.synthesise_lanes = synthesise_lanes;
    table.synthesise_low_lanes = synthesise_low_lanes;
    table.analyse_levels = analyse_levels;
    table.synthesise_levels = synthesise_levels;
    table.analyse_row = analyse_row;
    table.synthesise_row = synthesise_row;
    table.synthesise_low_row = synthesise_low_row;
    table.synthesise_sparse_row = synthesise_sparse_row;
    table.synthesise_sparse_columns = synthesise_sparse_columns;
    table.sample_bytes = sample_bytes;
    table.byte_samples = byte_samples;
    table.target = HWY_TARGET;
    table.target_name = hwy::TargetName(HWY_TARGET);
#else
    (void)table;  // no double lanes: the plain kernels stay
#endif
}

}  // namespace HWY_NAMESPACE
}  // namespace swell
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace swell {

HWY_EXPORT(fill_target_kernels);

// A target's own entry in the dispatch table, taken without touching Highway's
// record of the chosen target, which other code in the process may be reading.
static void fill_target(Dsp_Kernels& table, int64_t target)
{
#if (HWY_TARGETS & (HWY_TARGETS - 1)) == 0
    (void)target;  // one target compiled: the table has one entry
    HWY_DISPATCH_TABLE(fill_target_kernels)[0](table);
#else
    const int64_t chosen = HWY_CHOSEN_TARGET_SHIFT(target);
    const size_t index = chosen != 0 ? hwy::Num0BitsBelowLS1Bit_Nonzero64(static_cast<uint64_t>(chosen))
                                     : size_t{HWY_MAX_DYNAMIC_TARGETS + 1};  // the fallback, EMU128 or SCALAR
    HWY_DISPATCH_TABLE(fill_target_kernels)[index](table);
#endif
}

void fill_vector_kernels(Dsp_Kernels& table, int64_t target)
{
    const std::vector<int64_t> targets = vector_targets();
    if (target == BEST_DSP_TARGET) {
        if (!targets.empty()) fill_target(table, targets.back());
        return;
    }
    if (std::find(targets.begin(), targets.end(), target) != targets.end()) fill_target(table, target);
}

std::vector<int64_t> vector_targets()
{
    std::vector<int64_t> targets;
    const int64_t available = hwy::SupportedTargets() & HWY_TARGETS;
    // Lower bits are better targets.
    for (int bit = 62; bit >= 0; --bit) {
        const int64_t target = int64_t{1} << bit;
        if (available & target) targets.push_back(target);
    }
    return targets;
}

const char* vector_target_name(int64_t target)
{
    return hwy::TargetName(target);
}

}  // namespace swell
#endif  // HWY_ONCE
