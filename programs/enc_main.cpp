// enc420 and enc422: raw planar YUV in, a compressed stream out, with the command
// line, progress lines, summary and errors of the codec's fixed program interface.
// The layout is fixed by the build of each program (SWELL_PROGRAM_LAYOUT).
#include <cstdio>

#include "programs/program_support.h"
#include "swell/swell.hpp"

using namespace swell;

static int run(int argc, char** argv)
{
    const Program_Arguments command = split_thread_option(argc, argv, 6);
    if (command.args.size() != 6) {
        std::printf("Usage: %s infile codefile height width GOP bitrate\n", argv[0]);
        return 0;
    }
    Encoder_Settings settings;
    settings.height = parse_int_argument(command.args[2]);
    settings.width = parse_int_argument(command.args[3]);
    settings.gop_count = parse_int_argument(command.args[4]);
    settings.rate = parse_rate_argument(command.args[5]);
    settings.layout = SWELL_PROGRAM_LAYOUT;
    settings.threads = command.threads > 0 ? command.threads : default_thread_count();
    const Encoder encoder(settings);

    Program_Input input(command.args[0]);
    check_output_is_not_input(command.args[1], command.args[0]);
    // The progress lines and the summary go to standard output, unless the stream does.
    std::FILE* const report = is_standard_output(command.args[1]) ? stderr : stdout;
    Output_File output;
    if (!output.open(command.args[1])) throw Codec_Error(Error_Code::write_error);
    const Read_Function read = [&](uint8_t* data, size_t size) { return input.read(data, size); };
    const Block_Function block = [&](int32_t, std::span<const uint8_t> bytes) {
        write_or_fail(output, bytes.data(), bytes.size());
    };
    const Progress_Function progress = [report](const Progress& event) {
        if (event.stage == Progress::Stage::started) std::fprintf(report, "Encoding GOP %d...\n", event.gop_index);
    };
    int64_t size = encoder.encode_stream(read, block, progress);
    const std::span<const uint8_t> tail = Encoder::stream_tail();
    write_or_fail(output, tail.data(), tail.size());
    size += static_cast<int64_t>(tail.size());
    commit_or_fail(output);

    const float bits_per_pixel_factor = static_cast<float>(8.0 / (settings.height * settings.width * 16));
    const double bits_per_pixel = static_cast<double>(size) * bits_per_pixel_factor / settings.gop_count;
    std::fprintf(report, "\n  Compressed file size = %ld bytes (%6.3f bits/pixel).\n", static_cast<long>(size), bits_per_pixel);
    return 0;
}

int main(int argc, char** argv)
{
    return program_main(argc, argv, run, Program_Side::encoder);
}
