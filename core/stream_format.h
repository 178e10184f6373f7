// Layout constants of the compressed file. Each GOP block starts with a patch byte
// holding (block length - budget + 128); block 0 then carries the rate as raw
// little-endian binary32 and three coded 11-bit fields; every block has a GOP header
// of the top plane and the three means. Two bytes, 00 02, end the file.
#pragma once
#include <cstdint>

namespace swell {

inline constexpr int32_t SIZE_FIELD_BITS = 11;      // luma rows / 4 - 1, luma cols / 4 - 1, GOP count - 1
inline constexpr int32_t TOP_PLANE_BITS = 5;
inline constexpr int32_t MEAN_BYTE_BITS = 8;         // each mean as 16-bit two's complement, low byte first
inline constexpr int32_t PATCH_BIAS = 128;
inline constexpr int32_t MIN_OVERSHOOT = -128;       // what a patch byte can describe
inline constexpr int32_t MAX_OVERSHOOT = 127;

inline int32_t mean_low_byte(int32_t mean) { return mean & 0xFF; }
inline int32_t mean_high_byte(int32_t mean) { return (mean >> 8) & 0xFF; }
inline int32_t mean_from_bytes(int32_t low, int32_t high)
{
    const int32_t value = low + 256 * high;
    return value >= 32768 ? value - 65536 : value;
}

}  // namespace swell
