// For now, swell.hpp's classes and functions that are not yet inline over the C
// interface forward to the library's own implementations.
#include "core/engine.h"
#include "swell/swell.hpp"

namespace swell {

// ---------------------------------------------------------------------------------
// The walk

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
