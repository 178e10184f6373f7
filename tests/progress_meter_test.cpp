// The progress line and the summary: their figures, and when and how they are drawn.
#include "programs/swell/progress_meter.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

using namespace swell;

// A total of 0 GOPs means it is unknown. A known total counts 16 frames per GOP, so 22 GOPs print
// as 352 frames.
TEST(ProgressLine, FiguresWithAndWithoutAKnownTotal)
{
    // 112 frames in 112/15.8 s; 2903040 bytes are 5184 kb/s played at 25 frames per second.
    const Progress_Counts counts{7, 22, 112, 2903040};
    // The time left is the missing 240 frames at 15.8 frames per second, 15.2 s, rounded to whole
    // seconds.
    EXPECT_EQ(progress_line(counts, 112 / 15.8, {25, 1}), "GOP 7/22 (112/352 frames), 15.8 fps, 5184 kb/s, eta 0:00:15");
    // Without a total, the frame total and the time left are dropped, while both rates stay as
    // they were.
    EXPECT_EQ(progress_line({7, 0, 112, 2903040}, 112 / 15.8, {25, 1}), "GOP 7/? (112 frames), 15.8 fps, 5184 kb/s");
    // At 50 frames per second the same bytes play in half the time.
    EXPECT_EQ(progress_line(counts, 112 / 15.8, {50, 1}), "GOP 7/22 (112/352 frames), 15.8 fps, 10368 kb/s, eta 0:00:15");
    // Before the first frame there is no rate to divide by: the rates print as zero and the time
    // left as a question mark.
    EXPECT_EQ(progress_line({0, 4, 0, 0}, 0, {25, 1}), "GOP 0/4 (0/64 frames), 0.0 fps, 0 kb/s, eta ?");
}

TEST(ProgressLine, JsonHasTheLineFigures)
{
    // The figures are rounded as in the text line. An unknown total is the number 0 here, and a
    // time left that cannot be computed is null, so each value keeps a type a JSON parser accepts.
    const struct {
        Progress_Counts counts;
        double seconds;
        const char* json;
    } cases[] = {
        {{7, 22, 112, 2903040}, 112 / 15.8, R"({"gop":7,"gops":22,"frames":112,"fps":15.8,"kbps":5184,"eta_s":15})"},
        // Unknown total: no count, no time left.
        {{7, 0, 112, 2903040}, 112 / 15.8, R"({"gop":7,"gops":0,"frames":112,"fps":15.8,"kbps":5184,"eta_s":null})"},
        {{0, 4, 0, 0}, 0, R"({"gop":0,"gops":4,"frames":0,"fps":0.0,"kbps":0,"eta_s":null})"},
    };
    for (const auto& c : cases) EXPECT_EQ(progress_json(c.counts, c.seconds, {25, 1}), c.json);
}

TEST(ProgressLine, ClockAndSummary)
{
    // Negative times clamp to zero, seconds round to the nearest and carry (59.6 becomes one
    // minute), and hours grow past two digits instead of wrapping at a day.
    const struct {
        double seconds;
        const char* clock;
    } clocks[] = {{0, "0:00:00"}, {-3, "0:00:00"}, {59.4, "0:00:59"}, {59.6, "0:01:00"}, {3725, "1:02:05"}, {360000, "100:00:00"}};
    for (const auto& c : clocks) EXPECT_EQ(format_clock(c.seconds), c.clock) << c.seconds;

    // 352 frames of 352x288 in 1520640 bytes: 1520640 x 8 / (352 x 101376) bits per pixel.
    EXPECT_EQ(summary_line({"encoded", 352, 22.3, 1520640, {352, 288}, {25, 1}}),
              "encoded 352 frames in 22.30 s (15.8 fps): 1520640 bytes, 0.3409 bits/pixel, 864 kb/s");
    // One frame takes the singular, and a run of zero seconds reports 0.0 fps.
    EXPECT_EQ(summary_line({"decoded", 1, 0, 0, {32, 32}, {30000, 1001}}),
              "decoded 1 frame in 0.00 s (0.0 fps): 0 bytes, 0.0000 bits/pixel, 0 kb/s");
}

TEST(ProgressLine, LevelFromFlagsAndTerminal)
{
    // Quiet leaves only errors even on a terminal. Without flags the terminal decides between the
    // progress line and the summary.
    const struct {
        bool quiet, progress, terminal;
        Report_Level level;
    } cases[] = {
        {false, false, true, Report_Level::progress},  {false, false, false, Report_Level::summary},
        {false, true, false, Report_Level::progress},  {true, false, true, Report_Level::errors_only},
        {true, false, false, Report_Level::errors_only},
    };
    for (const auto& c : cases) EXPECT_EQ(report_level({c.quiet, c.progress}, c.terminal), c.level);
    // The third flag selects JSON, here over the progress flag and with no terminal.
    EXPECT_EQ(report_level({false, true, true}, false), Report_Level::json);
}

// What a meter writes to a stream, read back.
class Captured {
public:
    Captured() : file_(std::tmpfile()) {}
    // Closing a tmpfile also deletes it.
    ~Captured() { std::fclose(file_); }
    std::FILE* file() const { return file_; }
    std::string text() const
    {
        // A stream that was written must be flushed or repositioned before it is read.
        std::fflush(file_);
        std::string text;
        std::rewind(file_);
        // The character stays an int until it is compared, so that a byte of 255 is not taken for
        // EOF.
        for (int c; (c = std::fgetc(file_)) != EOF;) text += static_cast<char>(c);
        return text;
    }

private:
    std::FILE* file_;
};

TEST(ProgressMeter, RedrawsInPlaceAtMostTenTimesASecond)
{
    Captured out;
    {
        // The inner scope destroys the meter before the text is read, so output from its
        // destructor would be seen as well.
        Progress_Meter meter(out.file(), Report_Level::progress, {25, 1});
        meter.update({1, 3, 16, 100000}, 1.0);
        meter.update({2, 3, 32, 100000}, 1.05);  // too soon: skipped
        meter.update({3, 3, 48, 100000}, 1.06);  // the last GOP: always drawn, covering the longer line
        meter.finish({"encoded", 48, 1.06, 100000, {32, 32}, {25, 1}});
    }
    const std::string first = progress_line({1, 3, 16, 100000}, 1.0, {25, 1});
    const std::string last = progress_line({3, 3, 48, 100000}, 1.06, {25, 1});
    // The cover below needs the first line to be the longer one; otherwise the unsigned
    // subtraction would wrap.
    ASSERT_GT(first.size(), last.size());
    const std::string cover(first.size() - last.size(), ' ');
    // A redraw returns to the line start and pads with spaces over what the longer line left
    // behind. Finishing blanks the last line the same way before the summary is written.
    EXPECT_EQ(out.text(), "\r" + first + "\r" + last + cover + "\r" + std::string(last.size(), ' ') + "\r" +
                              summary_line({"encoded", 48, 1.06, 100000, {32, 32}, {25, 1}}) + "\n");
}

TEST(ProgressMeter, JsonLevelWritesEveryGopOnItsOwnLine)
{
    Captured out;
    {
        Progress_Meter meter(out.file(), Report_Level::json, {25, 1});
        meter.update({1, 2, 16, 1000}, 1.0);
        meter.update({2, 2, 32, 2000}, 1.01);  // not held back, however soon
        meter.finish({"encoded", 32, 1.01, 2000, {32, 32}, {25, 1}});
    }
    EXPECT_EQ(out.text(), progress_json({1, 2, 16, 1000}, 1.0, {25, 1}) + "\n" +
                              progress_json({2, 2, 32, 2000}, 1.01, {25, 1}) + "\n" +
                              summary_line({"encoded", 32, 1.01, 2000, {32, 32}, {25, 1}}) + "\n");
}

TEST(ProgressMeter, EachLevelPrintsItsShare)
{
    // The same calls run at both levels: the update must print nothing at either, and only the
    // summary level prints the totals.
    const Run_Totals totals{"decoded", 16, 0.5, 1000, {32, 32}, {25, 1}};
    for (const Report_Level level : {Report_Level::errors_only, Report_Level::summary}) {
        Captured out;
        {
            Progress_Meter meter(out.file(), level, {25, 1});
            meter.update({1, 1, 16, 1000}, 0.5);
            meter.finish(totals);
        }
        EXPECT_EQ(out.text(), level == Report_Level::summary ? summary_line(totals) + "\n" : "");
    }
}

TEST(ProgressMeter, UnfinishedLineIsEndedForTheErrorThatFollows)
{
    Captured out;
    {
        // There is no call to finish here: the destructor has to add the newline, so that an error
        // message does not land on the progress line.
        Progress_Meter meter(out.file(), Report_Level::progress, {25, 1});
        meter.update({1, 0, 16, 1000}, 0.5);
    }
    EXPECT_EQ(out.text(), std::string("\r") + progress_line({1, 0, 16, 1000}, 0.5, {25, 1}) + "\n");
}

}  // namespace
