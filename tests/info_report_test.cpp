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
    report.file_size = 40552;
    report.blocks = {{0, 0, 20277, 3}, {1, 20277, 20273, -1}};
    report.headers = {{12, {118, -3, 2}}, {11, {120, 0, -1}}};
    return report;
}

TEST(InfoReport, TextListsTheHeaderEveryBlockAndTheTotals)
{
    EXPECT_EQ(info_text(two_gops()),
              "size 352x288 (the chroma layout is not recorded)\n"
              "gops 2 (32 frames)\n"
              "rate 0.1 bits/pixel, gop budget 20274 bytes\n"
              "   gop       offset     length overshoot  top plane   mean Y   mean U   mean V\n"
              "     0            0      20277         3         12      118       -3        2\n"
              "     1        20277      20273        -1         11      120        0       -1\n"
              "file 40552 bytes, 0.1000 bits/pixel\n");
}

TEST(InfoReport, JsonKeysInOrderOnOneLine)
{
    // 40552 x 8 bits over 32 frames of 352 x 288.
    EXPECT_EQ(info_json(two_gops()),
              "{\"width\": 352, \"height\": 288, \"gop_count\": 2, \"rate\": 0.100000001490116119384765625, "
              "\"gop_budget\": 20274, \"file_size\": 40552, \"bits_per_pixel\": 0.1000039457070707, "
              "\"gops\": [{\"index\": 0, \"offset\": 0, \"length\": 20277, \"overshoot\": 3, \"top_plane\": 12, "
              "\"means\": [118, -3, 2]}, {\"index\": 1, \"offset\": 20277, \"length\": 20273, \"overshoot\": -1, "
              "\"top_plane\": 11, \"means\": [120, 0, -1]}]}\n");
}

TEST(InfoReport, ExactDecimalOfAFloat)
{
    const struct {
        float value;
        const char* text;
    } cases[] = {
        {0.1f, "0.100000001490116119384765625"},
        {2.0f, "2"},
        {0.25f, "0.25"},
        {1e-45f, "0.00000000000000000000000000000000000000000000140129846432481707092372958328991613128026194187651577"
                 "175706828388979108268586060148663818836212158203125"},  // the smallest float, 2^-149
        {3.40282347e38f, "340282346638528859811704183484516925440"},
        {INFINITY, "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(exact_decimal(c.value), c.text) << c.value;
}

}  // namespace
