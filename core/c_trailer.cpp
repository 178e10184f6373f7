// The C interface's trailer: its bytes, reading it from the end of a file and checking
// it against the stream, over the library's own trailer code.
#include "core/c_trailer.h"

#include <algorithm>
#include <cstring>

#include "core/c_api.h"
#include "core/codec_error.h"
#include "core/engine.h"
#include "core/stream_format.h"

namespace swell {

// The functions below turn statuses of one enumeration into the other with plain casts, and take
// FOUND to SIZE_TOO_LARGE as the range of valid ones. These checks stop the build if the two sides
// drift apart; a status added to both needs its line here, and a new last one also moves the upper
// bounds tested below.
static_assert(SWELL_TRAILER_FOUND == static_cast<int32_t>(Trailer_Status::found));
static_assert(SWELL_TRAILER_NONE == static_cast<int32_t>(Trailer_Status::none));
static_assert(SWELL_TRAILER_TRUNCATED == static_cast<int32_t>(Trailer_Status::truncated));
static_assert(SWELL_TRAILER_DAMAGED == static_cast<int32_t>(Trailer_Status::damaged));
static_assert(SWELL_TRAILER_UNKNOWN_VERSION == static_cast<int32_t>(Trailer_Status::unknown_version));
static_assert(SWELL_TRAILER_MALFORMED == static_cast<int32_t>(Trailer_Status::malformed));
static_assert(SWELL_TRAILER_MISPLACED == static_cast<int32_t>(Trailer_Status::misplaced));
static_assert(SWELL_TRAILER_GOP_COUNT_DIFFERS == static_cast<int32_t>(Trailer_Status::gop_count_differs));
static_assert(SWELL_TRAILER_INDEX_DIFFERS == static_cast<int32_t>(Trailer_Status::index_differs));
static_assert(SWELL_TRAILER_SIZE_DIFFERS == static_cast<int32_t>(Trailer_Status::size_differs));
static_assert(SWELL_TRAILER_SIZE_TOO_LARGE == static_cast<int32_t>(Trailer_Status::size_too_large));
static_assert(SWELL_TRAILER_END_BYTES == TRAILER_END_BYTES && SWELL_TRAILER_VERSION == TRAILER_VERSION);

bool trailer_fields_of(const swell_trailer_fields& from, Trailer_Fields& to)
{
    // Starts from empty fields, so a field whose bit is clear keeps its default whatever the C
    // record holds for it. After a false return the result may be partly filled and must not be
    // used.
    to = {};
    const uint32_t present = from.present;
    // Bits above the low six name no field known here, so the record is refused rather than the
    // bit dropped: 0x41 fails, 0x01 goes on.
    if (present & ~uint32_t{0x3F}) return false;
    if (present & SWELL_FIELD_LAYOUT) {
        Chroma_Layout layout;
        if (!layout_of(from.layout, layout)) return false;
        to.layout = layout;
    }
    if (present & SWELL_FIELD_FRAME_RATE) to.frame_rate = Ratio{from.frame_rate_num, from.frame_rate_den};
    if (present & SWELL_FIELD_FRAME_COUNT) to.frame_count = from.frame_count;
    // Plane_Size takes the height first, unlike the C calls that take width first.
    if (present & SWELL_FIELD_PICTURE_SIZE) to.picture_size = Plane_Size{from.picture_height, from.picture_width};
    if (present & SWELL_FIELD_SAMPLE_ASPECT) to.sample_aspect = Ratio{from.aspect_num, from.aspect_den};
    if (present & SWELL_FIELD_COLOUR_RANGE) {
        if (from.colour_range != SWELL_RANGE_LIMITED && from.colour_range != SWELL_RANGE_FULL) return false;
        to.colour_range = from.colour_range == SWELL_RANGE_FULL ? Colour_Range::full : Colour_Range::limited;
    }
    return true;
}

void fill_trailer(const Trailer_Read& from, swell_trailer& to, swell_index_entry* index, int32_t capacity)
{
    to = swell_trailer{};
    to.status = static_cast<int32_t>(from.status);
    to.size = from.trailer.size;
    to.wanted = from.wanted;
    to.fields = detail::c_trailer_fields(from.trailer.fields);
    const std::vector<Index_Entry>& entries = from.trailer.index;
    // Reports the whole index even when less is copied: with 10 entries and a capacity of 4,
    // index_count is 10 and index gets the first 4, so a caller can tell that it needs more room
    // and ask again.
    to.index_count = static_cast<int32_t>(entries.size());
    // A negative capacity is raised to 0 before the cast, which would otherwise make it a huge
    // size_t; with nothing to copy, index is not touched and may be null.
    const size_t copied = std::min(entries.size(), static_cast<size_t>(std::max(capacity, 0)));
    for (size_t i = 0; i < copied; ++i) index[i] = {entries[i].offset, entries[i].length};
}

// Blocks as the library's trailer code takes them: only offset and length count.
static std::vector<Gop_Block> blocks_of(const swell_index_entry* blocks, int32_t count)
{
    // The count must not be negative, as the cast would turn it into an enormous length; the
    // callers reject that first. A count of 0 gives an empty vector without reading blocks, which
    // may then be null.
    std::vector<Gop_Block> out(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) out[static_cast<size_t>(i)] = {i, blocks[i].offset, blocks[i].length, 0};
    return out;
}

static bool valid_index(const swell_index_entry* index, int32_t capacity)
{
    return capacity >= 0 && (index != nullptr || capacity == 0);
}

}  // namespace swell

using namespace swell;

extern "C" {

const char* swell_trailer_status_text(int32_t status)
{
    // Checked before the cast, so a number outside the enumeration does not reach the library's
    // text lookup.
    if (status < SWELL_TRAILER_FOUND || status > SWELL_TRAILER_SIZE_TOO_LARGE) return "it is not understood";
    return engine::trailer_status_text(static_cast<Trailer_Status>(status));
}

int swell_trailer_bytes(const swell_trailer_fields* fields, const swell_index_entry* blocks, int32_t block_count,
                        uint8_t* out, size_t capacity, size_t* size)
{
    if (fields == nullptr || size == nullptr || block_count < 0 || (blocks == nullptr && block_count > 0))
        return SWELL_ERROR_INVALID_ARGUMENT;
    *size = 0;
    Trailer_Fields chosen;
    if (!trailer_fields_of(*fields, chosen)) return SWELL_ERROR_INVALID_ARGUMENT;
    return guarded([&] {
        const std::vector<uint8_t> bytes = engine::trailer_bytes(chosen, blocks_of(blocks, block_count));
        *size = bytes.size();
        // A null out asks for the size alone. The size is also set before the capacity test, so a
        // call refused for a short buffer still tells how many bytes to provide.
        if (out == nullptr) return SWELL_OK;
        if (capacity < bytes.size()) return SWELL_ERROR_INVALID_ARGUMENT;
        std::memcpy(out, bytes.data(), bytes.size());
        return SWELL_OK;
    });
}

int swell_parse_trailer(const uint8_t* end, size_t size, int64_t file_size, swell_trailer* trailer,
                        swell_index_entry* index, int32_t capacity)
{
    if (trailer == nullptr || (end == nullptr && size > 0) || !valid_index(index, capacity))
        return SWELL_ERROR_INVALID_ARGUMENT;
    *trailer = swell_trailer{};
    trailer->status = SWELL_TRAILER_NONE;
    // The record is already reset to NONE, and it is filled after parsing has returned, so a
    // failure thrown by the parser leaves no half-read result.
    return guarded([&] {
        const Trailer_Read read = engine::parse_trailer(std::span<const uint8_t>(end, size), file_size);
        fill_trailer(read, *trailer, index, capacity);
        return SWELL_OK;
    });
}

int swell_read_trailer(swell_read_at_function read_at, void* user, int64_t file_size, swell_trailer* trailer,
                       swell_index_entry* index, int32_t capacity)
{
    if (read_at == nullptr || trailer == nullptr || !valid_index(index, capacity)) return SWELL_ERROR_INVALID_ARGUMENT;
    *trailer = swell_trailer{};
    trailer->status = SWELL_TRAILER_NONE;
    return guarded([&] {
        const Read_At_Function reader = [&](int64_t offset, uint8_t* data, size_t count) {
            const int64_t got = read_at(user, offset, data, count);
            // The reader returns an unsigned count, so a negative result from the callback has to
            // leave as an exception; cast instead, -1 would look like a huge read.
            if (got < 0) fail(Error_Code::read_error);
            return static_cast<size_t>(got);
        };
        const Trailer_Read read = engine::read_trailer(reader, file_size);
        fill_trailer(read, *trailer, index, capacity);
        return SWELL_OK;
    });
}

int swell_check_trailer(const swell_trailer* trailer, const swell_index_entry* index, const swell_stream_info* info,
                        const swell_index_entry* blocks, int32_t block_count, int64_t file_size, int32_t* status)
{
    if (trailer == nullptr || info == nullptr || status == nullptr || block_count < 0 ||
        (blocks == nullptr && block_count > 0) || trailer->index_count < 0 ||
        (index == nullptr && trailer->index_count > 0))
        return SWELL_ERROR_INVALID_ARGUMENT;
    *status = SWELL_TRAILER_NONE;
    if (trailer->status < SWELL_TRAILER_FOUND || trailer->status > SWELL_TRAILER_SIZE_TOO_LARGE)
        return SWELL_ERROR_INVALID_ARGUMENT;
    Trailer_Read read;
    if (!trailer_fields_of(trailer->fields, read.trailer.fields)) return SWELL_ERROR_INVALID_ARGUMENT;
    return guarded([&] {
        read.status = static_cast<Trailer_Status>(trailer->status);
        read.trailer.size = trailer->size;
        read.wanted = trailer->wanted;
        // Reads index_count entries, the full number fill_trailer reported and not the number it
        // copied: a caller whose capacity was 4 for an index of 10 must fetch all 10 before
        // checking. This stays inside guarded because growing the vector can throw.
        for (int32_t i = 0; i < trailer->index_count; ++i) read.trailer.index.push_back({index[i].offset, index[i].length});
        Stream_Info stream;
        stream.height = info->height;
        stream.width = info->width;
        stream.gop_count = info->gop_count;
        stream.rate = info->rate;
        stream.gop_budget = info->gop_budget;
        *status = static_cast<int32_t>(engine::check_trailer(read, stream, blocks_of(blocks, block_count), file_size));
        return SWELL_OK;
    });
}

}  // extern "C"
