/*
 * Implements the encode, decode, extract, tag, info and psnr commands. Each run function checks
 * its options against the input, drives the codec through read, write and progress callbacks, and
 * returns 0; problems leave as Program_Error, with the codec's Codec_Error reworded on the way.
 * Settings are settled before output is opened wherever the input allows it, and an output is
 * opened, written and committed in that order. A regular file's trailer can be read ahead from its
 * end, while a pipe's arrives last, so decode and extract settle some questions a second time once
 * the stream has ended.
 */
#include "programs/swell/commands.h"

#include "support/page_buffer.h"
#include "programs/output_file.h"
#include "programs/program_messages.h"
#include "programs/swell/block_store.h"
#include "programs/swell/encode_quality.h"
#include "programs/swell/frame_digest.h"
#include "programs/swell/frame_range.h"
#include "programs/swell/info_report.h"
#include "programs/swell/input_file.h"
#include "programs/swell/progress_meter.h"
#include "programs/swell/stream_check.h"
#include "programs/swell/trailer_io.h"
#include "support/yuv_quality.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace swell {

namespace {

std::string size_text(Picture_Size size)
{
    return std::to_string(size.width) + "x" + std::to_string(size.height);
}

std::string geometry_text(Picture_Size size, Chroma_Layout layout)
{
    return size_text(size) + " " + layout_name(layout);
}

std::string frames_text(int64_t count)
{
    return std::to_string(count) + (count == 1 ? " frame" : " frames");
}

// Starts with a space because it is appended straight to the input's name.
const char* const RAW_NEEDS_GEOMETRY = " is not a Y4M stream (it does not start with YUV4MPEG2), so it is read as raw "
                                       "video, which needs --size WxH and --layout 420|422";

// --size and --layout, where given, must say what the Y4M header says.
void check_agrees_with_header(const Video_Input& input, const std::optional<Picture_Size>& size,
                              const std::optional<Chroma_Layout>& layout)
{
    if (size && *size != input.size())
        throw Program_Error("--size " + size_text(*size) + " does not match the Y4M header of " + input.name() + " (" +
                            size_text(input.size()) + ")");
    if (layout && *layout != input.layout())
        throw Program_Error(std::string("--layout ") + layout_name(*layout) + " does not match the Y4M header of " +
                            input.name() + " (" + layout_name(input.layout()) + ")");
}

}  // namespace

// Two wordings of one complaint. Without a start, the count read is the whole length. With one,
// first is added back so that the length is told from the beginning of the input: first 50, got
// 10, wanted 20 gives "ends after 60 frames, before the 20 from frame 50".
std::string short_input_message(const std::string& name, int64_t first, int64_t got, int64_t wanted)
{
    if (first == 0)
        return name + " ends after " + frames_text(got) + ", before the " + std::to_string(wanted) +
               " that --frames asks for";
    return name + " ends after " + frames_text(first + got) + ", before the " + std::to_string(wanted) +
           " from frame " + std::to_string(first) + " that --start and --frames ask for";
}

// Callers run this before they open any output, so a refusal comes while the input is still
// untouched. The dash is spelled out only for the message.
void check_output_is_not_input(const std::string& output, const std::string& input)
{
    if (names_same_file(output, input)) {
        const std::string out_name = output == "-" ? "standard output" : output;
        const std::string in_name = input == "-" ? "standard input" : input;
        throw Program_Error("the output " + out_name + " is the input " + in_name + ": refusing to overwrite it");
    }
}

// Settles everything the encoder must know before the first frame is read. The steps depend on
// each other: the frame rate turns a start into a frame number, raw input has no frame size until
// its format is set, and only then can the input be moved to the start and its frames counted.
Encode_Plan plan_encode(const Encode_Options& options, Video_Input& input)
{
    input.open(options.input);
    Encode_Plan plan;
    // The option wins over the Y4M header; with neither, the plan keeps its default rate. This
    // comes before plan.first because a start given as a time needs the rate.
    if (options.fps) {
        plan.video_rate = *options.fps;
    } else if (input.is_y4m() && input.y4m_header().frame_rate) {
        plan.video_rate = *input.y4m_header().frame_rate;
    }
    plan.first = options.start ? first_frame(*options.start, plan.video_rate) : 0;
    if (input.is_y4m()) {
        check_agrees_with_header(input, options.size, options.layout);
        const std::string refused = check_encoder_size(input.size());
        if (!refused.empty()) throw Program_Error(input.name() + ": " + refused);
    } else {
        // Raw video says nothing about itself, so both options are required here, while for Y4M
        // they are only compared. A limit of -1 means that no --frames was given.
        if (!options.size || !options.layout) throw Program_Error(input.name() + RAW_NEEDS_GEOMETRY);
        input.set_raw_format(*options.size, *options.layout, options.frames.value_or(-1));
    }
    input.start_at(plan.first);

    plan.size = input.size();
    plan.layout = input.layout();
    plan.frame_limit = options.frames.value_or(-1);

    // With --frames N only the first N frames of a file are looked at, as of a pipe.
    if (input.frame_count(plan.frame_limit) >= 0) {
        // A count of zero or more means the length is known before reading. plan.frames is then
        // set, and Gop_Feed later holds the input to it; for a pipe it keeps its negative start
        // value.
        plan.frames = input.frame_count();
        if (plan.frames == 0) throw Program_Error(input.name() + " holds no frames");
        // With a known length, a clip that is too short is refused here, before an output exists.
        // A pipe can be judged only while it is read, in Gop_Feed::check_length, which uses the
        // same message.
        if (options.frames && plan.frames < *options.frames)
            throw Program_Error(short_input_message(input.name(), plan.first, plan.frames, *options.frames));
        // Tested before the GOP count is computed, so the narrowing to 32 bits below works on a
        // bounded number.
        if (plan.frames > MAX_FRAMES)
            throw Program_Error(input.name() + " has " + std::to_string(plan.frames) + " frames" +
                                (plan.first > 0 ? " from frame " + std::to_string(plan.first) : "") + ", more than the " +
                                std::to_string(MAX_FRAMES) + " (" + std::to_string(MAX_GOP_COUNT) +
                                " GOPs) a stream holds; --frames N encodes the first N");
        // Rounds up, since a GOP that is only partly filled is still coded: 16 frames give (16 +
        // 15) / 16 = 1 GOP and 17 give 32 / 16 = 2.
        plan.gop_count = static_cast<int32_t>((plan.frames + FRAMES_PER_GOP - 1) / FRAMES_PER_GOP);
    } else if (plan.frame_limit >= 0) {
        // A pipe that must hold N frames (N at most what a stream holds).
        plan.gop_count = static_cast<int32_t>((plan.frame_limit + FRAMES_PER_GOP - 1) / FRAMES_PER_GOP);
    }
    const Picture_Size coded{coded_size_for(plan.size.width), coded_size_for(plan.size.height)};
    // The known length, else the number a pipe must deliver, else 0 for unknown. gop_count stays 0
    // in that last case too, which run_encode takes as the sign to settle the count at the end.
    const int64_t known_frames = plan.frames >= 0 ? plan.frames : std::max<int64_t>(plan.frame_limit, 0);
    // Exactly one source is used, and options.rate goes first. options.kbps is read without a
    // test, so the caller must have set one of the two. The bit rate is converted for the coded
    // size, not the picture's.
    plan.rate = options.rate ? *options.rate
                             : rate_from_kbps(*options.kbps, plan.video_rate, coded, known_frames, plan.gop_count);
    return plan;
}

// ---------------------------------------------------------------------------------
// What encode, decode and extract share

namespace {

// The library's errors about a stream's content, named after the file they are in, in
// the words of the programs' side that meets them.
template <typename Work>
void naming_errors(const std::string& name, Work work, Program_Side side = Program_Side::decoder)
{
    // Only Codec_Error is caught. A Program_Error raised inside work, such as a failed write or an
    // input that ends early, passes through with its own wording.
    try {
        work();
    } catch (const Codec_Error& e) {
        // Lack of memory says nothing about the stream, so these two codes are reported without
        // the file's name.
        if (e.code() == Error_Code::insufficient_memory || e.code() == Error_Code::scratch_allocation)
            throw Program_Error("out of memory");
        throw Program_Error(name + ": " + program_message(e.code(), side));
    }
}

std::string output_name(const std::string& path)
{
    return path == "-" ? "standard output" : path;
}

void open_output(Output_File& output, const std::string& path)
{
    if (!output.open(path)) fail_with_errno("cannot create " + output_name(path), errno);
}

// The returned function refers to output and must not outlive it; the path is copied. A failed
// write discards the output and throws, so callers need not check any result.
Write_Function writer_to(Output_File& output, const std::string& path)
{
    return [&output, path](const uint8_t* data, size_t size) {
        if (!output.write(data, size)) {
            // Saved first, because discard may make system calls of its own that change errno.
            const int error = errno;
            output.discard();
            fail_with_errno("cannot write " + output_name(path), error);
        }
    };
}

void commit_output(Output_File& output, const std::string& path)
{
    if (!output.commit()) fail_with_errno("cannot write " + output_name(path), errno);
}

// Like skipper_of below, this keeps a reference, so the input must outlive the returned function.
Read_Function reader_of(Input_File& input)
{
    return [&input](uint8_t* data, size_t size) { return input.read(data, size); };
}

Skip_Function skipper_of(Input_File& input)
{
    return [&input](int64_t count) { return input.skip(count); };
}

// The progress line while a run goes, and its summary at the end, both on standard error.
class Run_Report {
public:
    // The clock starts with construction, so the reported time covers everything from here to
    // finish. Opening the input and planning come earlier and are not counted.
    Run_Report(const Report_Options& options, Frame_Rate video_rate)
        : level_(report_level(options, stderr_is_terminal())), meter_(stderr, level_, video_rate),
          start_(std::chrono::steady_clock::now())
    {
    }

    Report_Level level() const { return level_; }

    // The figures shown for a GOP just finished: the library's, or what `shown` makes
    // of them.
    using Shown_Function = std::function<Progress_Counts(const Progress& event, int32_t gops_done)>;
    // The returned function uses this object, which must stay alive for the whole run. It counts
    // finished GOPs itself instead of using the event's GOP number, since GOPs can finish out of
    // file order. gops_done_ has no lock, so the calls must come one at a time.
    Progress_Function callback(Shown_Function shown = {})
    {
        return [this, shown](const Progress& event) {
            if (event.stage != Progress::Stage::finished) return;
            gops_done_ += 1;
            const Progress_Counts counts = shown ? shown(event, gops_done_)
                                                 : Progress_Counts{gops_done_, event.gop_count, event.frames_done,
                                                                   event.bytes};
            meter_.update(counts, seconds());
        };
    }

    // For remarks beside the progress line. The line is cleared first so that the two texts do not
    // run together, and nothing is printed at the level that shows errors only.
    void note(const std::string& line)
    {
        if (level_ == Report_Level::errors_only) return;
        meter_.clear();
        std::fprintf(stderr, "%s\n", line.c_str());
    }

    // Fills in the elapsed time itself, which is why the callers pass 0 in that place.
    void finish(Run_Totals totals)
    {
        totals.seconds = seconds();
        meter_.finish(totals);
    }

private:
    double seconds() const
    {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    }

    // Must stay declared before meter_: members are initialised in declaration order and meter_ is
    // built from this value.
    Report_Level level_;
    Progress_Meter meter_;
    std::chrono::steady_clock::time_point start_;
    int32_t gops_done_ = 0;
};

// ---------------------------------------------------------------------------------
// encode

using Frame_Watch = std::function<void(int64_t frame_index, std::span<const uint8_t> frame)>;

// The encoder's raw input: the frames of the plan, and after them copies of the last
// one until its GOP is full, so that a clip that ends inside a GOP ends on still frames.
class Gop_Feed {
public:
    // offset_ starts at the end of the frame buffer, which means "used up", so the first read
    // fetches a frame instead of handing out the empty buffer. It is computed from frame_ and so
    // must stay declared after it.
    Gop_Feed(Video_Input& input, const Encode_Plan& plan)
        : input_(input), frame_(static_cast<size_t>(input.frame_bytes())), offset_(frame_.size())
    {
        // A count taken from a file is a promise the file must still keep while it is read.
        // Otherwise the limit is the one from --frames, or -1 for none.
        if (plan.frames >= 0) {
            limit_ = plan.frames;
            limit_from_file_ = true;
        } else {
            limit_ = plan.frame_limit;
        }
    }

    // Serves requests of any size across frame borders, and returns less than asked only when the
    // feed is over. With frames of 100 bytes, a request for 250 takes two whole frames and half of
    // a third; offset_ is left at 50 and the next call goes on from there.
    size_t read(uint8_t* data, size_t size)
    {
        size_t done = 0;
        while (done < size) {
            if (offset_ == frame_.size()) {
                if (!next_frame()) break;
                offset_ = 0;
            }
            const size_t part = std::min(size - done, frame_.size() - offset_);
            std::memcpy(data + done, frame_.data() + offset_, part);
            offset_ += part;
            done += part;
        }
        return done;
    }

    // Counted from the plan's start, not from the beginning of the file; completing copies are not
    // included.
    int64_t frames_read() const { return input_.frames_read(); }
    int64_t frames_given() const { return given_; }
    // Sees every frame of the input as it is read (not the copies that complete a GOP).
    void watch_frames(Frame_Watch watch) { watch_ = std::move(watch); }

private:
    // Puts the next frame into the buffer, or returns false when the feed is over. Once the input
    // has ended, it goes on returning true with the old frame until given_ is a multiple of 16.
    // For 20 input frames, given_ goes from 20 to 32 by 12 copies and then the feed stops; for 32
    // there are no copies.
    bool next_frame()
    {
        if (!ended_) {
            // Stops without touching the input again, so a pipe may hold more than --frames asks
            // for.
            if (input_.frames_read() == limit_) {
                ended_ = true;
            } else if (input_.frames_read() == MAX_FRAMES) {
                // One more read tells an input that ends exactly at the maximum from one that goes
                // on. Reading over the buffer does no harm, since a frame found here ends the
                // encode.
                if (input_.read_frame(frame_))
                    throw Program_Error(input_.name() + " has more than " + std::to_string(MAX_FRAMES) + " frames (" +
                                        std::to_string(MAX_GOP_COUNT) +
                                        " GOPs), more than a stream holds; --frames N encodes the first N");
                ended_ = true;
            } else if (input_.read_frame(frame_)) {
                // frames_read already includes this frame, hence the minus one: the watcher sees
                // indices from 0, relative to the plan's start.
                if (watch_) watch_(input_.frames_read() - 1, frame_);
                given_ += 1;
                return true;
            } else {
                // The completing copies come out of frame_, so a read_frame that returns false
                // must leave the buffer as it was. The length is checked once, at this point,
                // before any copy is made.
                ended_ = true;
                check_length();
            }
        }
        if (given_ % FRAMES_PER_GOP == 0) return false;
        given_ += 1;  // the frame buffer still holds the last frame read
        return true;
    }

    // Runs when the input ended before the limit was reached. An empty input is always an error,
    // and with no limit any other length will do. A limit from the file means that the file has
    // become shorter since it was counted; a limit from --frames means that a pipe fell short.
    void check_length() const
    {
        const int64_t got = input_.frames_read();
        if (got == 0) throw Program_Error(input_.name() + " holds no frames");
        if (limit_ < 0 || got == limit_) return;
        if (limit_from_file_)
            throw Program_Error(input_.name() + " ends after " + frames_text(got) + ", but it had " +
                                std::to_string(limit_) + " when the encode began");
        throw Program_Error(short_input_message(input_.name(), input_.first(), got, limit_));
    }

    Video_Input& input_;
    Page_Buffer frame_;
    size_t offset_;
    int64_t limit_ = -1;  // frames to take from the input, -1: all it has
    // Only selects the wording in check_length.
    bool limit_from_file_ = false;
    bool ended_ = false;
    int64_t given_ = 0;  // frames handed to the encoder, copies included
    Frame_Watch watch_;
};

// A bit rate as given, in plain decimals: "500", "1500.5".
std::string kbps_text(double kbps)
{
    char text[64];
    // Takes the fewest decimals that read back as the same double. For 1500.5, no decimals gives a
    // whole number that differs, and one decimal gives "1500.5", which matches.
    for (int decimals = 0; decimals <= 9; ++decimals) {
        std::snprintf(text, sizeof text, "%.*f", decimals, kbps);
        if (std::strtod(text, nullptr) == kbps) return text;
    }
    // Seventeen significant digits identify any double, so this covers values that nine decimals
    // cannot, though possibly with an exponent.
    std::snprintf(text, sizeof text, "%.17g", kbps);
    return text;
}

// A rate derived from --kbps is shown together with the option as typed, so the message speaks of
// what the user gave.
std::string rate_text(const Encode_Options& options, float rate)
{
    return options.kbps ? "--kbps " + kbps_text(*options.kbps) + " (" + format_rate(rate) +
                              " bits per pixel)"
                        : "--rate " + format_rate(rate);
}

// Errors from the encoder's constructor concern the settings, so they are reported with the size
// and rate rather than with a file name as naming_errors would.
std::unique_ptr<Encoder> make_encoder(const Encoder_Settings& settings, const Encode_Options& options,
                                      const Encode_Plan& plan)
{
    try {
        return std::make_unique<Encoder>(settings);
    } catch (const Codec_Error& e) {
        throw Program_Error("cannot encode " + size_text(plan.size) + " at " + rate_text(options, plan.rate) + ": " +
                            program_message(e.code(), Program_Side::encoder));
    }
}

// A rate whose blocks are larger than the raw frames they code makes a stream larger
// than the video: refused, with the largest rate that is not, unless forced.
void check_rate_is_useful(const Encode_Options& options, const Encoder& encoder, const Encode_Plan& plan)
{
    // Both sides are measured on the coded size, since that is what a block codes. A budget equal
    // to the raw size still passes.
    const Plane_Size coded = encoder.coded_size();
    const int64_t raw = int64_t{FRAMES_PER_GOP} * frame_bytes(plan.layout, coded.height, coded.width);
    if (options.force || encoder.gop_budget() <= raw) return;
    const Picture_Size size{coded.width, coded.height};
    // A rate r over 16 frames of w x h pixels is 16 * w * h * r / 8 = 2 * w * h * r bytes, and
    // this inverts it. For 32x32 with 24576 raw bytes, 24577 / 2048 is just over 12. Float
    // rounding and the budget's own rounding can miss the edge, so the loops below step through
    // neighbouring floats: up while the budget falls short, then down while it exceeds the raw
    // size.
    float largest = static_cast<float>((static_cast<double>(raw) + 1.0) / (2.0 * size.width * size.height));
    while (gop_budget_for(size.height, size.width, largest) < raw) largest = std::nextafter(largest, INFINITY);
    while (gop_budget_for(size.height, size.width, largest) > raw) largest = std::nextafter(largest, 0.0f);
    throw Program_Error(rate_text(options, plan.rate) + " makes GOP blocks of " + std::to_string(encoder.gop_budget()) +
                        " bytes, more than the " + std::to_string(raw) + " bytes of the 16 raw " +
                        geometry_text(size, plan.layout) + " frames each codes; the largest useful rate is " +
                        format_rate(largest) + " (-f encodes at this one anyway)");
}

// A binary stream is not written to a terminal unless forced.
void check_not_terminal(const std::string& output, bool force)
{
    if (!force && is_standard_output(output) && isatty(STDOUT_FILENO))
        throw Program_Error("refusing to write a binary stream to a terminal: redirect standard output to a file or "
                            "a pipe, or pass -f");
}

}  // namespace

// All refusals that depend on options, geometry or rate come before the outputs are opened, so
// they leave nothing behind. After that the order is the file's own: blocks, tail, trailer, then
// commit.
int run_encode(const Encode_Options& options)
{
    check_output_is_not_input(options.output, options.input);
    check_not_terminal(options.output, options.force);
    Video_Input input;
    const Encode_Plan plan = plan_encode(options, input);

    Encoder_Settings settings;
    settings.height = plan.size.height;
    settings.width = plan.size.width;
    settings.rate = plan.rate;
    settings.layout = plan.layout;
    settings.gop_count = plan.gop_count;
    // A count of 0 means a pipe without --frames. The encoder then learns the count when the input
    // ends and delivers block 0 last.
    settings.gop_count_later = plan.gop_count == 0;
    settings.threads = options.threads;
    // Gop_Feed delivers frames of the picture's size, not the coded size; the encoder extends
    // them.
    settings.pad_to_coded_size = true;
    const std::unique_ptr<Encoder> encoder = make_encoder(settings, options, plan);
    check_rate_is_useful(options, *encoder, plan);
    const Plane_Size coded = encoder->coded_size();

    // --stats goes to a file of its own, which is neither input nor output.
    Output_File stats;
    if (!options.stats.empty()) {
        check_output_is_not_input(options.stats, options.input);
        // Three ways to name one target: two names for standard output, the same text twice, and
        // two different paths to one file. Sharing it would mix the statistics into the stream.
        const bool both_standard = is_standard_output(options.stats) && is_standard_output(options.output);
        if (both_standard || options.stats == options.output || names_same_file(options.stats, options.output))
            throw Program_Error("--stats " + options.stats + " is the output " + output_name(options.output) +
                                ": give the statistics a file of their own");
    }
    Output_File output;
    // Both outputs are opened before any frame is coded, so a path that cannot be created fails at
    // once and not after a long encode.
    open_output(output, options.output);
    if (!options.stats.empty()) open_output(stats, options.stats);
    const Write_Function write = writer_to(output, options.output);
    Run_Report report(options.report, plan.video_rate);
    Gop_Feed feed(input, plan);
    std::unique_ptr<Encode_Quality> quality;
    // Plane_Size takes height first and Picture_Size takes width first, so the two are converted
    // by member throughout this code. A thread count of 0 is replaced by the default number here.
    if (options.psnr)
        quality = std::make_unique<Encode_Quality>(Encode_Quality_Settings{
            {plan.size.height, plan.size.width}, coded, plan.layout, plan.rate, plan.gop_count,
            options.threads > 0 ? options.threads : default_thread_count()});
    // Quality needs both sides: source frames arrive through this watcher as they are read, and
    // coded blocks through the block callback below.
    if (quality)
        feed.watch_frames([&](int64_t index, std::span<const uint8_t> frame) { quality->add_source_frame(index, frame); });
    // With the count unknown, block 0 comes last but goes first: the others wait.
    Block_Store held;
    std::vector<int64_t> lengths;  // by GOP, for the trailer's index
    const Block_Function block = [&](int32_t gop_index, std::span<const uint8_t> bytes) {
        // Grows on demand, as neither the count nor the order is fixed. For a pipe of three GOPs
        // the blocks come as 1, 2, 0: the vector grows to two, then three entries, and slot 0 is
        // filled last.
        if (lengths.size() <= static_cast<size_t>(gop_index)) lengths.resize(static_cast<size_t>(gop_index) + 1);
        lengths[static_cast<size_t>(gop_index)] = static_cast<int64_t>(bytes.size());
        if (!settings.gop_count_later) {
            // With the count known, blocks go straight to the file, so this relies on their coming
            // in GOP order.
            write(bytes.data(), bytes.size());
        } else if (gop_index > 0) {
            held.append(bytes);
        } else {
            // Block 0 is the last to arrive. It goes out first, followed by the others in the
            // order in which they were held.
            write(bytes.data(), bytes.size());
            held.write_to(write);
        }
        if (quality) quality->add_block(gop_index, bytes);
    };
    // The frames of the GOPs written, not those read: a pipe's GOP 0 is read first and
    // coded last. Every GOP codes 16, with the copies that complete the last.
    const auto shown = [&](const Progress& event, int32_t gops_done) {
        return Progress_Counts{gops_done, event.gop_count, int64_t{gops_done} * FRAMES_PER_GOP, event.bytes};
    };
    int64_t bytes = 0;
    naming_errors(input.name(), [&] {
        bytes = encoder->encode_stream([&](uint8_t* data, size_t size) { return feed.read(data, size); }, block,
                                       report.callback(shown));
    }, Program_Side::encoder);
    // The tail is not written by encode_stream, so it is added here and counted in the total. The
    // trailer that may follow is not counted.
    const std::span<const uint8_t> tail = Encoder::stream_tail();
    write(tail.data(), tail.size());
    bytes += static_cast<int64_t>(tail.size());
    if (!options.bare) {
        Trailer_Fields fields;
        fields.layout = plan.layout;
        fields.frame_rate = ratio_of(plan.video_rate);
        // Records the real frames without the completing copies. This is what lets run_decode
        // leave the copies out again; a bare stream has no such record and decodes to whole GOPs.
        fields.frame_count = static_cast<uint32_t>(feed.frames_read());
        fields.picture_size = Plane_Size{plan.size.height, plan.size.width};
        if (input.is_y4m()) {
            if (input.y4m_header().aspect) fields.sample_aspect = ratio_of(*input.y4m_header().aspect);
            fields.colour_range = input.y4m_header().colour_range;
        }
        std::vector<Gop_Block> blocks;
        int64_t offset = 0;
        // Blocks lie back to back from the start of the file, so each offset is the sum of the
        // lengths before it: lengths 100, 80 and 120 give offsets 0, 100 and 180.
        for (size_t g = 0; g < lengths.size(); ++g) {
            blocks.push_back({static_cast<int32_t>(g), offset, lengths[g], 0});
            offset += lengths[g];
        }
        const std::vector<uint8_t> trailer = trailer_bytes(fields, blocks);
        write(trailer.data(), trailer.size());
    }
    Quality_Report totals;
    const std::vector<Frame_Quality>* frames = nullptr;
    // frames points into the object held by quality, which must stay alive until the statistics
    // are written. This comes before the commit, so a failure here leaves the stream uncommitted.
    if (quality) naming_errors(input.name(), [&] { frames = &quality->finish(totals); });
    commit_output(output, options.output);
    if (!options.stats.empty()) {
        // frames is set only when options.psnr is, so options.stats requires it.
        const std::string text = quality_csv(*frames);
        const Write_Function write_stats = writer_to(stats, options.stats);
        write_stats(reinterpret_cast<const uint8_t*>(text.data()), text.size());
        commit_output(stats, options.stats);
    }

    // Twenty frames read and 32 given make 12 copies. The last frame is named by its number in the
    // whole input: with a start at 50 it is 50 + 20 - 1 = 69.
    const int64_t copies = feed.frames_given() - feed.frames_read();
    if (copies > 0)
        report.note("the last GOP is completed with " + std::to_string(copies) + (copies == 1 ? " copy" : " copies") +
                    " of the last frame (frame " + std::to_string(plan.first + feed.frames_read() - 1) + ")");
    report.finish({"encoded", feed.frames_read(), 0, bytes, {coded.width, coded.height}, plan.video_rate});
    // Asked for by name, so printed even with --quiet.
    if (quality) std::fprintf(stderr, "%s\n", quality_line(totals).c_str());
    return 0;
}

// ---------------------------------------------------------------------------------
// decode

namespace {

// Thrown from the frame callback once --frames N frames are out: it ends the decode.
struct Frames_Enough {};

// How many bytes had been read, rather than passed over, once the input reached a
// position; written on the input's thread, asked on the output's, positions rising.
class Read_Log {
public:
    // Appends one step with running totals, so position and read never fall from one entry to the
    // next.
    void add(int64_t count, bool read)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        position_ += count;
        if (read) read_ += count;
        entries_.push_back({position_, read_});
    }
    // Finds the step that contains the position and drops those before it, so questions must come
    // with rising positions. After a read of 100, a skip of 50 and a read of 30, the entries are
    // (100, 100), (150, 100) and (180, 130). Position 120 lies in the skip and gives 100; position
    // 170 lies in the last read and gives 100 + (170 - 150) = 120.
    int64_t read_at(int64_t position)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Entry before{0, 0};
        while (!entries_.empty() && entries_.front().position < position) {
            before = entries_.front();
            entries_.pop_front();
        }
        // No entry reaches the position, so the total read so far is the answer.
        if (entries_.empty()) return read_;
        // The step's starting point is put back at the front, because the next question may fall
        // inside the same step and needs it again.
        const Entry& after = entries_.front();
        // Within a read, every byte up to the position was read; within a skip, none.
        entries_.push_front(before);
        return after.read > before.read ? before.read + (position - before.position) : before.read;
    }

private:
    struct Entry {
        int64_t position = 0, read = 0;
    };
    std::mutex mutex_;
    std::deque<Entry> entries_;
    int64_t position_ = 0, read_ = 0;
};

// "--start 50 is past the end of clip.bin, which has 40 frames"; from a pipe whose
// trailer has not come, what the GOPs hold.
std::string start_past_end(const Start_Point& start, int64_t frame, const std::string& name, std::optional<int64_t> real,
                           int32_t gop_count)
{
    const std::string held = real ? ", which has " + frames_text(*real)
                                  : ", whose " + std::to_string(gop_count) + (gop_count == 1 ? " GOP holds" : " GOPs hold") +
                                        " at most " + frames_text(int64_t{gop_count} * FRAMES_PER_GOP);
    return start_text(start, frame) + " is past the end of " + name + held;
}

}  // namespace

namespace {

// What a decode or an extraction takes from the trailer, or from the options where the
// trailer is silent; a --layout or --size that contradicts the trailer is refused.
Chroma_Layout settle_layout(const std::optional<Chroma_Layout>& option, const Input_Trailer& trailer,
                            const std::string& name)
{
    // A recorded layout wins, and an option may only repeat it. Without a usable record the option
    // counts, and without either the layout is 4:2:0.
    const std::optional<Chroma_Layout>& recorded = trailer.trailer.fields.layout;
    if (trailer.found() && recorded) {
        if (option && *option != *recorded)
            throw Program_Error(std::string("--layout ") + layout_name(*option) + " contradicts the trailer of " + name +
                                ", which records " + layout_name(*recorded));
        return *recorded;
    }
    return option.value_or(Chroma_Layout::yuv420);
}

// Works like settle_layout but has no default: an empty result means that the picture has the
// coded size, which the caller knows only after reading the header.
std::optional<Picture_Size> settle_size(const std::optional<Picture_Size>& option, const Input_Trailer& trailer,
                                        const std::string& name)
{
    const std::optional<Plane_Size>& recorded = trailer.trailer.fields.picture_size;
    if (trailer.found() && recorded) {
        const Picture_Size size{recorded->width, recorded->height};
        if (option && *option != size)
            throw Program_Error("--size " + size_text(*option) + " contradicts the trailer of " + name +
                                ", which records " + size_text(size));
        return size;
    }
    return option;
}

// What a decode from a pipe used, against what the trailer that came last records.
void check_used_against_trailer(const Input_Trailer& trailer, const std::string& name, Chroma_Layout layout,
                                Frame_Rate fps, bool fps_matters, Picture_Size size)
{
    // For a regular file the caller passes an empty trailer, since options and trailer were
    // compared before decoding; the check then ends here.
    if (!trailer.found()) return;
    const Trailer_Fields& fields = trailer.trailer.fields;
    // Only fields that disagree are filled in, on both sides. The message therefore names just the
    // differences, and an untouched set of fields means full agreement.
    Trailer_Fields used, recorded;
    if (fields.layout && *fields.layout != layout) {
        used.layout = layout;
        recorded.layout = fields.layout;
    }
    if (fps_matters && fields.frame_rate && frame_rate_of(*fields.frame_rate) != fps) {
        used.frame_rate = ratio_of(fps);
        recorded.frame_rate = fields.frame_rate;
    }
    if (fields.picture_size && Picture_Size{fields.picture_size->width, fields.picture_size->height} != size) {
        used.picture_size = Plane_Size{size.height, size.width};
        recorded.picture_size = fields.picture_size;
    }
    if (used == Trailer_Fields{}) return;
    throw Program_Error(name + ": the trailer at the end of the stream records " + fields_text(recorded) +
                        ", but the decode used " + fields_text(used) +
                        " (from a pipe the trailer comes last; decode the file, or give those options)");
}

}  // namespace

// Decodes along one of two paths. A range that starts in GOP 0 goes through Decoder, and one that
// starts later goes through decode_range, which passes over the earlier blocks. Both leave their
// outcome in the same variables (damage, ended, complete, block_end, blocks, after_tail, bytes),
// and the shared end of the function judges damage, tail and trailer from those alone.
int run_decode(const Decode_Options& options)
{
    check_output_is_not_input(options.output, options.input);
    Input_File input;
    input.open(options.input);
    const Stream_Start start = check_stream_start(input, options.limits);
    const bool quiet = options.report.quiet;
    Input_Trailer trailer;
    // Only a regular file can show its trailer now. For a pipe the trailer stays empty here, the
    // options or defaults are used, and the real one is compared after the decode.
    if (input.is_regular()) {
        trailer = read_file_trailer(input);
        warn_if_ignored(trailer, input.name(), quiet);
    }
    const Chroma_Layout layout = settle_layout(options.layout, trailer, input.name());
    const std::optional<Picture_Size> picture = settle_size(options.size, trailer, input.name());
    const Trailer_Fields& recorded = trailer.trailer.fields;
    Frame_Rate fps = DEFAULT_FRAME_RATE;
    // Option first, then the trailer, then the default. For a pipe the trailer's rate is not yet
    // known, which is why check_used_against_trailer runs at the end.
    if (options.fps) {
        fps = *options.fps;
    } else if (recorded.frame_rate) {
        fps = frame_rate_of(*recorded.frame_rate);
    }

    Decoder_Settings settings;
    settings.layout = layout;
    settings.threads = options.threads;
    settings.limits = decoder_limits(options.limits);
    if (picture) settings.picture_size = {picture->height, picture->width};
    Decoder decoder(settings);
    // The bytes the decoder reads; what it passes over at a lower rate is not counted.
    // Those of the header are kept for a decode that starts at a later GOP.
    Tail_Recorder recorder(input);
    std::atomic<int64_t> bytes_read = 0;
    Read_Log read_log;
    std::vector<uint8_t> head;
    bool keep_head = true;
    const Read_Function read = [&](uint8_t* data, size_t size) {
        const size_t got = recorder.read(data, size);
        // Only a count is shared, with no other data depending on it, so relaxed order is enough;
        // the final value is loaded after the decode has returned.
        bytes_read.fetch_add(static_cast<int64_t>(got), std::memory_order_relaxed);
        read_log.add(static_cast<int64_t>(got), true);
        if (keep_head) head.insert(head.end(), data, data + got);
        return got;
    };
    const Skip_Function skip = [&](int64_t count) {
        const int64_t skipped = input.skip(count);
        if (skipped > 0) read_log.add(skipped, false);  // negative: a pipe, which is read instead
        return skipped;
    };
    Stream_Info info;
    naming_errors(input.name(), [&] { info = decoder.read_header(read); });
    // From here on, read no longer touches head, so it stays the exact header bytes and does not
    // grow with the stream.
    keep_head = false;
    // A stored stream can be cut to a lower rate but holds no bits for a higher one.
    if (options.rate && *options.rate > info.rate)
        throw Program_Error("--rate " + format_rate(*options.rate) + " is above the rate of " + format_rate(info.rate) +
                            " bits per pixel stored in " + input.name() + ": a stream decodes at that rate or lower");
    if (picture && (picture->width > info.width || picture->height > info.height))
        throw Program_Error("--size " + size_text(*picture) + " is larger than the " + size_text({info.width, info.height}) +
                            " coded in " + input.name());
    // Has to follow read_header, whose rate is the default, and precede
    // decoder.requested_budget(), which the range decode uses below.
    naming_errors(input.name(), [&] { decoder.set_rate(options.rate.value_or(info.rate)); });

    const Picture_Size coded{info.width, info.height};
    const Picture_Size size = picture.value_or(coded);
    // The real frames: the trailer's count, else every frame of the GOPs; from a pipe
    // the trailer comes last, so the last GOP's frames wait for it.
    const int64_t gop_frames = int64_t{info.gop_count} * FRAMES_PER_GOP;
    // Stays empty only for a pipe, whose last GOP may contain completing copies that nothing has
    // identified yet.
    std::optional<int64_t> real;
    if (recorded.frame_count) {
        real = *recorded.frame_count;
    } else if (input.is_regular()) {
        real = gop_frames;
    }
    const int64_t first = options.start ? first_frame(*options.start, fps) : 0;
    // For a pipe this compares with the most the GOPs can hold. A start inside the last GOP may
    // still lie past the real end, so the test is repeated once the trailer is in.
    if (first >= real.value_or(gop_frames))
        throw Program_Error(start_past_end(*options.start, first, input.name(), real, info.gop_count));
    // end is exclusive, and -1 means up to the last frame. Start 10 with 20 frames gives 30; if
    // only 25 frames are real, it is cut to 25.
    int64_t end = options.frames ? first + *options.frames : -1;
    if (real && (end < 0 || end > *real)) end = *real;
    // First frame to hold back until the real count is known. A pipe of 3 GOPs has 48 frames, so
    // those from 32 on wait; -1 holds nothing.
    const int64_t held_from = real ? -1 : gop_frames - FRAMES_PER_GOP;

    const Frame_Rate aspect = recorded.sample_aspect ? frame_rate_of(*recorded.sample_aspect) : Frame_Rate{1, 1};
    const bool y4m = wants_y4m_output(options.output, options.raw);
    Video_Output output;
    output.open(options.output, y4m, size, layout, fps, aspect, recorded.colour_range);
    Frame_Digests digests(stdout, size, fps, aspect, frame_bytes(layout, size.height, size.width));
    if (options.md5) output.copy_to([&](std::span<const uint8_t> bytes) { digests.add_bytes(bytes); });
    // Both paths hand their decoded frames to this writer, which applies the range and the holding
    // back, so neither path has to repeat that logic. The digest line is made from the frame as it
    // is written.
    Frame_Range_Writer writer(
        [&](std::span<const uint8_t> data) {
            output.write_frame(data);
            if (options.framemd5) digests.add_frame_line(data);
        },
        first, end, held_from);
    Run_Report report(options.report, fps);

    // Damage ends the decode after the frames of every GOP before it, which are kept.
    std::optional<Error_Code> damage;
    bool ended = true;  // the decode went through the last block and the tail
    int32_t complete = 0;
    int64_t block_end = 0;
    std::vector<Gop_Block> blocks;
    std::vector<uint8_t> after_tail;  // from a pipe: what followed the tail
    int64_t bytes = 0;
    // A start below 16 lies in GOP 0, which has to be decoded anyway; the writer then drops the
    // frames before it.
    if (first >= FRAMES_PER_GOP) {
        // The blocks before the range are passed over, not decoded.
        Range_Decode range;
        range.info = info;
        range.head = head;
        range.settings = default_decoder_settings();
        range.settings.layout = layout == Chroma_Layout::yuv422 ? SWELL_LAYOUT_422 : SWELL_LAYOUT_420;
        range.settings.threads = options.threads;
        range.settings.max_picture_area = settings.limits.max_picture_area;
        range.settings.max_gop_count = settings.limits.max_gop_count;
        range.settings.picture_width = size.width;
        range.settings.picture_height = size.height;
        range.picture = {size.height, size.width};
        range.layout = layout;
        // The budget that belongs to the rate set above, so a lower --rate holds on this path too.
        range.budget = decoder.requested_budget();
        // The index is used only if it covers every GOP; otherwise range.index stays empty.
        if (trailer.found() && static_cast<int64_t>(trailer.trailer.index.size()) == info.gop_count)
            range.index = trailer.trailer.index;
        // Start 40 with 30 frames gives end 70: the first GOP is 40 / 16 = 2, and the last is (70
        // + 15) / 16 - 1 = 4, which holds frames 64 to 79. The minimum keeps the last GOP inside
        // the stream when the end lies beyond it.
        range.first_gop = static_cast<int32_t>(first / FRAMES_PER_GOP);
        range.last_gop = end < 0 ? info.gop_count - 1
                                 : static_cast<int32_t>(std::min<int64_t>(info.gop_count, (end + 15) / 16) - 1);
        const Progress_Function progress = report.callback();
        Range_Result result;
        try {
            // The callback delivers frames before bytes, while Progress takes bytes before frames,
            // so the last two change places.
            result = decode_range(range, input, writer, [&](int32_t gop, int32_t gops, int64_t frames, int64_t sent) {
                progress({Progress::Stage::finished, gop, gops, sent, frames});
            });
        } catch (const Codec_Error&) {
            // Damage is returned in result.damage, so a Codec_Error that gets out of decode_range
            // is taken for lack of memory.
            throw Program_Error("out of memory");
        }
        damage = result.damage;
        ended = result.stream_ended;
        complete = result.gops_complete;
        block_end = result.block_end;
        blocks = std::move(result.blocks);
        after_tail = std::move(result.after_tail);
        bytes = result.bytes_decoded;
    } else {
        const Frame_Function frame = [&](int32_t gop, int32_t index, std::span<const uint8_t> data) {
            // Position in the whole stream: frame 5 of GOP 2 is 2 * 16 + 5 = 37. With start 3 and
            // 10 frames, the decode stops after frame 12, provided GOP 0 is not the last.
            const int64_t at = int64_t{gop} * FRAMES_PER_GOP + index;
            // The last GOP's frames are followed to the end of the stream, which is checked.
            if (writer.take(at, data) && options.frames && at + 1 == first + *options.frames &&
                gop < info.gop_count - 1)
                throw Frames_Enough{};
        };
        try {
            // The progress shows the bytes read by the time the input reached each GOP's
            // end, not the positions the library counts, which take in what was passed over.
            const Run_Report::Shown_Function shown = [&](const Progress& event, int32_t gops_done) {
                return Progress_Counts{gops_done, event.gop_count, event.frames_done, read_log.read_at(event.bytes)};
            };
            decoder.decode_stream(read, skip, frame, report.callback(shown));
        } catch (const Frames_Enough&) {
            // The rest of the stream was not seen, so the checks of tail and trailer below must be
            // skipped.
            ended = false;
        } catch (const Codec_Error& e) {
            if (e.code() == Error_Code::insufficient_memory || e.code() == Error_Code::scratch_allocation)
                throw Program_Error("out of memory");
            // Kept instead of thrown, so that frames already decoded can still be released and
            // committed before the error is reported.
            damage = e.code();
        }
        blocks = decoder.blocks();
        complete = decoder.gops_decoded();
        // End of the last GOP decoded whole, or 0 if there was none; the messages about damage and
        // tail are built from it.
        block_end = complete == 0 ? 0
                                  : blocks[static_cast<size_t>(complete - 1)].offset +
                                        blocks[static_cast<size_t>(complete - 1)].length;
        // The reads of the last block run on past the tail, into whatever follows it.
        bytes = bytes_read.load();
        if (decoder.done()) bytes = std::min(bytes, stream_length(blocks));
        if (ended && !damage && !input.is_regular()) after_tail = recorder.rest_after(stream_length(blocks));
    }
    // For a pipe, the length is however much has been consumed so far.
    const int64_t stream_bytes = input.is_regular() ? input.size() : input.position();
    // No trailer follows damage: the frames held are written as they are.
    std::string problem;
    if (damage) {
        // The release comes before the message is built, since it can write more frames and the
        // message states how many were written.
        writer.release(-1);
        problem = damage_message({start, *damage, complete, block_end, stream_bytes, output.frames_written()});
    } else if (ended && !tail_message(info, block_end, stream_bytes, std::nullopt).empty()) {
        // The test above asks only whether the tail is wrong. The text is built again after the
        // release, now with the final number of frames.
        writer.release(-1);
        problem = tail_message(info, block_end, stream_bytes, output.frames_written());
    }
    if (!problem.empty()) {
        // What was decoded before the damage is kept, but an output without a single frame is not
        // committed. The command fails either way.
        if (output.frames_written() > 0) output.commit();
        throw Program_Error(input.name() + ": " + problem);
    }
    // From a pipe the trailer arrives last: it says how many frames are real, and must
    // agree with what the decode used.
    Input_Trailer last;
    if (!input.is_regular() && ended) {
        last = trailer_after_tail(after_tail, info, blocks);
        warn_if_ignored(last, input.name(), quiet);
        if (last.found() && last.trailer.fields.frame_count) real = *last.trailer.fields.frame_count;
    }
    // For a pipe this lets out the held frames that are real: with 3 GOPs and a recorded count of
    // 40, frames 32 to 39 are written and the copies from 40 on are not. Without a recorded count,
    // all 48 are taken as real.
    writer.release(real.value_or(gop_frames));
    // Catches what the first test could not: start 45 fits into 3 GOPs, but not into the 40 frames
    // the trailer has now recorded.
    if (first >= real.value_or(gop_frames))
        throw Program_Error(start_past_end(*options.start, first, input.name(), real, info.gop_count));
    output.commit();
    report.finish({"decoded", output.frames_written(), 0, bytes, coded, fps});
    // A differing rate matters only if it shaped the result, through the Y4M header or a start
    // given as a time, and only if the user did not choose it with --fps.
    const bool fps_matters = (y4m || (options.start && options.start->is_time)) && !options.fps;
    // The frames are already committed at this point, so a mismatch fails the command but does not
    // take the output back.
    check_used_against_trailer(last, input.name(), layout, fps, fps_matters, size);
    if (options.md5) digests.print_whole();
    return 0;
}

// ---------------------------------------------------------------------------------
// extract

int run_extract(const Extract_Options& options)
{
    // Copies the stream at a lower rate without decoding it to frames. The header callback opens
    // the output, so extract_stream must call it before its first write.
    check_output_is_not_input(options.output, options.input);
    check_not_terminal(options.output, options.force);
    Input_File input;
    input.open(options.input);
    const Stream_Start start = check_stream_start(input, options.limits);
    // Holds the values from the early check until the header callback replaces them with those of
    // the stream being extracted.
    Stream_Info info = start.info;
    const bool quiet = options.report.quiet;
    Input_Trailer trailer;
    if (input.is_regular()) {
        trailer = read_file_trailer(input);
        warn_if_ignored(trailer, input.name(), quiet);
    }
    const Chroma_Layout layout = settle_layout(options.layout, trailer, input.name());
    Run_Report report(options.report, DEFAULT_FRAME_RATE);
    Output_File output;
    const Write_Function write = writer_to(output, options.output);
    // Nothing is opened for writing before the stream's header has been read and the
    // rate checked against it.
    const Header_Function header = [&](const Stream_Info& stream) {
        info = stream;
        if (options.rate > stream.rate)
            throw Program_Error("--rate " + format_rate(options.rate) + " is above the rate of " +
                                format_rate(stream.rate) + " bits per pixel stored in " + input.name() +
                                ": a stream extracts to that rate or lower");
        open_output(output, options.output);
    };
    Tail_Recorder recorder(input);
    Extract_Blocks blocks;
    int64_t bytes = 0;
    try {
        bytes = extract_stream([&](uint8_t* data, size_t size) { return recorder.read(data, size); }, write,
                               options.rate, layout, header, &blocks);
    } catch (const Codec_Error& e) {
        if (e.code() == Error_Code::insufficient_memory || e.code() == Error_Code::scratch_allocation)
            throw Program_Error("out of memory");
        const int64_t stream_bytes = input.is_regular() ? input.size() : input.position();
        // Where run_decode uses 0, -1 marks here that not even one block was read.
        const int64_t block_end = blocks.read.empty() ? -1 : blocks.read.back().offset + blocks.read.back().length;
        throw Program_Error(input.name() + ": " +
                            damage_message({start, e.code(), static_cast<int32_t>(blocks.read.size()), block_end,
                                            stream_bytes, std::nullopt}));
    }
    // A stream cut to a lower rate ends with its tail: the trailer follows with the new
    // index. (Copied as it is, the stream kept whatever followed its tail.)
    std::optional<uint32_t> real_frames = trailer.trailer.fields.frame_count;  // from a pipe, known at the end
    // No written blocks means that the stream was copied unchanged, and nothing has to be added.
    // Otherwise block lengths have changed, and an old index would point to the wrong places.
    if (!blocks.written.empty()) {
        Input_Trailer kept = trailer;
        if (!input.is_regular()) {
            const std::vector<uint8_t> after = recorder.rest_after(stream_length(blocks.read));
            kept = trailer_after_tail(after, info, blocks.read);
            warn_if_ignored(kept, input.name(), quiet);
            // A file's trailer was compared before the extraction, but a pipe's arrives after
            // blocks have been written with the assumed layout. That output is unusable, so it is
            // discarded.
            if (kept.found() && kept.trailer.fields.layout && *kept.trailer.fields.layout != layout) {
                output.discard();
                throw Program_Error(input.name() + ": the trailer at the end of the stream records " +
                                    layout_name(*kept.trailer.fields.layout) + ", but the extraction used " +
                                    layout_name(layout) + " (from a pipe the trailer comes last: give --layout)");
            }
        }
        if (kept.found()) {
            real_frames = kept.trailer.fields.frame_count;
            // The recorded fields are carried over as they are, joined with an index of the blocks
            // as they were written.
            const std::vector<uint8_t> bytes_out = trailer_bytes(kept.trailer.fields, blocks.written);
            write(bytes_out.data(), bytes_out.size());
        }
    }
    commit_output(output, options.output);
    const int64_t frames = real_frames ? int64_t{*real_frames} : int64_t{info.gop_count} * FRAMES_PER_GOP;
    report.finish({"extracted", frames, 0, bytes, {info.width, info.height}, DEFAULT_FRAME_RATE});
    return 0;
}

// ---------------------------------------------------------------------------------
// tag

int run_tag(const Tag_Options& options)
{
    // Writes a copy of the stream with a new trailer. The new trailer is built and checked in full
    // before the output is opened.
    check_output_is_not_input(options.output, options.input);
    Input_File input;
    input.open(options.input);
    if (!input.is_regular())
        throw Program_Error(input.name() + " is not a regular file: swell tag reads a stream's trailer from its end");
    Stream_Info info;
    std::vector<Gop_Block> blocks;
    // Walks the whole stream, even if it has a trailer, so the new index comes from the blocks
    // themselves and not from an old record.
    naming_errors(input.name(), [&] {
        info = walk_stream(reader_of(input), skipper_of(input),
                           [&](const Gop_Block& block, const Gop_Header&) { blocks.push_back(block); });
    });
    const Trailer_Read read = read_trailer(
        [&](int64_t offset, uint8_t* data, size_t size) { return input.read_at(offset, data, size); }, input.size());
    Input_Trailer old;
    old.status = check_trailer(read, info, blocks, input.size());
    // An unusable trailer is never copied, so its fields stay empty and the defaults below apply.
    if (old.found()) old.trailer = read.trailer;
    warn_if_ignored(old, input.name(), false);

    // What swell encode records: the options, else the old trailer's values, else the defaults.
    const Trailer_Fields& before = old.trailer.fields;
    Trailer_Fields fields;
    // Taken from the options alone; the old trailer's layout is not consulted, unlike the fields
    // below.
    fields.layout = options.layout;
    fields.frame_rate = options.fps ? ratio_of(*options.fps) : before.frame_rate.value_or(ratio_of(DEFAULT_FRAME_RATE));
    fields.frame_count =
        options.frames ? static_cast<uint32_t>(std::min<int64_t>(*options.frames, UINT32_MAX))
                       : before.frame_count.value_or(static_cast<uint32_t>(info.gop_count * FRAMES_PER_GOP));
    fields.picture_size = options.size ? Plane_Size{options.size->height, options.size->width}
                                       : before.picture_size.value_or(Plane_Size{info.height, info.width});
    fields.sample_aspect = before.sample_aspect;
    fields.colour_range = before.colour_range;
    const int64_t length = stream_length(blocks);
    const std::vector<uint8_t> trailer = trailer_bytes(fields, blocks);
    // The new bytes are parsed and checked by the same functions that judge a trailer found in a
    // file, at the length the new file will have. Options that a later reader would reject are
    // thus refused now.
    const Trailer_Read made = parse_trailer(trailer, static_cast<int64_t>(trailer.size()));
    const Trailer_Status status = check_trailer(made, info, blocks, length + static_cast<int64_t>(trailer.size()));
    // A count fits if it ends inside the last GOP: for 3 GOPs that is 2 * 16 + 1 = 33 to 48.
    if (status == Trailer_Status::gop_count_differs)
        throw Program_Error("--frames " + std::to_string(*fields.frame_count) + " does not fit the " +
                            std::to_string(info.gop_count) + " GOPs of " + input.name() + " (" +
                            std::to_string(int64_t{info.gop_count - 1} * FRAMES_PER_GOP + 1) + " to " +
                            std::to_string(int64_t{info.gop_count} * FRAMES_PER_GOP) + " frames)");
    // With the frame count accepted, any other refusal is put down to the picture size.
    if (status != Trailer_Status::found)
        throw Program_Error("--size " + size_text({fields.picture_size->width, fields.picture_size->height}) +
                            " is not a picture size of the " + size_text({info.width, info.height}) + " coded in " +
                            input.name() + ": it must round up to it (to a multiple of 8, at least 32)");

    Output_File output;
    open_output(output, options.output);
    const Write_Function write = writer_to(output, options.output);
    Page_Buffer buffer(size_t{1} << 20);
    // Copies only up to the end of the stream's tail, so an old trailer, or anything else behind
    // it, is left out. The piece size is at most 1 MiB.
    for (int64_t at = 0; at < length;) {
        const size_t want = static_cast<size_t>(std::min<int64_t>(length - at, static_cast<int64_t>(buffer.size())));
        const size_t got = input.read_at(at, buffer.data(), want);
        // Without this test, a file that became shorter during the copy would keep the loop
        // running for ever.
        if (got == 0) throw Program_Error(input.name() + " ends while it is copied");
        write(buffer.data(), got);
        at += static_cast<int64_t>(got);
    }
    write(trailer.data(), trailer.size());
    commit_output(output, options.output);
    return 0;
}

// ---------------------------------------------------------------------------------
// info

int run_info(const Info_Options& options, std::FILE* out)
{
    // Collects everything into one Stream_Report and prints only at the end, so a damaged stream
    // gives an error and no partial report.
    Input_File input;
    input.open(options.input);
    const Stream_Start start = check_stream_start(input, options.limits);
    Stream_Report report;
    const Block_Info_Function block = [&](const Gop_Block& gop_block, const Gop_Header& gop_header) {
        report.blocks.push_back(gop_block);
        report.headers.push_back(gop_header);
    };
    Tail_Recorder recorder(input);
    const auto block_end = [&] {
        return report.blocks.empty() ? 0 : report.blocks.back().offset + report.blocks.back().length;
    };
    try {
        report.info = walk_stream([&](uint8_t* data, size_t size) { return recorder.read(data, size); },
                                  skipper_of(input), block);
    } catch (const Codec_Error& e) {
        if (e.code() == Error_Code::insufficient_memory) throw Program_Error("out of memory");
        // A pipe's length is what it holds to its end.
        std::vector<uint8_t> rest(size_t{1} << 16);
        // Read only to move position() to the pipe's end, so that the message can state its full
        // length. A regular file's size is already known.
        while (!input.is_regular() && input.read(rest.data(), rest.size()) > 0) {
        }
        const int64_t stream_bytes = input.is_regular() ? input.size() : input.position();
        const Stream_Damage damage{start, e.code(), static_cast<int32_t>(report.blocks.size()), block_end(),
                                   stream_bytes, std::nullopt};
        throw Program_Error(input.name() + ": " + damage_message(damage));
    }
    report.stream_bytes = stream_length(report.blocks);
    Input_Trailer trailer;
    if (input.is_regular()) {
        report.file_size = input.size();
        const Trailer_Read read = read_trailer(
            [&](int64_t offset, uint8_t* data, size_t size) { return input.read_at(offset, data, size); },
            input.size());
        trailer.status = check_trailer(read, report.info, report.blocks, input.size());
        if (trailer.found()) trailer.trailer = read.trailer;
    } else {
        // A pipe's length is what it holds to its end; the trailer comes last.
        const std::vector<uint8_t> after = recorder.rest_after(report.stream_bytes);
        // The pipe has been read to its end by now, so the stream plus what followed it is the
        // total.
        report.file_size = report.stream_bytes + static_cast<int64_t>(after.size());
        trailer = trailer_after_tail(after, report.info, report.blocks);
    }
    // The walk covers the blocks; this covers what has to follow them. It comes before any warning
    // about the trailer, since a wrong tail is an error and ends the command.
    const std::string tail = tail_message(report.info, block_end(), report.file_size, std::nullopt);
    if (!tail.empty()) throw Program_Error(input.name() + ": " + tail);
    warn_if_ignored(trailer, input.name(), false);
    report.trailer_status = trailer.status;
    report.trailer = trailer.trailer;
    const std::string text = options.json ? info_json(report) : info_text(report);
    // Standard output is buffered, so a full disk or a closed pipe may show only at the flush; all
    // three results are tested.
    if (std::fputs(text.c_str(), out) < 0 || std::fflush(out) != 0 || std::ferror(out))
        fail_with_errno("cannot write standard output", errno);
    return 0;
}

// ---------------------------------------------------------------------------------
// psnr

namespace {


// Both inputs get one geometry: the Y4M headers', which must agree with each other and
// with the options, or the options' for raw inputs.
void settle_psnr_geometry(const Psnr_Options& options, Video_Input& reference, Video_Input& decoded)
{
    // Two passes, because either input may be the one with a header. The first finds a Y4M header
    // and compares it with the options and the other header; the second gives the geometry to the
    // raw inputs. One pass would fail for a raw reference beside a Y4M decoded file.
    Video_Input* inputs[2] = {&reference, &decoded};
    const Video_Input* header_source = nullptr;
    for (Video_Input* input : inputs) {
        if (!input->is_y4m()) continue;
        check_agrees_with_header(*input, options.size, options.layout);
        if (header_source != nullptr && (input->size() != header_source->size() || input->layout() != header_source->layout()))
            throw Program_Error(header_source->name() + " is " + geometry_text(header_source->size(), header_source->layout()) +
                                " but " + input->name() + " is " + geometry_text(input->size(), input->layout()));
        header_source = input;
    }
    for (Video_Input* input : inputs) {
        if (input->is_y4m()) continue;
        // A header takes precedence, so one Y4M input is enough to describe a raw partner without
        // --size and --layout.
        const std::optional<Picture_Size> size = header_source ? header_source->size() : options.size;
        const std::optional<Chroma_Layout> layout = header_source ? header_source->layout() : options.layout;
        if (!size || !layout) throw Program_Error(input->name() + RAW_NEEDS_GEOMETRY);
        input->set_raw_format(*size, *layout);
    }
}

// The last figure comes from the combined errors of the three planes and is not the average of the
// three dB values.
void print_errors(std::FILE* out, const Plane_Error& y, const Plane_Error& u, const Plane_Error& v)
{
    std::fprintf(out, "Y %s dB  U %s dB  V %s dB  all %s dB\n", format_psnr(psnr_of(y)).c_str(),
                 format_psnr(psnr_of(u)).c_str(), format_psnr(psnr_of(v)).c_str(),
                 format_psnr(psnr_of(combined(y, u, v))).c_str());
}

}  // namespace

int run_psnr(const Psnr_Options& options, std::FILE* out)
{
    // Both inputs would take turns reading frames from the same pipe.
    if (options.reference == "-" && options.decoded == "-")
        throw Program_Error("only one of the two inputs can be standard input");
    Video_Input reference, decoded;
    reference.open(options.reference);
    decoded.open(options.decoded);
    settle_psnr_geometry(options, reference, decoded);
    // Finds a difference in length before any frame is compared. If either length is unknown, the
    // loop below finds it instead.
    if (reference.frame_count() >= 0 && decoded.frame_count() >= 0 && reference.frame_count() != decoded.frame_count())
        throw Program_Error(reference.name() + " has " + std::to_string(reference.frame_count()) + " frames but " +
                            decoded.name() + " has " + std::to_string(decoded.frame_count()));

    const Picture_Size size = reference.size();
    const Chroma_Layout layout = reference.layout();
    Page_Buffer reference_frame(static_cast<size_t>(reference.frame_bytes()));
    // One size serves both buffers, since the geometry of the two inputs has been made equal.
    Page_Buffer decoded_frame(reference_frame.size());
    Quality_Report report;
    for (;;) {
        // Both inputs are read on every turn, even if the first has ended; comparing the two
        // results shows which one is shorter.
        const bool got_reference = reference.read_frame(reference_frame);
        const bool got_decoded = decoded.read_frame(decoded_frame);
        if (got_reference != got_decoded) {
            const Video_Input& shorter = got_reference ? decoded : reference;
            const Video_Input& longer = got_reference ? reference : decoded;
            throw Program_Error(shorter.name() + " ends after " + std::to_string(shorter.frames_read()) +
                                " frames, " + longer.name() + " has more");
        }
        if (!got_reference) break;
        add_frame(reference_frame.data(), decoded_frame.data(), size.height, size.width, layout, options.per_frame,
                  report);
    }
    // Two empty inputs agree in length and leave the loop at once, but there would be no errors to
    // compute a PSNR from.
    if (report.frames == 0) throw Program_Error("no frames to compare: both inputs are empty");

    for (size_t f = 0; f < report.per_frame.size(); ++f) {
        std::fprintf(out, "frame %zu  ", f);
        print_errors(out, report.per_frame[f][0], report.per_frame[f][1], report.per_frame[f][2]);
    }
    // The line is left open after "PSNR " and is completed by print_errors.
    std::fprintf(out, "frames %lld\nPSNR ", static_cast<long long>(report.frames));
    print_errors(out, report.y, report.u, report.v);
    if (std::fflush(out) != 0 || std::ferror(out)) fail_with_errno("cannot write standard output", errno);
    return 0;
}

}  // namespace swell
