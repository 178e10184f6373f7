// For now, swell.hpp's classes and functions that are not yet inline over the C
// interface forward to the library's own implementations.
#include "core/engine.h"
#include "swell/swell.hpp"

namespace swell {

const char* version()
{
    return engine::version();
}

int32_t default_thread_count()
{
    return engine::default_thread_count();
}

const char* message_of(Error_Code code)
{
    return engine::message_of(code);
}

// ---------------------------------------------------------------------------------
// Encoder

struct Encoder::State {
    explicit State(const Encoder_Settings& settings) : engine(settings) {}
    engine::Encoder engine;
};

Encoder::Encoder(const Encoder_Settings& settings) : state_(std::make_unique<State>(settings)) {}
Encoder::~Encoder() = default;

const Encoder_Settings& Encoder::settings() const
{
    return state_->engine.settings();
}

Plane_Size Encoder::coded_size() const
{
    return state_->engine.coded_size();
}

int64_t Encoder::gop_budget() const
{
    return state_->engine.gop_budget();
}

int64_t Encoder::gop_bytes() const
{
    return state_->engine.gop_bytes();
}

void Encoder::set_gop_count(int32_t gop_count)
{
    state_->engine.set_gop_count(gop_count);
}

std::vector<uint8_t> Encoder::encode_gop(int32_t gop_index, std::span<const uint8_t> frames, size_t valid_bytes) const
{
    return state_->engine.encode_gop(gop_index, frames, valid_bytes);
}

std::span<const uint8_t> Encoder::stream_tail()
{
    return engine::Encoder::stream_tail();
}

int64_t Encoder::encode_stream(const Read_Function& read, const Block_Function& block,
                               const Progress_Function& progress) const
{
    return state_->engine.encode_stream(read, block, progress);
}

// ---------------------------------------------------------------------------------
// The walk

}  // namespace swell
