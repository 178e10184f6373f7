/*
 * Implements the general part of the C interface: version, messages, default settings, thread
 * pools and size queries, plus helpers that other C entry points share. Library failures travel as
 * exceptions, and a call wrapped in guarded ends in status_of_current_exception, so the caller
 * gets a number instead. Pool_Use::open should come before the first run, because a handle's own
 * pool takes its thread count then and keeps it.
 */
#include "core/c_api.h"

#include <exception>
#include <new>

#include "core/engine.h"
#include "core/geometry.h"
#include "core/numeric.h"
#include "core/pipeline.h"

namespace swell {

int status_of_current_exception()
{
    try {
        // Rethrows the exception being handled so that the clauses below can sort it by type; with
        // none in flight, a bare throw ends the program through std::terminate.
        throw;
    } catch (const Codec_Error& e) {
        return status_of(e.code());
    } catch (const std::bad_alloc&) {
        return SWELL_ERROR_OUT_OF_MEMORY;
    } catch (...) {
        return SWELL_ERROR_INTERNAL;
    }
}

bool layout_of(int32_t value, Chroma_Layout& layout)
{
    if (value == SWELL_LAYOUT_420) {
        layout = Chroma_Layout::yuv420;
    } else if (value == SWELL_LAYOUT_422) {
        layout = Chroma_Layout::yuv422;
    } else {
        return false;
    }
    return true;
}

void fill_stream_info(const Stream_Info& from, swell_stream_info& to)
{
    to = swell_stream_info{};
    to.width = from.width;
    to.height = from.height;
    to.gop_count = from.gop_count;
    to.rate = from.rate;
    to.gop_budget = from.gop_budget;
}

void Pool_Use::open(swell_thread_pool* shared, int32_t threads)
{
    threads_ = resolve_thread_count(threads);
    shared_ = shared;
}

swell_thread_pool& Pool_Use::pool()
{
    if (shared_ != nullptr) return *shared_;
    // Concurrent first runs wait here while one of them builds the pool; if the constructor
    // throws, the flag stays unset and a later call tries again.
    std::call_once(started_, [this] { own_ = std::make_unique<swell_thread_pool>(threads_); });
    return *own_;
}

}  // namespace swell

extern "C" {

const char* swell_version(void)
{
    return SWELL_VERSION_STRING;
}

int32_t swell_default_thread_count(void)
{
    return swell::engine::default_thread_count();
}

const char* swell_error_message(int status)
{
    switch (status) {
    case SWELL_OK: return "success";
    case SWELL_ERROR_NEED_MORE_DATA: return "more stream data is needed";
    case SWELL_ERROR_END_OF_STREAM: return "end of stream";
    default: break;
    }
    swell::Error_Code code{};
    if (!swell::error_code_of(status, code)) return "unknown error";
    return swell::engine::message_of(code);
}

void swell_encoder_default_settings(swell_encoder_settings* settings)
{
    if (settings == nullptr) return;
    *settings = swell_encoder_settings{};
    settings->layout = SWELL_LAYOUT_420;
    settings->threads = 1;
    settings->fill = SWELL_FILL_REPEAT;
    settings->trailer = 0;
}

void swell_decoder_default_settings(swell_decoder_settings* settings)
{
    if (settings == nullptr) return;
    *settings = swell_decoder_settings{};
    settings->layout = SWELL_LAYOUT_420;
    settings->threads = 1;
}

}  // extern "C"

extern "C" {

int swell_thread_pool_open(swell_thread_pool** pool, int32_t threads)
{
    if (pool == nullptr) return SWELL_ERROR_INVALID_ARGUMENT;
    *pool = nullptr;
    // The caller's pointer was cleared first, so if resolving the count or starting the pool
    // throws, it holds null, which swell_thread_pool_close accepts.
    return swell::guarded([&] {
        *pool = new swell_thread_pool(swell::resolve_thread_count(threads));
        return SWELL_OK;
    });
}

void swell_thread_pool_close(swell_thread_pool* pool)
{
    // A Pool_Use opened on this pool keeps just the raw pointer, so its handle must be finished
    // before the pool is closed.
    delete pool;
}

int swell_plane_size(int32_t layout, int32_t width, int32_t height, int32_t plane, int32_t* plane_width,
                     int32_t* plane_height)
{
    swell::Chroma_Layout chroma;
    if (!swell::layout_of(layout, chroma) || plane < 0 || plane > 2 || width < 0 || height < 0)
        return SWELL_ERROR_INVALID_ARGUMENT;
    // The library takes height before width, the reverse of the C parameters; mixing them up would
    // still compile.
    const swell::Plane_Size size = swell::plane_size(chroma, height, width, plane);
    if (plane_width != nullptr) *plane_width = size.width;
    if (plane_height != nullptr) *plane_height = size.height;
    return SWELL_OK;
}

int64_t swell_frame_bytes(int32_t layout, int32_t width, int32_t height)
{
    swell::Chroma_Layout chroma;
    if (!swell::layout_of(layout, chroma) || width < 0 || height < 0) return 0;
    return swell::frame_bytes(chroma, height, width);
}

int64_t swell_gop_budget(int32_t width, int32_t height, float rate)
{
    return swell::gop_budget_for(height, width, rate);
}

}  // extern "C"
