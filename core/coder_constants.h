// The code space of the 16-bit arithmetic coder pair, and how both sides renormalise in it.
#pragma once
#include <array>
#include <cstdint>

namespace swell {

inline constexpr int32_t TOP_VALUE = 65535;
inline constexpr int32_t FIRST_QUARTER = 16384;
inline constexpr int32_t HALF = 32768;
inline constexpr int32_t THIRD_QUARTER = 49152;

// What a renormalisation of the interval low..high (0 <= low <= high <= 65535) does,
// found without stepping through its doublings. While the top bits of low and high
// agree, each doubling settles that bit: these are the `settled` leading bits of low.
// Once they differ (low 0..., high 1...), each doubling of a middle-half interval
// (low 01..., high 10...) is owed, and no settled bit can follow, since the top bits
// keep differing. The doublings stop at the first place where neither holds; then
// low < HALF <= high and the width exceeds FIRST_QUARTER. This gives the loop's
// counts and ends for every such interval (checked for all of them once; the tests
// hold it against the loop on a sample).
struct Renormalization {
    int32_t settled;   // 0..16
    int32_t deferred;  // 0..15; settled + deferred <= 16
    int32_t low, high;
};

inline Renormalization renormalization_of(int32_t low, int32_t high)
{
    // The ends at the top of 32 bits; below high come the ones its doublings shift in,
    // and high is kept complemented so that plain shifts bring those ones.
    const uint32_t l = static_cast<uint32_t>(low) << 16;
    const uint32_t not_h = ~static_cast<uint32_t>(high) << 16;
    Renormalization r;
    r.settled = __builtin_clz(l ^ ~not_h);  // never 0: the ones below high differ from low
    const uint32_t l1 = l << r.settled;
    const uint32_t not_h1 = not_h << r.settled;
    // Places from the second bit down where low holds 1 and high 0, counted from the top.
    r.deferred = __builtin_clz(~((l1 & not_h1) << 1));
    r.low = static_cast<int32_t>(((l1 << r.deferred) & 0x7FFFFFFF) >> 16);
    r.high = static_cast<int32_t>((~(not_h1 << r.deferred) >> 16) | 0x8000);
    return r;
}

// The same doublings for a side that needs only their number and the interval they
// leave (the decoder): one count instead of two in turn. From the top, the settled
// places are those where low and high agree; the first place where they differ
// (low 0, high 1) is the first deferred doubling's exactly when the place below has
// low 1 and high 0, and so on down. So the doublings are the leading ones of
// `agree | owed << 1`, where owed marks the places with low 1 and high 0: owed is 0
// wherever the ends agree and at the first difference, and agree is 0 along the
// owed run, so the word's leading ones run through the settled places, then one
// place for each owed one below the first difference.
struct Doubled_Interval {
    int32_t shifts;  // settled + deferred, 0..16
    int32_t low, high;
};

inline Doubled_Interval doubled_interval(int32_t low, int32_t high)
{
    const uint32_t l = static_cast<uint32_t>(low) << 16;
    const uint32_t not_h = ~static_cast<uint32_t>(high) << 16;
    const uint32_t differ = l ^ ~not_h;  // the 16 ones below high differ from low
    const uint32_t owed = l & not_h;
    Doubled_Interval d;
    d.shifts = __builtin_clz(differ & ~(owed << 1));
    d.low = static_cast<int32_t>(((l << d.shifts) & 0x7FFFFFFF) >> 16);
    d.high = static_cast<int32_t>((~(not_h << d.shifts) >> 16) | 0x8000);
    return d;
}

// Bit order reversed within a byte.
inline constexpr std::array<uint8_t, 256> REVERSED_BYTE = [] {
    std::array<uint8_t, 256> table{};
    for (int32_t b = 0; b < 256; ++b)
        for (int32_t i = 0; i < 8; ++i) table[b] |= static_cast<uint8_t>(((b >> i) & 1) << (7 - i));
    return table;
}();

}  // namespace swell
