// The trailer after the stream's tail: its records, its end record and its CRC. The
// stream itself never depends on it; see the public header for the layout.
#pragma once
#include <cstdint>
#include <span>

namespace swell {

// Record tags; a reader skips any other.
enum class Trailer_Tag : uint16_t {
    layout = 1,
    frame_rate = 2,
    frame_count = 3,
    picture_size = 4,
    gop_index = 5,
    sample_aspect = 6,
    colour_range = 7,
};

inline constexpr int64_t TRAILER_RECORD_HEADER_BYTES = 6;  // u16 tag, u32 length
inline constexpr int64_t INDEX_ENTRY_BYTES = 12;           // u64 offset, u32 length
inline constexpr uint8_t TRAILER_MAGIC[4] = {'s', 'w', 'l', 'T'};

// CRC-32 with the zlib polynomial (reflected 0xEDB88320, all ones in and out).
uint32_t crc32_of(std::span<const uint8_t> bytes);

}  // namespace swell
