// The framing of the compressed file, in one place: what the encoder writes around
// the code and what the decoder, the stream walker and the extractor read back.
//
//   block 0:  patch byte | rate (raw binary32, low byte first) | code: 3 size fields,
//             GOP header, planes ...
//   block n:  patch byte | code: GOP header, planes ...
//   tail:     00 02
//
// The patch byte holds (block length - budget + 128), so the chain of blocks is found
// from the stored rate and the patch bytes alone. The GOP header is the top plane and
// the three means. Two bytes end the stream: the never-patched placeholder of a next
// block, then the one byte that flushing an empty coder writes.
#pragma once
#include <cstdint>
#include <span>

#include "swell/swell.hpp"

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

// ---------------------------------------------------------------------------------
// Raw bytes: the patch byte and the rate

inline constexpr int64_t PATCH_BYTES = 1;
inline constexpr int64_t RATE_BYTES = 4;

// Bytes taken raw at the start of a block before its code: the patch byte, and in
// block 0 the rate. The tail is read as a block after the last, without a rate.
inline int64_t raw_block_bytes(bool first_block) { return first_block ? PATCH_BYTES + RATE_BYTES : PATCH_BYTES; }

// The overshoot (length - budget) a patch byte describes.
inline int32_t overshoot_of_patch(uint8_t patch) { return patch - PATCH_BIAS; }

// The length a block of `length` bytes is written with: padded with zero bytes up to
// what a patch byte can describe. A block too long for one fails with
// "overshoot_unrepresentable".
int64_t framed_block_length(int64_t length, int64_t budget);
// Sets the patch byte of a whole block, already framed_block_length() long.
void set_patch_byte(std::span<uint8_t> block, int64_t budget);

// The rate as block 0 stores it after its patch byte.
void write_rate_bytes(float rate, uint8_t out[RATE_BYTES]);
float read_rate_bytes(const uint8_t in[RATE_BYTES]);

// ---------------------------------------------------------------------------------
// Coded fields: block 0's stream header, then every block's GOP header

// Luma size and GOP count, as block 0 codes them first.
struct Stream_Fields {
    int32_t height = 0, width = 0, gop_count = 0;
};

// `put(bits, value)` codes a field of `bits` bits; `get(bits)` decodes one.
template <class Put>
void write_stream_fields(Put&& put, const Stream_Fields& fields)
{
    put(SIZE_FIELD_BITS, (fields.height >> 2) - 1);
    put(SIZE_FIELD_BITS, (fields.width >> 2) - 1);
    put(SIZE_FIELD_BITS, fields.gop_count - 1);
}

template <class Get>
Stream_Fields read_stream_fields(Get&& get)
{
    Stream_Fields fields;
    fields.height = 4 * get(SIZE_FIELD_BITS) + 4;
    fields.width = 4 * get(SIZE_FIELD_BITS) + 4;
    fields.gop_count = get(SIZE_FIELD_BITS) + 1;
    return fields;
}

template <class Put>
void write_gop_fields(Put&& put, const Gop_Header& header)
{
    put(TOP_PLANE_BITS, header.top_plane);
    for (const int32_t mean : header.means) {
        put(MEAN_BYTE_BITS, mean_low_byte(mean));
        put(MEAN_BYTE_BITS, mean_high_byte(mean));
    }
}

template <class Get>
Gop_Header read_gop_fields(Get&& get)
{
    Gop_Header header;
    header.top_plane = get(TOP_PLANE_BITS);
    for (int32_t& mean : header.means) {
        const int32_t low = get(MEAN_BYTE_BITS);
        const int32_t high = get(MEAN_BYTE_BITS);
        mean = mean_from_bytes(low, high);
    }
    return header;
}

// ---------------------------------------------------------------------------------
// The end of the stream, and what follows it

// The two bytes after the last block.
std::span<const uint8_t> stream_tail();
inline constexpr int64_t TAIL_BYTES = 2;

// What follows the tail belongs to the file, not to the stream: a decoder reads
// nothing past the tail, a stream copied as it is keeps whatever follows its tail,
// and a stream cut to a lower rate ends with its tail. Whatever the file carries
// after the tail is framed here.
//
// The trailer (its fields and operations are public, in swell.hpp): records of a u16
// tag, a u32 length and that many bytes, then a 16-byte end record: u32 length of the
// records, u32 CRC-32 of them, u16 version, u16 zero, "swlT". Little-endian throughout.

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
