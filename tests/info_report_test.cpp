// What `swell info` prints, as text and as JSON.
#include "programs/swell/info_report.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

using namespace swell;

// Builds the trailer-free report the tests share, with figures that agree: block 0 ends at 20277,
// where block 1 starts, block 1 ends at 40550, and 2 more bytes bring the stream to 40552. Each
// caller gets its own copy to alter.
Stream_Report two_gops()
{
    Stream_Report report;
    // Height comes before width here, but the expected text has width first: 288, 352 prints as
    // 352x288. The 0.1f prints as 0.1 in the text and with all its digits in the JSON.
    report.info = {288, 352, 2, 0.1f, 20274};
    report.file_size = 40552;
    report.stream_bytes = 40552;
    // Index, offset, length and overshoot, the last being length less the budget of 20274: 20277
    // gives 3 and 20273 gives -1.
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
              "file 40552 bytes: stream 40552 bytes, 0.1000 bits/pixel; trailer 0 bytes\n"
              "trailer none\n");
}

TEST(InfoReport, JsonKeysInOrderOnOneLine)
{
    // 40552 x 8 bits over 32 frames of 352 x 288.
    EXPECT_EQ(info_json(two_gops()),
              "{\"width\": 352, \"height\": 288, \"gop_count\": 2, \"rate\": 0.100000001490116119384765625, "
              "\"gop_budget\": 20274, \"file_size\": 40552, \"bits_per_pixel\": 0.1000039457070707, "
              "\"gops\": [{\"index\": 0, \"offset\": 0, \"length\": 20277, \"overshoot\": 3, \"top_plane\": 12, "
              "\"means\": [118, -3, 2]}, {\"index\": 1, \"offset\": 20277, \"length\": 20273, \"overshoot\": -1, "
              "\"top_plane\": 11, \"means\": [120, 0, -1]}], \"stream_bytes\": 40552, \"trailer_bytes\": 0, "
              "\"trailer\": null, \"trailer_ignored\": null}\n");
}

// With a trailer: its fields, its size apart from the stream's, and bits per pixel over
// the real frames.
TEST(InfoReport, TrailerFieldsAndSizeApart)
{
    Stream_Report report = two_gops();
    // The 100 trailer bytes count in the file size only; bits per pixel is still expected from the
    // 40552 stream bytes.
    report.file_size = 40552 + 100;
    report.trailer_status = Trailer_Status::found;
    report.trailer.size = 100;
    report.trailer.fields.layout = Chroma_Layout::yuv422;
    report.trailer.fields.frame_rate = Ratio{30000, 1001};
    // Fewer than the 2 x 16 = 32 coded frames, so the divisor shows in the result: 0.1600 over 20
    // frames against 0.1000 over 32.
    report.trailer.fields.frame_count = 20;
    // Height first again, and smaller than the coded size. Bits per pixel still divides by the
    // coded area; 350 x 281 would give about 0.1649.
    report.trailer.fields.picture_size = Plane_Size{281, 350};
    report.trailer.index = {{0, 20277}, {20277, 20273}};
    const std::string text = info_text(report);
    EXPECT_EQ(text.substr(0, text.find('\n')), "size 352x288 (coded; picture 350x281) 4:2:2");
    // 40552 x 8 bits over 20 frames of 352 x 288.
    EXPECT_NE(text.find("file 40652 bytes: stream 40552 bytes, 0.1600 bits/pixel; trailer 100 bytes\n"
                        "trailer 4:2:2, 30000:1001 fps, 350x281, 20 frames, GOP index of 2\n"),
              std::string::npos)
        << text;
    const std::string json = info_json(report);
    EXPECT_NE(json.find("\"bits_per_pixel\": 0.16000631313131314, "), std::string::npos) << json;
    EXPECT_NE(json.find("\"stream_bytes\": 40552, \"trailer_bytes\": 100, \"trailer\": {\"layout\": \"422\", "
                        "\"frame_rate\": [30000, 1001], \"frame_count\": 20, \"picture_width\": 350, "
                        "\"picture_height\": 281, \"indexed\": true}, \"trailer_ignored\": null}\n"),
              std::string::npos)
        << json;

    // Only the status changes and the trailer fields stay filled in, so the report must go by the
    // status: null for the trailer, with the reason beside it.
    report.trailer_status = Trailer_Status::damaged;
    EXPECT_NE(info_text(report).find("trailer ignored: its CRC does not match its records (damaged)\n"), std::string::npos);
    EXPECT_NE(info_json(report).find("\"trailer\": null, \"trailer_ignored\": \"its CRC does not match its records "
                                     "(damaged)\"}"),
              std::string::npos);
}

// A finite float is a whole number times a power of two, so its decimal expansion ends and can be
// written in full without an exponent. Whole values carry no decimal point, and infinity becomes
// null because JSON has no number for it.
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
