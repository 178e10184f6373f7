// The library's own implementation of what the C interface offers: the whole-stream
// encoder and decoder, the walk, extraction and the trailer. The C entry points call
// these; swell.hpp's classes of the same names sit on the C entry points.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "swell/swell.hpp"

namespace swell {
class Executor;
}

namespace swell::engine {

// SWELL_VERSION_STRING of the library's build.
const char* version();

// The CPUs the process may run on (its affinity mask), at most 256.
int32_t default_thread_count();

// The library's message for a code.
const char* message_of(Error_Code code);

// ---------------------------------------------------------------------------------
// Encoding

class Encoder {
public:
    // Checks the settings, in this order: image_too_large, rate_not_positive,
    // gop_count_out_of_range, invalid_image_size, rate_too_large, invalid_thread_count.
    explicit Encoder(const Encoder_Settings& settings);
    ~Encoder();
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;

    const Encoder_Settings& settings() const;
    Plane_Size coded_size() const;
    int64_t gop_budget() const;
    int64_t gop_bytes() const;
    void set_gop_count(int32_t gop_count);
    std::vector<uint8_t> encode_gop(int32_t gop_index, std::span<const uint8_t> frames, size_t valid_bytes) const;
    static std::span<const uint8_t> stream_tail();
    // On `executor` when given (which the caller holds for the run), else on a pool
    // of the settings' threads made for the run.
    int64_t encode_stream(const Read_Function& read, const Block_Function& block, const Progress_Function& progress = {},
                          Executor* executor = nullptr) const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// ---------------------------------------------------------------------------------
// Decoding

class Decoder {
public:
    explicit Decoder(const Decoder_Settings& settings = {});
    ~Decoder();
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    void feed(std::span<const uint8_t> bytes);
    void finish();
    bool read_header();
    const Stream_Info& read_header(const Read_Function& read);
    const Stream_Info& info() const;
    void set_rate(float rate);
    int64_t requested_budget() const;
    bool decode_next_gop(const Frame_Function& frame, const Progress_Function& progress = {});
    bool done() const;
    int32_t gops_decoded() const;
    const std::vector<Gop_Block>& blocks() const;
    // On the executor's threads: the handle's, kept for its life.
    void decode_stream(const Read_Function& read, const Skip_Function& skip, const Frame_Function& frame,
                       const Progress_Function& progress, Executor& executor);

private:
    struct State;
    std::unique_ptr<State> state_;
};

Stream_Info walk_stream(const Read_Function& read, const Skip_Function& skip, const Block_Info_Function& block);

// ---------------------------------------------------------------------------------
// Lower-rate streams

// `block` sees every block cut, as it was read and as it is written, before it is written.
using Extract_Block_Function = std::function<void(const Gop_Block& read, const Gop_Block& written)>;
int64_t extract_stream(const Read_Function& read, const Write_Function& write, float rate, Chroma_Layout layout,
                       const Header_Function& header = {}, const Extract_Block_Function& block = {});

// ---------------------------------------------------------------------------------
// The trailer

std::vector<uint8_t> trailer_bytes(const Trailer_Fields& fields, std::span<const Gop_Block> blocks);
const char* trailer_status_text(Trailer_Status status);
Trailer_Read parse_trailer(std::span<const uint8_t> end, int64_t file_size);
Trailer_Read read_trailer(const Read_At_Function& read_at, int64_t file_size);
Trailer_Status check_trailer(const Trailer_Read& read, const Stream_Info& info, std::span<const Gop_Block> blocks,
                             int64_t file_size);

}  // namespace swell::engine
