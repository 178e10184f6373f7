// What the four fixed programs share: start-up, the framed error report and its
// exit status, the optional thread count and the files (the argument conversions are
// in support/argument_numbers.h).
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "programs/output_file.h"
#include "programs/program_messages.h"
#include "support/argument_numbers.h"
#include "swell/swell.hpp"

namespace swell {

// Reopens any closed descriptor 0-2 on /dev/null, so that a file opened later never
// becomes standard output; ignores SIGXFSZ, so that a file-size limit is a write error
// that cleans up rather than a kill; and removes temporary outputs on SIGINT, SIGTERM
// and SIGHUP.
void start_program();

// A failure of the program's own, outside the library (an output that names the
// input, a thread count it refuses): the text it prints.
class Program_Failure : public std::exception {
public:
    explicit Program_Failure(const char* message) : message_(message) {}
    const char* what() const noexcept override { return message_; }

private:
    const char* message_;
};

// Prints the report of an error as the programs frame it, in the side's words, and
// returns the exit status: 1, or -1 (255 to the shell) for the transforms' scratch
// line, which the programs have always reported bare.
int report_error(const Codec_Error& error, Program_Side side);
int report_error(const Program_Failure& failure);

// A program's main: start-up, then `run`, whose errors end in their framed report.
int program_main(int argc, char** argv, int (*run)(int, char**), Program_Side side);

// The command line without the optional thread count: `--threads N` as the first two
// arguments or `--threads=N` as the first, when the rest has `expected` arguments.
struct Program_Arguments {
    std::vector<const char*> args;  // after the program name
    int32_t threads = 0;            // 0 when not given
};
Program_Arguments split_thread_option(int argc, char** argv, int32_t expected);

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

// Program_Failure "output file is the input file" when `output` names the file `input`
// names, also through a link; checked before anything is opened for writing.
void check_output_is_not_input(const char* output, const char* input);

// Thrown as "write error" when an output fails.
void write_or_fail(Output_File& output, const void* data, size_t size);
void commit_or_fail(Output_File& output);

}  // namespace swell
