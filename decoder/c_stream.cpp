// The C interface's reading of a stream without decoding it: the walker (pushed or
// pulling through callbacks) with the trailer after the tail, and the extractor.
#include <algorithm>
#include <vector>

#include "core/c_api.h"
#include "core/c_trailer.h"
#include "core/codec_error.h"
#include "core/engine.h"
#include "core/pipeline.h"
#include "core/stream_format.h"
#include "decoder/stream_reader.h"

namespace swell {

// Flattens a block and its GOP header into the C struct. The extractor passes an empty header, and
// then top_plane and the means tell nothing about the stream.
static swell_block_info block_info_of(const Gop_Block& block, const Gop_Header& header)
{
    swell_block_info info{};
    info.gop_index = block.gop_index;
    info.overshoot = block.overshoot;
    info.offset = block.offset;
    info.length = block.length;
    info.top_plane = header.top_plane;
    for (int32_t c = 0; c < 3; ++c) info.means[c] = header.means[c];
    return info;
}

// A C read function as the library's: a negative answer is a read error, more bytes
// than asked an invalid argument (as the library's own reads refuse).
static Read_Function reader_of(swell_read_function read, void* user)
{
    return [read, user](uint8_t* data, size_t size) {
        const int64_t got = read(user, data, size);
        // The sign is tested first: cast to unsigned, -1 would become a huge count and be reported
        // as an invalid argument instead of a read error.
        if (got < 0) fail(Error_Code::read_error);
        if (static_cast<uint64_t>(got) > size) fail(Error_Code::invalid_argument);
        return static_cast<size_t>(got);
    };
}

// Only a negative answer counts as a failure. The count is not compared with size, so the callback
// must write the whole buffer itself before returning.
static Write_Function writer_of(swell_write_function write, void* user)
{
    return [write, user](const uint8_t* data, size_t size) {
        if (write(user, data, size) < 0) fail(Error_Code::write_error);
    };
}

}  // namespace swell

using namespace swell;

// The handle for a pushed walk. Bytes go in through send, blocks come out through next_block, and
// skippable and skip let the caller leave out bytes the walk does not need. After the last block
// and a finish, the trailer can be read.
struct swell_walker {
    Stream_Walker walker;
    bool header_read = false;
    Sticky_Status status;

    template <typename Body>
    int run(Body&& body)
    {
        return status.run(body);
    }

    // The header, once it can be read: false while bytes are missing.
    bool header()
    {
        if (header_read) return true;
        // Asked first so that read_header runs only when it can complete. A header that fails to
        // parse leaves header_read false.
        if (!walker.header_available()) return false;
        walker.read_header();
        walker.set_budget(0);  // the GOP header is all a walk reads of a block
        header_read = true;
        return true;
    }
};

extern "C" {

int swell_walker_open(swell_walker** walker)
{
    if (walker == nullptr) return SWELL_ERROR_INVALID_ARGUMENT;
    *walker = nullptr;
    // Allocation happens inside guarded so that running out of memory comes back as a status
    // rather than an exception crossing the C boundary.
    return guarded([&] {
        *walker = new swell_walker;
        return SWELL_OK;
    });
}

void swell_walker_close(swell_walker* walker)
{
    delete walker;
}

int swell_walker_send(swell_walker* walker, const uint8_t* data, size_t size)
{
    if (walker == nullptr || (data == nullptr && size > 0)) return SWELL_ERROR_INVALID_ARGUMENT;
    // As in the decoder, bytes after the finish are refused, but a walker that has already failed
    // goes on to its sticky status.
    if (walker->walker.finished() && !Sticky_Status::is_failure(walker->status.status))
        return SWELL_ERROR_INVALID_ARGUMENT;
    return walker->run([&] {
        with_memory_errors([&] { walker->walker.feed(data, size); });
        return SWELL_OK;
    });
}

// Besides ending the input, this is what unlocks swell_walker_trailer, which asks for more data
// until the walker is finished.
int swell_walker_finish(swell_walker* walker)
{
    if (walker == nullptr) return SWELL_ERROR_INVALID_ARGUMENT;
    return walker->run([&] {
        walker->walker.finish();
        return SWELL_OK;
    });
}

int swell_walker_info(swell_walker* walker, swell_stream_info* info)
{
    if (walker == nullptr || info == nullptr) return SWELL_ERROR_INVALID_ARGUMENT;
    *info = swell_stream_info{};
    return walker->run([&] {
        if (!walker->header()) return SWELL_ERROR_NEED_MORE_DATA;
        fill_stream_info(walker->walker.info(), *info);
        return SWELL_OK;
    });
}

// Reports one GOP block per call, in stream order. The result stays zeroed unless the call
// succeeds.
int swell_walker_next_block(swell_walker* walker, swell_block_info* block)
{
    if (walker == nullptr || block == nullptr) return SWELL_ERROR_INVALID_ARGUMENT;
    *block = swell_block_info{};
    return walker->run([&] {
        Stream_Walker& w = walker->walker;
        if (!walker->header()) return SWELL_ERROR_NEED_MORE_DATA;
        // Tested before readiness, so the end is reported without waiting for bytes that follow
        // the last GOP block. With a gop_count of 3, the fourth call gets it, and so does each
        // later one.
        if (w.next_index() >= w.info().gop_count) return SWELL_ERROR_END_OF_STREAM;
        if (!w.block_ready()) return SWELL_ERROR_NEED_MORE_DATA;
        Block_Window window;
        with_memory_errors([&] { window = w.take_block(); });
        // The walker records a problem in the window instead of throwing it. It has to be raised
        // before the GOP header is read from the same window.
        if (window.problem) fail(*window.problem);
        *block = block_info_of(window.block, read_gop_header(window));
        return SWELL_OK;
    });
}

// How many of the coming bytes the caller may pass over instead of sending. It is 0 for a null or
// failed walker and before the header is read, so asking is possible at any time.
int64_t swell_walker_skippable(const swell_walker* walker)
{
    if (walker == nullptr || Sticky_Status::is_failure(walker->status.status) || !walker->header_read) return 0;
    return walker->walker.bytes_droppable();
}

int swell_walker_skip(swell_walker* walker, int64_t count)
{
    if (walker == nullptr) return SWELL_ERROR_INVALID_ARGUMENT;
    // The limit is worked out anew here, so a count from an earlier call may be too large by now.
    // For a failed walker it is 0, which refuses any positive count.
    if (count < 0 || count > swell_walker_skippable(walker)) return SWELL_ERROR_INVALID_ARGUMENT;
    return walker->run([&] {
        walker->walker.skipped(count);
        return SWELL_OK;
    });
}

// Needs the header, all GOP blocks walked and the input finished. A null index is fine with a
// capacity of 0, for callers who want only the trailer.
int swell_walker_trailer(swell_walker* walker, swell_trailer* trailer, swell_index_entry* index, int32_t capacity)
{
    if (walker == nullptr || trailer == nullptr || capacity < 0 || (index == nullptr && capacity > 0))
        return SWELL_ERROR_INVALID_ARGUMENT;
    *trailer = swell_trailer{};
    trailer->status = SWELL_TRAILER_NONE;
    return walker->run([&] {
        const Stream_Walker& w = walker->walker;
        // The order matters: info() is consulted only once header_read is known to be true.
        if (!walker->header_read || w.next_index() < w.info().gop_count || !w.finished())
            return SWELL_ERROR_NEED_MORE_DATA;
        with_memory_errors([&] {
            // What follows the tail, as a reader of a pipe finds it after the stream.
            const std::vector<uint8_t> held = w.bytes_after_blocks();
            // The bytes held start with the tail, which is set aside. If fewer than TAIL_BYTES are
            // there, the minimum keeps subspan in range and nothing is left to parse. With
            // TAIL_BYTES + 100 held, the last 100 go to the parser.
            const size_t tail = std::min<size_t>(held.size(), TAIL_BYTES);
            const std::span<const uint8_t> after = std::span<const uint8_t>(held).subspan(tail);
            // A pushed stream never states its size, so it is rebuilt from the walked blocks and
            // what follows the tail.
            const int64_t file_size = stream_length(w.blocks()) + static_cast<int64_t>(after.size());
            const Trailer_Read read = engine::parse_trailer(after, file_size);
            const Trailer_Status status = engine::check_trailer(read, w.info(), w.blocks(), file_size);
            // Trailer fields and index entries are filled only when the trailer was found;
            // otherwise the status alone tells the outcome.
            if (status == Trailer_Status::found) fill_trailer(read, *trailer, index, capacity);
            // Passed on as a plain number, so the values of Trailer_Status must agree with the C
            // constants.
            trailer->status = static_cast<int32_t>(status);
        });
        return SWELL_OK;
    });
}

// The pulling counterpart of the handle above: the engine drives, and the callbacks run during
// this call. Only read is required.
int swell_walk(swell_read_function read, void* read_user, swell_skip_function skip, void* skip_user,
               swell_block_info_function block, void* block_user, swell_stream_info* info)
{
    if (read == nullptr) return SWELL_ERROR_INVALID_ARGUMENT;
    if (info != nullptr) *info = swell_stream_info{};
    return guarded([&] {
        // Left empty when the caller gives no skip function, and handed to the engine that way.
        Skip_Function skipper;
        if (skip != nullptr) {
            skipper = [&](int64_t count) {
                const int64_t passed = skip(skip_user, count);
                // An answer of -1 is passed on for the engine to handle; only -2 and below are
                // read errors.
                if (passed < -1) fail(Error_Code::read_error);
                return passed;
            };
        }
        Block_Info_Function told;
        if (block != nullptr) {
            told = [&](const Gop_Block& walked, const Gop_Header& header) {
                // Lives on the stack for one callback, so the callback must copy what it wants to
                // keep.
                const swell_block_info c = block_info_of(walked, header);
                if (block(block_user, &c) != 0) fail(Error_Code::stopped_by_callback);
            };
        }
        const Stream_Info walked = engine::walk_stream(reader_of(read, read_user), skipper, told);
        // Reached only when the whole walk succeeds; after a failure or a stop the caller's info
        // stays zeroed.
        if (info != nullptr) fill_stream_info(walked, *info);
        return SWELL_OK;
    });
}

int swell_extract(swell_read_function read, void* read_user, swell_write_function write, void* write_user, float rate,
                  int32_t layout, int64_t* length)
{
    return swell_extract_stream(read, read_user, write, write_user, rate, layout, nullptr, nullptr, nullptr, nullptr,
                                length);
}

// Reads one stream and writes another at the given rate, telling the optional callbacks about the
// header and each cut block. The rate is not checked here but passed to the engine as it is.
int swell_extract_stream(swell_read_function read, void* read_user, swell_write_function write, void* write_user,
                         float rate, int32_t layout, swell_header_function header, void* header_user,
                         swell_extract_block_function block, void* block_user, int64_t* length)
{
    Chroma_Layout chroma;
    if (read == nullptr || write == nullptr || !layout_of(layout, chroma)) return SWELL_ERROR_INVALID_ARGUMENT;
    // Stays 0 unless the extraction completes. After a failure, write may already have received
    // bytes that this does not count.
    if (length != nullptr) *length = 0;
    return guarded([&] {
        Header_Function seen;
        if (header != nullptr) {
            seen = [&](const Stream_Info& stream) {
                swell_stream_info c;
                fill_stream_info(stream, c);
                if (header(header_user, &c) != 0) fail(Error_Code::stopped_by_callback);
            };
        }
        engine::Extract_Block_Function cut;
        if (block != nullptr) {
            // Gets each block twice, as read and as written, so the callback can compare offsets
            // and lengths. Any nonzero answer ends the extraction.
            cut = [&](const Gop_Block& from, const Gop_Block& to) {
                const swell_block_info read_block = block_info_of(from, {});
                const swell_block_info written_block = block_info_of(to, {});
                if (block(block_user, &read_block, &written_block) != 0) fail(Error_Code::stopped_by_callback);
            };
        }
        const int64_t written =
            engine::extract_stream(reader_of(read, read_user), writer_of(write, write_user), rate, chroma, seen, cut);
        if (length != nullptr) *length = written;
        return SWELL_OK;
    });
}

}  // extern "C"
