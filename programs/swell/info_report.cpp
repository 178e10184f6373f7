#include "programs/swell/info_report.h"

#include "programs/swell/options.h"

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
    const double pixels = static_cast<double>(info.gop_count) * FRAMES_PER_GOP * info.height * info.width;
    return pixels > 0 ? static_cast<double>(report.file_size) * 8.0 / pixels : 0.0;
}

std::string exact_decimal(float value)
{
    if (!std::isfinite(value)) return "null";
    // A float is m x 2^e with e >= -149, so 149 decimals hold it exactly, and the C
    // library prints the exact expansion.
    char text[200];
    std::snprintf(text, sizeof text, "%.149f", static_cast<double>(value));
    std::string exact = text;
    exact.erase(exact.find_last_not_of('0') + 1);
    if (exact.back() == '.') exact.pop_back();
    return exact == "-0" ? "0" : exact;
}

std::string info_text(const Stream_Report& report)
{
    const Stream_Info& info = report.info;
    std::string text = "size " + number(info.width) + "x" + number(info.height) + " (the chroma layout is not recorded)\n";
    text += "gops " + number(info.gop_count) + " (" + number(int64_t{info.gop_count} * FRAMES_PER_GOP) + " frames)\n";
    text += "rate " + format_rate(info.rate) + " bits/pixel, gop budget " + number(info.gop_budget) + " bytes\n";
    char line[160];
    std::snprintf(line, sizeof line, "%6s %12s %10s %9s  top plane   mean Y   mean U   mean V\n", "gop", "offset",
                  "length", "overshoot");
    text += line;
    for (size_t i = 0; i < report.blocks.size(); ++i) {
        const Gop_Block& block = report.blocks[i];
        const Gop_Header& header = report.headers[i];
        std::snprintf(line, sizeof line, "%6d %12lld %10lld %9d  %9d %8d %8d %8d\n", block.gop_index,
                      static_cast<long long>(block.offset), static_cast<long long>(block.length), block.overshoot,
                      header.top_plane, header.means[0], header.means[1], header.means[2]);
        text += line;
    }
    std::snprintf(line, sizeof line, "file %lld bytes, %.4f bits/pixel\n", static_cast<long long>(report.file_size),
                  bits_per_pixel(report));
    return text + line;
}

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
    return json + "]}\n";
}

}  // namespace swell
