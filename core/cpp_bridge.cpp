// For now, swell.hpp's classes and functions that are not yet inline over the C
// interface forward to the library's own implementations.
#include "core/engine.h"
#include "swell/swell.hpp"

namespace swell {

// ---------------------------------------------------------------------------------
// Decoder

struct Decoder::State {
    explicit State(const Decoder_Settings& settings) : engine(settings) {}
    engine::Decoder engine;
};

Decoder::Decoder(const Decoder_Settings& settings) : state_(std::make_unique<State>(settings)) {}
Decoder::~Decoder() = default;

void Decoder::feed(std::span<const uint8_t> bytes)
{
    state_->engine.feed(bytes);
}

void Decoder::finish()
{
    state_->engine.finish();
}

bool Decoder::read_header()
{
    return state_->engine.read_header();
}

const Stream_Info& Decoder::read_header(const Read_Function& read)
{
    return state_->engine.read_header(read);
}

const Stream_Info& Decoder::info() const
{
    return state_->engine.info();
}

void Decoder::set_rate(float rate)
{
    state_->engine.set_rate(rate);
}

int64_t Decoder::requested_budget() const
{
    return state_->engine.requested_budget();
}

bool Decoder::decode_next_gop(const Frame_Function& frame, const Progress_Function& progress)
{
    return state_->engine.decode_next_gop(frame, progress);
}

bool Decoder::done() const
{
    return state_->engine.done();
}

int32_t Decoder::gops_decoded() const
{
    return state_->engine.gops_decoded();
}

const std::vector<Gop_Block>& Decoder::blocks() const
{
    return state_->engine.blocks();
}

void Decoder::decode_stream(const Read_Function& read, const Skip_Function& skip, const Frame_Function& frame,
                            const Progress_Function& progress)
{
    state_->engine.decode_stream(read, skip, frame, progress);
}

Stream_Info walk_stream(const Read_Function& read, const Skip_Function& skip, const Block_Info_Function& block)
{
    return engine::walk_stream(read, skip, block);
}

// ---------------------------------------------------------------------------------
// Extraction and the trailer

int64_t extract_stream(const Read_Function& read, const Write_Function& write, float rate, Chroma_Layout layout,
                       const Header_Function& header, Extract_Blocks* blocks)
{
    return engine::extract_stream(read, write, rate, layout, header, blocks);
}

std::vector<uint8_t> trailer_bytes(const Trailer_Fields& fields, std::span<const Gop_Block> blocks)
{
    return engine::trailer_bytes(fields, blocks);
}

const char* trailer_status_text(Trailer_Status status)
{
    return engine::trailer_status_text(status);
}

Trailer_Read parse_trailer(std::span<const uint8_t> end, int64_t file_size)
{
    return engine::parse_trailer(end, file_size);
}

Trailer_Read read_trailer(const Read_At_Function& read_at, int64_t file_size)
{
    return engine::read_trailer(read_at, file_size);
}

Trailer_Status check_trailer(const Trailer_Read& read, const Stream_Info& info, std::span<const Gop_Block> blocks,
                             int64_t file_size)
{
    return engine::check_trailer(read, info, blocks, file_size);
}

}  // namespace swell
