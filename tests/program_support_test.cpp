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
                                  Error_Code::output_is_input, Error_Code::invalid_thread_count}) {
        SCOPED_TRACE(message_of(code));
        EXPECT_EXIT(std::exit(report_error(Codec_Error(code))), testing::ExitedWithCode(1),
                    testing::Eq(framed_error(message_of(code))));
    }
    // The transforms' line buffer has always been reported bare, with status -1.
    EXPECT_EXIT(std::exit(report_error(Codec_Error(Error_Code::scratch_allocation))), testing::ExitedWithCode(255),
                testing::Eq("==> calloc() error"));
}
