// Fuzz target of the decoder: the input is one selector byte for the requested rate,
// then a whole compressed file. Every input must end in a decoded file of the claimed
// size or in a fatal error; anything else (a sanitizer report, a wrong output size,
// an escaped exception) is a finding.
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <memory>

#include "decoder/decoder_driver.h"
#include "tools/fuzz/fuzz_stop.h"
#include "tools/fuzz/fuzz_streams.h"

namespace {

// 0..247 ask for (s + 1)/248 of the stored rate, 247 the stored rate itself; the
// rest are the values a command line can give that no fraction reaches.
float requested_rate_for(uint8_t selector, float encoded_rate)
{
    switch (selector) {
    case 248: return 0.0f;
    case 249: return -1.0f;
    case 250: return NAN;
    case 251: return INFINITY;
    case 252: return 1e30f;
    case 253: return FLT_MIN;
    case 254: return std::nextafter(encoded_rate, INFINITY);
    case 255: return encoded_rate / 1024.0f;
    default: return static_cast<float>(static_cast<double>(encoded_rate) * (selector + 1) / 248.0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    Memory_File file = make_memory_file(data + 1, size - 1);
    auto run = std::make_unique<Decoder_Run>();
    int64_t written = 0;
    try {
        start_input_stream(run->decoder, open_memory_file(file, "rb"));
        read_stream_header(*run);
        if (static_cast<int64_t>(run->rows) * run->cols * run->gop_count <= MAX_FUZZ_LUMA_SAMPLES) {
            set_requested_rate(*run, requested_rate_for(data[0], run->decoder.encoded_rate));
            run->output.stream = open_counting_sink(&written);
            decode_gops(*run);
            std::fflush(run->output.stream);
            if (written != decoded_bytes(run->rows, run->cols, run->gop_count))
                broken_property("decoded file of the wrong size");
        }
    } catch (const Fuzz_Stop&) {
    }
    close_input(run->decoder);
    if (run->output.stream != nullptr) std::fclose(run->output.stream);
    release_memory_file(file);
    return 0;
}
