// What swell tells the user while it works: a progress line on standard error,
// redrawn in place, and a summary at the end. Standard output carries data only.
#pragma once
#include "programs/swell/options.h"
#include "programs/swell/y4m.h"

#include <cstdint>
#include <cstdio>
#include <string>

namespace swell {

struct Progress_Counts {
    int32_t gops_done = 0;
    int32_t gop_count = 0;  // 0 while unknown
    int64_t frames_done = 0;
    int64_t bytes = 0;      // stream bytes written or read so far
};

// "GOP 7/22 (112/352 frames), 15.8 fps, 5184 kb/s, eta 0:00:15"; while the total is
// unknown "GOP 7/? (112 frames), 15.8 fps, 5184 kb/s". The speed is frames per second
// of work, the bit rate that of the stream played at `video_rate`.
std::string progress_line(const Progress_Counts& counts, double seconds, Frame_Rate video_rate);

// The same figures as one JSON object, for scripts:
// {"gop":7,"gops":22,"frames":112,"fps":15.8,"kbps":5184,"eta_s":15}; while the total is
// unknown "gops" is 0 and "eta_s" null (also while the speed is not known yet).
std::string progress_json(const Progress_Counts& counts, double seconds, Frame_Rate video_rate);

struct Run_Totals {
    const char* verb = "encoded";  // or "decoded", "extracted"
    int64_t frames = 0;
    double seconds = 0;
    int64_t bytes = 0;  // of the stream
    Picture_Size size;
    Frame_Rate video_rate = DEFAULT_FRAME_RATE;
};

// "encoded 352 frames in 22.30 s (15.8 fps): 1520640 bytes, 0.4167 bits/pixel, 4320 kb/s"
std::string summary_line(const Run_Totals& totals);

// H:MM:SS, rounded to the nearest second.
std::string format_clock(double seconds);

enum class Report_Level {
    errors_only,  // --quiet
    summary,      // standard error is not a terminal: no progress line
    progress,
    json,         // one JSON object per GOP, each on its own line, then the summary
};

Report_Level report_level(const Report_Options& options, bool stderr_is_terminal);
bool stderr_is_terminal();

class Progress_Meter {
public:
    Progress_Meter(std::FILE* out, Report_Level level, Frame_Rate video_rate);
    // A line left drawn is ended, so that an error message starts on a line of its own.
    ~Progress_Meter();
    Progress_Meter(const Progress_Meter&) = delete;
    Progress_Meter& operator=(const Progress_Meter&) = delete;

    // Redraws the progress line, at most ten times a second and always for the last GOP;
    // at the JSON level writes a line for every call.
    void update(const Progress_Counts& counts, double seconds);
    // Takes the progress line off the screen, for a line of text in its place.
    void clear();
    // Clears the progress line and prints the summary.
    void finish(const Run_Totals& totals);

private:
    void draw(const std::string& line);

    std::FILE* out_;
    Report_Level level_;
    Frame_Rate video_rate_;
    size_t drawn_length_ = 0;
    double last_draw_ = 0;
};

}  // namespace swell
