#include "tools/fuzz/fuzz_support.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace swell {

float requested_rate_for(uint8_t selector, float stored_rate)
{
    switch (selector) {
    case 248: return 0.0f;
    case 249: return -1.0f;
    case 250: return NAN;
    case 251: return INFINITY;
    case 252: return 1e30f;
    case 253: return FLT_MIN;
    case 254: return std::nextafter(stored_rate, INFINITY);
    case 255: return stored_rate / 1024.0f;
    default: return static_cast<float>(static_cast<double>(stored_rate) * (selector + 1) / 248.0);
    }
}

Decode_Outcome decode_in_memory(std::span<const uint8_t> stream, Chroma_Layout layout, uint8_t selector,
                                size_t chunk, int32_t threads)
{
    Decode_Outcome outcome;
    Decoder_Settings settings;
    settings.layout = layout;
    settings.threads = threads;
    settings.limits.max_picture_area = MAX_FUZZ_PICTURE_AREA;
    settings.limits.max_gop_count = MAX_FUZZ_GOP_COUNT;
    const Frame_Function keep = [&](int32_t, int32_t, std::span<const uint8_t> frame) {
        outcome.frames.insert(outcome.frames.end(), frame.begin(), frame.end());
    };
    try {
        Decoder decoder(settings);
        if (chunk == 0) {
            Memory_Source source{stream};
            const Read_Function read = source.reader();
            outcome.info = decoder.read_header(read);
            decoder.set_rate(requested_rate_for(selector, outcome.info.rate));
            decoder.decode_stream(read, {}, keep);
        } else {
            size_t fed = 0;
            const auto feed_more = [&] {
                if (fed == stream.size()) {
                    decoder.finish();
                    return false;
                }
                const size_t n = std::min(chunk, stream.size() - fed);
                decoder.feed(stream.subspan(fed, n));
                fed += n;
                return true;
            };
            while (!decoder.read_header()) feed_more();
            outcome.info = decoder.info();
            decoder.set_rate(requested_rate_for(selector, decoder.info().rate));
            while (!decoder.done()) {
                if (!decoder.decode_next_gop(keep) && !decoder.done() && !feed_more() && !decoder.done()) {
                    // Everything is in and the decoder still waits: it never may.
                    if (!decoder.decode_next_gop(keep) && !decoder.done()) broken_property("decoder stalled at the end");
                }
            }
        }
    } catch (const Codec_Error& error) {
        outcome.failed = true;
        outcome.error = error.code();
    }
    return outcome;
}

void broken_property(const char* what)
{
    std::fprintf(stderr, "broken property: %s\n", what);
    std::abort();
}

}  // namespace swell
