// What `swell info` prints, as text and as JSON.
#include "programs/swell/info_report.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

using namespace swell;

Stream_Report two_gops()
{
    Stream_Report report;
    report.info = {288, 352, 2, 0.1f, 20274};
    report.stream_bytes = 40552;
    report.blocks = {{0, 0, 20277, 3}, {1, 20277, 20273, -1}};
    report.headers = {{12, {118, -3, 2}}, {11, {120, 0, -1}}};
    return report;
}

TEST(InfoReport, TextListsTheHeaderAndEveryBlock)
{
    EXPECT_EQ(info_text(two_gops()),
              "size 352x288 (the chroma layout is not recorded)\n"
              "gops 2 (32 frames)\n"
              "rate 0.1 bits/pixel, gop budget 20274 bytes\n"
              "bytes 40552\n"
              "   gop       offset     length overshoot  top plane   mean Y   mean U   mean V\n"
              "     0            0      20277         3         12      118       -3        2\n"
              "     1        20277      20273        -1         11      120        0       -1\n");
}

TEST(InfoReport, JsonCarriesTheSameFigures)
{
    EXPECT_EQ(info_json(two_gops()),
              "{\"width\": 352, \"height\": 288, \"gop_count\": 2, \"frames\": 32, \"rate\": 0.1, \"gop_budget\": 20274, "
              "\"bytes\": 40552, \"gops\": [{\"index\": 0, \"offset\": 0, \"length\": 20277, \"overshoot\": 3, "
              "\"top_plane\": 12, \"means\": [118, -3, 2]}, {\"index\": 1, \"offset\": 20277, \"length\": 20273, "
              "\"overshoot\": -1, \"top_plane\": 11, \"means\": [120, 0, -1]}]}\n");
}

TEST(InfoReport, BlocksWithoutHeadersAndRatesJsonCannotHold)
{
    Stream_Report report = two_gops();
    report.headers.clear();
    report.info.rate = INFINITY;
    const std::string json = info_json(report);
    EXPECT_NE(json.find("\"rate\": null"), std::string::npos) << json;
    EXPECT_NE(json.find("{\"index\": 1, \"offset\": 20277, \"length\": 20273, \"overshoot\": -1}]}"), std::string::npos) << json;
    EXPECT_EQ(info_text(report).find("top plane"), std::string::npos);
}

}  // namespace
