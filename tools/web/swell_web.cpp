// The decoder as the browser player calls it, over the library's C interface: one
// handle per WebAssembly instance (one per worker), the stream information from the
// file's first 16 bytes, and any GOP decoded from a prefix of its block at any byte
// budget, into one buffer of 16 frames cropped to the picture size. Every failure is
// the library's negative status, whose message swell_web_error_message gives.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "swell/swell.h"

#ifdef __EMSCRIPTEN__
#include <emscripten/emscripten.h>
#define WEB_API extern "C" EMSCRIPTEN_KEEPALIVE
#else
#define WEB_API extern "C"
#endif

namespace {

constexpr int32_t FRAMES = 16;

struct Web_Decoder {
    int64_t max_area = 0;
    int32_t layout = -1;  // of the open decoder
    swell_decoder* decoder = nullptr;
    std::vector<uint8_t> frames;  // 16 frames at the coded size, when the picture is cropped
};

// A decoder for the layout, opened again when it changes.
int open_for(Web_Decoder& web, int32_t layout)
{
    if (web.decoder != nullptr && web.layout == layout) return SWELL_OK;
    swell_decoder_close(web.decoder);
    web.decoder = nullptr;
    swell_decoder_settings settings;
    swell_decoder_default_settings(&settings);
    settings.layout = layout;
    settings.threads = 1;  // a WebAssembly instance has no threads
    settings.max_picture_area = web.max_area;
    const int status = swell_decoder_open(&web.decoder, &settings);
    web.layout = status == SWELL_OK ? layout : -1;
    return status;
}

// The 16 pictures of packed frames of width x height at `to`.
void packed_pictures(int32_t layout, int32_t width, int32_t height, uint8_t* to, swell_picture* pictures)
{
    for (int32_t f = 0; f < FRAMES; ++f) {
        for (int32_t p = 0; p < 3; ++p) {
            int32_t w = 0, h = 0;
            swell_plane_size(layout, width, height, p, &w, &h);
            pictures[f].data[p] = to;
            pictures[f].stride[p] = w;
            to += int64_t{w} * h;
        }
    }
}

}  // namespace

// Picture area (luma samples) above which a stream is refused; 0: no bound.
WEB_API Web_Decoder* swell_web_open(double max_area)
{
    Web_Decoder* web = new Web_Decoder;
    web->max_area = static_cast<int64_t>(max_area);
    return web;
}

WEB_API void swell_web_close(Web_Decoder* web)
{
    if (web == nullptr) return;
    swell_decoder_close(web->decoder);
    delete web;
}

WEB_API const char* swell_web_error_message(int status)
{
    return swell_error_message(status);
}

// From the stream's first bytes (16, or the whole stream if shorter): luma height,
// width, GOP count and the stored budget in out[0..3], the stored rate in *rate.
WEB_API int swell_web_stream_info(const uint8_t* head, int32_t size, double* out, float* rate)
{
    swell_stream_info info;
    const int status = swell_read_stream_info(head, static_cast<size_t>(size), &info);
    if (status != SWELL_OK) return status == SWELL_ERROR_NEED_MORE_DATA ? SWELL_ERROR_STREAM_TOO_SHORT : status;
    out[0] = info.height;
    out[1] = info.width;
    out[2] = info.gop_count;
    out[3] = static_cast<double>(info.gop_budget);
    *rate = info.rate;
    return SWELL_OK;
}

WEB_API double swell_web_bytes_for_budget(double length, double budget)
{
    return static_cast<double>(swell_bytes_for_budget(static_cast<int64_t>(length), static_cast<int64_t>(budget)));
}

// Decodes GOP `gop_index` at `budget` from the first `available` bytes of its block
// (patch byte first), at least bytes_for_budget(its length, budget) of them. Writes 16
// frames of width x height (at most the coded size; chroma rounded up), each Y then U
// then V, to `out`. `length` is the whole block's length, which the library reads
// from the patch byte.
WEB_API int swell_web_decode_gop(Web_Decoder* web, const uint8_t* head, int32_t head_size, int32_t layout,
                                 int32_t gop_index, const uint8_t* block, double available, double /*length*/,
                                 double budget, int32_t width, int32_t height, uint8_t* out)
{
    if (web == nullptr) return SWELL_ERROR_INVALID_ARGUMENT;
    swell_stream_info info;
    int status = swell_read_stream_info(head, static_cast<size_t>(head_size), &info);
    if (status != SWELL_OK) return status;
    if (width < 1 || height < 1 || width > info.width || height > info.height) return SWELL_ERROR_INVALID_ARGUMENT;
    status = open_for(*web, layout);
    if (status != SWELL_OK) return status;

    const bool cropped = width != info.width || height != info.height;
    if (cropped) web->frames.resize(static_cast<size_t>(FRAMES * swell_frame_bytes(layout, info.width, info.height)));
    swell_picture pictures[FRAMES];
    packed_pictures(layout, info.width, info.height, cropped ? web->frames.data() : out, pictures);
    status = swell_decode_gop(web->decoder, &info, gop_index, block, static_cast<size_t>(available),
                              static_cast<int64_t>(budget), pictures);
    if (status != SWELL_OK || !cropped) return status;

    swell_picture target[FRAMES];
    packed_pictures(layout, width, height, out, target);
    for (int32_t f = 0; f < FRAMES; ++f) {
        for (int32_t p = 0; p < 3; ++p) {
            int32_t w = 0, h = 0;
            swell_plane_size(layout, width, height, p, &w, &h);
            for (int32_t r = 0; r < h; ++r)
                std::memcpy(target[f].data[p] + r * target[f].stride[p],
                            pictures[f].data[p] + r * pictures[f].stride[p], static_cast<size_t>(w));
        }
    }
    return SWELL_OK;
}
