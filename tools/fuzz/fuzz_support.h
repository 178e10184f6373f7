// What the fuzz targets share: streams in memory, the rates a selector byte asks
// for, and the report of a broken property.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "swell/swell.hpp"

namespace swell {

// The largest picture and GOP count the targets take, so that every input stays fast.
inline constexpr int64_t MAX_FUZZ_PICTURE_AREA = 128 * 128;
inline constexpr int32_t MAX_FUZZ_GOP_COUNT = 4;

// A stream held in memory, read front to back.
struct Memory_Source {
    std::span<const uint8_t> bytes;
    size_t position = 0;
    size_t read(uint8_t* data, size_t size)
    {
        const size_t n = std::min(size, bytes.size() - position);
        if (n > 0) std::memcpy(data, bytes.data() + position, n);
        position += n;
        return n;
    }
    Read_Function reader()
    {
        return [this](uint8_t* data, size_t size) { return read(data, size); };
    }
};

// 0..247 ask for (s + 1)/248 of the stored rate, 247 the stored rate itself; the
// rest are the values a command line can give that no fraction reaches.
float requested_rate_for(uint8_t selector, float stored_rate);

// The outcome of decoding a whole stream: its frames, or the error it ended with.
struct Decode_Outcome {
    std::vector<uint8_t> frames;
    bool failed = false;
    Error_Code error = Error_Code::internal_fault;
    Stream_Info info;  // once the header was read
};

// Decodes `stream` at the rate the selector asks for, pulling it all at once, or,
// with chunk > 0, pushing it in chunks of that many bytes.
Decode_Outcome decode_in_memory(std::span<const uint8_t> stream, Chroma_Layout layout, uint8_t selector,
                                size_t chunk, int32_t threads = 1);

// Ends the fuzz run with a crash report: a property of the codec was broken.
[[noreturn]] void broken_property(const char* what);

}  // namespace swell
