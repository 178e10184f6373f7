/*
 * Runs a program from start-up to exit status and gives it its input, output and argument helpers.
 * program_main prepares the descriptors and signals, calls the program's run function and turns
 * what that throws into a report on stderr and a nonzero status. The helpers therefore return no
 * error codes: a failed read, write or commit throws Codec_Error, and a refusal of the program's
 * own throws Program_Failure with its text.
 */
#include "programs/program_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace swell {

[[noreturn]] static void fail(Error_Code code)
{
    throw Codec_Error(code);
}

void start_program()
{
    // The ascending order matters: open returns the lowest free descriptor, so each gap is filled
    // by its own number. With 0 and 2 closed, the first open returns 0 and the second 2; dup2
    // covers any other outcome.
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) {
            dup2(opened, fd);
            close(opened);
        }
    }
    ignore_file_size_signal();
    remove_temporaries_on_signals();
}

static int report_framed(const char* message)
{
    std::fprintf(stderr, "\n\n\a -> Error: %s\n Execution terminated!\n", message);
    return 1;
}

int report_error(const Codec_Error& error, Program_Side side)
{
    if (error.code() == Error_Code::scratch_allocation) {
        std::fputs(program_message(error.code(), side), stderr);
        return -1;
    }
    return report_framed(program_message(error.code(), side));
}

int report_error(const Program_Failure& failure)
{
    return report_framed(failure.what());
}

int program_main(int argc, char** argv, int (*run)(int, char**), Program_Side side)
{
    start_program();
    try {
        // An exception unwinds run before a handler starts, so an output that was not committed
        // has already removed its temporary when the report is printed.
        return run(argc, argv);
    } catch (const Codec_Error& error) {
        std::fflush(stdout);  // the progress lines so far come before the report
        return report_error(error, side);
    } catch (const Program_Failure& failure) {
        std::fflush(stdout);
        return report_error(failure);
    } catch (const std::bad_alloc&) {
        std::fflush(stdout);
        return report_error(Codec_Error(Error_Code::insufficient_memory), side);
    }
}

static int32_t parse_thread_count(const char* text)
{
    const Program_Failure invalid("invalid thread count");
    // At most 8 digits keep the value at or below 99999999, which fits int32_t, so the loop cannot
    // overflow before the range check. Leading zeros count towards the length: "007" gives 7.
    if (*text == '\0' || std::strlen(text) > 8) throw invalid;
    int32_t value = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') throw invalid;
        value = value * 10 + (*p - '0');
    }
    if (value < 1 || value > 256) throw invalid;
    return value;
}

Program_Arguments split_thread_option(int argc, char** argv, int32_t expected)
{
    Program_Arguments result;
    const int32_t given = argc - 1;
    int32_t first = 1;
    // The option is recognised only when the argument count fits exactly. With 3 expected,
    // "--threads 4 a b c" gives 5 arguments and leaves 3. With any other count nothing is removed,
    // and the caller sees the wrong number and prints its usage.
    if (given == expected + 2 && std::strcmp(argv[1], "--threads") == 0) {
        result.threads = parse_thread_count(argv[2]);
        first = 3;
    } else if (given == expected + 1 && std::strncmp(argv[1], "--threads=", 10) == 0) {
        result.threads = parse_thread_count(argv[1] + 10);
        first = 2;
    }
    for (int32_t i = first; i < argc; ++i) result.args.push_back(argv[i]);
    return result;
}

Program_Input::Program_Input(const char* path)
{
    fd_ = open(path, O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) fail(Error_Code::read_error);
    struct stat status;
    if (fstat(fd_, &status) != 0) fail(Error_Code::read_error);
    seekable_ = S_ISREG(status.st_mode);
}

Program_Input::~Program_Input()
{
    if (fd_ >= 0) close(fd_);
}

size_t Program_Input::read(uint8_t* data, size_t size)
{
    size_t got = 0;
    // A pipe may deliver less than was asked for, so reading goes on until the buffer is full or
    // the input ends. A result below size thus means the end.
    while (got < size) {
        const ssize_t n = ::read(fd_, data + got, size - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(Error_Code::read_error);
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return got;
}

int64_t Program_Input::skip(int64_t count)
{
    if (!seekable_) return -1;
    const off_t here = lseek(fd_, 0, SEEK_CUR);
    struct stat status;
    if (here < 0 || fstat(fd_, &status) != 0) return -1;
    // Seeking past the end of a regular file succeeds, so the step is cut to what is left. At
    // offset 90 of a 100-byte file, a skip of 25 moves 10 and returns 10.
    const int64_t left = status.st_size > here ? status.st_size - here : 0;
    const int64_t passed = count < left ? count : left;
    if (lseek(fd_, static_cast<off_t>(passed), SEEK_CUR) < 0) return -1;
    return passed;
}

void check_output_is_not_input(const char* output, const char* input)
{
    if (names_same_file(output, input)) throw Program_Failure("output file is the input file");
}

void write_or_fail(Output_File& output, const void* data, size_t size)
{
    if (!output.write(data, size)) fail(Error_Code::write_error);
}

void commit_or_fail(Output_File& output)
{
    // Needed after the last write: an output destroyed without a commit discards its temporary,
    // and the target is not replaced.
    if (!output.commit()) fail(Error_Code::write_error);
}

}  // namespace swell
