// swell: a rate-scalable wavelet video codec. The C++ interface (swell.h is the C one).
//
// A stream is a sequence of GOP blocks, one per group of 16 frames, each coded bit
// plane by bit plane up to a byte budget, then two tail bytes. A stream encoded at a
// rate can be decoded at that rate or at any lower one: the decoder stops every block
// at the lower budget and skips the rest of it.
//
// Everything here is in namespace swell. Errors are thrown as Codec_Error, which
// carries one of the library's codes and its message; the library never prints and
// never ends the process. Progress is reported through a callback.
//
// Callbacks: whatever a callback throws reaches the caller unchanged (from any thread
// of a run), and ends the run there. Block, frame and progress callbacks are called
// one at a time, in GOP (and frame) order; read callbacks one at a time, in stream order.
#pragma once
#include "swell/swell.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace swell {

// SWELL_VERSION_STRING of the library's build, "X.Y.Z".
inline const char* version()
{
    return swell_version();
}

// The threads a run uses when asked for 0: the CPUs the process may run on (its
// affinity mask), at most 256.
inline int32_t default_thread_count()
{
    return swell_default_thread_count();
}

// ---------------------------------------------------------------------------------
// Picture geometry

// The stream does not record its layout: a stream is decoded with the layout it was
// encoded with, which a file's trailer may record (see the end of this header).
enum class Chroma_Layout {
    yuv420,  // chroma half as tall and half as wide as luma
    yuv422,  // chroma as tall as luma, half as wide
};

inline constexpr int32_t FRAMES_PER_GOP = 16;
inline constexpr int32_t MIN_LUMA_SIZE = 32;    // height and width: multiples of 8 from 32 ...
inline constexpr int32_t MAX_LUMA_SIZE = 8192;  // ... to 8192
inline constexpr int32_t MAX_GOP_COUNT = 2048;

struct Plane_Size {
    int32_t height = 0;
    int32_t width = 0;
    int64_t samples() const { return int64_t{height} * width; }
    bool operator==(const Plane_Size&) const = default;
};

// Plane 0 is Y, 1 is U, 2 is V; raw frames hold Y, then U, then V, row by row, one
// byte per sample. Chroma of an odd width (or, for 4:2:0, height) is rounded up, as
// Y4M has it.
inline Plane_Size plane_size(Chroma_Layout layout, int32_t height, int32_t width, int32_t plane)
{
    if (plane == 0) return {height, width};
    // Rounded up for odd sides; the coded sizes are all even, where this is the shift.
    return {layout == Chroma_Layout::yuv420 ? (height + 1) / 2 : height, (width + 1) / 2};
}

inline int64_t frame_bytes(Chroma_Layout layout, int32_t height, int32_t width)
{
    return plane_size(layout, height, width, 0).samples() + 2 * plane_size(layout, height, width, 1).samples();
}

// The side a picture side is coded at: the next multiple of 8, at least 32 (for 1 to 8192).
inline int32_t coded_size_for(int32_t n)
{
    const int32_t rounded = (n + 7) / 8 * 8;
    return rounded < MIN_LUMA_SIZE ? MIN_LUMA_SIZE : rounded;
}

// floor(2 x height x width x rate) - 1, in double from the float rate: the byte
// budget of every GOP block at that rate (may be negative for tiny rates).
inline int64_t gop_budget_for(int32_t height, int32_t width, float rate)
{
    // Multiplied in this order, every intermediate product is exact; the truncation
    // clamps to +-2^62 and gives 0 for NaN, so that no rate makes it undefined.
    const double product =
        static_cast<double>(height) * static_cast<double>(rate) * 0.125 * static_cast<double>(width) * 16.0;
    constexpr double LIMIT = 4611686018427387904.0;  // 2^62
    int64_t whole = 0;
    if (product >= LIMIT) {
        whole = INT64_C(4611686018427387904);
    } else if (product <= -LIMIT) {
        whole = -INT64_C(4611686018427387904);
    } else if (product == product) {
        whole = static_cast<int64_t>(product);
    }
    return whole - 1;
}

// ---------------------------------------------------------------------------------
// Errors

enum class Error_Code {
    read_error,                 // thrown by a read function
    write_error,                // thrown by a write or block function
    insufficient_memory,
    scratch_allocation,         // a transform's line buffer
    image_too_large,            // encoder settings: height or width above MAX_LUMA_SIZE
    rate_not_positive,          // ... a rate that is not above 0
    gop_count_out_of_range,     // ... a GOP count outside 1..MAX_GOP_COUNT
    invalid_image_size,         // ... height or width not a multiple of 8 from MIN_LUMA_SIZE
    rate_too_large,             // ... a GOP budget beyond 32 bits
    overshoot_unrepresentable,  // a block overshoots its budget by more than a patch byte holds
    invalid_model_symbols,      // cannot happen with the codec's own models
    compressed_file_too_short,  // the stream ends inside its header
    invalid_encoded_rate,       // the stored rate is one no encoder writes
    request_rate_not_positive,  // a decoding or extraction rate that is not above 0
    request_rate_too_large,     // ... above the stored rate
    invalid_dimension,          // the stream's picture size is one no encoder writes
    block_shorter_than_one_byte,
    block_shorter_than_header,
    block_outside_file,
    end_of_file_reached,        // a block's coded data runs past the end of the stream
    exceeds_decoder_limits,
    invalid_thread_count,       // a thread count outside 0..256
    invalid_argument,           // an API call outside its contract (a wrong buffer size, ...)
    internal_fault,             // a broken invariant of the library itself
    stopped_by_callback,        // a C callback asked the run to stop
};

// The C interface's status for a library error, and back.
inline int status_of(Error_Code code)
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
    case Error_Code::stopped_by_callback: return SWELL_ERROR_CALLBACK;
    }
    return SWELL_ERROR_INTERNAL;
}

inline bool error_code_of(int status, Error_Code& code)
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
    case SWELL_ERROR_CALLBACK: code = Error_Code::stopped_by_callback; return true;
    default: return false;
    }
}

// The library's message for a code, e.g. "corrupt stream: GOP block outside the file".
inline const char* message_of(Error_Code code)
{
    return swell_error_message(status_of(code));
}

class Codec_Error : public std::exception {
public:
    explicit Codec_Error(Error_Code code) : code_(code) {}
    Error_Code code() const { return code_; }
    int status() const { return status_of(code_); }
    // message_of(code()), through the C interface, so that the class needs no more
    // of the library than its exported names.
    const char* what() const noexcept override { return swell_error_message(status_of(code_)); }

private:
    Error_Code code_;
};

// ---------------------------------------------------------------------------------
// Byte streams

// Fills up to `size` bytes and returns how many it gave, 0 only once the stream has
// ended (more than `size` is an invalid_argument). Throws Codec_Error (read_error) on
// failure.
using Read_Function = std::function<size_t(uint8_t* data, size_t size)>;
// Moves forward over up to `count` bytes without reading them and returns how many it
// passed, fewer only at the end of the stream; returns -1 when it cannot (a pipe),
// and the bytes are read and dropped instead. May be left empty.
using Skip_Function = std::function<int64_t(int64_t count)>;
// Takes all `size` bytes or throws Codec_Error (write_error).
using Write_Function = std::function<void(const uint8_t* data, size_t size)>;

// What a run has done so far. `started` is reported in GOP order just before a GOP's
// result is written (or its error thrown), `finished` right after it was written.
struct Progress {
    enum class Stage { started, finished };
    Stage stage = Stage::started;
    int32_t gop_index = 0;
    int32_t gop_count = 0;    // 0 while unknown
    int64_t bytes = 0;        // stream bytes written (encoder) or read (decoder) so far
    int64_t frames_done = 0;  // frames coded or decoded so far
};
using Progress_Function = std::function<void(const Progress&)>;

// One finished GOP block, valid during the call.
using Block_Function = std::function<void(int32_t gop_index, std::span<const uint8_t> block)>;

// ---------------------------------------------------------------------------------
// Statuses and callbacks across the C interface

// Throws the Codec_Error of a failed status; returns the others.
inline int check_status(int status)
{
    if (status < 0 && status != SWELL_ERROR_NEED_MORE_DATA && status != SWELL_ERROR_END_OF_STREAM) {
        Error_Code code = Error_Code::internal_fault;
        error_code_of(status, code);
        throw Codec_Error(code);
    }
    return status;
}

// C callbacks over C++ ones. A Callback holds the C++ function (which may be empty)
// and the first exception it threw: its trampoline, given to the C call with the
// Callback as `user`, keeps that exception and returns the C failure value, and once
// the C call has returned, checked() throws the kept exception unchanged or else the
// status's Codec_Error. A trampoline may name the status its failure turns into
// (SWELL_ERROR_READ for a read function, ...): then the exception is thrown only when
// the call ended with that status, so that a run ended by an earlier GOP's error
// reports that error, as it would with the C++ callback's exception inside it. The
// library calls a call's callbacks one at a time, so one slot per Callback is enough.
namespace detail {

template <typename Function>
class Callback {
public:
    explicit Callback(const Function& function) : function_(function) {}
    Callback(const Callback&) = delete;
    Callback& operator=(const Callback&) = delete;

    bool empty() const { return !function_; }
    const Function& function() const { return function_; }

    // Runs `body` (which calls function()); returns `failure` once it throws. The
    // exception is thrown again by checked() after a call that ended with `status`
    // (0: with any failure).
    template <typename Result, typename Body>
    Result guard(Result failure, Body&& body, int status = 0) noexcept
    {
        try {
            return body();
        } catch (...) {
            if (!error_) {
                error_ = std::current_exception();
                status_ = status;
            }
            return failure;
        }
    }
    void rethrow(int status) const
    {
        if (error_ && (status_ == 0 || status_ == status)) std::rethrow_exception(error_);
    }
    const std::exception_ptr& error() const { return error_; }

private:
    const Function& function_;
    std::exception_ptr error_;
    int status_ = 0;
};

// The status of a C call made with these callbacks, or what one of them threw.
template <typename Kept>
void rethrow_kept(const Kept& kept, int status)
{
    if constexpr (requires { kept.rethrow(status); }) {
        kept.rethrow(status);
    } else {
        kept.rethrow();
    }
}

template <typename... Callbacks>
int checked(int status, const Callbacks&... callbacks)
{
    if (status < 0) (rethrow_kept(callbacks, status), ...);
    return check_status(status);
}

inline int64_t read_trampoline(void* user, uint8_t* data, size_t size)
{
    auto& callback = *static_cast<Callback<Read_Function>*>(user);
    return callback.guard(
        int64_t{-1}, [&] { return static_cast<int64_t>(callback.function()(data, size)); }, SWELL_ERROR_READ);
}

inline int write_trampoline(void* user, const uint8_t* data, size_t size)
{
    auto& callback = *static_cast<Callback<Write_Function>*>(user);
    return callback.guard(
        -1,
        [&] {
            callback.function()(data, size);
            return 0;
        },
        SWELL_ERROR_WRITE);
}

inline int64_t skip_trampoline(void* user, int64_t count)
{
    auto& callback = *static_cast<Callback<Skip_Function>*>(user);
    // Any negative answer is "cannot", as -1 is: only a throw is a failure.
    return callback.guard(
        int64_t{-2},
        [&] {
            const int64_t passed = callback.function()(count);
            return passed < 0 ? int64_t{-1} : passed;
        },
        SWELL_ERROR_READ);
}

inline Progress progress_of(const swell_progress& progress)
{
    Progress out;
    out.stage = progress.stage == SWELL_PROGRESS_FINISHED ? Progress::Stage::finished : Progress::Stage::started;
    out.gop_index = progress.gop_index;
    out.gop_count = progress.gop_count;
    out.bytes = progress.bytes;
    out.frames_done = progress.frames_done;
    return out;
}

inline int progress_trampoline(void* user, const swell_progress* progress)
{
    auto& callback = *static_cast<Callback<Progress_Function>*>(user);
    return callback.guard(
        1,
        [&] {
            callback.function()(progress_of(*progress));
            return 0;
        },
        SWELL_ERROR_CALLBACK);
}

inline int block_trampoline(void* user, const swell_block* block)
{
    auto& callback = *static_cast<Callback<Block_Function>*>(user);
    return callback.guard(
        1,
        [&] {
            callback.function()(block->gop_index, std::span<const uint8_t>(block->data, block->size));
            return 0;
        },
        SWELL_ERROR_WRITE);
}

// The C function for a C++ callback that may be empty: none for an empty one.
template <typename C_Function, typename Function>
C_Function trampoline_or_null(const Callback<Function>& callback, C_Function trampoline)
{
    return callback.empty() ? nullptr : trampoline;
}

}  // namespace detail

// ---------------------------------------------------------------------------------
// Encoding

struct Encoder_Settings {
    int32_t height = 0;     // luma rows
    int32_t width = 0;      // luma columns
    int32_t gop_count = 0;  // 1..2048
    float rate = 0.0f;      // bits per luma pixel
    Chroma_Layout layout = Chroma_Layout::yuv420;
    // GOP count given later with set_gop_count(), before block 0 is coded (it carries
    // the count); the other blocks do not depend on it.
    bool gop_count_later = false;
    int32_t threads = 1;  // 1..256; 0: as many as the process may run on
    // Frames of any height and width from 1 to 8192: each is coded at coded_size_for()
    // of its sides, padded by repeating its last row and column. Off, height and width
    // must be sizes the stream codes as they are.
    bool pad_to_coded_size = false;
};

class Encoder {
public:
    // Checks the settings, in this order: image_too_large, rate_not_positive,
    // gop_count_out_of_range, invalid_image_size, rate_too_large, invalid_thread_count.
    explicit Encoder(const Encoder_Settings& settings) : settings_(settings)
    {
        swell_encoder_settings c;
        swell_encoder_default_settings(&c);
        c.width = settings.width;
        c.height = settings.height;
        c.layout = settings.layout == Chroma_Layout::yuv422 ? SWELL_LAYOUT_422 : SWELL_LAYOUT_420;
        c.rate = settings.rate;
        // 0 asks the C encoder for a count given later: a count of 0 given now is one
        // it refuses, at the same point of its checks.
        c.gop_count = settings.gop_count_later ? 0 : settings.gop_count == 0 ? -1 : settings.gop_count;
        c.threads = settings.threads;
        c.exact_size = settings.pad_to_coded_size ? 0 : 1;
        check_status(swell_encoder_open(&encoder_, &c));
    }
    ~Encoder() { swell_encoder_close(encoder_); }
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;

    const Encoder_Settings& settings() const { return settings_; }
    // The luma size the stream records.
    Plane_Size coded_size() const { return {coded_size_for(settings_.height), coded_size_for(settings_.width)}; }
    int64_t gop_budget() const { return swell_encoder_gop_budget(encoder_); }
    // Raw bytes of 16 frames of the settings' size.
    int64_t gop_bytes() const { return frame_bytes(settings_.layout, settings_.height, settings_.width) * FRAMES_PER_GOP; }
    void set_gop_count(int32_t gop_count)
    {
        check_status(swell_encoder_set_gop_count(encoder_, gop_count));
        settings_.gop_count = gop_count;
    }

    // Codes one GOP into its whole block (patch byte first; block 0 also carries the
    // rate and the stream header). `frames` holds gop_bytes() bytes of which the first
    // `valid_bytes` are input; every later sample codes as -1, as an input that ends
    // early does (with padding, a frame that is not whole codes as -1 throughout). Calls for different GOPs may run at once on different threads.
    std::vector<uint8_t> encode_gop(int32_t gop_index, std::span<const uint8_t> frames, size_t valid_bytes) const
    {
        std::vector<uint8_t> block;
        const Write_Function keep = [&](const uint8_t* data, size_t size) { block.assign(data, data + size); };
        detail::Callback<Write_Function> write(keep);
        detail::checked(swell_encoder_encode_gop(encoder_, gop_index, frames.data(), frames.size(), valid_bytes,
                                                 detail::write_trampoline, &write),
                        write);
        return block;
    }

    // The two bytes that end every stream, after the last block: a next block's patch
    // byte that was never patched, and an empty arithmetic coder's flush.
    static std::span<const uint8_t> stream_tail()
    {
        static constexpr uint8_t TAIL[2] = {0x00, 0x02};
        return TAIL;
    }

    // The whole stream but its tail: reads the raw frames (gop_count x 16 of them, or
    // with gop_count_later every frame up to the end of the input; an input that ends
    // inside a GOP codes the rest of it as -1 samples) and hands every block to
    // `block` in GOP order. With gop_count_later, block 0 comes last, once the input
    // has ended and the count is known; it goes first in the file. Returns the bytes
    // of all blocks. GOPs run on settings().threads threads; the bytes are the same
    // at every thread count.
    int64_t encode_stream(const Read_Function& read, const Block_Function& block,
                          const Progress_Function& progress = {}) const
    {
        detail::Callback<Read_Function> frames(read);
        detail::Callback<Block_Function> blocks(block);
        detail::Callback<Progress_Function> report(progress);
        int64_t written = 0;
        detail::checked(swell_encoder_encode_stream(
                            encoder_, detail::read_trampoline, &frames, detail::block_trampoline, &blocks,
                            detail::trampoline_or_null<swell_progress_function>(report, detail::progress_trampoline),
                            &report, &written),
                        frames, blocks, report);
        return written;
    }

private:
    Encoder_Settings settings_;
    swell_encoder* encoder_ = nullptr;
};

// ---------------------------------------------------------------------------------
// Reading a stream without decoding it

struct Stream_Info {
    int32_t height = 0, width = 0, gop_count = 0;  // luma size from the header
    float rate = 0.0f;                             // the stored rate
    int64_t gop_budget = 0;                        // of every block at the stored rate
};

// One GOP block as the chain of patch bytes places it.
struct Gop_Block {
    int32_t gop_index = 0;
    int64_t offset = 0;     // of the patch byte, from the start of the stream
    int64_t length = 0;     // bytes, patch byte included
    int32_t overshoot = 0;  // length - gop_budget: -128..127
};

// The GOP header every block starts its coded part with.
struct Gop_Header {
    int32_t top_plane = 0;
    int32_t means[3] = {};  // Y, U, V
};

// ---------------------------------------------------------------------------------
// Decoding

// Bounds for streams from untrusted sources; a stream beyond them fails with
// exceeds_decoder_limits before any picture memory is allocated. 0: no bound.
struct Decoder_Limits {
    int64_t max_picture_area = 0;  // luma height x width
    int32_t max_gop_count = 0;
};

struct Decoder_Settings {
    Chroma_Layout layout = Chroma_Layout::yuv420;
    int32_t threads = 1;  // as for the encoder
    Decoder_Limits limits;
    // Frames cropped to this size, at most the stream's (invalid_argument from the
    // header otherwise); 0 x 0: the stream's size.
    Plane_Size picture_size;
};

// One decoded frame: `data` holds frame_bytes() bytes of the picture size, valid
// during the call.
using Frame_Function = std::function<void(int32_t gop_index, int32_t frame_index, std::span<const uint8_t> data)>;

class Decoder {
public:
    explicit Decoder(const Decoder_Settings& settings = {});
    ~Decoder();
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    // Bytes pushed as they arrive, in order; finish() once the stream has ended.
    //
    // Whatever ends a decode (a damaged stream, a failed read, a callback's throw)
    // leaves the decoder failed: every later call but the accessors throws it again.
    void feed(std::span<const uint8_t> bytes);
    void finish();

    // The stream header, once enough bytes have arrived: false while more are needed.
    // Throws compressed_file_too_short, invalid_encoded_rate and exceeds_decoder_limits.
    bool read_header();
    // The same, pulling bytes from `read` as far as the header needs (no further).
    const Stream_Info& read_header(const Read_Function& read);
    const Stream_Info& info() const;

    // The rate to decode at (by default the stored one): request_rate_not_positive,
    // request_rate_too_large. Once block bytes have gone in at one rate's budget,
    // another budget is an invalid_argument.
    void set_rate(float rate);
    int64_t requested_budget() const;

    // Decodes the next GOP once its bytes have arrived, passing its 16 frames to
    // `frame`; false while more bytes are needed, and once every GOP is done. A
    // damaged stream throws where a front-to-back decode finds it, after the frames
    // of every earlier GOP. done() turns true once the end of the last block has been
    // checked too.
    bool decode_next_gop(const Frame_Function& frame, const Progress_Function& progress = {});
    bool done() const;
    int32_t gops_decoded() const;

    // The blocks walked so far.
    const std::vector<Gop_Block>& blocks() const;

    // Pulls the rest of the stream from `read` (passing over the unread part of each
    // block with `skip` where it can, which may be left empty) and decodes every GOP on
    // settings().threads threads; the frames and every error are the same at every
    // thread count. It reads the header first unless read_header() already has, and
    // decodes at the stored rate unless set_rate() was called. To stop early, throw
    // from `frame`.
    void decode_stream(const Read_Function& read, const Skip_Function& skip, const Frame_Function& frame,
                       const Progress_Function& progress = {});

private:
    template <typename Call>
    int run(Call&& call);
    int settle(int status, const std::exception_ptr& thrown);

    swell_stream_decoder* decoder_ = nullptr;
    // What a callback threw: it failed the decoder, so every later call throws it again.
    std::exception_ptr failure_;
    mutable Stream_Info info_;
    mutable std::vector<Gop_Block> blocks_;
};

// Walks a whole stream without decoding any picture: the header, then every block
// with its GOP header, as `block` is called for each in order. Returns the header.
using Block_Info_Function = std::function<void(const Gop_Block& block, const Gop_Header& header)>;
inline Stream_Info walk_stream(const Read_Function& read, const Skip_Function& skip, const Block_Info_Function& block);

// ---------------------------------------------------------------------------------
// Lower-rate streams

// Copies `read`'s stream to `write` as a stream at `rate` (at most the stored rate):
// every block cut to what a decoder at that rate reads of it, so that decoding the
// result at any rate up to `rate` gives the frames that decoding the original gives.
// No picture is decoded. `header`, when given, sees the stream's header before
// anything is written and may throw to refuse it. If the rate's budget is the stored
// one, the stream is copied as it is, with whatever follows its tail. Otherwise the
// new stream ends with its tail, and `blocks`, when given, receives the blocks of the
// stream read and of the stream written (for the new trailer's index). Returns the
// new stream's length.
using Header_Function = std::function<void(const Stream_Info& info)>;
struct Extract_Blocks {
    std::vector<Gop_Block> read, written;  // both empty when the stream was copied as it is
};
inline int64_t extract_stream(const Read_Function& read, const Write_Function& write, float rate, Chroma_Layout layout,
                              const Header_Function& header = {}, Extract_Blocks* blocks = nullptr);

// ---------------------------------------------------------------------------------
// The trailer: what the user gave, kept after the stream's tail

// A file may carry a trailer after the stream's two tail bytes: the picture's layout,
// frame rate, real frame count, picture size, sample aspect and colour range, and an
// index of the GOP blocks. No decoder of the stream uses what follows its tail (the
// restart after the last block reads one byte past it and drops it), so a stream
// decodes the same with or without one. The trailer is a run of records (u16 tag, u32
// length, that many bytes), then a 16-byte end record (u32 length of the records, u32
// CRC-32 of them, u16 version, u16 zero, "swlT"); every integer little-endian. The
// last 16 bytes of a file thus say whether it has a trailer and how long it is. Tags:
// 1 layout (u8: 0 = 4:2:0, 1 = 4:2:2), 2 frame rate (u32 N, u32 D), 3 frame count
// (u32), 4 picture size (u32 width, u32 height), 5 GOP index (per block u64 offset,
// u32 length), 6 sample aspect (u32, u32), 7 colour range (u8: 0 limited, 1 full);
// a reader skips any other, and each appears at most once.

inline constexpr int64_t TRAILER_END_BYTES = 16;
inline constexpr uint16_t TRAILER_VERSION = 1;  // changes only for records a version-1 reader cannot skip

struct Ratio {
    uint32_t numerator = 0;
    uint32_t denominator = 0;
    bool operator==(const Ratio&) const = default;
};

enum class Colour_Range { limited, full };

// The fields a trailer may hold; an empty one is not recorded.
struct Trailer_Fields {
    std::optional<Chroma_Layout> layout;
    std::optional<Ratio> frame_rate;        // as Y4M gives it: frames per second = numerator / denominator
    std::optional<uint32_t> frame_count;    // the frames the user gave, before the last GOP was completed
    std::optional<Plane_Size> picture_size; // the user's, at most the coded size of the stream
    std::optional<Ratio> sample_aspect;
    std::optional<Colour_Range> colour_range;
    bool operator==(const Trailer_Fields&) const = default;
};

// One block as the index records it.
struct Index_Entry {
    int64_t offset = 0;  // of the patch byte, from the start of the stream
    int64_t length = 0;
    bool operator==(const Index_Entry&) const = default;
};

struct Stream_Trailer {
    Trailer_Fields fields;
    std::vector<Index_Entry> index;  // empty when the trailer holds no index
    int64_t size = 0;                // bytes, the end record included
};

// The trailer of a stream of these blocks (in GOP order): the fields given, then the
// index of the blocks unless `blocks` is empty.
inline std::vector<uint8_t> trailer_bytes(const Trailer_Fields& fields, std::span<const Gop_Block> blocks);

// What a reader finds at the end of a file.
enum class Trailer_Status {
    found,
    none,              // the file does not end in an end record
    truncated,         // the end record names more bytes than the file holds
    damaged,           // the records do not match their CRC
    unknown_version,
    malformed,         // a record runs past the end of the records, a tag repeats, a field is out of range
    misplaced,         // the trailer does not start where the stream's tail ends
    gop_count_differs, // the index or the frame count does not fit the stream's GOP count
    index_differs,     // the index disagrees with the chain of blocks
    size_differs,      // the picture size does not round up to the stream's coded size
    size_too_large,    // the picture size is larger than the coded one
};

// What is wrong, for a warning: "its CRC does not match (damaged)".
inline const char* trailer_status_text(Trailer_Status status);

struct Trailer_Read {
    Trailer_Status status = Trailer_Status::none;
    Stream_Trailer trailer;  // when found
    int64_t wanted = 0;      // bytes from the end of the file a complete read needs
};

// Parses the trailer from the last bytes of a file of `file_size` bytes: `end` holds
// its last min(file_size, n) bytes for any n. With too few of them, status is none and
// `wanted` says how many to read from the end: first the end record, then the whole
// trailer (one read of 16 + 12 x GOPs + 128 bytes usually finds all of it at once).
inline Trailer_Read parse_trailer(std::span<const uint8_t> end, int64_t file_size);

// Reads a file's trailer with at most two reads from its end. `read_at` fills up to
// `size` bytes from `offset` and returns how many it gave.
using Read_At_Function = std::function<size_t(int64_t offset, uint8_t* data, size_t size)>;
inline Trailer_Read read_trailer(const Read_At_Function& read_at, int64_t file_size);

// Checks what parse_trailer() or read_trailer() found against the stream it follows:
// the header, every block in order (as walk_stream or Decoder::blocks() give them),
// and the size of the whole file (the stream, then whatever follows its tail).
// Returns found, none when nothing follows the tail, truncated when bytes follow it
// that end in no end record, or the first thing that disagrees.
inline Trailer_Status check_trailer(const Trailer_Read& read, const Stream_Info& info, std::span<const Gop_Block> blocks,
                                    int64_t file_size);

// Where the stream ends and the trailer starts: after the last block's tail (2 bytes).
inline int64_t stream_length(std::span<const Gop_Block> blocks)
{
    if (blocks.empty()) return 0;
    return blocks.back().offset + blocks.back().length + 2;
}

// ---------------------------------------------------------------------------------
// The walk, extraction and the trailer over swell_walk, swell_extract_stream and
// swell_*_trailer

namespace detail {

inline Stream_Info stream_info_of(const swell_stream_info& info)
{
    Stream_Info out;
    out.height = info.height;
    out.width = info.width;
    out.gop_count = info.gop_count;
    out.rate = info.rate;
    out.gop_budget = info.gop_budget;
    return out;
}

inline Gop_Block gop_block_of(const swell_block_info& block)
{
    return {block.gop_index, block.offset, block.length, block.overshoot};
}

inline int block_info_trampoline(void* user, const swell_block_info* block)
{
    auto& callback = *static_cast<Callback<Block_Info_Function>*>(user);
    return callback.guard(1, [&] {
        Gop_Header header;
        header.top_plane = block->top_plane;
        for (int32_t c = 0; c < 3; ++c) header.means[c] = block->means[c];
        callback.function()(gop_block_of(*block), header);
        return 0;
    });
}

inline int header_trampoline(void* user, const swell_stream_info* info)
{
    auto& callback = *static_cast<Callback<Header_Function>*>(user);
    return callback.guard(1, [&] {
        callback.function()(stream_info_of(*info));
        return 0;
    });
}

// Where an extraction's blocks go as they are cut.
struct Extract_Block_Sink {
    Extract_Blocks& blocks;
    std::exception_ptr error;
    void rethrow() const
    {
        if (error) std::rethrow_exception(error);
    }
};

inline int extract_block_trampoline(void* user, const swell_block_info* read, const swell_block_info* written)
{
    auto& sink = *static_cast<Extract_Block_Sink*>(user);
    try {
        sink.blocks.read.push_back(gop_block_of(*read));
        sink.blocks.written.push_back(gop_block_of(*written));
        return 0;
    } catch (...) {
        // Only the allocation can fail, and the library reports that as its own.
        sink.error = std::make_exception_ptr(Codec_Error(Error_Code::insufficient_memory));
        return 1;
    }
}

inline int64_t read_at_trampoline(void* user, int64_t offset, uint8_t* data, size_t size)
{
    auto& callback = *static_cast<Callback<Read_At_Function>*>(user);
    return callback.guard(int64_t{-1}, [&] { return static_cast<int64_t>(callback.function()(offset, data, size)); });
}

inline swell_trailer_fields c_trailer_fields(const Trailer_Fields& fields)
{
    swell_trailer_fields out{};
    if (fields.layout) {
        out.present |= SWELL_FIELD_LAYOUT;
        out.layout = *fields.layout == Chroma_Layout::yuv422 ? SWELL_LAYOUT_422 : SWELL_LAYOUT_420;
    }
    if (fields.frame_rate) {
        out.present |= SWELL_FIELD_FRAME_RATE;
        out.frame_rate_num = fields.frame_rate->numerator;
        out.frame_rate_den = fields.frame_rate->denominator;
    }
    if (fields.frame_count) {
        out.present |= SWELL_FIELD_FRAME_COUNT;
        out.frame_count = *fields.frame_count;
    }
    if (fields.picture_size) {
        out.present |= SWELL_FIELD_PICTURE_SIZE;
        out.picture_width = fields.picture_size->width;
        out.picture_height = fields.picture_size->height;
    }
    if (fields.sample_aspect) {
        out.present |= SWELL_FIELD_SAMPLE_ASPECT;
        out.aspect_num = fields.sample_aspect->numerator;
        out.aspect_den = fields.sample_aspect->denominator;
    }
    if (fields.colour_range) {
        out.present |= SWELL_FIELD_COLOUR_RANGE;
        out.colour_range = *fields.colour_range == Colour_Range::full ? SWELL_RANGE_FULL : SWELL_RANGE_LIMITED;
    }
    return out;
}

inline Trailer_Fields trailer_fields_of(const swell_trailer_fields& fields)
{
    Trailer_Fields out;
    if (fields.present & SWELL_FIELD_LAYOUT)
        out.layout = fields.layout == SWELL_LAYOUT_422 ? Chroma_Layout::yuv422 : Chroma_Layout::yuv420;
    if (fields.present & SWELL_FIELD_FRAME_RATE) out.frame_rate = Ratio{fields.frame_rate_num, fields.frame_rate_den};
    if (fields.present & SWELL_FIELD_FRAME_COUNT) out.frame_count = fields.frame_count;
    if (fields.present & SWELL_FIELD_PICTURE_SIZE) out.picture_size = Plane_Size{fields.picture_height, fields.picture_width};
    if (fields.present & SWELL_FIELD_SAMPLE_ASPECT) out.sample_aspect = Ratio{fields.aspect_num, fields.aspect_den};
    if (fields.present & SWELL_FIELD_COLOUR_RANGE)
        out.colour_range = fields.colour_range == SWELL_RANGE_FULL ? Colour_Range::full : Colour_Range::limited;
    return out;
}

inline std::vector<swell_index_entry> index_entries_of(std::span<const Gop_Block> blocks)
{
    std::vector<swell_index_entry> out;
    out.reserve(blocks.size());
    for (const Gop_Block& block : blocks) out.push_back({block.offset, block.length});
    return out;
}

inline Trailer_Read trailer_read_of(const swell_trailer& trailer, std::span<const swell_index_entry> index)
{
    Trailer_Read out;
    out.status = static_cast<Trailer_Status>(trailer.status);
    out.wanted = trailer.wanted;
    out.trailer.size = trailer.size;
    out.trailer.fields = trailer_fields_of(trailer.fields);
    for (const swell_index_entry& entry : index) out.trailer.index.push_back({entry.offset, entry.length});
    return out;
}

}  // namespace detail

inline Stream_Info walk_stream(const Read_Function& read, const Skip_Function& skip, const Block_Info_Function& block)
{
    detail::Callback<Read_Function> reader(read);
    detail::Callback<Skip_Function> skipper(skip);
    detail::Callback<Block_Info_Function> told(block);
    swell_stream_info info;
    detail::checked(swell_walk(detail::read_trampoline, &reader,
                               detail::trampoline_or_null<swell_skip_function>(skipper, detail::skip_trampoline),
                               &skipper,
                               detail::trampoline_or_null<swell_block_info_function>(told, detail::block_info_trampoline),
                               &told, &info),
                    reader, skipper, told);
    return detail::stream_info_of(info);
}

inline int64_t extract_stream(const Read_Function& read, const Write_Function& write, float rate, Chroma_Layout layout,
                              const Header_Function& header, Extract_Blocks* blocks)
{
    Extract_Blocks unused;
    detail::Extract_Block_Sink sink{blocks != nullptr ? *blocks : unused, nullptr};
    sink.blocks = {};
    detail::Callback<Read_Function> reader(read);
    detail::Callback<Write_Function> writer(write);
    detail::Callback<Header_Function> seen(header);
    int64_t length = 0;
    // The blocks go in as they are cut, so that after a failure they hold those before it.
    const int status = swell_extract_stream(
        detail::read_trampoline, &reader, detail::write_trampoline, &writer, rate,
        layout == Chroma_Layout::yuv422 ? SWELL_LAYOUT_422 : SWELL_LAYOUT_420,
        detail::trampoline_or_null<swell_header_function>(seen, detail::header_trampoline), &seen,
        blocks != nullptr ? detail::extract_block_trampoline : nullptr, &sink, &length);
    detail::checked(status, reader, writer, seen, sink);
    return length;
}

inline std::vector<uint8_t> trailer_bytes(const Trailer_Fields& fields, std::span<const Gop_Block> blocks)
{
    const swell_trailer_fields c_fields = detail::c_trailer_fields(fields);
    const std::vector<swell_index_entry> index = detail::index_entries_of(blocks);
    const int32_t count = static_cast<int32_t>(index.size());
    size_t size = 0;
    check_status(swell_trailer_bytes(&c_fields, index.data(), count, nullptr, 0, &size));
    std::vector<uint8_t> out(size);
    check_status(swell_trailer_bytes(&c_fields, index.data(), count, out.data(), out.size(), &size));
    return out;
}

inline const char* trailer_status_text(Trailer_Status status)
{
    return swell_trailer_status_text(static_cast<int32_t>(status));
}

inline Trailer_Read parse_trailer(std::span<const uint8_t> end, int64_t file_size)
{
    // Most indexes fit the first room; a longer one is parsed again into room for all of it.
    std::vector<swell_index_entry> index(64);
    swell_trailer trailer;
    check_status(swell_parse_trailer(end.data(), end.size(), file_size, &trailer, index.data(),
                                     static_cast<int32_t>(index.size())));
    if (trailer.index_count > static_cast<int32_t>(index.size())) {
        index.resize(static_cast<size_t>(trailer.index_count));
        check_status(swell_parse_trailer(end.data(), end.size(), file_size, &trailer, index.data(),
                                         static_cast<int32_t>(index.size())));
    }
    index.resize(static_cast<size_t>(trailer.index_count));
    return detail::trailer_read_of(trailer, index);
}

inline Trailer_Read read_trailer(const Read_At_Function& read_at, int64_t file_size)
{
    detail::Callback<Read_At_Function> reader(read_at);
    std::vector<swell_index_entry> index(static_cast<size_t>(MAX_GOP_COUNT));
    swell_trailer trailer;
    detail::checked(swell_read_trailer(detail::read_at_trampoline, &reader, file_size, &trailer, index.data(),
                                       static_cast<int32_t>(index.size())),
                    reader);
    index.resize(static_cast<size_t>(trailer.index_count));
    return detail::trailer_read_of(trailer, index);
}

inline Trailer_Status check_trailer(const Trailer_Read& read, const Stream_Info& info, std::span<const Gop_Block> blocks,
                                    int64_t file_size)
{
    swell_trailer trailer{};
    trailer.status = static_cast<int32_t>(read.status);
    trailer.index_count = static_cast<int32_t>(read.trailer.index.size());
    trailer.size = read.trailer.size;
    trailer.wanted = read.wanted;
    trailer.fields = detail::c_trailer_fields(read.trailer.fields);
    std::vector<swell_index_entry> index;
    index.reserve(read.trailer.index.size());
    for (const Index_Entry& entry : read.trailer.index) index.push_back({entry.offset, entry.length});
    swell_stream_info stream{};
    stream.width = info.width;
    stream.height = info.height;
    stream.gop_count = info.gop_count;
    stream.rate = info.rate;
    stream.gop_budget = info.gop_budget;
    const std::vector<swell_index_entry> walked = detail::index_entries_of(blocks);
    int32_t status = SWELL_TRAILER_NONE;
    check_status(swell_check_trailer(&trailer, index.data(), &stream, walked.data(), static_cast<int32_t>(walked.size()),
                                     file_size, &status));
    return static_cast<Trailer_Status>(status);
}

// ---------------------------------------------------------------------------------
// The C interface in C++: RAII handles over swell.h, needing nothing of the library
// but its exported names (so they work on the shared library). Failures throw
// Codec_Error; the statuses that are not failures come back as values.

class Thread_Pool {
public:
    explicit Thread_Pool(int32_t threads) { check_status(swell_thread_pool_open(&pool_, threads)); }
    ~Thread_Pool() { swell_thread_pool_close(pool_); }
    Thread_Pool(const Thread_Pool&) = delete;
    Thread_Pool& operator=(const Thread_Pool&) = delete;
    swell_thread_pool* get() const { return pool_; }

private:
    swell_thread_pool* pool_ = nullptr;
};

inline swell_encoder_settings default_encoder_settings()
{
    swell_encoder_settings settings;
    swell_encoder_default_settings(&settings);
    return settings;
}

inline swell_decoder_settings default_decoder_settings()
{
    swell_decoder_settings settings;
    swell_decoder_default_settings(&settings);
    return settings;
}

// Frames in, blocks out: see swell_encoder_*.
class Frame_Encoder {
public:
    explicit Frame_Encoder(const swell_encoder_settings& settings)
    {
        check_status(swell_encoder_open(&encoder_, &settings));
    }
    ~Frame_Encoder() { swell_encoder_close(encoder_); }
    Frame_Encoder(const Frame_Encoder&) = delete;
    Frame_Encoder& operator=(const Frame_Encoder&) = delete;

    int64_t gop_budget() const { return swell_encoder_gop_budget(encoder_); }
    void send(const swell_picture& frame) { check_status(swell_encoder_send_frame(encoder_, &frame)); }
    void send(std::span<const uint8_t> packed_frame)
    {
        check_status(swell_encoder_send_packed(encoder_, packed_frame.data(), packed_frame.size()));
    }
    void flush() { check_status(swell_encoder_flush(encoder_)); }
    // The next piece of the stream, valid until the next call; false while there is none.
    bool receive(swell_block& block) { return check_status(swell_encoder_receive_block(encoder_, &block)) == SWELL_OK; }

private:
    swell_encoder* encoder_ = nullptr;
};

// Bytes in, frames out, and single GOPs: see swell_decoder_* and swell_decode_gop.
class Frame_Decoder {
public:
    explicit Frame_Decoder(const swell_decoder_settings& settings = default_decoder_settings())
    {
        check_status(swell_decoder_open(&decoder_, &settings));
    }
    ~Frame_Decoder() { swell_decoder_close(decoder_); }
    Frame_Decoder(const Frame_Decoder&) = delete;
    Frame_Decoder& operator=(const Frame_Decoder&) = delete;

    void send(std::span<const uint8_t> bytes) { check_status(swell_decoder_send(decoder_, bytes.data(), bytes.size())); }
    void finish() { check_status(swell_decoder_finish(decoder_)); }
    // The header, once its bytes are in.
    bool info(swell_stream_info& info) { return check_status(swell_decoder_info(decoder_, &info)) == SWELL_OK; }
    // False when too late for that GOP.
    bool set_budget(int32_t gop_index, int64_t budget)
    {
        const int status = swell_decoder_set_budget(decoder_, gop_index, budget);
        if (status == SWELL_ERROR_INVALID_ARGUMENT) return false;
        return check_status(status) == SWELL_OK;
    }
    void seek(int32_t gop_index, int64_t offset) { check_status(swell_decoder_seek(decoder_, gop_index, offset)); }
    // The next frame into `into` (the decoder's buffer when null); false with `status`
    // SWELL_ERROR_NEED_MORE_DATA or SWELL_ERROR_END_OF_STREAM when there is none.
    bool receive(swell_frame& frame, const swell_picture* into = nullptr, int* status = nullptr)
    {
        const int result = check_status(swell_decoder_receive_frame(decoder_, into, &frame));
        if (status != nullptr) *status = result;
        return result == SWELL_OK;
    }
    // One GOP alone into 16 pictures; false when `block` is short of the prefix its budget needs.
    bool decode_gop(const swell_stream_info& info, int32_t gop_index, std::span<const uint8_t> block, int64_t budget,
                    std::span<const swell_picture, FRAMES_PER_GOP> frames)
    {
        return check_status(swell_decode_gop(decoder_, &info, gop_index, block.data(), block.size(), budget,
                                             frames.data())) == SWELL_OK;
    }

private:
    swell_decoder* decoder_ = nullptr;
};

// The header and blocks of a stream without decoding: see swell_walker_*.
class Block_Walker {
public:
    Block_Walker() { check_status(swell_walker_open(&walker_)); }
    ~Block_Walker() { swell_walker_close(walker_); }
    Block_Walker(const Block_Walker&) = delete;
    Block_Walker& operator=(const Block_Walker&) = delete;

    void send(std::span<const uint8_t> bytes) { check_status(swell_walker_send(walker_, bytes.data(), bytes.size())); }
    void finish() { check_status(swell_walker_finish(walker_)); }
    bool info(swell_stream_info& info) { return check_status(swell_walker_info(walker_, &info)) == SWELL_OK; }
    // The next block; false with `status` NEED_MORE_DATA or END_OF_STREAM when there is none.
    bool next(swell_block_info& block, int* status = nullptr)
    {
        const int result = check_status(swell_walker_next_block(walker_, &block));
        if (status != nullptr) *status = result;
        return result == SWELL_OK;
    }
    int64_t skippable() const { return swell_walker_skippable(walker_); }
    void skip(int64_t count) { check_status(swell_walker_skip(walker_, count)); }
    // What follows the tail, once every block is walked and the walker finished: false before.
    bool trailer(swell_trailer& trailer, std::span<swell_index_entry> index = {})
    {
        return check_status(swell_walker_trailer(walker_, &trailer, index.data(), static_cast<int32_t>(index.size()))) ==
               SWELL_OK;
    }

private:
    swell_walker* walker_ = nullptr;
};

// ---------------------------------------------------------------------------------
// The Decoder over swell_stream_decoder_*

namespace detail {

inline int frame_trampoline(void* user, int32_t gop_index, int32_t frame_index, const uint8_t* data, size_t size)
{
    auto& callback = *static_cast<Callback<Frame_Function>*>(user);
    return callback.guard(1, [&] {
        callback.function()(gop_index, frame_index, std::span<const uint8_t>(data, size));
        return 0;
    });
}

}  // namespace detail

inline Decoder::Decoder(const Decoder_Settings& settings)
{
    swell_decoder_settings c_settings = default_decoder_settings();
    c_settings.layout = settings.layout == Chroma_Layout::yuv422 ? SWELL_LAYOUT_422 : SWELL_LAYOUT_420;
    c_settings.threads = settings.threads;
    // A bound or a side below 0 is none, as 0 is.
    const Decoder_Limits& limits = settings.limits;
    c_settings.max_picture_area = limits.max_picture_area > 0 ? limits.max_picture_area : 0;
    c_settings.max_gop_count = limits.max_gop_count > 0 ? limits.max_gop_count : 0;
    c_settings.picture_width = settings.picture_size.width > 0 ? settings.picture_size.width : 0;
    c_settings.picture_height = settings.picture_size.height > 0 ? settings.picture_size.height : 0;
    check_status(swell_stream_decoder_open(&decoder_, &c_settings));
}

inline Decoder::~Decoder()
{
    swell_stream_decoder_close(decoder_);
}

template <typename Call>
int Decoder::run(Call&& call)
{
    if (failure_) std::rethrow_exception(failure_);
    return check_status(call());
}

// The status of a call made with callbacks, where `thrown` is what the callback whose
// failure the status reports threw.
inline int Decoder::settle(int status, const std::exception_ptr& thrown)
{
    if (thrown) {
        failure_ = thrown;
        std::rethrow_exception(thrown);
    }
    return check_status(status);
}

inline void Decoder::feed(std::span<const uint8_t> bytes)
{
    run([&] { return swell_stream_decoder_send(decoder_, bytes.data(), bytes.size()); });
}

inline void Decoder::finish()
{
    run([&] { return swell_stream_decoder_finish(decoder_); });
}

inline bool Decoder::read_header()
{
    return run([&] { return swell_stream_decoder_read_header(decoder_); }) == SWELL_OK;
}

inline const Stream_Info& Decoder::read_header(const Read_Function& read)
{
    if (failure_) std::rethrow_exception(failure_);
    detail::Callback<Read_Function> reader(read);
    const int status = swell_stream_decoder_pull_header(
        decoder_, detail::trampoline_or_null<swell_read_function>(reader, detail::read_trampoline), &reader);
    settle(status, status == SWELL_ERROR_READ ? reader.error() : nullptr);
    return info();
}

inline const Stream_Info& Decoder::info() const
{
    swell_stream_info info;
    swell_stream_decoder_info(decoder_, &info);
    info_ = detail::stream_info_of(info);
    return info_;
}

inline void Decoder::set_rate(float rate)
{
    run([&] { return swell_stream_decoder_set_rate(decoder_, rate); });
}

inline int64_t Decoder::requested_budget() const
{
    return swell_stream_decoder_budget(decoder_);
}

inline bool Decoder::decode_next_gop(const Frame_Function& frame, const Progress_Function& progress)
{
    if (failure_) std::rethrow_exception(failure_);
    detail::Callback<Frame_Function> framer(frame);
    detail::Callback<Progress_Function> reporter(progress);
    const int status = swell_stream_decoder_decode_next_gop(
        decoder_, detail::trampoline_or_null<swell_frame_function>(framer, detail::frame_trampoline), &framer,
        detail::trampoline_or_null<swell_progress_function>(reporter, detail::progress_trampoline), &reporter);
    settle(status, status == SWELL_ERROR_CALLBACK ? (framer.error() ? framer.error() : reporter.error()) : nullptr);
    return status == SWELL_OK;
}

inline bool Decoder::done() const
{
    return swell_stream_decoder_done(decoder_) != 0;
}

inline int32_t Decoder::gops_decoded() const
{
    return swell_stream_decoder_gops_decoded(decoder_);
}

inline const std::vector<Gop_Block>& Decoder::blocks() const
{
    // Blocks once walked never change: only those walked since the last call are fetched.
    const int32_t count = swell_stream_decoder_block_count(decoder_);
    while (static_cast<int32_t>(blocks_.size()) < count) {
        swell_block_info info;
        swell_stream_decoder_block(decoder_, static_cast<int32_t>(blocks_.size()), &info);
        Gop_Block block;
        block.gop_index = info.gop_index;
        block.offset = info.offset;
        block.length = info.length;
        block.overshoot = info.overshoot;
        blocks_.push_back(block);
    }
    return blocks_;
}

inline void Decoder::decode_stream(const Read_Function& read, const Skip_Function& skip, const Frame_Function& frame,
                                   const Progress_Function& progress)
{
    if (failure_) std::rethrow_exception(failure_);
    detail::Callback<Read_Function> reader(read);
    detail::Callback<Skip_Function> skipper(skip);
    detail::Callback<Frame_Function> framer(frame);
    detail::Callback<Progress_Function> reporter(progress);
    const int status = swell_stream_decoder_decode_stream(
        decoder_, detail::trampoline_or_null<swell_read_function>(reader, detail::read_trampoline), &reader,
        detail::trampoline_or_null<swell_skip_function>(skipper, detail::skip_trampoline), &skipper,
        detail::trampoline_or_null<swell_frame_function>(framer, detail::frame_trampoline), &framer,
        detail::trampoline_or_null<swell_progress_function>(reporter, detail::progress_trampoline), &reporter);
    // Reads run ahead of the frames handed over: a read may have failed for a later GOP
    // than the one a frame callback stopped at, or a damaged block ended the run first.
    std::exception_ptr thrown;
    if (status == SWELL_ERROR_READ) thrown = reader.error() ? reader.error() : skipper.error();
    if (status == SWELL_ERROR_CALLBACK) thrown = framer.error() ? framer.error() : reporter.error();
    settle(status, thrown);
}

}  // namespace swell
