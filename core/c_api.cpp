#include "core/c_api.h"

#include <exception>
#include <new>

#include "core/geometry.h"
#include "core/numeric.h"
#include "core/pipeline.h"

namespace swell {

int status_of(Error_Code code)
{
    switch (code) {
    case Error_Code::read_error: return SWELL_ERROR_READ;
    case Error_Code::write_error: return SWELL_ERROR_WRITE;
    case Error_Code::insufficient_memory: return SWELL_ERROR_OUT_OF_MEMORY;
    case Error_Code::scratch_allocation: return SWELL_ERROR_SCRATCH_MEMORY;
    case Error_Code::image_too_large: return SWELL_ERROR_IMAGE_TOO_LARGE;
    case Error_Code::rate_not_positive: return SWELL_ERROR_RATE_NOT_POSITIVE;
    case Error_Code::gop_count_out_of_range: return SWELL_ERROR_GOP_COUNT;
    case Error_Code::invalid_image_size: return SWELL_ERROR_PICTURE_SIZE;
    case Error_Code::rate_too_large: return SWELL_ERROR_RATE_TOO_LARGE;
    case Error_Code::overshoot_unrepresentable: return SWELL_ERROR_OVERSHOOT;
    case Error_Code::invalid_model_symbols: return SWELL_ERROR_MODEL_SYMBOLS;
    case Error_Code::compressed_file_too_short: return SWELL_ERROR_STREAM_TOO_SHORT;
    case Error_Code::invalid_encoded_rate: return SWELL_ERROR_STORED_RATE;
    case Error_Code::request_rate_not_positive: return SWELL_ERROR_REQUEST_NOT_POSITIVE;
    case Error_Code::request_rate_too_large: return SWELL_ERROR_REQUEST_TOO_LARGE;
    case Error_Code::invalid_dimension: return SWELL_ERROR_STREAM_DIMENSION;
    case Error_Code::block_shorter_than_one_byte: return SWELL_ERROR_BLOCK_SHORTER_THAN_ONE_BYTE;
    case Error_Code::block_shorter_than_header: return SWELL_ERROR_BLOCK_SHORTER_THAN_HEADER;
    case Error_Code::block_outside_file: return SWELL_ERROR_BLOCK_OUTSIDE_STREAM;
    case Error_Code::end_of_file_reached: return SWELL_ERROR_END_OF_DATA;
    case Error_Code::exceeds_decoder_limits: return SWELL_ERROR_DECODER_LIMITS;
    case Error_Code::invalid_thread_count: return SWELL_ERROR_THREAD_COUNT;
    case Error_Code::invalid_argument: return SWELL_ERROR_INVALID_ARGUMENT;
    case Error_Code::internal_fault: return SWELL_ERROR_INTERNAL;
    }
    return SWELL_ERROR_INTERNAL;
}

int status_of_current_exception()
{
    try {
        throw;
    } catch (const Codec_Error& e) {
        return status_of(e.code());
    } catch (const std::bad_alloc&) {
        return SWELL_ERROR_OUT_OF_MEMORY;
    } catch (...) {
        return SWELL_ERROR_INTERNAL;
    }
}

// The codes of swell.h, each with the library error whose message it shows.
static bool code_of_status(int status, Error_Code& code)
{
    switch (status) {
    case SWELL_ERROR_INVALID_ARGUMENT: code = Error_Code::invalid_argument; return true;
    case SWELL_ERROR_OUT_OF_MEMORY: code = Error_Code::insufficient_memory; return true;
    case SWELL_ERROR_INTERNAL: code = Error_Code::internal_fault; return true;
    case SWELL_ERROR_READ: code = Error_Code::read_error; return true;
    case SWELL_ERROR_WRITE: code = Error_Code::write_error; return true;
    case SWELL_ERROR_SCRATCH_MEMORY: code = Error_Code::scratch_allocation; return true;
    case SWELL_ERROR_IMAGE_TOO_LARGE: code = Error_Code::image_too_large; return true;
    case SWELL_ERROR_RATE_NOT_POSITIVE: code = Error_Code::rate_not_positive; return true;
    case SWELL_ERROR_GOP_COUNT: code = Error_Code::gop_count_out_of_range; return true;
    case SWELL_ERROR_PICTURE_SIZE: code = Error_Code::invalid_image_size; return true;
    case SWELL_ERROR_RATE_TOO_LARGE: code = Error_Code::rate_too_large; return true;
    case SWELL_ERROR_OVERSHOOT: code = Error_Code::overshoot_unrepresentable; return true;
    case SWELL_ERROR_MODEL_SYMBOLS: code = Error_Code::invalid_model_symbols; return true;
    case SWELL_ERROR_STREAM_TOO_SHORT: code = Error_Code::compressed_file_too_short; return true;
    case SWELL_ERROR_STORED_RATE: code = Error_Code::invalid_encoded_rate; return true;
    case SWELL_ERROR_REQUEST_NOT_POSITIVE: code = Error_Code::request_rate_not_positive; return true;
    case SWELL_ERROR_REQUEST_TOO_LARGE: code = Error_Code::request_rate_too_large; return true;
    case SWELL_ERROR_STREAM_DIMENSION: code = Error_Code::invalid_dimension; return true;
    case SWELL_ERROR_BLOCK_SHORTER_THAN_ONE_BYTE: code = Error_Code::block_shorter_than_one_byte; return true;
    case SWELL_ERROR_BLOCK_SHORTER_THAN_HEADER: code = Error_Code::block_shorter_than_header; return true;
    case SWELL_ERROR_BLOCK_OUTSIDE_STREAM: code = Error_Code::block_outside_file; return true;
    case SWELL_ERROR_END_OF_DATA: code = Error_Code::end_of_file_reached; return true;
    case SWELL_ERROR_DECODER_LIMITS: code = Error_Code::exceeds_decoder_limits; return true;
    case SWELL_ERROR_THREAD_COUNT: code = Error_Code::invalid_thread_count; return true;
    default: return false;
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

void Pool_Use::open(swell_thread_pool* shared, int32_t threads)
{
    const int32_t count = resolve_thread_count(threads);
    if (shared != nullptr) {
        pool_ = shared;
        return;
    }
    own_ = std::make_unique<swell_thread_pool>(count);
    pool_ = own_.get();
}

}  // namespace swell

extern "C" {

const char* swell_version(void)
{
    return SWELL_VERSION_STRING;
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
    if (!swell::code_of_status(status, code)) return "unknown error";
    return swell::message_of(code);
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
    return swell::guarded([&] {
        *pool = new swell_thread_pool(swell::resolve_thread_count(threads));
        return SWELL_OK;
    });
}

void swell_thread_pool_close(swell_thread_pool* pool)
{
    delete pool;
}

int swell_plane_size(int32_t layout, int32_t width, int32_t height, int32_t plane, int32_t* plane_width,
                     int32_t* plane_height)
{
    swell::Chroma_Layout chroma;
    if (!swell::layout_of(layout, chroma) || plane < 0 || plane > 2 || width < 0 || height < 0)
        return SWELL_ERROR_INVALID_ARGUMENT;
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
