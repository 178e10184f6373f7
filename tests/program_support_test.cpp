// What the programs share: the conversions of their arguments and how they report
// an error.
#include "programs/program_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "tests/test_support.h"

using namespace swell;

namespace {

constexpr float INF = std::numeric_limits<float>::infinity();

}  // namespace

TEST(ParseIntArgument, ReadsLeadingDecimalDigitsAndClamps)
{
    struct Case {
        const char* text;
        int32_t expected;
    };
    const Case cases[] = {
        {"352", 352},
        {"-7", -7},
        {"  36", 36},
        {"12abc", 12},
        {"abc", 0},
        {"", 0},
        {"0x20", 0},
        {"2147483647", INT32_MAX},
        {"2147483648", INT32_MAX},
        {"99999999999999999999999", INT32_MAX},
        {"-99999999999999999999999", INT32_MIN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "\"" << c.text << "\"");
        EXPECT_EQ(parse_int_argument(c.text), c.expected);
    }
}

TEST(ParseRateArgument, RoundsToFloatAndOverflowsToInfinity)
{
    struct Case {
        const char* text;
        float expected;
    };
    const Case cases[] = {
        {"0.25", 0.25f},
        {"0.1", 0.1f},
        {"-1", -1.0f},
        {"1.5bits", 1.5f},
        {"abc", 0.0f},
        {"", 0.0f},
        {"1e39", INF},
        {"1e999", INF},
        {"-1e999", -INF},
        {"inf", INF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "\"" << c.text << "\"");
        EXPECT_EQ(parse_rate_argument(c.text), c.expected);
    }
    EXPECT_TRUE(std::isnan(parse_rate_argument("nan")));
}

TEST(ReportError, FramesEveryErrorButTheScratchLine)
{
    for (const Error_Code code : {Error_Code::write_error, Error_Code::block_shorter_than_header,
                                  Error_Code::invalid_thread_count}) {
        SCOPED_TRACE(message_of(code));
        EXPECT_EXIT(std::exit(report_error(Codec_Error(code), Program_Side::decoder)), testing::ExitedWithCode(1),
                    testing::Eq(framed_error(program_message(code, Program_Side::decoder))));
    }
    for (const char* message : {"output file is the input file", "invalid thread count"}) {
        SCOPED_TRACE(message);
        EXPECT_EXIT(std::exit(report_error(Program_Failure(message))), testing::ExitedWithCode(1),
                    testing::Eq(framed_error(message)));
    }
    // The transforms' line buffer is reported bare, with status -1, as the fixed interface has it.
    EXPECT_EXIT(std::exit(report_error(Codec_Error(Error_Code::scratch_allocation), Program_Side::encoder)),
                testing::ExitedWithCode(255), testing::Eq("==> calloc() error"));
}

// The programs' texts, which the library's own messages are not: among them the ones
// no program test reaches (the models and the scratch line cannot fail on a stream).
TEST(ProgramMessage, IsWhatTheProgramsHaveAlwaysPrinted)
{
    struct Case {
        Error_Code code;
        const char* encoder;
        const char* decoder;  // nullptr: as the encoder
    };
    const Case cases[] = {
        {Error_Code::insufficient_memory, "insufficient memory", nullptr},
        {Error_Code::scratch_allocation, "==> calloc() error", nullptr},
        {Error_Code::image_too_large, "image is too large!", nullptr},
        {Error_Code::rate_not_positive, "input rate needs to be larger than 0!", nullptr},
        {Error_Code::rate_too_large, "input rate is too large", nullptr},
        {Error_Code::invalid_model_symbols, "invalid number of < Adaptive_Model > symbols",
         "invalid number of Adaptive_Model symbols"},
        {Error_Code::compressed_file_too_short, "compressed file is too short", nullptr},
        {Error_Code::request_rate_not_positive, "request rate is less or equal to 0", nullptr},
        {Error_Code::request_rate_too_large, "request rate larger than encoded rate.", nullptr},
        {Error_Code::invalid_dimension, "invalid Image_BW dimension", nullptr},
        {Error_Code::end_of_file_reached, "Decoder end of file reached", nullptr},
        {Error_Code::block_outside_file, "corrupt stream: GOP block outside the file", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(message_of(c.code));
        EXPECT_STREQ(program_message(c.code, Program_Side::encoder), c.encoder);
        EXPECT_STREQ(program_message(c.code, Program_Side::decoder), c.decoder ? c.decoder : c.encoder);
    }
}

// The library speaks for itself: no message of its own names one of the programs'
// internal types or is one of their texts, for any failure down to the last status.
TEST(ProgramMessage, LibraryMessagesAreTheLibrarysOwn)
{
    for (int status = SWELL_ERROR_INVALID_ARGUMENT; status >= SWELL_ERROR_LAST; --status) {
        Error_Code code{};
        if (!error_code_of(status, code)) continue;  // a number left unused
        const std::string message = message_of(code);
        SCOPED_TRACE(message);
        EXPECT_EQ(message.find("Image_BW"), std::string::npos);
        EXPECT_EQ(message.find("Adaptive_Model"), std::string::npos);
        EXPECT_EQ(message.find("calloc"), std::string::npos);
        EXPECT_NE(message, "unknown error");
        for (const Program_Side side : {Program_Side::encoder, Program_Side::decoder})
            EXPECT_STRNE(program_message(code, side), "unknown error");
    }
}
