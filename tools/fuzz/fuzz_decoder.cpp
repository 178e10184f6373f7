// Fuzz target of the decoder through the library's C interface: one selector byte for
// the requested rate, one for the layout and the way the bytes arrive, then a whole
// compressed stream. Every input must end in a decoded stream of the claimed size or
// in one of the codec's errors, and pushing the stream in small pieces must give
// exactly what pulling it at once gives.
#include <cstdint>

#include "swell/swell.h"
#include "tools/fuzz/fuzz_support.h"

using namespace swell;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) return 0;
    const uint8_t selector = data[0];
    const int32_t layout = (data[1] & 1) ? SWELL_LAYOUT_422 : SWELL_LAYOUT_420;
    const size_t chunk = 1 + (data[1] >> 1);  // 1..128 bytes a push
    const std::span<const uint8_t> stream(data + 2, size - 2);

    const Decode_Outcome pulled = decode_in_memory(stream, layout, selector, 0);
    const swell_stream_info& info = pulled.info;
    if (!pulled.failed() && static_cast<int64_t>(pulled.frames.size()) !=
                                int64_t{info.gop_count} * SWELL_FRAMES_PER_GOP *
                                    swell_frame_bytes(layout, info.width, info.height))
        broken_property("decoded stream of the wrong size");
    if (pulled.status == SWELL_ERROR_INTERNAL) broken_property("internal fault");
    if (pulled.status == SWELL_ERROR_DECODER_LIMITS) return 0;
    const Decode_Outcome pushed = decode_in_memory(stream, layout, selector, chunk);
    if (pushed.status != pulled.status || pushed.frames != pulled.frames)
        broken_property("pushing the stream in pieces decodes differently from pulling it");
    return 0;
}
