/*
 * Computes MD5 incrementally. Bytes go through add, which hashes full 64-byte blocks at once
 * through add_block and keeps the remainder, at most 63 bytes, in pending_ for the next call, so
 * the sum does not depend on how the input is split. finish feeds the padding through that same
 * add and then writes out state_, which is why an object gives one sum. The free functions print a
 * digest as hex and wrap the whole sequence for a single buffer.
 */
#include "support/md5.h"

#include <algorithm>
#include <cstring>

namespace swell {

namespace {

// Per-step left rotations and the sines' integer parts, floor(2^32 x |sin(i + 1)|),
// as the algorithm defines them.
constexpr uint32_t SHIFTS[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

constexpr uint32_t SINES[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

uint32_t rotate_left(uint32_t x, uint32_t n)
{
    // n must be 1 to 31: at 0 the right shift would be by 32, which is undefined for a 32-bit
    // value. SHIFTS holds 4 to 23.
    return (x << n) | (x >> (32 - n));
}

}  // namespace

void Md5::add_block(const uint8_t* block)
{
    // The words are put together byte by byte, so the result does not depend on the host's byte
    // order and block needs no alignment.
    uint32_t m[16];
    for (int i = 0; i < 16; ++i)
        m[i] = uint32_t{block[4 * i]} | uint32_t{block[4 * i + 1]} << 8 | uint32_t{block[4 * i + 2]} << 16 |
               uint32_t{block[4 * i + 3]} << 24;
    uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
    for (uint32_t i = 0; i < 64; ++i) {
        uint32_t f = 0, g = 0;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (d & b) | (~d & c);
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
        }
        const uint32_t next = b + rotate_left(a + f + SINES[i] + m[g], SHIFTS[i]);
        a = d;
        d = c;
        c = b;
        b = next;
    }
    // The result is added to the earlier state instead of replacing it, which chains the block to
    // those before it.
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
}

void Md5::add(std::span<const uint8_t> bytes)
{
    length_ += bytes.size();
    const uint8_t* data = bytes.data();
    size_t size = bytes.size();
    if (pending_size_ > 0) {
        const size_t part = std::min(size, pending_.size() - pending_size_);
        std::memcpy(pending_.data() + pending_size_, data, part);
        pending_size_ += part;
        data += part;
        size -= part;
        // Until the block is full the bytes stay pending; going on would let the copy below reset
        // pending_size_ to 0 and lose them.
        if (pending_size_ < pending_.size()) return;
        add_block(pending_.data());
        pending_size_ = 0;
    }
    for (; size >= 64; data += 64, size -= 64) add_block(data);
    std::memcpy(pending_.data(), data, size);
    pending_size_ = size;
}

std::array<uint8_t, 16> Md5::finish()
{
    // 0x80, zeros to 56 bytes mod 64, then the length in bits, little-endian.
    const uint64_t bits = length_ * 8;
    uint8_t padding[72] = {0x80};
    // zeros counts the 0x80 byte too. With 3 bytes pending it is 53, and 3 + 53 + 8 fills one
    // block; with 60 pending it is 60, and the total is 128, two blocks. The largest case, 56
    // pending, needs all 72 bytes.
    const size_t zeros = (pending_size_ < 56 ? 56 : 120) - pending_size_;
    for (int i = 0; i < 8; ++i) padding[zeros + i] = static_cast<uint8_t>(bits >> (8 * i));
    // The bit count was taken beforehand because this call advances length_ as well. It ends on a
    // block boundary, so state_ is complete afterwards.
    add({padding, zeros + 8});
    std::array<uint8_t, 16> digest;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<uint8_t>(state_[i] >> (8 * j));
    return digest;
}

std::string hex_digest(const std::array<uint8_t, 16>& digest)
{
    static const char DIGITS[] = "0123456789abcdef";
    std::string text;
    for (const uint8_t byte : digest) {
        text += DIGITS[byte >> 4];
        text += DIGITS[byte & 15];
    }
    return text;
}

std::string md5_hex(std::span<const uint8_t> bytes)
{
    Md5 md5;
    md5.add(bytes);
    return hex_digest(md5.finish());
}

}  // namespace swell
