// What the four fixed programs share: start-up, the framed error report and its
// exit status, the optional thread count, argument conversions, and the files.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "programs/output_file.h"
#include "swell/swell.hpp"

namespace swell {

// Reopens any closed descriptor 0-2 on /dev/null, so that a file opened later never
// becomes standard output; ignores SIGXFSZ, so that a file-size limit is a write error
// that cleans up rather than a kill; and removes temporary outputs on SIGINT, SIGTERM
// and SIGHUP.
void start_program();

// Prints the report of an error as the programs frame it and returns the exit
// status: 1, or -1 (255 to the shell) for the transforms' scratch line.
int report_error(const Codec_Error& error);

// A program's main: start-up, then `run`, whose errors end in their framed report.
int program_main(int argc, char** argv, int (*run)(int, char**));

// The command line without the optional thread count: `--threads N` as the first two
// arguments or `--threads=N` as the first, when the rest has `expected` arguments.
struct Program_Arguments {
    std::vector<const char*> args;  // after the program name
    int32_t threads = 0;            // 0 when not given
};
Program_Arguments split_thread_option(int argc, char** argv, int32_t expected);

// Conversions that never fail: text without a number gives 0.
int32_t parse_int_argument(const char* text);  // clamped to the int32 range
float parse_rate_argument(const char* text);   // rounded to float, overflow to infinity

// An input file read front to back; seekable files can pass over bytes.
class Program_Input {
public:
    explicit Program_Input(const char* path);  // "read error" if it cannot be opened
    ~Program_Input();
    Program_Input(const Program_Input&) = delete;
    Program_Input& operator=(const Program_Input&) = delete;

    size_t read(uint8_t* data, size_t size);  // fewer only at the end; "read error"
    int64_t skip(int64_t count);              // -1 where the file cannot seek

private:
    int fd_ = -1;
    bool seekable_ = false;
};

// "output file is the input file" when `output` names the file `input` names, also
// through a link; checked before anything is opened for writing.
void check_output_is_not_input(const char* output, const char* input);

// Thrown as "write error" when an output fails.
void write_or_fail(Output_File& output, const void* data, size_t size);
void commit_or_fail(Output_File& output);

}  // namespace swell
