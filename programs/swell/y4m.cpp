/*
 * Reads and writes the text parts of Y4M, the stream header and the line before each frame, and
 * words what is wrong with them. The stream header is taken byte by byte up to its newline, and
 * the part after the signature is split into tags, each passed to its own check. A frame header
 * must then be read before each frame's data, and reading stops right after its newline, so the
 * source stands at the first sample. Errors are Format_Error without a file name, which the caller
 * adds. No state is kept between calls except in the byte source.
 */
#include "programs/swell/y4m.h"

#include <cstdio>
#include <cstring>

namespace swell {

namespace {

// A token of the input quoted for a message: bytes that would not print are shown as
// \xNN, and a long token is cut.
std::string quoted(std::string_view text)
{
    constexpr size_t LONGEST = 40;
    std::string out = "'";
    for (size_t i = 0; i < text.size() && i < LONGEST; ++i) {
        // Through unsigned char, bytes from 0x80 up stay positive and are escaped as two hex
        // digits.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        }
    }
    // The cut counts bytes of the input, not of the output, where an escaped byte takes four
    // characters.
    if (text.size() > LONGEST) out += "...";
    return out + "'";
}

std::string frames_text(int64_t count)
{
    return std::to_string(count) + (count == 1 ? " frame" : " frames");
}

// Decimal digits only, within 1..limit.
bool parse_positive(std::string_view text, int64_t limit, int32_t& value)
{
    // Ten digits cannot overflow the 64-bit sum. Leading zeros count towards the ten, so
    // 0000000025 is 25 but one more zero is refused.
    if (text.empty() || text.size() > 10) return false;
    int64_t parsed = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        parsed = parsed * 10 + (c - '0');
    }
    // `value` is written only on success, and both limits used here fit in 32 bits, so the cast
    // loses nothing.
    if (parsed < 1 || parsed > limit) return false;
    value = static_cast<int32_t>(parsed);
    return true;
}

constexpr int64_t LARGEST_DIMENSION = 65536;
constexpr int64_t LARGEST_RATE_TERM = 2147483647;

const char* const ACCEPTED_CHROMA =
    "swell takes 8-bit 4:2:0 (C420jpeg, C420mpeg2, C420paldv, C420 or no C tag) and 4:2:2 (C422)";

Chroma_Layout parse_chroma(std::string_view value)
{
    // These variants differ in where the chroma samples lie, not in how many there are, so they
    // share one layout and the difference is not kept.
    if (value == "420jpeg" || value == "420mpeg2" || value == "420paldv" || value == "420")
        return Chroma_Layout::yuv420;
    if (value == "422") return Chroma_Layout::yuv422;
    std::string tag = "C";  // appended, not concatenated: gcc 12 warns falsely about the latter
    tag += value;
    // C420p10, C444p16 and the like carry their bit depth after a 'p'.
    const size_t p = value.rfind('p');
    // Digits must fill everything after the last 'p': 420p10 is reported as 10 bits per sample,
    // while 444 has no 'p' and gets the general message below.
    if (p != std::string_view::npos && p + 1 < value.size() &&
        value.find_first_not_of("0123456789", p + 1) == std::string_view::npos)
        throw Format_Error("Y4M chroma " + quoted(tag) + " has " + std::string(value.substr(p + 1)) +
                            " bits per sample; " + ACCEPTED_CHROMA);
    throw Format_Error("Y4M chroma " + quoted(tag) + " is not supported; " + ACCEPTED_CHROMA);
}

void check_interlacing(std::string_view value)
{
    // '?' (unknown) is read as progressive, which is what the tools that write it mean.
    if (value == "p" || value == "?") return;
    // t, b and m are valid tags for video that is refused; anything else, an empty value included,
    // is an invalid tag. The two cases get different messages.
    const char* kind = value == "t" ? "top field first" : value == "b" ? "bottom field first"
                     : value == "m" ? "mixed fields" : nullptr;
    if (kind == nullptr) throw Format_Error("Y4M header has an invalid interlacing tag " + quoted(std::string("I").append(value)));
    throw Format_Error("interlaced Y4M (I" + std::string(value) + ", " + kind +
                        ") is not supported; swell takes progressive video (Ip)");
}

// F<numerator>:<denominator>, both positive, or F0:0 for a stream that does not know its rate.
void parse_frame_rate_tag(std::string_view token, std::optional<Frame_Rate>& frame_rate)
{
    const std::string_view value = token.substr(1);
    // Tested before the digits because parse_positive refuses 0. The reset also clears a rate from
    // an earlier F tag, so the last tag counts.
    if (value == "0:0") {
        frame_rate.reset();
        return;
    }
    const size_t colon = value.find(':');
    Frame_Rate rate;
    // Without a colon, as in F25, the tag is invalid; in F30:1:1 the second term would be 1:1,
    // which fails on its colon.
    if (colon == std::string_view::npos || !parse_positive(value.substr(0, colon), LARGEST_RATE_TERM, rate.numerator) ||
        !parse_positive(value.substr(colon + 1), LARGEST_RATE_TERM, rate.denominator))
        throw Format_Error("Y4M header has an invalid frame rate " + quoted(token));
    frame_rate = rate;
}

// A<numerator>:<denominator>, or A0:0 for an unknown aspect.
void parse_aspect_tag(std::string_view token, std::optional<Frame_Rate>& aspect)
{
    const std::string_view value = token.substr(1);
    // Unknown is an empty optional, as for the rate; A0:1 is an error, since just the exact text
    // 0:0 means unknown.
    if (value == "0:0") {
        aspect.reset();
        return;
    }
    const size_t colon = value.find(':');
    Frame_Rate ratio;
    if (colon == std::string_view::npos || !parse_positive(value.substr(0, colon), LARGEST_RATE_TERM, ratio.numerator) ||
        !parse_positive(value.substr(colon + 1), LARGEST_RATE_TERM, ratio.denominator))
        throw Format_Error("Y4M header has an invalid sample aspect " + quoted(token));
    aspect = ratio;
}

}  // namespace

const char* layout_name(Chroma_Layout layout)
{
    return layout == Chroma_Layout::yuv420 ? "4:2:0" : "4:2:2";
}

int64_t raw_frame_bytes(Picture_Size size, Chroma_Layout layout)
{
    // The height goes before the width in this call.
    return frame_bytes(layout, size.height, size.width);
}

std::string partial_frame_message(int64_t total_bytes, Picture_Size size, Chroma_Layout layout)
{
    // The size must not give an empty frame, because the remainder below divides by it. With
    // 24-byte frames, 100 bytes leave a last frame of 4.
    const int64_t frame = raw_frame_bytes(size, layout);
    return "is " + std::to_string(total_bytes) + " bytes, not a whole number of " + std::to_string(size.width) + "x" +
           std::to_string(size.height) + " " + layout_name(layout) + " frames of " + std::to_string(frame) +
           " bytes: its last frame has " + std::to_string(total_bytes % frame) + " bytes";
}

bool starts_with_y4m_signature(std::span<const uint8_t> first_bytes)
{
    // The length is tested first, so a shorter input is never compared past its end.
    return first_bytes.size() >= Y4M_SIGNATURE.size() &&
           std::memcmp(first_bytes.data(), Y4M_SIGNATURE.data(), Y4M_SIGNATURE.size()) == 0;
}

Y4m_Header read_y4m_header(const Byte_Source& next)
{
    std::string line;
    for (;;) {
        const int c = next();
        if (c < 0) throw Format_Error("Y4M header ends before its line end");
        if (c == '\n') break;
        // The newline is tested before this, so a line of exactly Y4M_MAX_LINE bytes is accepted
        // when its newline comes next.
        if (line.size() == Y4M_MAX_LINE)
            throw Format_Error("Y4M header has no line end in its first " + std::to_string(Y4M_MAX_LINE) + " bytes");
        line += static_cast<char>(c);
        // Compared as soon as enough bytes are in, so another kind of file is refused here and not
        // after Y4M_MAX_LINE bytes without a newline.
        if (line.size() == Y4M_SIGNATURE.size() && line != Y4M_SIGNATURE)
            throw Format_Error("not a Y4M stream: it does not start with " + quoted(Y4M_SIGNATURE));
    }
    // A line shorter than the signature never reaches the comparison in the loop.
    if (line.size() < Y4M_SIGNATURE.size()) throw Format_Error("not a Y4M stream: it does not start with " + quoted(Y4M_SIGNATURE));
    return parse_y4m_parameters(std::string_view(line).substr(Y4M_SIGNATURE.size()));
}

Y4m_Header parse_y4m_parameters(std::string_view parameters)
{
    Y4m_Header header;
    bool have_width = false, have_height = false;
    size_t start = 0;
    // For "W4 H2" the tokens start at 0 and 3; the last one ends at 5, the length, so start
    // becomes 6 and the loop stops. Doubled or trailing spaces give empty tokens, which are
    // skipped.
    while (start <= parameters.size()) {
        size_t end = parameters.find(' ', start);
        if (end == std::string_view::npos) end = parameters.size();
        const std::string_view token = parameters.substr(start, end - start);
        start = end + 1;
        if (token.empty()) continue;
        const std::string_view value = token.substr(1);
        switch (token.front()) {
        case 'W':
            if (!parse_positive(value, LARGEST_DIMENSION, header.size.width))
                throw Format_Error("Y4M header has an invalid width " + quoted(token));
            // The flag records that the tag was there; a second W replaces the width of the first.
            have_width = true;
            break;
        case 'H':
            if (!parse_positive(value, LARGEST_DIMENSION, header.size.height))
                throw Format_Error("Y4M header has an invalid height " + quoted(token));
            have_height = true;
            break;
        case 'F':
            parse_frame_rate_tag(token, header.frame_rate);
            break;
        case 'I':
            check_interlacing(value);
            break;
        case 'C':
            header.layout = parse_chroma(value);
            break;
        case 'A':
            parse_aspect_tag(token, header.aspect);
            break;
        case 'X':
            // Any other X tag, or another value of this one, leaves the range as it was.
            if (value == "COLORRANGE=FULL") header.colour_range = Colour_Range::full;
            if (value == "COLORRANGE=LIMITED") header.colour_range = Colour_Range::limited;
            break;
        default:  // tags this reader does not know
            break;
        }
    }
    // Only the width and the height are required. Without the other tags, Y4m_Header keeps its
    // initial values.
    if (!have_width) throw Format_Error("Y4M header has no width (W)");
    if (!have_height) throw Format_Error("Y4M header has no height (H)");
    return header;
}

// Returns false only when the input ends before the first byte of the header, the one place where
// a stream may end. frames_before serves the messages alone.
bool read_y4m_frame_header(const Byte_Source& next, int64_t frames_before)
{
    static constexpr std::string_view FRAME = "FRAME";
    const std::string where = "the frame header after " + frames_text(frames_before);
    std::string found;
    // Six bytes are read: the five letters, then the newline or space that must follow. The first
    // wrong byte throws, so the message shows no more than was read.
    for (size_t i = 0; i <= FRAME.size(); ++i) {
        const int c = next();
        if (c < 0) {
            if (i == 0) return false;
            throw Format_Error("the stream ends inside " + where);
        }
        found += static_cast<char>(c);
        if (i < FRAME.size() ? c != FRAME[i] : c != '\n' && c != ' ')
            throw Format_Error(where + " does not start with 'FRAME': found " + quoted(found));
    }
    if (found.back() == '\n') return true;
    // After a space, parameters are read and dropped up to the newline. The count goes on from the
    // six bytes already taken, so the limit covers the whole line.
    for (size_t length = found.size(); length < Y4M_MAX_LINE; ++length) {
        const int c = next();
        if (c < 0) throw Format_Error("the stream ends inside " + where);
        if (c == '\n') return true;
    }
    throw Format_Error(where + " has no line end in its first " + std::to_string(Y4M_MAX_LINE) + " bytes");
}

std::string y4m_stream_header(Picture_Size size, Chroma_Layout layout, Frame_Rate rate, Frame_Rate aspect,
                              std::optional<Colour_Range> range)
{
    // Long enough for any values: six numbers of at most 11 characters and at most 52 characters
    // of other text make 118, plus the final zero.
    char text[160];
    std::snprintf(text, sizeof text, "YUV4MPEG2 W%d H%d F%d:%d Ip A%d:%d %s%s\n", size.width, size.height,
                  rate.numerator, rate.denominator, aspect.numerator, aspect.denominator,
                  layout == Chroma_Layout::yuv420 ? "C420jpeg" : "C422",
                  !range ? "" : *range == Colour_Range::full ? " XCOLORRANGE=FULL" : " XCOLORRANGE=LIMITED");
    return text;
}

}  // namespace swell
