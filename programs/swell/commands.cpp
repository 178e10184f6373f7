#include "programs/swell/commands.h"

#include "programs/output_file.h"
#include "programs/swell/input_file.h"
#include "tools/yuv_quality.h"

#include <cerrno>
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

[[noreturn]] void not_yet_available(const char* command)
{
    throw Program_Error(std::string(command) + " is not yet available in this build");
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
    }
    return plan;
}

int run_encode(const Encode_Options& options)
{
    check_output_is_not_input(options.output, options.input);
    Video_Input input;
    plan_encode(options, input);
    not_yet_available("encode");
}

int run_decode(const Decode_Options& options)
{
    check_output_is_not_input(options.output, options.input);
    Input_File input;
    input.open(options.input);
    not_yet_available("decode");
}

int run_extract(const Extract_Options& options)
{
    check_output_is_not_input(options.output, options.input);
    Input_File input;
    input.open(options.input);
    not_yet_available("extract");
}

int run_info(const Info_Options& options)
{
    Input_File input;
    input.open(options.input);
    not_yet_available("info");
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
    std::vector<uint8_t> reference_frame(static_cast<size_t>(reference.frame_bytes()));
    std::vector<uint8_t> decoded_frame(reference_frame.size());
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
