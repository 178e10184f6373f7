// The program runner's time limit, which the sweeps over bad inputs rely on to turn a
// hang into a failure.
#include <gtest/gtest.h>

#include <chrono>

#include "tests/test_support.h"

namespace {

TEST(RunProgram, KillsTheWholeGroupWhenTheTimeIsUp)
{
    struct Hang_Case {
        const char* label;
        std::vector<std::string> args;
    };
    // In the second case a grandchild holds the output pipes: killing the shell alone
    // would leave the runner waiting on them.
    const Hang_Case cases[] = {
        {"a sleeping child", {"-c", "exec sleep 20"}},
        {"a sleeping grandchild", {"-c", "sleep 20; echo done"}},
    };
    for (const Hang_Case& c : cases) {
        SCOPED_TRACE(c.label);
        const auto start = std::chrono::steady_clock::now();
        const Program_Result result = run_program("/bin/sh", c.args, 1);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_TRUE(result.timed_out);
        EXPECT_EQ(result.status, 128 + 9);
        EXPECT_EQ(result.out, "");
        EXPECT_LT(elapsed, std::chrono::seconds(4));
    }
}

TEST(RunProgram, AProgramEndingInTimeKeepsItsResult)
{
    const Program_Result result = run_program("/bin/sh", {"-c", "echo out; echo err >&2; exit 3"}, 10);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, 3);
    EXPECT_EQ(result.out, "out\n");
    EXPECT_EQ(result.err, "err\n");
    EXPECT_GT(result.max_rss_kib, 0);
}

}  // namespace
