// What the fuzz targets share: streams in memory, the rates a selector byte asks
// for, whole decodes, and the report of a broken property. The targets use the
// library's C interface alone.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "swell/swell.h"

namespace swell {

// The largest picture and GOP count the targets take, so that every input stays fast.
inline constexpr int64_t MAX_FUZZ_PICTURE_AREA = 128 * 128;
inline constexpr int32_t MAX_FUZZ_GOP_COUNT = 4;

// A stream held in memory, read front to back through a swell_read_function.
struct Memory_Source {
    std::span<const uint8_t> bytes;
    size_t position = 0;
    static int64_t read(void* user, uint8_t* data, size_t size);
};

// Takes everything written to it through a swell_write_function.
int append_to(void* user, const uint8_t* data, size_t size);

// 0..247 ask for (s + 1)/248 of the stored rate, 247 the stored rate itself; the
// rest are the values a command line can give that no fraction reaches.
float requested_rate_for(uint8_t selector, float stored_rate);

// The outcome of decoding a whole stream: its frames, or the status it ended with.
struct Decode_Outcome {
    std::vector<uint8_t> frames;
    int status = SWELL_OK;
    swell_stream_info info{};  // once the header was read
    bool failed() const { return status != SWELL_OK; }
};

// Decodes `stream` (of layout SWELL_LAYOUT_*) at the rate the selector asks for,
// pulling it all at once, or, with chunk > 0, pushing it in chunks of that many bytes.
Decode_Outcome decode_in_memory(std::span<const uint8_t> stream, int32_t layout, uint8_t selector, size_t chunk,
                                int32_t threads = 1);

// Ends the fuzz run with a crash report: a property of the codec was broken.
[[noreturn]] void broken_property(const char* what);

}  // namespace swell
