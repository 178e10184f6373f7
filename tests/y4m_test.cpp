// Y4M headers as swell reads and writes them, and the raw-frame geometry.
#include "programs/swell/program_error.h"
#include "programs/swell/y4m.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using namespace swell;

// A byte source over text that reports how far it was read.
struct Text_Source {
    std::string text;
    // Position of the next byte to hand out. Tests read it to see how much a parser consumed and
    // move it to skip frame data.
    size_t used = 0;
    // The returned function points at this object and advances its `used`, so two calls to
    // source() continue one stream instead of starting again, and the object must outlive them.
    // The cast to unsigned char keeps a byte of 0xFF at 255, distinct from the -1 that marks the
    // end.
    Byte_Source source()
    {
        return [this]() -> int { return used < text.size() ? static_cast<unsigned char>(text[used++]) : -1; };
    }
};

// The message a parse throws, or "" when it succeeds.
template <typename Call>
std::string refusal(Call call)
{
    // Only Program_Error is turned into text. Any other exception leaves the helper and fails the
    // test, so a refusal of the wrong type can't pass as a message.
    try {
        call();
    } catch (const Program_Error& e) {
        return e.what();
    }
    return "";
}

// One parameter string and the header it must parse to. An empty `rate` stands for a header that
// gives no rate or gives it as 0:0.
struct Accepted_Case {
    const char* parameters;
    Picture_Size size;
    Chroma_Layout layout;
    std::optional<Frame_Rate> rate;
};

// The cases cover tags in either order, doubled spaces, unknown tags that must be skipped, and a
// missing C tag, which means 4:2:0. W65536 is the largest width taken: the refusal test below has
// 65537 fail.
TEST(Y4mHeader, AcceptsProgressive8BitFourTwoZeroAndFourTwoTwo)
{
    const Accepted_Case cases[] = {
        {"W32 H48", {32, 48}, Chroma_Layout::yuv420, std::nullopt},
        {"W352 H288 F30000:1001 Ip A1:1 C420jpeg XYSCSS=420JPEG", {352, 288}, Chroma_Layout::yuv420, Frame_Rate{30000, 1001}},
        {"W64 H64 C420mpeg2", {64, 64}, Chroma_Layout::yuv420, std::nullopt},
        {"W64 H64 C420paldv", {64, 64}, Chroma_Layout::yuv420, std::nullopt},
        {"W64 H64 C420", {64, 64}, Chroma_Layout::yuv420, std::nullopt},
        {"H16 W720 C422 F25:1", {720, 16}, Chroma_Layout::yuv422, Frame_Rate{25, 1}},
        {"W64 H64 F0:0 I? A0:0", {64, 64}, Chroma_Layout::yuv420, std::nullopt},  // unknown rate and interlacing
        {"W64  H64 Zunknown X", {64, 64}, Chroma_Layout::yuv420, std::nullopt},
        {"W65536 H1 C422", {65536, 1}, Chroma_Layout::yuv422, std::nullopt},
    };
    for (const Accepted_Case& c : cases) {
        // Adds the parameter string to a failure inside the loop, which would otherwise show only
        // the shared line of the expectation.
        SCOPED_TRACE(c.parameters);
        const Y4m_Header header = parse_y4m_parameters(c.parameters);
        EXPECT_EQ(header.size, c.size);
        EXPECT_EQ(header.layout, c.layout);
        EXPECT_EQ(header.frame_rate, c.rate);
    }
}

TEST(Y4mHeader, RefusesByName)
{
    // Each message is compared as a prefix, so a case gives only as much text as tells its refusal
    // apart; the first one spells out the full list of chroma tags. F2147483648 is 2^31, one more
    // than a signed 32-bit integer holds, so it must be refused and not wrap.
    const struct {
        const char* parameters;
        const char* message;
    } cases[] = {
        {"W64 H64 C444", "Y4M chroma 'C444' is not supported; swell takes 8-bit 4:2:0 (C420jpeg, C420mpeg2, "
                         "C420paldv, C420 or no C tag) and 4:2:2 (C422)"},
        {"W64 H64 Cmono", "Y4M chroma 'Cmono' is not supported; swell takes 8-bit"},
        {"W64 H64 C420p10 XYSCSS=420P10", "Y4M chroma 'C420p10' has 10 bits per sample; swell takes 8-bit"},
        {"W64 H64 C422p16", "Y4M chroma 'C422p16' has 16 bits per sample"},
        {"W64 H64 It", "interlaced Y4M (It, top field first) is not supported; swell takes progressive video (Ip)"},
        {"W64 H64 Ib", "interlaced Y4M (Ib, bottom field first) is not supported"},
        {"W64 H64 Im", "interlaced Y4M (Im, mixed fields) is not supported"},
        {"W64 H64 Ix", "Y4M header has an invalid interlacing tag 'Ix'"},
        {"H64 C420", "Y4M header has no width (W)"},
        {"W64", "Y4M header has no height (H)"},
        {"W0 H64", "Y4M header has an invalid width 'W0'"},
        {"W-64 H64", "Y4M header has an invalid width 'W-64'"},
        {"W64 H64x", "Y4M header has an invalid height 'H64x'"},
        {"W65537 H64", "Y4M header has an invalid width 'W65537'"},
        {"W64 H64 F30", "Y4M header has an invalid frame rate 'F30'"},
        {"W64 H64 F30:0", "Y4M header has an invalid frame rate 'F30:0'"},
        {"W64 H64 F2147483648:1", "Y4M header has an invalid frame rate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.parameters);
        const std::string message = refusal([&] { parse_y4m_parameters(c.parameters); });
        // rfind with position 0 can match only at the start, so this means "starts with". A header
        // that is wrongly accepted gives "", which starts with none of the messages and fails here
        // too.
        EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
    }
}

TEST(Y4mHeader, ReadTakesExactlyTheHeaderLine)
{
    // A byte source can't take a byte back. The reader must therefore stop right after the
    // newline, or the first frame header would lose its beginning; what is left of the text shows
    // that it did.
    Text_Source stream{"YUV4MPEG2 W32 H32 F50:1 C422\nFRAME\nrest"};
    const Y4m_Header header = read_y4m_header(stream.source());
    EXPECT_EQ(header.size, (Picture_Size{32, 32}));
    EXPECT_EQ(header.layout, Chroma_Layout::yuv422);
    EXPECT_EQ(header.frame_rate, (Frame_Rate{50, 1}));
    EXPECT_EQ(stream.text.substr(stream.used), "FRAME\nrest");
}

TEST(Y4mHeader, ReadRefusesAnUnendedOrForeignLine)
{
    // The second text still has bytes left when the limit is reached, so the length limit must be
    // reported and not the end of the stream. The last one ends its line before the signature is
    // complete.
    const struct {
        std::string text;
        const char* message;
    } cases[] = {
        {"YUV4MPEG2 W32 H32", "Y4M header ends before its line end"},
        {"YUV4MPEG2 W32 H32 " + std::string(Y4M_MAX_LINE, 'X'), "Y4M header has no line end in its first 65536 bytes"},
        {"YUV4MPEG W32 H32\n", "not a Y4M stream: it does not start with 'YUV4MPEG2 '"},
        {"YUV4\n", "not a Y4M stream"},
    };
    for (const auto& c : cases) {
        // Cut to 30 characters because one of the texts is longer than Y4M_MAX_LINE and would
        // flood the failure output.
        SCOPED_TRACE(c.text.substr(0, 30));
        Text_Source stream{c.text};
        const std::string message = refusal([&] { read_y4m_header(stream.source()); });
        EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
    }
}

TEST(Y4mFrameHeader, TakesFrameWithOrWithoutParameters)
{
    Text_Source stream{"FRAME\nabFRAME Ixx Xkey=1\ncd"};
    EXPECT_TRUE(read_y4m_frame_header(stream.source(), 0));
    // "FRAME\n" is 6 bytes, so the reader stopped exactly before the frame's data "ab".
    EXPECT_EQ(stream.used, 6u);
    stream.used += 2;  // the frame's data
    EXPECT_TRUE(read_y4m_frame_header(stream.source(), 1));
    EXPECT_EQ(stream.text.substr(stream.used), "cd");
    // Skips the second frame's data "cd". An end of stream at this point, before any byte of a
    // header, is the normal end and gives false; after at least one header byte it is an error, as
    // the next test checks.
    stream.used = stream.text.size();
    EXPECT_FALSE(read_y4m_frame_header(stream.source(), 2));  // the stream ends between frames
}

TEST(Y4mFrameHeader, RefusesAnythingElseCountingTheFramesBefore)
{
    // The quoted text stops at the first byte that doesn't fit: the fifth in FRAMX, the sixth in
    // FRAMES, where a space or newline was due, and the first in "\x01rest", which is shown
    // escaped. The counts also cover the singular "1 frame".
    const struct {
        std::string text;
        int64_t frames_before;
        const char* message;
    } cases[] = {
        {"FRAMX\n", 3, "the frame header after 3 frames does not start with 'FRAME': found 'FRAMX'"},
        {"FRAMES\n", 1, "the frame header after 1 frame does not start with 'FRAME': found 'FRAMES'"},
        {"\x01rest", 0, "the frame header after 0 frames does not start with 'FRAME': found '\\x01'"},
        {"FRA", 7, "the stream ends inside the frame header after 7 frames"},
        {"FRAME", 7, "the stream ends inside the frame header after 7 frames"},
        {"FRAME Ixx", 2, "the stream ends inside the frame header after 2 frames"},
        {"FRAME " + std::string(Y4M_MAX_LINE, 'X'), 2, "the frame header after 2 frames has no line end in its first 65536 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        Text_Source stream{c.text};
        // Here the whole message must be equal, not just its start, so the frame count and the
        // quoted bytes are checked to the end.
        EXPECT_EQ(refusal([&] { read_y4m_frame_header(stream.source(), c.frames_before); }), c.message);
    }
}

TEST(Y4mWriter, StreamHeaderReadsBack)
{
    // Without the optional arguments the writer gives square samples, A1:1, and leaves out the
    // colour range tag.
    EXPECT_EQ(y4m_stream_header({352, 288}, Chroma_Layout::yuv420, {25, 1}), "YUV4MPEG2 W352 H288 F25:1 Ip A1:1 C420jpeg\n");
    EXPECT_EQ(y4m_stream_header({720, 480}, Chroma_Layout::yuv422, {30000, 1001}),
              "YUV4MPEG2 W720 H480 F30000:1001 Ip A1:1 C422\n");
    // A stream header followed directly by a frame header must read back through both readers in
    // turn, with no byte left over at the end.
    Text_Source stream{y4m_stream_header({64, 32}, Chroma_Layout::yuv422, {24, 1}) + std::string(Y4M_FRAME_HEADER)};
    const Y4m_Header header = read_y4m_header(stream.source());
    EXPECT_EQ(header.size, (Picture_Size{64, 32}));
    EXPECT_EQ(header.layout, Chroma_Layout::yuv422);
    EXPECT_EQ(header.frame_rate, (Frame_Rate{24, 1}));
    EXPECT_TRUE(read_y4m_frame_header(stream.source(), 0));
    EXPECT_EQ(stream.used, stream.text.size());

    // The sample aspect and the colour range, as a decode of a file with a trailer writes them.
    const std::string full = y4m_stream_header({33, 17}, Chroma_Layout::yuv420, {24, 1}, {16, 11}, Colour_Range::full);
    EXPECT_EQ(full, "YUV4MPEG2 W33 H17 F24:1 Ip A16:11 C420jpeg XCOLORRANGE=FULL\n");
    Text_Source again{full};
    const Y4m_Header read = read_y4m_header(again.source());
    // The aspect is held in the same numerator and denominator pair type as the frame rate, hence
    // Frame_Rate here.
    EXPECT_EQ(read.aspect, (Frame_Rate{16, 11}));
    EXPECT_EQ(read.colour_range, Colour_Range::full);
    // A0:0 means an unknown aspect and reads as no value, just as F0:0 does for the rate.
    Text_Source unknown{"YUV4MPEG2 W32 H32 A0:0 XCOLORRANGE=LIMITED\n"};
    const Y4m_Header limited = read_y4m_header(unknown.source());
    EXPECT_EQ(limited.aspect, std::nullopt);
    EXPECT_EQ(limited.colour_range, Colour_Range::limited);
}

TEST(RawFrames, SizesAndPartialFrameMessage)
{
    // 352 x 288 is 101376 luma samples; 4:2:0 adds half as many for chroma, 152064 in all, and
    // 4:2:2 adds as many again, 202752.
    EXPECT_EQ(raw_frame_bytes({352, 288}, Chroma_Layout::yuv420), 152064);
    EXPECT_EQ(raw_frame_bytes({352, 288}, Chroma_Layout::yuv422), 202752);
    EXPECT_EQ(raw_frame_bytes({8192, 8192}, Chroma_Layout::yuv422), INT64_C(134217728));
    // A 32x32 4:2:0 frame has 1024 + 2 * 256 = 1536 bytes, so 5608 bytes are three whole frames
    // and 1000 bytes of a fourth.
    EXPECT_EQ(partial_frame_message(1536 * 3 + 1000, {32, 32}, Chroma_Layout::yuv420),
              "is 5608 bytes, not a whole number of 32x32 4:2:0 frames of 1536 bytes: its last frame has 1000 bytes");

    // Odd sides: chroma rounded up, as Y4M has it.
    EXPECT_EQ(raw_frame_bytes({33, 17}, Chroma_Layout::yuv420), 33 * 17 + 2 * 17 * 9);
    EXPECT_EQ(raw_frame_bytes({33, 17}, Chroma_Layout::yuv422), 33 * 17 + 2 * 17 * 17);
    // Rounding up leaves each chroma plane one sample even for a single pixel: 1 + 1 + 1 = 3.
    EXPECT_EQ(raw_frame_bytes({1, 1}, Chroma_Layout::yuv420), 3);
}

}  // namespace
