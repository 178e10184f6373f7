/*
 * Measures how far decoded 8-bit planar frames are from a reference. add_frame is the core: it
 * sums squared differences plane by plane and adds them to a Quality_Report, and both
 * compare_buffers and compare_files call it once per frame. Only sums and sample counts are kept;
 * psnr_of turns them into a figure afterwards, from one plane's totals or from planes pooled by
 * combined, so the result is not an average of per-frame PSNRs. compare_buffers throws on bad
 * input, while compare_files reports through ok and error.
 */
#include "support/yuv_quality.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <stdexcept>

using swell::Chroma_Layout;

double psnr_of(const Plane_Error& error)
{
    // Tested before the error, because an empty plane also has zero error and would otherwise
    // count as a perfect match.
    if (error.samples <= 0)
        return std::numeric_limits<double>::quiet_NaN();
    if (error.squared_error == 0)
        return std::numeric_limits<double>::infinity();
    // An MSE of 1 gives 10 log10(65025), about 48.13 dB.
    const double mse = error.squared_error / static_cast<double>(error.samples);
    return 10.0 * std::log10(255.0 * 255.0 / mse);
}

Plane_Error combined(const Plane_Error& a, const Plane_Error& b, const Plane_Error& c)
{
    return {a.squared_error + b.squared_error + c.squared_error, a.samples + b.samples + c.samples};
}

Plane_Error combined(const Quality_Report& report)
{
    return combined(report.y, report.u, report.v);
}

std::string format_psnr(double psnr)
{
    if (std::isinf(psnr) && psnr > 0)
        return "inf";
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", psnr);
    return text;
}

// Exact in 64 bits for any plane the tools accept (255^2 * 2^32 samples < 2^48).
static int64_t squared_difference(const uint8_t* a, const uint8_t* b, int64_t samples)
{
    int64_t sum = 0;
    for (int64_t i = 0; i < samples; ++i) {
        const int32_t d = int32_t{a[i]} - int32_t{b[i]};
        // d lies within -255 to 255, so d * d is at most 65025 and fits int32 before it is widened
        // into sum.
        sum += d * d;
    }
    return sum;
}

void add_frame(const uint8_t* reference, const uint8_t* decoded, int32_t height, int32_t width,
               Chroma_Layout layout, bool keep_per_frame, Quality_Report& report)
{
    std::array<Plane_Error, 3> frame;
    // The planes lie back to back in the buffer, so each one starts where the sizes of the earlier
    // ones end.
    int64_t offset = 0;
    for (int plane = 0; plane < 3; ++plane) {
        const int64_t samples = swell::plane_size(layout, height, width, plane).samples();
        frame[plane] = {static_cast<double>(squared_difference(reference + offset, decoded + offset, samples)),
                        samples};
        offset += samples;
    }
    Plane_Error* totals[3] = {&report.y, &report.u, &report.v};
    for (int plane = 0; plane < 3; ++plane) {
        totals[plane]->squared_error += frame[plane].squared_error;
        totals[plane]->samples += frame[plane].samples;
    }
    ++report.frames;
    if (keep_per_frame)
        report.per_frame.push_back(frame);
}

Quality_Report compare_buffers(std::span<const uint8_t> reference, std::span<const uint8_t> decoded,
                               int32_t height, int32_t width, Chroma_Layout layout, bool keep_per_frame)
{
    const int64_t bytes = swell::frame_bytes(layout, height, width);
    // bytes is tested first so that the modulo never divides by zero. Two empty buffers pass and
    // give a report with no frames, which compare_files treats as an error.
    if (bytes <= 0 || reference.size() != decoded.size() || reference.size() % static_cast<size_t>(bytes) != 0)
        throw std::invalid_argument("compare_buffers needs two buffers of the same whole number of frames");
    Quality_Report report;
    const int64_t frames = static_cast<int64_t>(reference.size()) / bytes;
    for (int64_t f = 0; f < frames; ++f)
        add_frame(reference.data() + f * bytes, decoded.data() + f * bytes, height, width, layout,
                  keep_per_frame, report);
    return report;
}

namespace {

struct File_Closer {
    // unique_ptr skips its deleter for a null handle, so a failed fopen never reaches fclose; open
    // files are closed on every return path.
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File_Handle = std::unique_ptr<std::FILE, File_Closer>;

}  // namespace

File_Comparison compare_files(const char* reference_path, const char* decoded_path, int32_t height,
                              int32_t width, Chroma_Layout layout, bool keep_per_frame)
{
    File_Comparison result;
    const int64_t bytes = swell::frame_bytes(layout, height, width);
    if (bytes <= 0) {
        result.error = "frame size must be positive";
        return result;
    }
    File_Handle reference(std::fopen(reference_path, "rb"));
    if (!reference) {
        result.error = std::string("cannot open ") + reference_path;
        return result;
    }
    File_Handle decoded(std::fopen(decoded_path, "rb"));
    if (!decoded) {
        result.error = std::string("cannot open ") + decoded_path;
        return result;
    }

    const size_t frame_size = static_cast<size_t>(bytes);
    std::vector<uint8_t> reference_frame(frame_size), decoded_frame(frame_size);
    for (;;) {
        const size_t got_reference = std::fread(reference_frame.data(), 1, frame_size, reference.get());
        const size_t got_decoded = std::fread(decoded_frame.data(), 1, frame_size, decoded.get());
        // A read error also gives a short count, so it is ruled out before the counts are
        // compared; otherwise it would be reported as a shorter file.
        if (std::ferror(reference.get()) || std::ferror(decoded.get())) {
            result.error = std::string("cannot read ") + (std::ferror(reference.get()) ? reference_path : decoded_path);
            return result;
        }
        // Checked while reading rather than from the file sizes, so that pipes work too.
        if (got_reference != got_decoded) {
            const bool reference_shorter = got_reference < got_decoded;
            result.error = std::string(reference_shorter ? reference_path : decoded_path) + " is shorter than " +
                           (reference_shorter ? decoded_path : reference_path);
            return result;
        }
        // Two counts of 0 mean that both files ended together on a frame boundary; an equal but
        // short count is a partial frame, caught next.
        if (got_reference == 0)
            break;
        if (got_reference != frame_size) {
            result.error = std::string(reference_path) + " and " + decoded_path + " end in a partial frame (" +
                           std::to_string(got_reference) + " of " + std::to_string(bytes) + " bytes)";
            return result;
        }
        add_frame(reference_frame.data(), decoded_frame.data(), height, width, layout, keep_per_frame,
                  result.report);
    }
    if (result.report.frames == 0) {
        result.error = "no frames to compare: both files are empty";
        return result;
    }
    // Set only here: after an earlier return the report may still hold the frames read before the
    // failure.
    result.ok = true;
    return result;
}
