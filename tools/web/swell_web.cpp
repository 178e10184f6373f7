// The decoder as the browser player calls it: one handle per WebAssembly instance
// (one per worker), the stream information from the file's first 16 bytes, and any
// GOP decoded from a prefix of its block at any byte budget, into one buffer of 16
// frames cropped to the picture size. Plain C entry points, so that JavaScript can
// call them; every failure is a negative status with its message.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "core/codec_error.h"
#include "core/stream_format.h"
#include "decoder/gop_decoder.h"
#include "decoder/stream_reader.h"
#include "swell/swell.hpp"

#ifdef __EMSCRIPTEN__
#include <emscripten/emscripten.h>
#define WEB_API extern "C" EMSCRIPTEN_KEEPALIVE
#else
#define WEB_API extern "C"
#endif

namespace {

struct Web_Decoder {
    int64_t max_area = 0;
    swell::Decoder_Job job;
    std::vector<uint8_t> frame;
};

int status_of(swell::Error_Code code)
{
    return -1 - static_cast<int>(code);
}

template <class Body>
int guarded(Body&& body)
{
    try {
        body();
        return 0;
    } catch (const swell::Codec_Error& error) {
        return status_of(error.code());
    } catch (const std::bad_alloc&) {
        return status_of(swell::Error_Code::insufficient_memory);
    } catch (...) {
        return status_of(swell::Error_Code::internal_fault);
    }
}

swell::Stream_Info read_info(const uint8_t* head, int32_t size)
{
    swell::Stream_Walker walker;
    walker.feed(head, static_cast<size_t>(std::max(size, 0)));
    walker.finish();
    walker.read_header();
    return walker.info();
}

swell::Chroma_Layout layout_of(int32_t layout)
{
    return layout == 1 ? swell::Chroma_Layout::yuv422 : swell::Chroma_Layout::yuv420;
}

}  // namespace

// Picture area (luma samples) above which a stream is refused; 0: no bound.
WEB_API Web_Decoder* swell_web_open(double max_area)
{
    Web_Decoder* decoder = new (std::nothrow) Web_Decoder;
    if (decoder != nullptr) decoder->max_area = static_cast<int64_t>(max_area);
    return decoder;
}

WEB_API void swell_web_close(Web_Decoder* decoder)
{
    delete decoder;
}

WEB_API const char* swell_web_error_message(int status)
{
    if (status >= 0 || status < status_of(swell::Error_Code::internal_fault)) return "unknown error";
    return swell::message_of(static_cast<swell::Error_Code>(-1 - status));
}

// From the stream's first bytes (16, or the whole stream if shorter): luma height,
// width, GOP count and the stored budget in out[0..3], the stored rate in *rate.
WEB_API int swell_web_stream_info(const uint8_t* head, int32_t size, double* out, float* rate)
{
    return guarded([&] {
        const swell::Stream_Info info = read_info(head, size);
        out[0] = info.height;
        out[1] = info.width;
        out[2] = info.gop_count;
        out[3] = static_cast<double>(info.gop_budget);
        *rate = info.rate;
    });
}

// Bytes of a block of `length` bytes that decoding it at `budget` needs: the decoder
// fetches at most that far, and bytes after them read as the end of the stream.
WEB_API double swell_web_bytes_for_budget(double length, double budget)
{
    return static_cast<double>(
        std::min(static_cast<int64_t>(length), swell::fetch_bound(static_cast<int64_t>(budget))));
}

// Decodes GOP `gop_index` at `budget` (at most the stored one) from the first
// `available` bytes of its block (patch byte first; `length` is the whole block's
// length), at least bytes_for_budget of them. Writes 16 frames of width x height (at
// most the coded size; chroma rounded up), Y then U then V each, to `out`.
WEB_API int swell_web_decode_gop(Web_Decoder* decoder, const uint8_t* head, int32_t head_size, int32_t layout,
                                 int32_t gop_index, const uint8_t* block, double available, double length,
                                 double budget, int32_t width, int32_t height, uint8_t* out)
{
    return guarded([&] {
        if (decoder == nullptr || block == nullptr || available < 1) swell::fail(swell::Error_Code::invalid_argument);
        const swell::Stream_Info info = read_info(head, head_size);
        if (decoder->max_area > 0 && int64_t{info.height} * info.width > decoder->max_area)
            swell::fail(swell::Error_Code::exceeds_decoder_limits);
        if (gop_index < 0 || gop_index >= info.gop_count || budget > static_cast<double>(info.gop_budget) ||
            width < 1 || height < 1 || width > info.width || height > info.height)
            swell::fail(swell::Error_Code::invalid_argument);
        const int64_t need = static_cast<int64_t>(swell_web_bytes_for_budget(length, budget));
        if (static_cast<int64_t>(available) < need) swell::fail(swell::Error_Code::invalid_argument);

        swell::Decoder_Context context;
        const swell::Chroma_Layout chroma = layout_of(layout);
        context.geometry = swell::picture_geometry(chroma, info.height, info.width);
        context.gop_count = info.gop_count;
        context.encoded_rate = info.rate;
        context.encoded_budget = info.gop_budget;
        context.requested_budget = static_cast<int64_t>(budget);

        swell::Block_Window window;
        window.block.gop_index = gop_index;
        window.block.length = static_cast<int64_t>(length);
        window.block.overshoot = static_cast<int32_t>(window.block.length - info.gop_budget);
        window.gop_patch = block[0] - swell::PATCH_BIAS;
        window.bytes.assign(block, block + need);
        window.ends_stream = true;  // bytes past the prefix read as the end of the stream
        swell::Decoder_Job& job = decoder->job;
        job.decoder.past_end_limit = INT32_MAX;
        swell::decode_block(context, job, window);
        job.error.rethrow_if_any();

        const int64_t coded_bytes = swell::frame_bytes(chroma, info.height, info.width);
        decoder->frame.resize(static_cast<size_t>(coded_bytes));
        uint8_t* to = out;
        for (int32_t f = 0; f < swell::FRAMES_PER_GOP; ++f) {
            swell::decoded_frame(job, f, decoder->frame.data());
            const uint8_t* plane = decoder->frame.data();
            for (int32_t p = 0; p < 3; ++p) {
                const swell::Plane_Size coded = swell::plane_size(chroma, info.height, info.width, p);
                const int32_t cols = p == 0 ? width : (width + 1) / 2;
                const int32_t rows = p == 0 || chroma == swell::Chroma_Layout::yuv422 ? height : (height + 1) / 2;
                for (int32_t r = 0; r < rows; ++r, to += cols) std::memcpy(to, plane + int64_t{r} * coded.width, cols);
                plane += coded.samples();
            }
        }
    });
}
