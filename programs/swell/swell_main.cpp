// swell: the command people use day to day.
#include "programs/program_messages.h"
#include "programs/program_support.h"
#include "programs/swell/commands.h"
#include "programs/swell/options.h"
#include "programs/swell/program_error.h"

#include <cstdio>
#include <exception>
#include <iostream>
#include <new>
#include <string>
#include <vector>

namespace {

// Standard output is flushed first, so that text already printed there comes before the error when
// both streams go to the same place.
int report_error(const char* message)
{
    std::fflush(stdout);
    std::fprintf(stderr, "swell: error: %s\n", message);
    return 1;
}

// Gives back the command's own exit status; a failure that throws passes through here to the
// handlers in main.
int run(const swell::Command_Line& line)
{
    switch (line.command) {
    case swell::Command::encode: return swell::run_encode(line.encode);
    case swell::Command::decode: return swell::run_decode(line.decode);
    case swell::Command::extract: return swell::run_extract(line.extract);
    case swell::Command::info: return swell::run_info(line.info, stdout);
    case swell::Command::psnr: return swell::run_psnr(line.psnr, stdout);
    case swell::Command::tag: return swell::run_tag(line.tag);
    }
    // Reached only when the command holds a value that no case names.
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    // Closed descriptors 0-2 are reopened on /dev/null first, so that no file opened
    // later becomes standard output or standard error and takes in text.
    swell::start_program();
    swell::Command_Line line;
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    // A status here ends the program before any command runs; an empty result means that line has
    // been filled in.
    if (const std::optional<int> status = swell::parse_command_line(
            arguments, std::string("swell ") + swell::version(), line, std::cout, std::cerr))
        return *status;
    try {
        return run(line);
    } catch (const swell::Program_Error& e) {
        return report_error(e.what());
    } catch (const swell::Codec_Error& e) {
        // The library's error is worded from its code and the side that met it: encode is the
        // encoder's side, the other five commands the decoder's.
        const swell::Program_Side side =
            line.command == swell::Command::encode ? swell::Program_Side::encoder : swell::Program_Side::decoder;
        return report_error(swell::program_message(e.code(), side));
    } catch (const std::bad_alloc&) {
        // This handler must stand before the one for std::exception, its base class, which would
        // otherwise take the error.
        return report_error("out of memory");
    } catch (const std::exception& e) {
        return report_error(e.what());
    }
}
