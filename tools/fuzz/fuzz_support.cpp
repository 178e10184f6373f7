/*
 * Runs a whole stream through the C decoder interface in one of two ways and collects the frames
 * and final status in a Decode_Outcome. With chunk 0 the decoder pulls its bytes from a
 * Memory_Source; otherwise decode pushes chunks whenever the decoder asks for more, then finishes
 * the stream. Both ways follow the same order: header, stream info, rate, GOPs. A decoder that
 * still wants bytes after the finish aborts the run instead of returning a status.
 */
#include "tools/fuzz/fuzz_support.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace swell {

int64_t Memory_Source::read(void* user, uint8_t* data, size_t size)
{
    Memory_Source& source = *static_cast<Memory_Source*>(user);
    // The position never passes the size, so the subtraction cannot wrap; at the end n is 0, which
    // tells the reader that the stream is over.
    const size_t n = std::min(size, source.bytes.size() - source.position);
    if (n > 0) std::memcpy(data, source.bytes.data() + source.position, n);
    source.position += n;
    return static_cast<int64_t>(n);
}

int append_to(void* user, const uint8_t* data, size_t size)
{
    std::vector<uint8_t>& out = *static_cast<std::vector<uint8_t>*>(user);
    out.insert(out.end(), data, data + size);
    return 0;
}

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
    // Selector 123 gives 124/248, half the stored rate. Selector 247 multiplies by 248 before
    // dividing, in double, so the stored rate comes back exactly.
    default: return static_cast<float>(static_cast<double>(stored_rate) * (selector + 1) / 248.0);
    }
}

// The two indices are dropped: frames lie in the buffer in the order the decoder delivers them.
static int keep_frame(void* user, int32_t, int32_t, const uint8_t* data, size_t size)
{
    return append_to(user, data, size);
}

// The decode itself: the first failing status, or SWELL_OK once every GOP is done.
static int decode(swell_stream_decoder* decoder, std::span<const uint8_t> stream, uint8_t selector, size_t chunk,
                  Decode_Outcome& outcome)
{
    int status = SWELL_OK;
    if (chunk == 0) {
        Memory_Source source{stream};
        if ((status = swell_stream_decoder_pull_header(decoder, Memory_Source::read, &source)) != SWELL_OK) return status;
        // The info is kept before the rate is set, so the outcome holds it even when the rate is
        // refused or a GOP fails.
        swell_stream_decoder_info(decoder, &outcome.info);
        if ((status = swell_stream_decoder_set_rate(decoder, requested_rate_for(selector, outcome.info.rate))) != SWELL_OK)
            return status;
        return swell_stream_decoder_decode_stream(decoder, Memory_Source::read, &source, nullptr, nullptr, keep_frame,
                                                  &outcome.frames, nullptr, nullptr);
    }
    size_t fed = 0;
    bool finished = false;
    // Pushes the next chunk, or ends the stream: false once nothing more can go in.
    const auto feed_more = [&] {
        // With 10 bytes and chunk 4 the calls send 4, 4 and 2 bytes, the fourth finishes the
        // stream, and a fifth returns SWELL_ERROR_END_OF_STREAM. That status is this lambda's own
        // signal that nothing is left, which both loops below treat as a stalled decoder.
        if (fed == stream.size()) {
            if (finished) return SWELL_ERROR_END_OF_STREAM;
            finished = true;
            return swell_stream_decoder_finish(decoder);
        }
        const size_t n = std::min(chunk, stream.size() - fed);
        const int sent = swell_stream_decoder_send(decoder, stream.data() + fed, n);
        fed += n;
        return sent;
    };
    while ((status = swell_stream_decoder_read_header(decoder)) == SWELL_ERROR_NEED_MORE_DATA) {
        const int fed_status = feed_more();
        if (fed_status == SWELL_ERROR_END_OF_STREAM) broken_property("the header waits for bytes after the end");
        if (fed_status != SWELL_OK) return fed_status;
    }
    if (status != SWELL_OK) return status;
    swell_stream_decoder_info(decoder, &outcome.info);
    if ((status = swell_stream_decoder_set_rate(decoder, requested_rate_for(selector, outcome.info.rate))) != SWELL_OK)
        return status;
    for (;;) {
        status = swell_stream_decoder_decode_next_gop(decoder, keep_frame, &outcome.frames, nullptr, nullptr);
        if (status == SWELL_ERROR_END_OF_STREAM) {
            if (!swell_stream_decoder_done(decoder)) broken_property("the end of the stream without done");
            return SWELL_OK;
        }
        // More GOPs may be ready from bytes already sent, so ask again before feeding.
        if (status == SWELL_OK) continue;
        if (status != SWELL_ERROR_NEED_MORE_DATA) return status;
        const int fed_status = feed_more();
        // Everything is in and the decoder still waits: it never may.
        if (fed_status == SWELL_ERROR_END_OF_STREAM) broken_property("decoder stalled at the end");
        if (fed_status != SWELL_OK) return fed_status;
    }
}

Decode_Outcome decode_in_memory(std::span<const uint8_t> stream, int32_t layout, uint8_t selector, size_t chunk,
                                int32_t threads)
{
    Decode_Outcome outcome;
    swell_decoder_settings settings;
    swell_decoder_default_settings(&settings);
    settings.layout = layout;
    settings.threads = threads;
    settings.max_picture_area = MAX_FUZZ_PICTURE_AREA;
    settings.max_gop_count = MAX_FUZZ_GOP_COUNT;
    swell_stream_decoder* decoder = nullptr;
    outcome.status = swell_stream_decoder_open(&decoder, &settings);
    // Decoding starts only on a successful open, and every early return inside decode still leads
    // to the close below.
    if (outcome.status == SWELL_OK) outcome.status = decode(decoder, stream, selector, chunk, outcome);
    swell_stream_decoder_close(decoder);
    return outcome;
}

void broken_property(const char* what)
{
    std::fprintf(stderr, "broken property: %s\n", what);
    std::abort();
}

}  // namespace swell
