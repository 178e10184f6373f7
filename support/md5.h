// MD5 of a byte stream, for checksums of decoded video that other tools print the
// same way (one sum for the whole output, or one per frame).
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace swell {

class Md5 {
public:
    void add(std::span<const uint8_t> bytes);
    // The sum of everything added; the state is spent afterwards.
    std::array<uint8_t, 16> finish();

private:
    void add_block(const uint8_t* block);

    std::array<uint32_t, 4> state_ = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    std::array<uint8_t, 64> pending_{};
    size_t pending_size_ = 0;
    uint64_t length_ = 0;  // bytes added
};

// 32 lower-case hex digits.
std::string hex_digest(const std::array<uint8_t, 16>& digest);

// The sum of one buffer, as hex.
std::string md5_hex(std::span<const uint8_t> bytes);

}  // namespace swell
