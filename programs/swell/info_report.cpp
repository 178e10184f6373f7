#include "programs/swell/info_report.h"

#include "programs/swell/options.h"

#include <cstdio>

namespace swell {

namespace {

std::string number(int64_t value)
{
    return std::to_string(value);
}

// JSON has no infinity or NaN; a stored rate is always finite, but the text must
// parse whatever it is given.
std::string json_rate(float rate)
{
    const std::string text = format_rate(rate);
    return text.find_first_of("0123456789") == std::string::npos ? "null" : text;
}

}  // namespace

std::string info_text(const Stream_Report& report)
{
    const Stream_Info& info = report.info;
    std::string text = "size " + number(info.width) + "x" + number(info.height) + " (the chroma layout is not recorded)\n";
    text += "gops " + number(info.gop_count) + " (" + number(int64_t{info.gop_count} * FRAMES_PER_GOP) + " frames)\n";
    text += "rate " + format_rate(info.rate) + " bits/pixel, gop budget " + number(info.gop_budget) + " bytes\n";
    text += "bytes " + number(report.stream_bytes) + "\n";
    const bool headers = report.headers.size() == report.blocks.size();
    char line[160];
    std::snprintf(line, sizeof line, "%6s %12s %10s %9s%s\n", "gop", "offset", "length", "overshoot",
                  headers ? "  top plane   mean Y   mean U   mean V" : "");
    text += line;
    for (size_t i = 0; i < report.blocks.size(); ++i) {
        const Gop_Block& block = report.blocks[i];
        std::snprintf(line, sizeof line, "%6d %12lld %10lld %9d", block.gop_index, static_cast<long long>(block.offset),
                      static_cast<long long>(block.length), block.overshoot);
        text += line;
        if (headers) {
            const Gop_Header& header = report.headers[i];
            std::snprintf(line, sizeof line, "  %9d %8d %8d %8d", header.top_plane, header.means[0], header.means[1],
                          header.means[2]);
            text += line;
        }
        text += "\n";
    }
    return text;
}

std::string info_json(const Stream_Report& report)
{
    const Stream_Info& info = report.info;
    std::string json = "{\"width\": " + number(info.width) + ", \"height\": " + number(info.height) +
                       ", \"gop_count\": " + number(info.gop_count) +
                       ", \"frames\": " + number(int64_t{info.gop_count} * FRAMES_PER_GOP) +
                       ", \"rate\": " + json_rate(info.rate) + ", \"gop_budget\": " + number(info.gop_budget) +
                       ", \"bytes\": " + number(report.stream_bytes) + ", \"gops\": [";
    const bool headers = report.headers.size() == report.blocks.size();
    for (size_t i = 0; i < report.blocks.size(); ++i) {
        const Gop_Block& block = report.blocks[i];
        json += (i == 0 ? "" : ", ");
        json += "{\"index\": " + number(block.gop_index) + ", \"offset\": " + number(block.offset) +
                ", \"length\": " + number(block.length) + ", \"overshoot\": " + number(block.overshoot);
        if (headers) {
            const Gop_Header& header = report.headers[i];
            json += ", \"top_plane\": " + number(header.top_plane) + ", \"means\": [" + number(header.means[0]) + ", " +
                    number(header.means[1]) + ", " + number(header.means[2]) + "]";
        }
        json += "}";
    }
    return json + "]}\n";
}

}  // namespace swell
