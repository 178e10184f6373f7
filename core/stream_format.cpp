/*
 * Turns the parts of a stream that surround the coded GOP data into bytes and back: block lengths
 * and their patch byte, the rate, the stream's tail, and an optional trailer that follows that
 * tail. A trailer is a run of tagged records closed by a fixed-size end record, so it is found
 * from the end of the file: the magic is matched first, then the records' length leads back to
 * their start. The reader fetches the file's last bytes, has them parsed, and fetches once more if
 * the parser wants a longer piece. Parsing judges a trailer only by itself; comparing it with the
 * stream's real blocks and sizes is a separate, later step. Writer and parser share no layout
 * description, so a change to a record must be made in both.
 */
#include "core/stream_format.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "core/codec_error.h"
#include "core/engine.h"

namespace swell {

// Gives only the length the block must have; the padding itself is the caller's work. A block five
// bytes short of budget + MIN_OVERSHOOT comes back five longer, and a longer one comes back
// unchanged.
int64_t framed_block_length(int64_t length, int64_t budget)
{
    // A block whose planes ran out far below its budget is padded until its patch
    // byte can describe it; one that overshoots too far cannot be described at all.
    const int64_t framed = std::max(length, budget + MIN_OVERSHOOT);
    if (framed - budget > MAX_OVERSHOOT) fail(Error_Code::overshoot_unrepresentable);
    return framed;
}

// Expects the block at its final, padded size, because the overshoot is taken from that size. A
// length from framed_block_length with the same budget is within the range tested here.
void set_patch_byte(std::span<uint8_t> block, int64_t budget)
{
    const int64_t overshoot = static_cast<int64_t>(block.size()) - budget;
    // The empty test guards the write to block[0], and the range test comes before the cast to one
    // byte, which would drop high bits without notice.
    if (block.empty() || overshoot < MIN_OVERSHOOT || overshoot > MAX_OVERSHOOT) fail(Error_Code::internal_fault);
    block[0] = static_cast<uint8_t>(overshoot + PATCH_BIAS);
}

// Stores the float's bit pattern lowest byte first whatever the host's byte order: 1.0 is
// 0x3F800000 and becomes 00 00 80 3F.
void write_rate_bytes(float rate, uint8_t out[RATE_BYTES])
{
    uint32_t bits;
    std::memcpy(&bits, &rate, sizeof bits);
    for (int32_t i = 0; i < RATE_BYTES; ++i) out[i] = static_cast<uint8_t>(bits >> (8 * i));
}

// Restores the exact bits written, without judging them: a NaN, an infinity or a negative rate
// comes through, so callers must check the value themselves.
float read_rate_bytes(const uint8_t in[RATE_BYTES])
{
    uint32_t bits = 0;
    for (int32_t i = 0; i < RATE_BYTES; ++i) bits |= static_cast<uint32_t>(in[i]) << (8 * i);
    float rate;
    std::memcpy(&rate, &bits, sizeof rate);
    return rate;
}

std::span<const uint8_t> stream_tail()
{
    // Static storage keeps the returned span valid after the call.
    static const uint8_t TAIL[TAIL_BYTES] = {0x00, 0x02};
    return TAIL;
}

// ---------------------------------------------------------------------------------
// The trailer

namespace {

// Entry n is the effect of shifting byte n through the reflected CRC-32 polynomial. For n = 128,
// seven plain shifts leave 1 and the eighth gives 0xEDB88320.
constexpr std::array<uint32_t, 256> make_crc_table()
{
    std::array<uint32_t, 256> table{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int32_t k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}

constexpr std::array<uint32_t, 256> CRC_TABLE = make_crc_table();

// Little-endian writing and reading.
void put_u8(std::vector<uint8_t>& out, uint32_t value)
{
    out.push_back(static_cast<uint8_t>(value));
}
void put_u16(std::vector<uint8_t>& out, uint32_t value)
{
    for (int32_t i = 0; i < 2; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}
void put_u32(std::vector<uint8_t>& out, uint32_t value)
{
    for (int32_t i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}
void put_u64(std::vector<uint8_t>& out, uint64_t value)
{
    for (int32_t i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Reads `bytes` bytes, at most 8, with no bounds check, so the caller must know they are there.
// The bytes 34 12 give 0x1234.
uint64_t get_le(const uint8_t* in, int32_t bytes)
{
    uint64_t value = 0;
    for (int32_t i = 0; i < bytes; ++i) value |= static_cast<uint64_t>(in[i]) << (8 * i);
    return value;
}

// The length counts the body alone, not this header; parse_records steps over the header first and
// then over that many bytes.
void put_record_header(std::vector<uint8_t>& out, Trailer_Tag tag, uint32_t length)
{
    put_u16(out, static_cast<uint16_t>(tag));
    put_u32(out, length);
}

// Both parts must be nonzero, or parse_records refuses the whole trailer.
void put_ratio(std::vector<uint8_t>& out, Trailer_Tag tag, const Ratio& ratio)
{
    put_record_header(out, tag, 8);
    put_u32(out, ratio.numerator);
    put_u32(out, ratio.denominator);
}

bool valid_ratio(const Ratio& ratio)
{
    return ratio.numerator > 0 && ratio.denominator > 0;
}

// The records of a trailer into `trailer`; false when they are malformed.
bool parse_records(std::span<const uint8_t> records, Stream_Trailer& trailer)
{
    // On false the trailer may already hold some fields, so the caller has to discard it.
    Trailer_Fields& fields = trailer.fields;
    uint32_t seen = 0;  // known tags met, one bit each
    size_t at = 0;
    while (at < records.size()) {
        if (records.size() - at < TRAILER_RECORD_HEADER_BYTES) return false;
        const uint32_t tag = static_cast<uint32_t>(get_le(&records[at], 2));
        const uint64_t length = get_le(&records[at + 2], 4);
        at += TRAILER_RECORD_HEADER_BYTES;
        // Compared with what is left rather than as at + length, so a huge length cannot wrap past
        // the test; `at` therefore never exceeds the size.
        if (length > records.size() - at) return false;
        const uint8_t* body = &records[at];
        at += static_cast<size_t>(length);
        // Skipped only after its length was checked, so unknown tags may appear anywhere, and
        // repeatedly, without spoiling the known ones.
        if (tag < 1 || tag > 7) continue;  // someone else's record
        // A known tag may appear once; a second one makes the trailer malformed instead of
        // overriding the first.
        if (seen & (1u << tag)) return false;
        seen |= 1u << tag;
        // The index counts 32-bit words and nothing checks it against the record, so each case
        // tests the length before calling this.
        const auto u32_at = [&](int32_t i) { return static_cast<uint32_t>(get_le(body + 4 * i, 4)); };
        switch (static_cast<Trailer_Tag>(tag)) {
        case Trailer_Tag::layout:
            if (length != 1 || body[0] > 1) return false;
            fields.layout = body[0] == 0 ? Chroma_Layout::yuv420 : Chroma_Layout::yuv422;
            break;
        case Trailer_Tag::frame_rate:
            if (length != 8) return false;
            fields.frame_rate = Ratio{u32_at(0), u32_at(1)};
            if (!valid_ratio(*fields.frame_rate)) return false;
            break;
        case Trailer_Tag::frame_count:
            if (length != 4 || u32_at(0) == 0) return false;
            fields.frame_count = u32_at(0);
            break;
        case Trailer_Tag::picture_size: {
            if (length != 8) return false;
            const uint32_t width = u32_at(0), height = u32_at(1);
            // The upper limit is tested while the values are still unsigned, before the casts to
            // int32_t below.
            if (width < 1 || height < 1 || width > MAX_LUMA_SIZE || height > MAX_LUMA_SIZE) return false;
            // The record holds width first, Plane_Size height first.
            fields.picture_size = Plane_Size{static_cast<int32_t>(height), static_cast<int32_t>(width)};
            break;
        }
        case Trailer_Tag::gop_index:
            // Only whole entries are accepted, and the count is limited before any are stored. A
            // record of length 0 passes and leaves the index empty, which check_trailer treats
            // like no index.
            if (length % INDEX_ENTRY_BYTES != 0 || length / INDEX_ENTRY_BYTES > MAX_GOP_COUNT) return false;
            trailer.index.clear();
            for (uint64_t i = 0; i < length / INDEX_ENTRY_BYTES; ++i) {
                const uint8_t* entry = body + i * INDEX_ENTRY_BYTES;
                const uint64_t offset = get_le(entry, 8);
                // Offsets are kept as int64_t, so one with the top bit set would turn negative.
                if (offset > static_cast<uint64_t>(INT64_MAX)) return false;
                trailer.index.push_back({static_cast<int64_t>(offset), static_cast<int64_t>(get_le(entry + 8, 4))});
            }
            break;
        case Trailer_Tag::sample_aspect:
            if (length != 8) return false;
            fields.sample_aspect = Ratio{u32_at(0), u32_at(1)};
            if (!valid_ratio(*fields.sample_aspect)) return false;
            break;
        case Trailer_Tag::colour_range:
            if (length != 1 || body[0] > 1) return false;
            fields.colour_range = body[0] == 0 ? Colour_Range::limited : Colour_Range::full;
            break;
        }
    }
    return true;
}

}  // namespace

// Starts from all ones and inverts at the end, as the common CRC-32 does, so leading zero bytes
// change the result and no bytes at all give 0.
uint32_t crc32_of(std::span<const uint8_t> bytes)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (const uint8_t byte : bytes) crc = CRC_TABLE[(crc ^ byte) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

// Absent fields and an empty block list write no record at all; with nothing set, the result is
// just the end record with length 0 and CRC 0.
std::vector<uint8_t> engine::trailer_bytes(const Trailer_Fields& fields, std::span<const Gop_Block> blocks)
{
    std::vector<uint8_t> out;
    if (fields.layout) {
        put_record_header(out, Trailer_Tag::layout, 1);
        put_u8(out, *fields.layout == Chroma_Layout::yuv420 ? 0 : 1);
    }
    if (fields.frame_rate) put_ratio(out, Trailer_Tag::frame_rate, *fields.frame_rate);
    if (fields.frame_count) {
        put_record_header(out, Trailer_Tag::frame_count, 4);
        put_u32(out, *fields.frame_count);
    }
    if (fields.picture_size) {
        put_record_header(out, Trailer_Tag::picture_size, 8);
        put_u32(out, static_cast<uint32_t>(fields.picture_size->width));
        put_u32(out, static_cast<uint32_t>(fields.picture_size->height));
    }
    if (!blocks.empty()) {
        put_record_header(out, Trailer_Tag::gop_index, static_cast<uint32_t>(blocks.size() * INDEX_ENTRY_BYTES));
        // Each entry takes 12 bytes, an 8-byte offset and a 4-byte length, which the parser reads
        // back at 0 and 8.
        for (const Gop_Block& block : blocks) {
            put_u64(out, static_cast<uint64_t>(block.offset));
            put_u32(out, static_cast<uint32_t>(block.length));
        }
    }
    if (fields.sample_aspect) put_ratio(out, Trailer_Tag::sample_aspect, *fields.sample_aspect);
    if (fields.colour_range) {
        put_record_header(out, Trailer_Tag::colour_range, 1);
        put_u8(out, *fields.colour_range == Colour_Range::limited ? 0 : 1);
    }
    // Length and CRC are both taken before the end record is begun, so they cover the records
    // alone. Appending anything earlier would make the parser's CRC differ.
    const uint32_t length = static_cast<uint32_t>(out.size());
    const uint32_t crc = crc32_of(out);
    put_u32(out, length);
    put_u32(out, crc);
    // Version, a zero field and the magic close the file; with the length and CRC before them, the
    // magic sits 12 bytes into the end record.
    put_u16(out, TRAILER_VERSION);
    put_u16(out, 0);
    out.insert(out.end(), std::begin(TRAILER_MAGIC), std::end(TRAILER_MAGIC));
    return out;
}

const char* engine::trailer_status_text(Trailer_Status status)
{
    // Without a default case, compilers that warn about unhandled enumerators point here when a
    // status is added; the last return serves values outside the enum.
    switch (status) {
    case Trailer_Status::found: return "a trailer";
    case Trailer_Status::none: return "no trailer";
    case Trailer_Status::truncated: return "it is cut short (bytes follow the stream's tail but end in no whole trailer)";
    case Trailer_Status::damaged: return "its CRC does not match its records (damaged)";
    case Trailer_Status::unknown_version: return "its version is not one this reader knows";
    case Trailer_Status::malformed: return "its records are malformed";
    case Trailer_Status::misplaced: return "it does not start where the stream's tail ends";
    case Trailer_Status::gop_count_differs: return "its GOP index or frame count does not fit the stream's GOP count";
    case Trailer_Status::index_differs: return "its GOP index disagrees with the stream's blocks";
    case Trailer_Status::size_differs: return "its picture size does not round up to the stream's coded size";
    case Trailer_Status::size_too_large: return "its picture size is larger than the stream's coded size";
    }
    return "it is not understood";
}

// `end` must be the last bytes of the file, however many the caller has. When they are too few,
// the status stays as it began and `wanted` says how many are needed, so the caller can try again
// with more.
Trailer_Read engine::parse_trailer(std::span<const uint8_t> end, int64_t file_size)
{
    Trailer_Read read;
    if (file_size < TRAILER_END_BYTES) return read;
    if (static_cast<int64_t>(end.size()) < TRAILER_END_BYTES) {
        read.wanted = TRAILER_END_BYTES;
        return read;
    }
    const uint8_t* record = end.data() + end.size() - TRAILER_END_BYTES;
    if (std::memcmp(record + 12, TRAILER_MAGIC, sizeof TRAILER_MAGIC) != 0) return read;
    const int64_t records_length = static_cast<int64_t>(get_le(record, 4));
    const uint32_t crc = static_cast<uint32_t>(get_le(record + 4, 4));
    const uint32_t version = static_cast<uint32_t>(get_le(record + 8, 2));
    const uint32_t zero = static_cast<uint32_t>(get_le(record + 10, 2));
    // Tested before the length is used, since another version may lay out its records differently.
    if (version != TRAILER_VERSION) {
        read.status = Trailer_Status::unknown_version;
        return read;
    }
    if (zero != 0) {
        read.status = Trailer_Status::malformed;
        return read;
    }
    const int64_t total = records_length + TRAILER_END_BYTES;
    // Also bounds `wanted` below: a caller is never asked for more bytes than the file has.
    if (total > file_size) {
        read.status = Trailer_Status::truncated;
        return read;
    }
    if (static_cast<int64_t>(end.size()) < total) {
        read.wanted = total;
        return read;
    }
    const std::span<const uint8_t> records(record - records_length, static_cast<size_t>(records_length));
    // Checked before the records are read, so accidental damage is reported as damage and not as a
    // malformed record.
    if (crc32_of(records) != crc) {
        read.status = Trailer_Status::damaged;
        return read;
    }
    if (!parse_records(records, read.trailer)) {
        read.status = Trailer_Status::malformed;
        // Drops the fields read before the bad record.
        read.trailer = {};
        return read;
    }
    read.trailer.size = total;
    read.wanted = total;
    read.status = Trailer_Status::found;
    return read;
}

Trailer_Read engine::read_trailer(const Read_At_Function& read_at, int64_t file_size)
{
    // Enough for the usual trailer of a stream of up to 64 GOPs in one read.
    constexpr int64_t FIRST_READ = TRAILER_END_BYTES + 128 + INDEX_ENTRY_BYTES * 64;
    std::vector<uint8_t> end;
    // A file shorter than the first read is taken whole, which keeps the read offset from going
    // negative.
    int64_t wanted = std::min(FIRST_READ, file_size);
    for (int32_t attempt = 0; attempt < 2; ++attempt) {
        end.resize(static_cast<size_t>(wanted));
        size_t got = 0;
        // read_at may deliver less than asked, so the loop continues from where it stopped; 0 ends
        // it.
        while (got < end.size()) {
            const size_t n = read_at(file_size - wanted + static_cast<int64_t>(got), end.data() + got, end.size() - got);
            if (n == 0) break;
            got += n;
        }
        end.resize(got);
        const Trailer_Read read = parse_trailer(end, file_size);
        // A second read follows only when the parser reached no verdict, wants more than it was
        // given, and the first read was complete.
        if (read.status != Trailer_Status::none || read.wanted <= static_cast<int64_t>(end.size()) ||
            static_cast<int64_t>(got) < wanted)
            return read;
        // The second read starts afresh with the exact size of trailer and end record.
        wanted = read.wanted;
    }
    // Reached only if the second parse wants yet more, as when the file changed between the reads.
    return {};
}

// Takes the result of read_trailer and holds it against the blocks actually found; the first
// disagreement decides the status.
Trailer_Status engine::check_trailer(const Trailer_Read& read, const Stream_Info& info, std::span<const Gop_Block> blocks,
                             int64_t file_size)
{
    const int64_t stream_end = stream_length(blocks);
    // Bytes after the stream without a recognised end record count as a cut trailer; a file that
    // ends with the stream simply has none.
    if (read.status == Trailer_Status::none) return file_size > stream_end ? Trailer_Status::truncated : read.status;
    if (read.status != Trailer_Status::found) return read.status;
    const Stream_Trailer& trailer = read.trailer;
    // The trailer must start exactly at the stream's end, with no gap or overlap.
    if (file_size - trailer.size != stream_end) return Trailer_Status::misplaced;
    const int64_t gops = info.gop_count;
    if (!trailer.index.empty()) {
        // Equal sizes here are what allow the loop below to use one index for both lists.
        if (static_cast<int64_t>(trailer.index.size()) != gops || static_cast<int64_t>(blocks.size()) != gops)
            return Trailer_Status::gop_count_differs;
        for (size_t i = 0; i < blocks.size(); ++i)
            if (trailer.index[i] != Index_Entry{blocks[i].offset, blocks[i].length}) return Trailer_Status::index_differs;
    }
    const std::optional<uint32_t>& frames = trailer.fields.frame_count;
    // The last GOP may be partly filled but not empty: with 3 GOPs the count must be above 2 and
    // at most 3 times FRAMES_PER_GOP. The product is taken in 64 bits.
    if (frames && (int64_t{*frames} > gops * FRAMES_PER_GOP || int64_t{*frames} <= (gops - 1) * FRAMES_PER_GOP))
        return Trailer_Status::gop_count_differs;
    if (const std::optional<Plane_Size>& size = trailer.fields.picture_size) {
        // Tested before the rounding, so an oversized picture gets its own status; the next test
        // then catches sizes too small for the coded one.
        if (size->height > info.height || size->width > info.width) return Trailer_Status::size_too_large;
        if (coded_size_for(size->height) != info.height || coded_size_for(size->width) != info.width)
            return Trailer_Status::size_differs;
    }
    return Trailer_Status::found;
}

}  // namespace swell
