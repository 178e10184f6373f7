#include "core/stream_format.h"

#include <algorithm>
#include <cstring>

#include "core/codec_error.h"

namespace swell {

int64_t framed_block_length(int64_t length, int64_t budget)
{
    // A block whose planes ran out far below its budget is padded until its patch
    // byte can describe it; one that overshoots too far cannot be described at all.
    const int64_t framed = std::max(length, budget + MIN_OVERSHOOT);
    if (framed - budget > MAX_OVERSHOOT) fail(Error_Code::overshoot_unrepresentable);
    return framed;
}

void set_patch_byte(std::span<uint8_t> block, int64_t budget)
{
    const int64_t overshoot = static_cast<int64_t>(block.size()) - budget;
    if (block.empty() || overshoot < MIN_OVERSHOOT || overshoot > MAX_OVERSHOOT) fail(Error_Code::internal_fault);
    block[0] = static_cast<uint8_t>(overshoot + PATCH_BIAS);
}

void write_rate_bytes(float rate, uint8_t out[RATE_BYTES])
{
    uint32_t bits;
    std::memcpy(&bits, &rate, sizeof bits);
    for (int32_t i = 0; i < RATE_BYTES; ++i) out[i] = static_cast<uint8_t>(bits >> (8 * i));
}

float read_rate_bytes(const uint8_t in[RATE_BYTES])
{
    uint32_t bits = 0;
    for (int32_t i = 0; i < RATE_BYTES; ++i) bits |= static_cast<uint32_t>(in[i]) << (8 * i);
    float rate;
    std::memcpy(&rate, &bits, sizeof rate);
    return rate;
}

std::span<const uint8_t> stream_tail()
{
    static const uint8_t TAIL[TAIL_BYTES] = {0x00, 0x02};
    return TAIL;
}

}  // namespace swell
