#include "tools/bench/bench_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "encoder/gop_loader.h"
#include "tools/sample_generator.h"

void load_sample_gop(Gop_Volume& volume, int32_t height, int32_t width, int32_t gop_mean[COMPONENT_COUNT])
{
    Sample_Request request;
    request.height = height;
    request.width = width;
    request.frames = FRAMES_PER_GOP;
    request.layout = CHROMA_HALF_HEIGHT ? Chroma_Layout::yuv420 : Chroma_Layout::yuv422;
    std::vector<uint8_t> frames = generate_sample(request);
    Raw_Input input;
    input.stream = fmemopen(frames.data(), frames.size(), "rb");
    load_gop(volume, input, height, width, FRAMES_PER_GOP, 1, 0, gop_mean);
    std::fclose(input.stream);
}

static std::string scratch_path;

static void remove_scratch()
{
    std::remove(scratch_path.c_str());
}

const char* bench_scratch_path()
{
    if (scratch_path.empty()) {
        char pattern[] = "/tmp/codec_bench_XXXXXX";
        const int fd = mkstemp(pattern);
        if (fd >= 0) close(fd);
        scratch_path = pattern;
        std::atexit(remove_scratch);
    }
    return scratch_path.c_str();
}
