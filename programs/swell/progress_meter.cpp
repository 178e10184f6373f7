/*
 * Turns counts of frames, GOPs and bytes into a progress line, a JSON object or a closing summary,
 * and Progress_Meter decides by its level which of them reaches out_. The free functions only
 * build text; the meter alone writes. Its drawn_length_ is above zero while a progress line stands
 * on the screen, and update, clear, finish and the destructor all go by it.
 */
#include "programs/swell/progress_meter.h"

#include <unistd.h>

#include <cmath>

namespace swell {

namespace {

// Compared with the seconds passed to update, so redraws follow the caller's clock.
constexpr double REDRAW_INTERVAL = 0.1;  // seconds

// The format must hold exactly one conversion for a double; text beyond 63 characters is cut off.
std::string formatted(const char* format, double value)
{
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// Kilobits per second of a stream of `bytes` that plays `frames` frames at `rate`.
double kilobits_per_second(int64_t bytes, int64_t frames, Frame_Rate rate)
{
    // Without frames the playing time would be zero and the division below meaningless.
    if (frames <= 0) return 0;
    // For example, 16 frames at 25:1 play for 0.64 s, so 207360 bytes make 2592 kb/s.
    const double play_seconds = static_cast<double>(frames) * rate.denominator / rate.numerator;
    return static_cast<double>(bytes) * 8.0 / play_seconds / 1000.0;
}

double frames_per_second(int64_t frames, double seconds)
{
    // Zero means the speed is not known yet; callers test for it before they divide by it.
    return seconds > 0 ? static_cast<double>(frames) / seconds : 0;
}

}  // namespace

std::string format_clock(double seconds)
{
    // Zero, negative and NaN input all become 0:00:00. 3725.6 rounds to 3726 and prints as
    // 1:02:06.
    const int64_t total = seconds > 0 ? static_cast<int64_t>(std::llround(seconds)) : 0;
    char text[48];
    std::snprintf(text, sizeof text, "%lld:%02d:%02d", static_cast<long long>(total / 3600),
                  static_cast<int>(total / 60 % 60), static_cast<int>(total % 60));
    return text;
}

std::string progress_line(const Progress_Counts& counts, double seconds, Frame_Rate video_rate)
{
    const double speed = frames_per_second(counts.frames_done, seconds);
    std::string line = "GOP " + std::to_string(counts.gops_done) + "/";
    if (counts.gop_count > 0) {
        const int64_t frame_count = int64_t{counts.gop_count} * FRAMES_PER_GOP;
        line += std::to_string(counts.gop_count) + " (" + std::to_string(counts.frames_done) + "/" +
                std::to_string(frame_count) + " frames)";
    } else {
        line += "? (" + std::to_string(counts.frames_done) + " frames)";
    }
    line += formatted(", %.1f fps", speed) +
            formatted(", %.0f kb/s", kilobits_per_second(counts.bytes, counts.frames_done, video_rate));
    if (counts.gop_count > 0) {
        // With 7 of 22 GOPs and 112 frames done, 240 frames are left, which at 15.8 fps gives
        // 0:00:15.
        const int64_t left = int64_t{counts.gop_count} * FRAMES_PER_GOP - counts.frames_done;
        line += ", eta " + (speed > 0 ? format_clock(static_cast<double>(left) / speed) : std::string("?"));
    }
    return line;
}

std::string progress_json(const Progress_Counts& counts, double seconds, Frame_Rate video_rate)
{
    const double speed = frames_per_second(counts.frames_done, seconds);
    // Stays null unless both the total and the speed are known, so the object remains valid JSON.
    std::string eta = "null";
    if (counts.gop_count > 0 && speed > 0) {
        const int64_t left = int64_t{counts.gop_count} * FRAMES_PER_GOP - counts.frames_done;
        eta = std::to_string(std::llround(static_cast<double>(left) / speed));
    }
    return "{\"gop\":" + std::to_string(counts.gops_done) + ",\"gops\":" + std::to_string(counts.gop_count) +
           ",\"frames\":" + std::to_string(counts.frames_done) + formatted(",\"fps\":%.1f", speed) +
           formatted(",\"kbps\":%.0f", kilobits_per_second(counts.bytes, counts.frames_done, video_rate)) +
           ",\"eta_s\":" + eta + "}";
}

std::string summary_line(const Run_Totals& totals)
{
    // The first factor is a double, so the whole product is computed in double and cannot overflow
    // an integer.
    const double pixels = static_cast<double>(totals.frames) * totals.size.width * totals.size.height;
    return std::string(totals.verb) + " " + std::to_string(totals.frames) + (totals.frames == 1 ? " frame" : " frames") +
           formatted(" in %.2f s", totals.seconds) +
           formatted(" (%.1f fps): ", frames_per_second(totals.frames, totals.seconds)) +
           std::to_string(totals.bytes) + " bytes" +
           formatted(", %.4f bits/pixel", pixels > 0 ? static_cast<double>(totals.bytes) * 8.0 / pixels : 0.0) +
           formatted(", %.0f kb/s", kilobits_per_second(totals.bytes, totals.frames, totals.video_rate));
}

Report_Level report_level(const Report_Options& options, bool stderr_is_terminal)
{
    // The order settles conflicts: quiet beats JSON, and JSON beats the progress line.
    if (options.quiet) return Report_Level::errors_only;
    if (options.json) return Report_Level::json;
    if (options.progress || stderr_is_terminal) return Report_Level::progress;
    return Report_Level::summary;
}

bool stderr_is_terminal()
{
    return isatty(STDERR_FILENO) == 1;
}

// The meter does not close the file it is given, so that file must stay open until the destructor
// has run.
Progress_Meter::Progress_Meter(std::FILE* out, Report_Level level, Frame_Rate video_rate)
    : out_(out), level_(level), video_rate_(video_rate)
{
}

Progress_Meter::~Progress_Meter()
{
    if (drawn_length_ > 0) {
        std::fputc('\n', out_);
        std::fflush(out_);
    }
}

void Progress_Meter::update(const Progress_Counts& counts, double seconds)
{
    // Not throttled, and flushed each time so that a script reading a pipe gets each object at
    // once.
    if (level_ == Report_Level::json) {
        std::fprintf(out_, "%s\n", progress_json(counts, seconds, video_rate_).c_str());
        std::fflush(out_);
        return;
    }
    if (level_ != Report_Level::progress) return;
    const bool last = counts.gop_count > 0 && counts.gops_done >= counts.gop_count;
    // A drawn length of zero lets the first line, and the first one after clear, appear without
    // waiting.
    if (drawn_length_ > 0 && !last && seconds - last_draw_ < REDRAW_INTERVAL) return;
    last_draw_ = seconds;
    draw(progress_line(counts, seconds, video_rate_));
}

void Progress_Meter::draw(const std::string& line)
{
    // Spaces cover what a longer earlier line left, where no terminal control is known.
    const size_t cover = drawn_length_ > line.size() ? drawn_length_ - line.size() : 0;
    // The carriage return goes back to the line's start, and the padded empty string prints the
    // covering spaces: 5 of them when 55 characters replace 60.
    std::fprintf(out_, "\r%s%*s", line.c_str(), static_cast<int>(cover), "");
    std::fflush(out_);
    // Counts the text without its padding, since spaces need no covering next time.
    drawn_length_ = line.size();
}

void Progress_Meter::clear()
{
    if (drawn_length_ == 0) return;
    // Blanks the old text, then returns to column zero so that the next output starts there.
    std::fprintf(out_, "\r%*s\r", static_cast<int>(drawn_length_), "");
    drawn_length_ = 0;
}

void Progress_Meter::finish(const Run_Totals& totals)
{
    // Must come before the summary, which would otherwise be appended to the progress line.
    clear();
    if (level_ != Report_Level::errors_only) std::fprintf(out_, "%s\n", summary_line(totals).c_str());
    std::fflush(out_);
}

}  // namespace swell
