// dec420 and dec422: a compressed stream in, raw planar YUV out at the stored rate or
// any lower one, with the command line, progress lines and errors of the codec's
// fixed program interface. The layout is fixed by the build of each program
// (SWELL_PROGRAM_LAYOUT).
#include <cstdio>

#include "programs/program_support.h"
#include "swell/swell.hpp"

using namespace swell;

static int run(int argc, char** argv)
{
    const Program_Arguments command = split_thread_option(argc, argv, 3);
    if (command.args.size() != 3) {
        std::printf("Usage: %s decoded_file outfile bitrate\n", argv[0]);
        return 0;
    }
    Program_Input input(command.args[0]);
    const float requested_rate = parse_rate_argument(command.args[2]);
    Decoder_Settings settings;
    settings.layout = SWELL_PROGRAM_LAYOUT;
    settings.threads = command.threads > 0 ? command.threads : default_thread_count();
    Decoder decoder(settings);
    const Read_Function read = [&](uint8_t* data, size_t size) { return input.read(data, size); };
    const Skip_Function skip = [&](int64_t count) { return input.skip(count); };
    decoder.read_header(read);
    decoder.set_rate(requested_rate);

    check_output_is_not_input(command.args[1], command.args[0]);
    // The progress lines go to standard output, unless the frames do.
    std::FILE* const report = is_standard_output(command.args[1]) ? stderr : stdout;
    // An existing output keeps its bytes until the first frame is written.
    Output_File output;
    if (!output.open_in_place(command.args[1])) throw Codec_Error(Error_Code::write_error);
    const Frame_Function frame = [&](int32_t, int32_t, std::span<const uint8_t> bytes) {
        write_or_fail(output, bytes.data(), bytes.size());
    };
    const Progress_Function progress = [report](const Progress& event) {
        if (event.stage == Progress::Stage::started) std::fprintf(report, "Decoding GOP %d...\n", event.gop_index);
    };
    decoder.decode_stream(read, skip, frame, progress);
    commit_or_fail(output);
    return 0;
}

int main(int argc, char** argv)
{
    return program_main(argc, argv, run, Program_Side::decoder);
}
