// Fuzz target of the decoder through the library's API: one selector byte for the
// requested rate, one for the layout and the way the bytes arrive, then a whole
// compressed stream. Every input must end in a decoded stream of the claimed size or
// in one of the codec's errors, and pushing the stream in small pieces must give
// exactly what pulling it at once gives.
#include <cstdint>

#include "tools/fuzz/fuzz_support.h"

using namespace swell;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) return 0;
    const uint8_t selector = data[0];
    const Chroma_Layout layout = (data[1] & 1) ? Chroma_Layout::yuv422 : Chroma_Layout::yuv420;
    const size_t chunk = 1 + (data[1] >> 1);  // 1..128 bytes a push
    const std::span<const uint8_t> stream(data + 2, size - 2);

    const Decode_Outcome pulled = decode_in_memory(stream, layout, selector, 0);
    const Stream_Info& info = pulled.info;
    if (!pulled.failed && static_cast<int64_t>(pulled.frames.size()) !=
                              int64_t{info.gop_count} * FRAMES_PER_GOP * frame_bytes(layout, info.height, info.width))
        broken_property("decoded stream of the wrong size");
    if (pulled.failed && pulled.error == Error_Code::internal_fault) broken_property("internal fault");
    if (pulled.failed && pulled.error == Error_Code::exceeds_decoder_limits) return 0;
    const Decode_Outcome pushed = decode_in_memory(stream, layout, selector, chunk);
    if (pushed.failed != pulled.failed || (pulled.failed && pushed.error != pulled.error) ||
        pushed.frames != pulled.frames)
        broken_property("pushing the stream in pieces decodes differently from pulling it");
    return 0;
}
