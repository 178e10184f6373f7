#include "programs/swell/commands.h"

#include "support/page_buffer.h"
#include "programs/output_file.h"
#include "programs/program_messages.h"
#include "programs/swell/block_store.h"
#include "programs/swell/info_report.h"
#include "programs/swell/input_file.h"
#include "programs/swell/progress_meter.h"
#include "support/yuv_quality.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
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

void check_output_is_not_input(const std::string& output, const std::string& input)
{
    if (names_same_file(output, input)) {
        const std::string out_name = output == "-" ? "standard output" : output;
        const std::string in_name = input == "-" ? "standard input" : input;
        throw Program_Error("the output " + out_name + " is the input " + in_name + ": refusing to overwrite it");
    }
}

Encode_Plan plan_encode(const Encode_Options& options, Video_Input& input)
{
    input.open(options.input);
    if (input.is_y4m()) {
        check_agrees_with_header(input, options.size, options.layout);
        const std::string refused = check_encoder_size(input.size());
        if (!refused.empty()) throw Program_Error(input.name() + ": " + refused);
    } else {
        if (!options.size || !options.layout) throw Program_Error(input.name() + RAW_NEEDS_GEOMETRY);
        input.set_raw_format(*options.size, *options.layout);
    }

    Encode_Plan plan;
    plan.size = input.size();
    plan.layout = input.layout();
    if (options.fps) {
        plan.video_rate = *options.fps;
    } else if (input.is_y4m() && input.y4m_header().frame_rate) {
        plan.video_rate = *input.y4m_header().frame_rate;
    }
    plan.rate = options.rate ? *options.rate : rate_from_kbps(*options.kbps, plan.video_rate, plan.size);
    plan.frame_limit = options.frames.value_or(-1);

    if (input.frame_count() >= 0) {
        plan.frames = options.frames ? std::min(*options.frames, input.frame_count()) : input.frame_count();
        if (plan.frames == 0) throw Program_Error(input.name() + " holds no frames");
        if (plan.frames > MAX_FRAMES)
            throw Program_Error(input.name() + " has " + std::to_string(plan.frames) + " frames, more than the " +
                                std::to_string(MAX_FRAMES) + " (" + std::to_string(MAX_GOP_COUNT) +
                                " GOPs) a stream holds; --frames N encodes the first N");
        plan.gop_count = static_cast<int32_t>((plan.frames + FRAMES_PER_GOP - 1) / FRAMES_PER_GOP);
    } else if (plan.frame_limit >= 0) {
        // A pipe that must hold N frames: more than a stream holds fails either way.
        if (plan.frame_limit > MAX_FRAMES)
            throw Program_Error("--frames " + std::to_string(plan.frame_limit) + " is more than the " +
                                std::to_string(MAX_FRAMES) + " frames (" + std::to_string(MAX_GOP_COUNT) +
                                " GOPs) a stream holds");
        plan.gop_count = static_cast<int32_t>((plan.frame_limit + FRAMES_PER_GOP - 1) / FRAMES_PER_GOP);
    }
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
    try {
        work();
    } catch (const Codec_Error& e) {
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

Write_Function writer_to(Output_File& output, const std::string& path)
{
    return [&output, path](const uint8_t* data, size_t size) {
        if (!output.write(data, size)) {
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

Read_Function reader_of(Input_File& input)
{
    return [&input](uint8_t* data, size_t size) { return input.read(data, size); };
}

Skip_Function skipper_of(Input_File& input)
{
    return [&input](int64_t count) { return input.skip(count); };
}

std::string frames_text(int64_t count)
{
    return std::to_string(count) + (count == 1 ? " frame" : " frames");
}

// The progress line while a run goes, and its summary at the end, both on standard error.
class Run_Report {
public:
    Run_Report(const Report_Options& options, Frame_Rate video_rate)
        : level_(report_level(options, stderr_is_terminal())), meter_(stderr, level_, video_rate),
          start_(std::chrono::steady_clock::now())
    {
    }

    Report_Level level() const { return level_; }

    // The stream bytes shown are the library's count, or `bytes` where given: a count
    // the input's thread writes while this runs on the output's.
    Progress_Function callback(const std::atomic<int64_t>* bytes = nullptr)
    {
        return [this, bytes](const Progress& event) {
            if (event.stage != Progress::Stage::finished) return;
            gops_done_ += 1;
            const int64_t shown = bytes ? bytes->load(std::memory_order_relaxed) : event.bytes;
            meter_.update({gops_done_, event.gop_count, event.frames_done, shown}, seconds());
        };
    }

    void note(const std::string& line)
    {
        if (level_ == Report_Level::errors_only) return;
        meter_.clear();
        std::fprintf(stderr, "%s\n", line.c_str());
    }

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

    Report_Level level_;
    Progress_Meter meter_;
    std::chrono::steady_clock::time_point start_;
    int32_t gops_done_ = 0;
};

// ---------------------------------------------------------------------------------
// encode

// The encoder's raw input: the frames of the plan, and after them copies of the last
// one until its GOP is full, so that a clip that ends inside a GOP ends on still frames.
class Gop_Feed {
public:
    Gop_Feed(Video_Input& input, const Encode_Plan& plan)
        : input_(input), frame_(static_cast<size_t>(input.frame_bytes())), offset_(frame_.size())
    {
        if (plan.frames >= 0) {
            limit_ = plan.frames;
            limit_from_file_ = true;
        } else {
            limit_ = plan.frame_limit;
        }
    }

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

    int64_t frames_read() const { return input_.frames_read(); }
    int64_t frames_given() const { return given_; }

private:
    bool next_frame()
    {
        if (!ended_) {
            if (input_.frames_read() == limit_) {
                ended_ = true;
            } else if (input_.frames_read() == MAX_FRAMES) {
                if (input_.read_frame(frame_))
                    throw Program_Error(input_.name() + " has more than " + std::to_string(MAX_FRAMES) + " frames (" +
                                        std::to_string(MAX_GOP_COUNT) +
                                        " GOPs), more than a stream holds; --frames N encodes the first N");
                ended_ = true;
            } else if (input_.read_frame(frame_)) {
                given_ += 1;
                return true;
            } else {
                ended_ = true;
                check_length();
            }
        }
        if (given_ % FRAMES_PER_GOP == 0) return false;
        given_ += 1;  // the frame buffer still holds the last frame read
        return true;
    }

    void check_length() const
    {
        const int64_t got = input_.frames_read();
        if (got == 0) throw Program_Error(input_.name() + " holds no frames");
        if (limit_ < 0 || got == limit_) return;
        if (limit_from_file_)
            throw Program_Error(input_.name() + " ends after " + frames_text(got) + ", but it had " +
                                std::to_string(limit_) + " when the encode began");
        throw Program_Error(input_.name() + " ends after " + frames_text(got) + ", before the " +
                            std::to_string(limit_) + " that --frames asks for");
    }

    Video_Input& input_;
    Page_Buffer frame_;
    size_t offset_;
    int64_t limit_ = -1;  // frames to take from the input, -1: all it has
    bool limit_from_file_ = false;
    bool ended_ = false;
    int64_t given_ = 0;  // frames handed to the encoder, copies included
};

std::unique_ptr<Encoder> make_encoder(const Encoder_Settings& settings, const Encode_Options& options,
                                      const Encode_Plan& plan)
{
    try {
        return std::make_unique<Encoder>(settings);
    } catch (const Codec_Error& e) {
        const std::string rate = options.kbps ? "--kbps " + format_rate(static_cast<float>(*options.kbps)) + " (" +
                                                    format_rate(plan.rate) + " bits per pixel)"
                                              : "--rate " + format_rate(plan.rate);
        throw Program_Error("cannot encode " + size_text(plan.size) + " at " + rate + ": " +
                            program_message(e.code(), Program_Side::encoder));
    }
}

}  // namespace

int run_encode(const Encode_Options& options)
{
    check_output_is_not_input(options.output, options.input);
    Video_Input input;
    const Encode_Plan plan = plan_encode(options, input);

    Encoder_Settings settings;
    settings.height = plan.size.height;
    settings.width = plan.size.width;
    settings.rate = plan.rate;
    settings.layout = plan.layout;
    settings.gop_count = plan.gop_count;
    settings.gop_count_later = plan.gop_count == 0;
    settings.threads = options.threads;
    const std::unique_ptr<Encoder> encoder = make_encoder(settings, options, plan);

    Output_File output;
    open_output(output, options.output);
    const Write_Function write = writer_to(output, options.output);
    Run_Report report(options.report, plan.video_rate);
    Gop_Feed feed(input, plan);
    // With the count unknown, block 0 comes last but goes first: the others wait.
    Block_Store held;
    const Block_Function block = [&](int32_t gop_index, std::span<const uint8_t> bytes) {
        if (!settings.gop_count_later) {
            write(bytes.data(), bytes.size());
        } else if (gop_index > 0) {
            held.append(bytes);
        } else {
            write(bytes.data(), bytes.size());
            held.write_to(write);
        }
    };
    int64_t bytes = 0;
    naming_errors(input.name(), [&] {
        bytes = encoder->encode_stream([&](uint8_t* data, size_t size) { return feed.read(data, size); }, block,
                                       report.callback());
    }, Program_Side::encoder);
    const std::span<const uint8_t> tail = Encoder::stream_tail();
    write(tail.data(), tail.size());
    bytes += static_cast<int64_t>(tail.size());
    commit_output(output, options.output);

    const int64_t copies = feed.frames_given() - feed.frames_read();
    if (copies > 0)
        report.note("the last GOP is completed with " + std::to_string(copies) + (copies == 1 ? " copy" : " copies") +
                    " of the last frame (frame " + std::to_string(feed.frames_read() - 1) + ")");
    report.finish({"encoded", feed.frames_given(), 0, bytes, plan.size, plan.video_rate});
    return 0;
}

// ---------------------------------------------------------------------------------
// decode

namespace {

// Thrown from the frame callback once --frames N frames are out: it ends the decode.
struct Frames_Enough {};

}  // namespace

int run_decode(const Decode_Options& options)
{
    check_output_is_not_input(options.output, options.input);
    Input_File input;
    input.open(options.input);
    Decoder_Settings settings;
    settings.layout = options.layout;
    settings.threads = options.threads;
    Decoder decoder(settings);
    // The bytes the decoder reads; what it passes over at a lower rate is not counted.
    std::atomic<int64_t> bytes_read = 0;
    const Read_Function read = [&](uint8_t* data, size_t size) {
        const size_t got = input.read(data, size);
        bytes_read.fetch_add(static_cast<int64_t>(got), std::memory_order_relaxed);
        return got;
    };
    Stream_Info info;
    naming_errors(input.name(), [&] { info = decoder.read_header(read); });
    if (options.rate && *options.rate > info.rate)
        throw Program_Error("--rate " + format_rate(*options.rate) + " is above the rate of " + format_rate(info.rate) +
                            " bits per pixel stored in " + input.name() + ": a stream decodes at that rate or lower");
    naming_errors(input.name(), [&] { decoder.set_rate(options.rate.value_or(info.rate)); });

    const Picture_Size size{info.width, info.height};
    Video_Output output;
    output.open(options.output, wants_y4m_output(options.output, options.raw), size, options.layout, options.fps);
    Run_Report report(options.report, options.fps);
    const Frame_Function frame = [&](int32_t, int32_t, std::span<const uint8_t> data) {
        output.write_frame(data);
        if (options.frames && output.frames_written() == *options.frames) throw Frames_Enough{};
    };
    try {
        naming_errors(input.name(), [&] { decoder.decode_stream(read, skipper_of(input), frame, report.callback(&bytes_read)); });
    } catch (const Frames_Enough&) {
    }
    output.commit();
    report.finish({"decoded", output.frames_written(), 0, bytes_read.load(), size, options.fps});
    return 0;
}

// ---------------------------------------------------------------------------------
// extract

int run_extract(const Extract_Options& options)
{
    check_output_is_not_input(options.output, options.input);
    Input_File input;
    input.open(options.input);
    Run_Report report(options.report, DEFAULT_FRAME_RATE);
    Output_File output;
    const Write_Function write = writer_to(output, options.output);
    Stream_Info info;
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
    int64_t bytes = 0;
    naming_errors(input.name(),
                  [&] { bytes = extract_stream(reader_of(input), write, options.rate, options.layout, header); });
    commit_output(output, options.output);
    report.finish({"extracted", int64_t{info.gop_count} * FRAMES_PER_GOP, 0, bytes, {info.width, info.height},
                   DEFAULT_FRAME_RATE});
    return 0;
}

// ---------------------------------------------------------------------------------
// info

int run_info(const Info_Options& options, std::FILE* out)
{
    Input_File input;
    input.open(options.input);
    Stream_Report report;
    const Block_Info_Function block = [&](const Gop_Block& gop_block, const Gop_Header& gop_header) {
        report.blocks.push_back(gop_block);
        report.headers.push_back(gop_header);
    };
    naming_errors(input.name(), [&] { report.info = walk_stream(reader_of(input), skipper_of(input), block); });
    if (input.is_regular()) {
        report.file_size = input.size();
    } else {
        // A pipe's length is what it holds to its end.
        std::vector<uint8_t> rest(size_t{1} << 16);
        while (input.read(rest.data(), rest.size()) > 0) {
        }
        report.file_size = input.position();
    }
    const std::string text = options.json ? info_json(report) : info_text(report);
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
        const std::optional<Picture_Size> size = header_source ? header_source->size() : options.size;
        const std::optional<Chroma_Layout> layout = header_source ? header_source->layout() : options.layout;
        if (!size || !layout) throw Program_Error(input->name() + RAW_NEEDS_GEOMETRY);
        input->set_raw_format(*size, *layout);
    }
}

void print_errors(std::FILE* out, const Plane_Error& y, const Plane_Error& u, const Plane_Error& v)
{
    std::fprintf(out, "Y %s dB  U %s dB  V %s dB  all %s dB\n", format_psnr(psnr_of(y)).c_str(),
                 format_psnr(psnr_of(u)).c_str(), format_psnr(psnr_of(v)).c_str(),
                 format_psnr(psnr_of(combined(y, u, v))).c_str());
}

}  // namespace

int run_psnr(const Psnr_Options& options, std::FILE* out)
{
    if (options.reference == "-" && options.decoded == "-")
        throw Program_Error("only one of the two inputs can be standard input");
    Video_Input reference, decoded;
    reference.open(options.reference);
    decoded.open(options.decoded);
    settle_psnr_geometry(options, reference, decoded);
    if (reference.frame_count() >= 0 && decoded.frame_count() >= 0 && reference.frame_count() != decoded.frame_count())
        throw Program_Error(reference.name() + " has " + std::to_string(reference.frame_count()) + " frames but " +
                            decoded.name() + " has " + std::to_string(decoded.frame_count()));

    const Picture_Size size = reference.size();
    const Chroma_Layout layout = reference.layout();
    Page_Buffer reference_frame(static_cast<size_t>(reference.frame_bytes()));
    Page_Buffer decoded_frame(reference_frame.size());
    Quality_Report report;
    for (;;) {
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
    if (report.frames == 0) throw Program_Error("no frames to compare: both inputs are empty");

    for (size_t f = 0; f < report.per_frame.size(); ++f) {
        std::fprintf(out, "frame %zu  ", f);
        print_errors(out, report.per_frame[f][0], report.per_frame[f][1], report.per_frame[f][2]);
    }
    std::fprintf(out, "frames %lld\nPSNR ", static_cast<long long>(report.frames));
    print_errors(out, report.y, report.u, report.v);
    if (std::fflush(out) != 0 || std::ferror(out)) fail_with_errno("cannot write standard output", errno);
    return 0;
}

}  // namespace swell
