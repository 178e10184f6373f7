// What the four fixed programs share: start-up, the framed error report and its
// exit status, the optional thread count, argument conversions, and the files.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "swell/swell.h"

namespace swell {

// Reopens any closed descriptor 0-2 on /dev/null, so that a file opened later never
// becomes standard output, and ignores SIGXFSZ, so that a file-size limit is a write
// error that cleans up rather than a kill.
void start_program();

// Prints the report of an error as the programs frame it and returns the exit
// status: 1, or -1 for the transforms' scratch line.
int report_error(const Codec_Error& error);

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
class Input_File {
public:
    explicit Input_File(const char* path);  // "read error" if it cannot be opened
    ~Input_File();
    Input_File(const Input_File&) = delete;
    Input_File& operator=(const Input_File&) = delete;

    size_t read(uint8_t* data, size_t size);  // fewer only at the end; "read error"
    int64_t skip(int64_t count);              // -1 where the file cannot seek
    dev_t device() const { return device_; }
    ino_t inode() const { return inode_; }

private:
    int fd_ = -1;
    bool seekable_ = false;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

// "output file is the input file" when `path` names that file, also through a link.
void check_output_is_not_input(const char* path, const Input_File& input);

// An output file written front to back. Replacing: a regular file is written beside
// the target as .NAME.XXXXXX and renamed over it on commit(), and removed if the run
// fails; FIFOs, pipes and devices are written directly. Keeping: the file is opened
// without truncation and truncated when the first byte is written.
class Output_File {
public:
    enum class Mode { replace, truncate_on_first_write };
    Output_File(const char* path, Mode mode);  // "write error" if it cannot be opened
    ~Output_File();                            // removes an uncommitted temporary file
    Output_File(const Output_File&) = delete;
    Output_File& operator=(const Output_File&) = delete;

    void write(const uint8_t* data, size_t size);  // "write error"
    void commit();                                 // flush, close, rename: "write error"

private:
    void flush();
    int fd_ = -1;
    Mode mode_;
    bool written_ = false;
    std::string target_;     // the resolved path a temporary file is renamed to
    std::string temporary_;  // empty when writing directly
    std::vector<uint8_t> buffer_;
};

}  // namespace swell
