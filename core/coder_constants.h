// The code space of the 16-bit arithmetic coder pair.
#pragma once
#include <cstdint>

namespace swell {

inline constexpr int32_t TOP_VALUE = 65535;
inline constexpr int32_t FIRST_QUARTER = 16384;
inline constexpr int32_t HALF = 32768;
inline constexpr int32_t THIRD_QUARTER = 49152;

}  // namespace swell
