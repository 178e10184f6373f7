// Lower-rate streams: every block cut to what a decoder at the new rate reads of it,
// found by reading its decisions without reconstructing anything.
#include <algorithm>

#include "core/codec_error.h"
#include "core/engine.h"
#include "core/page_buffer.h"
#include "core/pipeline.h"
#include "core/stream_format.h"
#include "decoder/set_partition_decoder.h"
#include "decoder/stream_reader.h"
#include "swell/swell.hpp"

namespace swell::engine {

// Bytes of a block that a decoder at `budget` fetches before it stops.
static int64_t bytes_fetched(const Block_Window& window, const Picture_Geometry& geometry, int64_t budget,
                             Partition_Coder& partition)
{
    Arithmetic_Decoder decoder;
    decoder.past_end_limit = INT32_MAX;
    start_block_code(decoder, window, window.ends_stream);
    const int32_t top_plane = read_gop_fields([&](int32_t bits) { return decode_bits(decoder, bits); }).top_plane;
    count_gop_decisions(partition, geometry, decoder, top_plane, budget);
    return decoder.bytes_read;
}

int64_t extract_stream(const Read_Function& read, const Write_Function& write, float rate, Chroma_Layout layout,
                       const Header_Function& header, const Extract_Block_Function& block_cut)
{
    // What the header took, in case the stream is copied as it is.
    std::vector<uint8_t> head;
    bool recording = true;
    const Read_Function recorded = [&](uint8_t* data, size_t size) {
        const size_t got = read_some(read, data, size);
        if (recording) head.insert(head.end(), data, data + got);
        return got;
    };
    const Skip_Function no_skip;
    Stream_Pull pull(recorded, no_skip);
    Stream_Walker walker;
    int64_t written = 0;
    const auto put = [&](const uint8_t* data, size_t size) {
        write(data, size);
        written += static_cast<int64_t>(size);
    };
    with_memory_errors([&] {
        pull.until(walker, [&] { return walker.header_available(); });
        walker.read_header();
        const Stream_Info info = walker.info();
        if (header) header(info);
        if (!(rate > 0.0f)) fail(Error_Code::request_rate_not_positive);
        if (rate > info.rate) fail(Error_Code::request_rate_too_large);
        const int64_t budget = gop_budget_for(info.height, info.width, rate);
        check_decoder_geometry(info.height, info.width);

        recording = false;
        if (budget == info.gop_budget) {
            // Nothing to cut: the stream as it is, whatever follows its tail.
            put(head.data(), head.size());
            Page_Buffer buffer(size_t{1} << 20);
            for (size_t got; (got = read_some(read, buffer.data(), buffer.size())) > 0;) put(buffer.data(), got);
            return;
        }

        walker.set_budget(budget);
        const Picture_Geometry geometry = picture_geometry(layout, info.height, info.width);
        Partition_Coder partition;
        std::vector<uint8_t> block;
        while (walker.next_index() < info.gop_count) {
            pull.until(walker, [&] { return walker.block_ready(); });
            const Block_Window window = walker.take_block();
            if (window.problem) fail(*window.problem);
            // A decoder stops inside the block it decodes; only a damaged block leads it
            // past its end, into the bytes after it. Those go with it then, so that the
            // new block holds every byte a decoder at this budget reads from its start.
            // Past the end of the stream they cannot: the last block then keeps its
            // length, and what follows it must be the tail this stream ends with too.
            const int64_t fetched = bytes_fetched(window, geometry, budget, partition);
            const int64_t length_before = window.block.length;
            const int64_t available = static_cast<int64_t>(window.bytes.size());
            int64_t kept = std::min(fetched, length_before);
            if (fetched > length_before && fetched <= available) {
                kept = fetched;
            } else if (fetched > length_before) {
                const bool tail_follows = window.ends_stream && available == length_before + 2 &&
                                          window.bytes[static_cast<size_t>(length_before)] == 0x00 &&
                                          window.bytes[static_cast<size_t>(length_before) + 1] == 0x02;
                if (!tail_follows) fail(Error_Code::end_of_file_reached);
            }
            // The patch byte reaches 128 below the budget: a shorter block is padded.
            const int64_t length = framed_block_length(kept, budget);
            block.assign(window.bytes.begin(), window.bytes.begin() + kept);
            block.resize(static_cast<size_t>(length), 0);
            set_patch_byte(block, budget);
            if (window.block.gop_index == 0) write_rate_bytes(rate, block.data() + PATCH_BYTES);
            if (block_cut) block_cut(window.block, {window.block.gop_index, written, length, static_cast<int32_t>(length - budget)});
            put(block.data(), block.size());
        }
        const std::span<const uint8_t> tail = stream_tail();
        put(tail.data(), tail.size());
    });
    return written;
}

}  // namespace swell::engine
