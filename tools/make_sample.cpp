// make_sample: writes a synthetic raw YUV clip for trying out the codec.
#include "tools/cli_args.h"
#include "tools/sample_generator.h"

#include <cstdint>
#include <cstdio>

static int fail(const char* message)
{
    std::fprintf(stderr, "make_sample: %s\n", message);
    return 1;
}

int main(int argc, char** argv)
{
    if (argc != 6 && argc != 7) {
        std::printf("usage: make_sample outfile height width frames 420|422 [seed]\n");
        return 0;
    }
    int64_t height = 0, width = 0, frames = 0, seed = 1;
    swell::Chroma_Layout layout = swell::Chroma_Layout::yuv420;
    // The range is tested first, so the remainder is taken only of a number that was parsed.
    if (!parse_integer(argv[2], 8, MAX_SAMPLE_SIDE, height) || height % 8 != 0)
        return fail("height must be a positive multiple of 8 (at most 65536)");
    if (!parse_integer(argv[3], 8, MAX_SAMPLE_SIDE, width) || width % 8 != 0)
        return fail("width must be a positive multiple of 8 (at most 65536)");
    if (!parse_integer(argv[4], 1, INT32_MAX, frames))
        return fail("frames must be a whole number of at least 1");
    if (!parse_layout(argv[5], layout))
        return fail("chroma layout must be 420 or 422");
    // Without a seventh argument the seed stays 1. It is parsed into 64 bits because the upper
    // limit does not fit a signed 32-bit integer.
    if (argc == 7 && !parse_integer(argv[6], 0, UINT32_MAX, seed))
        return fail("seed must be a whole number from 0 to 4294967295");

    // The narrowing casts rely on the ranges checked above, which also keep write_sample_file from
    // throwing on an invalid request.
    const Sample_Request request{static_cast<int32_t>(height), static_cast<int32_t>(width),
                                 static_cast<int32_t>(frames), layout, static_cast<uint32_t>(seed)};
    // False covers a failed open, a short write and a failed close; after the last two a partial
    // file may remain.
    if (!write_sample_file(request, argv[1])) {
        std::fprintf(stderr, "make_sample: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
