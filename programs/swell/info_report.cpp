/*
 * Formats a finished Stream_Report as a text table or as a JSON object, returning strings and
 * printing nothing. Both forms share the bits-per-pixel figure and the rule that trailer fields
 * count only when the trailer's status is found. They pair blocks[i] with headers[i], so the
 * caller must fill both lists to the same length.
 */
#include "programs/swell/info_report.h"

#include "programs/swell/options.h"
#include "programs/swell/trailer_io.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace swell {

namespace {

std::string number(int64_t value)
{
    return std::to_string(value);
}

// The shortest text that reads back as the same double.
std::string shortest_double(double value)
{
    char text[32];
    // Seventeen significant digits are enough to restore any double, so the loop always ends with
    // an exact text. 0.1 stops at the first try, while a third needs sixteen digits.
    for (int precision = 1; precision <= 17; ++precision) {
        std::snprintf(text, sizeof text, "%.*g", precision, value);
        if (std::strtod(text, nullptr) == value) break;
    }
    return text;
}

}  // namespace

double bits_per_pixel(const Stream_Report& report)
{
    const Stream_Info& info = report.info;
    // A trailer may be found and yet carry no frame count, so both are tested before the count is
    // used.
    const bool counted = report.trailer_status == Trailer_Status::found && report.trailer.fields.frame_count;
    const double frames = counted ? static_cast<double>(*report.trailer.fields.frame_count)
                                  : static_cast<double>(info.gop_count) * FRAMES_PER_GOP;
    // Frames are already a double, so the product cannot overflow an integer. For 10 frames of
    // 640x360 in 28800 bytes it is 2304000 pixels, which gives 0.1 bits per pixel.
    const double pixels = frames * info.height * info.width;
    // A stream with no pixels reports 0 rather than dividing by zero, whose result JSON could not
    // express.
    return pixels > 0 ? static_cast<double>(report.stream_bytes) * 8.0 / pixels : 0.0;
}

namespace {

bool has_trailer(const Stream_Report& report)
{
    return report.trailer_status == Trailer_Status::found;
}

// Gives one of three lines: the fields and index of a trailer that was found, "none", or the
// reason it was ignored. With no fields recorded, the index part stands alone, without a leading
// comma.
std::string trailer_line(const Stream_Report& report)
{
    if (has_trailer(report)) {
        const Stream_Trailer& trailer = report.trailer;
        std::string fields = fields_text(trailer.fields);
        const std::string index = trailer.index.empty() ? "no GOP index" : "GOP index of " + number(static_cast<int64_t>(trailer.index.size()));
        return "trailer " + (fields.empty() ? index : fields + ", " + index) + "\n";
    }
    if (report.trailer_status == Trailer_Status::none) return "trailer none\n";
    return std::string("trailer ignored: ") + trailer_status_text(report.trailer_status) + "\n";
}

// Two integers keep the ratio exact, where a quotient would be rounded.
std::string ratio_json(const Ratio& ratio)
{
    std::string json = "[";
    json += number(ratio.numerator);
    json += ", ";
    json += number(ratio.denominator);
    return json + "]";
}

std::string trailer_json(const Stream_Report& report)
{
    if (!has_trailer(report)) return "null";
    const Trailer_Fields& fields = report.trailer.fields;
    std::string json;
    // Values arrive as finished JSON, so strings must bring their own quotes. The first key opens
    // the object and later ones add a comma.
    const auto add = [&](const std::string& key, const std::string& value) {
        json += (json.empty() ? "{" : ", ") + ("\"" + key + "\": ") + value;
    };
    if (fields.layout) add("layout", *fields.layout == Chroma_Layout::yuv420 ? "\"420\"" : "\"422\"");
    if (fields.frame_rate) add("frame_rate", ratio_json(*fields.frame_rate));
    if (fields.frame_count) add("frame_count", number(*fields.frame_count));
    if (fields.picture_size) {
        add("picture_width", number(fields.picture_size->width));
        add("picture_height", number(fields.picture_size->height));
    }
    if (fields.sample_aspect) add("sample_aspect", ratio_json(*fields.sample_aspect));
    if (fields.colour_range) add("colour_range", *fields.colour_range == Colour_Range::full ? "\"full\"" : "\"limited\"");
    // Added unconditionally, so a trailer without fields still opens the object that the next line
    // closes.
    add("indexed", report.trailer.index.empty() ? "false" : "true");
    return json + "}";
}

}  // namespace

std::string exact_decimal(float value)
{
    if (!std::isfinite(value)) return "null";
    // A float is m x 2^e with e >= -149, so 149 decimals hold it exactly, and the C
    // library prints the exact expansion.
    char text[200];
    // The longest result is a sign, 39 digits, a point and 149 decimals, 190 characters in all,
    // which fits the buffer.
    std::snprintf(text, sizeof text, "%.149f", static_cast<double>(value));
    std::string exact = text;
    // The point is always printed, so stripping zeros stops there at the latest: 20 becomes "20."
    // and then "20", never "2". Negative zero ends up as "-0" and is returned as "0".
    exact.erase(exact.find_last_not_of('0') + 1);
    if (exact.back() == '.') exact.pop_back();
    return exact == "-0" ? "0" : exact;
}

std::string info_text(const Stream_Report& report)
{
    const Stream_Info& info = report.info;
    // Null when there is no usable trailer, so each optional field below needs both tests.
    const Trailer_Fields* fields = has_trailer(report) ? &report.trailer.fields : nullptr;
    std::string text = "size " + number(info.width) + "x" + number(info.height);
    if (fields && fields->picture_size)
        text += " (coded; picture " + number(fields->picture_size->width) + "x" + number(fields->picture_size->height) + ")";
    if (fields && fields->layout) {
        text += std::string(" ") + layout_name(*fields->layout) + "\n";
    } else {
        text += " (the chroma layout is not recorded)\n";
    }
    // Widened to 64 bits before multiplying, so that a large GOP count does not overflow.
    text += "gops " + number(info.gop_count) + " (" + number(int64_t{info.gop_count} * FRAMES_PER_GOP) + " frames)\n";
    text += "rate " + format_rate(info.rate) + " bits/pixel, gop budget " + number(info.gop_budget) + " bytes\n";
    char line[160];
    std::snprintf(line, sizeof line, "%6s %12s %10s %9s  top plane   mean Y   mean U   mean V\n", "gop", "offset",
                  "length", "overshoot");
    text += line;
    for (size_t i = 0; i < report.blocks.size(); ++i) {
        const Gop_Block& block = report.blocks[i];
        const Gop_Header& header = report.headers[i];
        // The column widths match those of the heading above; change them together.
        std::snprintf(line, sizeof line, "%6d %12lld %10lld %9d  %9d %8d %8d %8d\n", block.gop_index,
                      static_cast<long long>(block.offset), static_cast<long long>(block.length), block.overshoot,
                      header.top_plane, header.means[0], header.means[1], header.means[2]);
        text += line;
    }
    std::snprintf(line, sizeof line, "file %lld bytes: stream %lld bytes, %.4f bits/pixel; trailer %lld bytes\n",
                  static_cast<long long>(report.file_size), static_cast<long long>(report.stream_bytes),
                  bits_per_pixel(report), static_cast<long long>(report.file_size - report.stream_bytes));
    return text + line + trailer_line(report);
}

// The object is joined from pieces without any escaping, so every text put in, the trailer status
// included, must be free of quotes and backslashes.
std::string info_json(const Stream_Report& report)
{
    const Stream_Info& info = report.info;
    std::string json = "{\"width\": " + number(info.width) + ", \"height\": " + number(info.height) +
                       ", \"gop_count\": " + number(info.gop_count) + ", \"rate\": " + exact_decimal(info.rate) +
                       ", \"gop_budget\": " + number(info.gop_budget) + ", \"file_size\": " + number(report.file_size) +
                       ", \"bits_per_pixel\": " + shortest_double(bits_per_pixel(report)) + ", \"gops\": [";
    for (size_t i = 0; i < report.blocks.size(); ++i) {
        const Gop_Block& block = report.blocks[i];
        const Gop_Header& header = report.headers[i];
        json += (i == 0 ? "" : ", ");
        json += "{\"index\": " + number(block.gop_index) + ", \"offset\": " + number(block.offset) +
                ", \"length\": " + number(block.length) + ", \"overshoot\": " + number(block.overshoot) +
                ", \"top_plane\": " + number(header.top_plane) + ", \"means\": [" + number(header.means[0]) + ", " +
                number(header.means[1]) + ", " + number(header.means[2]) + "]}";
    }
    // Null both for a trailer that was found and for none at all; the "trailer" key tells these
    // apart.
    const std::string ignored =
        report.trailer_status == Trailer_Status::found || report.trailer_status == Trailer_Status::none
            ? "null"
            : std::string("\"").append(trailer_status_text(report.trailer_status)).append("\"");
    // Here trailer_bytes is the size of a trailer that was found, or 0. The text form instead
    // shows all bytes after the stream.
    json += "], \"stream_bytes\": " + number(report.stream_bytes) +
            ", \"trailer_bytes\": " + number(has_trailer(report) ? report.trailer.size : 0) +
            ", \"trailer\": " + trailer_json(report) + ", \"trailer_ignored\": " + ignored;
    return json + "}\n";
}

}  // namespace swell
