// Fuzz target of the stream reader alone: the header and the walk along the chain of
// blocks with their GOP headers, without any decoding. One selector byte for how the
// bytes arrive, then a whole stream. The blocks must follow each other without gap or
// overlap from offset 0, be as long as their patch bytes say, lie inside the stream,
// and come out the same however the bytes arrive. The trailer read from the end must be
// what one or two reads there find, and a found one must write back to itself.
#include <cstdint>
#include <vector>

#include "tools/fuzz/fuzz_support.h"

using namespace swell;

namespace {

struct Walk {
    Stream_Info info;
    std::vector<Gop_Block> blocks;
    std::vector<Gop_Header> headers;
    bool failed = false;
    Error_Code error = Error_Code::internal_fault;
};

// Walks the stream, handed over at most `piece` bytes a read; with `seek`, the reader
// may also pass over bytes.
Walk walk(std::span<const uint8_t> stream, size_t piece, bool seek)
{
    Walk result;
    size_t position = 0;
    const Read_Function read = [&](uint8_t* data, size_t size) {
        const size_t n = std::min({size, piece, stream.size() - position});
        std::copy_n(stream.data() + position, n, data);
        position += n;
        return n;
    };
    const Skip_Function skip = [&](int64_t count) -> int64_t {
        const size_t n = std::min(static_cast<size_t>(count), stream.size() - position);
        position += n;
        return static_cast<int64_t>(n);
    };
    try {
        result.info = walk_stream(read, seek ? skip : Skip_Function(), [&](const Gop_Block& block, const Gop_Header& header) {
            result.blocks.push_back(block);
            result.headers.push_back(header);
        });
    } catch (const Codec_Error& error) {
        result.failed = true;
        result.error = error.code();
    }
    return result;
}

bool same(const Walk& a, const Walk& b)
{
    if (a.failed != b.failed || a.error != b.error || a.blocks.size() != b.blocks.size()) return false;
    for (size_t i = 0; i < a.blocks.size(); ++i) {
        const Gop_Block& x = a.blocks[i];
        const Gop_Block& y = b.blocks[i];
        if (x.offset != y.offset || x.length != y.length || x.overshoot != y.overshoot) return false;
        if (a.headers[i].top_plane != b.headers[i].top_plane ||
            !std::equal(a.headers[i].means, a.headers[i].means + 3, b.headers[i].means))
            return false;
    }
    return true;
}

// The trailer at the end of `file`: parsed from the whole, read with positioned reads,
// written again from what was found, and checked against the walk.
void check_trailer_reading(std::span<const uint8_t> file, const Walk& walked)
{
    const int64_t size = static_cast<int64_t>(file.size());
    const Trailer_Read whole = parse_trailer(file, size);
    const Trailer_Read read = read_trailer(
        [&](int64_t offset, uint8_t* data, size_t count) {
            if (offset < 0 || offset > size) broken_property("a trailer read outside the file");
            const size_t n = std::min(count, file.size() - static_cast<size_t>(offset));
            std::copy_n(file.data() + offset, n, data);
            return n;
        },
        size);
    if (whole.status != read.status || !(whole.trailer.fields == read.trailer.fields) ||
        whole.trailer.index != read.trailer.index || whole.trailer.size != read.trailer.size)
        broken_property("the trailer depends on how it is read");
    if (whole.status != Trailer_Status::found) return;
    std::vector<Gop_Block> blocks;
    for (const Index_Entry& entry : whole.trailer.index)
        blocks.push_back({static_cast<int32_t>(blocks.size()), entry.offset, entry.length, 0});
    const std::vector<uint8_t> again = trailer_bytes(whole.trailer.fields, blocks);
    const Trailer_Read back = parse_trailer(again, static_cast<int64_t>(again.size()));
    if (back.status != Trailer_Status::found || !(back.trailer.fields == whole.trailer.fields) ||
        back.trailer.index != whole.trailer.index)
        broken_property("a trailer does not write back to itself");
    if (!walked.failed) check_trailer(whole, walked.info, walked.blocks, size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    const std::span<const uint8_t> stream(data + 1, size - 1);
    const Walk whole = walk(stream, stream.size() + 1, false);
    const Walk pieces = walk(stream, 1 + data[0] % 7, (data[0] & 0x80) != 0);
    if (!same(whole, pieces)) broken_property("the walk depends on how the bytes arrive");
    if (whole.failed && whole.error == Error_Code::internal_fault) broken_property("internal fault");
    int64_t next = 0;
    for (size_t i = 0; i < whole.blocks.size(); ++i) {
        const Gop_Block& block = whole.blocks[i];
        if (block.gop_index != static_cast<int32_t>(i) || block.offset != next) broken_property("blocks do not follow each other");
        // Every block is its budget plus its overshoot, and the budget is the stream's.
        const int64_t budget = block.length - block.overshoot;
        if (budget != whole.blocks[0].length - whole.blocks[0].overshoot || block.overshoot < -129 ||
            block.overshoot > 127 || (!whole.failed && budget != whole.info.gop_budget))
            broken_property("a block's length is not what its patch byte says");
        if (block.length < 8 || block.offset + block.length > static_cast<int64_t>(stream.size()))
            broken_property("a block too short or outside the stream was walked");
        next = block.offset + block.length;
    }
    if (!whole.failed && static_cast<int32_t>(whole.blocks.size()) != whole.info.gop_count)
        broken_property("a walk that succeeded missed blocks");
    check_trailer_reading(stream, whole);
    return 0;
}
