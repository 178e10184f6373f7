// yuv_psnr: PSNR of a decoded raw YUV clip against its original.
#include "tools/cli_args.h"
#include "support/yuv_quality.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

// Checks the command line first, then hands both paths and the checked geometry to compare_files,
// which does the measuring. Its result carries either an error text or a report of per-plane
// errors, and print_errors turns these into dB lines. Per-frame lines come before the frame count
// and the whole-clip figures. A refused argument or failed comparison ends the run through fail
// with nothing on standard output.
static const char* const USAGE =
    "usage: yuv_psnr reference.yuv decoded.yuv height width 420|422 [--per-frame]\n"
    "  Prints PSNR (peak 255) for Y, U, V and all samples together. Each figure comes from the\n"
    "  total squared error over the whole file (summed over all frames, divided by the number of\n"
    "  samples), not from the mean of per-frame PSNR values. Identical planes print \"inf\".\n"
    "  --per-frame adds one line per frame before the summary.\n";

// Returns the exit status 1, so a caller can report and leave main in one return statement.
static int fail(const char* message)
{
    std::fprintf(stderr, "yuv_psnr: %s\n", message);
    return 1;
}

// The "all" figure is computed from the three errors merged by combined, not by averaging the
// three dB values.
static void print_errors(const Plane_Error& y, const Plane_Error& u, const Plane_Error& v)
{
    std::printf("Y %s dB  U %s dB  V %s dB  all %s dB\n", format_psnr(psnr_of(y)).c_str(),
                format_psnr(psnr_of(u)).c_str(), format_psnr(psnr_of(v)).c_str(),
                format_psnr(psnr_of(combined(y, u, v))).c_str());
}

int main(int argc, char** argv)
{
    // Five arguments plus the program name make 6, and the option makes 7; any other count prints
    // the usage and exits with 0.
    if (argc != 6 && argc != 7) {
        std::fputs(USAGE, stdout);
        return 0;
    }
    const bool per_frame = argc == 7;
    if (per_frame && std::strcmp(argv[6], "--per-frame") != 0)
        return fail("the only option is --per-frame");
    int64_t height = 0, width = 0;
    swell::Chroma_Layout layout = swell::Chroma_Layout::yuv420;
    // The upper bound of 65536 also keeps the later casts to int32_t lossless.
    if (!parse_integer(argv[3], 1, 1 << 16, height))
        return fail("height must be a whole number from 1 to 65536");
    if (!parse_integer(argv[4], 1, 1 << 16, width))
        return fail("width must be a whole number from 1 to 65536");
    if (!parse_layout(argv[5], layout))
        return fail("chroma layout must be 420 or 422");
    // Chroma has half the width in both layouts but half the height only in 4:2:0, so 1920x1081
    // passes as 422 and is refused as 420.
    if (width % 2 != 0 || (layout == swell::Chroma_Layout::yuv420 && height % 2 != 0))
        return fail(layout == swell::Chroma_Layout::yuv420 ? "4:2:0 needs an even height and width"
                                                    : "4:2:2 needs an even width");

    const File_Comparison result = compare_files(argv[1], argv[2], static_cast<int32_t>(height),
                                                 static_cast<int32_t>(width), layout, per_frame);
    if (!result.ok)
        return fail(result.error.c_str());
    for (size_t f = 0; f < result.report.per_frame.size(); ++f) {
        const auto& frame = result.report.per_frame[f];
        std::printf("frame %zu  ", f);
        print_errors(frame[0], frame[1], frame[2]);
    }
    std::printf("frames %lld\n", static_cast<long long>(result.report.frames));
    std::printf("PSNR ");
    print_errors(result.report.y, result.report.u, result.report.v);
    // Buffered output may only fail when flushed, for example on a full disk, so the flush decides
    // the exit status.
    return std::fflush(stdout) == 0 ? 0 : fail("cannot write the report");
}
