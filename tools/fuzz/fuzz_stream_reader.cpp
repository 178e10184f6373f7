// Fuzz target of the stream reader alone: the header and the walk along the chain of
// blocks with their GOP headers, without any decoding. One selector byte for how the
// bytes arrive, then a whole stream. The blocks must follow each other without gap or
// overlap from offset 0, be as long as their patch bytes say, lie inside the stream,
// and come out the same however the bytes arrive, pulled or pushed. The trailer read
// from the end must be what one or two reads there find, a found one must write back
// to itself, and the walker that was pushed the whole file must find it too.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "swell/swell.h"
#include "tools/fuzz/fuzz_support.h"

using namespace swell;

namespace {

struct Walk {
    swell_stream_info info{};
    std::vector<swell_block_info> blocks;
    int status = SWELL_OK;
    bool failed() const { return status != SWELL_OK; }
};

// The stream behind the walk's read and skip functions, at most `piece` bytes a read.
struct Pieces {
    std::span<const uint8_t> stream;
    size_t piece = 0;
    size_t position = 0;
};

int64_t read_piece(void* user, uint8_t* data, size_t size)
{
    Pieces& pieces = *static_cast<Pieces*>(user);
    const size_t n = std::min({size, pieces.piece, pieces.stream.size() - pieces.position});
    if (n > 0) std::memcpy(data, pieces.stream.data() + pieces.position, n);
    pieces.position += n;
    return static_cast<int64_t>(n);
}

int64_t skip_over(void* user, int64_t count)
{
    Pieces& pieces = *static_cast<Pieces*>(user);
    const size_t n = std::min(static_cast<size_t>(count), pieces.stream.size() - pieces.position);
    pieces.position += n;
    return static_cast<int64_t>(n);
}

int keep_block(void* user, const swell_block_info* block)
{
    static_cast<Walk*>(user)->blocks.push_back(*block);
    return 0;
}

// Walks the stream, handed over at most `piece` bytes a read; with `seek`, the reader
// may also pass over bytes.
Walk walk(std::span<const uint8_t> stream, size_t piece, bool seek)
{
    Walk result;
    Pieces pieces{stream, piece};
    result.status = swell_walk(read_piece, &pieces, seek ? skip_over : nullptr, &pieces, keep_block, &result,
                               &result.info);
    return result;
}

// The same walk through the push walker, `piece` bytes a send, passing over what it
// may; `trailer` gets what follows the tail once the walk has ended.
Walk push_walk(std::span<const uint8_t> stream, size_t piece, swell_trailer& trailer,
               std::vector<swell_index_entry>& index)
{
    Walk result;
    swell_walker* walker = nullptr;
    if (swell_walker_open(&walker) != SWELL_OK) broken_property("a walker did not open");
    size_t sent = 0;
    bool header = false, finished = false;
    const auto finish = [&] {
        if (swell_walker_finish(walker) != SWELL_OK) broken_property("a finish was refused");
        finished = true;
    };
    for (;;) {
        swell_block_info block;
        const int status = header ? swell_walker_next_block(walker, &block) : swell_walker_info(walker, &result.info);
        if (status == SWELL_OK) {
            if (header) result.blocks.push_back(block);
            header = true;
            continue;
        }
        if (status == SWELL_ERROR_END_OF_STREAM) break;
        if (status != SWELL_ERROR_NEED_MORE_DATA) {
            result.status = status;
            break;
        }
        const int64_t skippable = swell_walker_skippable(walker);
        if (skippable > 0) {
            const size_t n = std::min(static_cast<size_t>(skippable), stream.size() - sent);
            if (swell_walker_skip(walker, static_cast<int64_t>(n)) != SWELL_OK) broken_property("a skip was refused");
            sent += n;
            if (n < static_cast<size_t>(skippable) && !finished) finish();
        } else if (sent < stream.size()) {
            const size_t n = std::min(piece, stream.size() - sent);
            if (swell_walker_send(walker, stream.data() + sent, n) != SWELL_OK) broken_property("a send was refused");
            sent += n;
        } else if (!finished) {
            finish();
        } else {
            broken_property("the walk waits for bytes after the end");
        }
    }
    if (!result.failed()) {
        if (!finished) {
            if (swell_walker_send(walker, stream.data() + sent, stream.size() - sent) != SWELL_OK)
                broken_property("the bytes after the last block were refused");
            finish();
        }
        index.resize(SWELL_MAX_GOP_COUNT);
        if (swell_walker_trailer(walker, &trailer, index.data(), SWELL_MAX_GOP_COUNT) != SWELL_OK)
            broken_property("a walker that ended gave no trailer");
        index.resize(static_cast<size_t>(trailer.index_count));
    }
    swell_walker_close(walker);
    return result;
}

bool same(const Walk& a, const Walk& b)
{
    if (a.status != b.status || a.blocks.size() != b.blocks.size()) return false;
    if (!a.failed() && std::memcmp(&a.info, &b.info, sizeof a.info) != 0) return false;
    for (size_t i = 0; i < a.blocks.size(); ++i) {
        const swell_block_info& x = a.blocks[i];
        const swell_block_info& y = b.blocks[i];
        if (x.offset != y.offset || x.length != y.length || x.overshoot != y.overshoot) return false;
        if (x.top_plane != y.top_plane || !std::equal(x.means, x.means + 3, y.means)) return false;
    }
    return true;
}

bool same_trailer(const swell_trailer& a, const std::vector<swell_index_entry>& a_index, const swell_trailer& b,
                  const std::vector<swell_index_entry>& b_index)
{
    const auto same_entry = [](const swell_index_entry& x, const swell_index_entry& y) {
        return x.offset == y.offset && x.length == y.length;
    };
    return a.status == b.status && a.size == b.size && a.index_count == b.index_count &&
           std::memcmp(&a.fields, &b.fields, sizeof a.fields) == 0 &&
           std::equal(a_index.begin(), a_index.end(), b_index.begin(), b_index.end(), same_entry);
}

// A trailer parsed from `bytes`, its index whole.
swell_trailer parsed(std::span<const uint8_t> bytes, int64_t file_size, std::vector<swell_index_entry>& index)
{
    swell_trailer trailer;
    index.resize(SWELL_MAX_GOP_COUNT);
    if (swell_parse_trailer(bytes.data(), bytes.size(), file_size, &trailer, index.data(), SWELL_MAX_GOP_COUNT) !=
        SWELL_OK)
        broken_property("a trailer could not be parsed");
    index.resize(static_cast<size_t>(trailer.index_count));
    return trailer;
}

struct File_Reads {
    std::span<const uint8_t> file;
};

int64_t read_at(void* user, int64_t offset, uint8_t* data, size_t count)
{
    const std::span<const uint8_t> file = static_cast<File_Reads*>(user)->file;
    if (offset < 0 || offset > static_cast<int64_t>(file.size())) broken_property("a trailer read outside the file");
    const size_t n = std::min(count, file.size() - static_cast<size_t>(offset));
    if (n > 0) std::memcpy(data, file.data() + offset, n);
    return static_cast<int64_t>(n);
}

// The trailer at the end of `file`: parsed from the whole, read with positioned reads,
// written again from what was found, checked against the walk, and as the pushed
// walker found it after the tail.
void check_trailer_reading(std::span<const uint8_t> file, const Walk& walked, const swell_trailer& pushed,
                           const std::vector<swell_index_entry>& pushed_index)
{
    const int64_t size = static_cast<int64_t>(file.size());
    std::vector<swell_index_entry> whole_index, read_index(SWELL_MAX_GOP_COUNT);
    const swell_trailer whole = parsed(file, size, whole_index);
    File_Reads reads{file};
    swell_trailer read;
    if (swell_read_trailer(read_at, &reads, size, &read, read_index.data(),
                           SWELL_MAX_GOP_COUNT) != SWELL_OK)
        broken_property("a trailer could not be read");
    read_index.resize(static_cast<size_t>(read.index_count));
    if (!same_trailer(whole, whole_index, read, read_index)) broken_property("the trailer depends on how it is read");
    if (whole.status != SWELL_TRAILER_FOUND) {
        if (!walked.failed() && pushed.status == SWELL_TRAILER_FOUND)
            broken_property("the walker found a trailer that the end of the file does not hold");
        return;
    }
    size_t length = 0;
    std::vector<uint8_t> again;
    if (swell_trailer_bytes(&whole.fields, whole_index.data(), whole.index_count, nullptr, 0, &length) != SWELL_OK)
        broken_property("a trailer found cannot be written");
    again.resize(length);
    if (swell_trailer_bytes(&whole.fields, whole_index.data(), whole.index_count, again.data(), again.size(),
                            &length) != SWELL_OK)
        broken_property("a trailer found cannot be written");
    std::vector<swell_index_entry> back_index;
    const swell_trailer back = parsed(again, static_cast<int64_t>(again.size()), back_index);
    if (back.status != SWELL_TRAILER_FOUND || !same_trailer(back, back_index, whole, whole_index))
        broken_property("a trailer does not write back to itself");
    if (walked.failed()) return;
    std::vector<swell_index_entry> blocks;
    for (const swell_block_info& block : walked.blocks) blocks.push_back({block.offset, block.length});
    int32_t status = SWELL_TRAILER_NONE;
    if (swell_check_trailer(&whole, whole_index.data(), &walked.info, blocks.data(), static_cast<int32_t>(blocks.size()),
                            size, &status) != SWELL_OK)
        broken_property("a trailer found cannot be checked");
    // Found at the end of the file and where the tail ends, it is what follows the tail.
    if ((status == SWELL_TRAILER_FOUND) != (pushed.status == SWELL_TRAILER_FOUND) ||
        (status == SWELL_TRAILER_FOUND && !same_trailer(whole, whole_index, pushed, pushed_index)))
        broken_property("the walker and the end of the file find different trailers");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    const std::span<const uint8_t> stream(data + 1, size - 1);
    const Walk whole = walk(stream, stream.size() + 1, false);
    const Walk pieces = walk(stream, 1 + data[0] % 7, (data[0] & 0x80) != 0);
    if (!same(whole, pieces)) broken_property("the walk depends on how the bytes arrive");
    swell_trailer pushed{};
    pushed.status = SWELL_TRAILER_NONE;
    std::vector<swell_index_entry> pushed_index;
    const Walk pushes = push_walk(stream, 1 + data[0] % 13, pushed, pushed_index);
    if (!same(whole, pushes)) broken_property("the pushed walk differs from the pulled one");
    if (whole.status == SWELL_ERROR_INTERNAL) broken_property("internal fault");
    int64_t next = 0;
    for (size_t i = 0; i < whole.blocks.size(); ++i) {
        const swell_block_info& block = whole.blocks[i];
        if (block.gop_index != static_cast<int32_t>(i) || block.offset != next) broken_property("blocks do not follow each other");
        // Every block is its budget plus its overshoot, and the budget is the stream's.
        const int64_t budget = block.length - block.overshoot;
        if (budget != whole.blocks[0].length - whole.blocks[0].overshoot || block.overshoot < -129 ||
            block.overshoot > 127 || (!whole.failed() && budget != whole.info.gop_budget))
            broken_property("a block's length is not what its patch byte says");
        if (block.length < 8 || block.offset + block.length > static_cast<int64_t>(stream.size()))
            broken_property("a block too short or outside the stream was walked");
        next = block.offset + block.length;
    }
    if (!whole.failed() && whole.blocks.size() != static_cast<size_t>(whole.info.gop_count))
        broken_property("a walk that succeeded missed blocks");
    check_trailer_reading(stream, whole, pushed, pushed_index);
    return 0;
}
