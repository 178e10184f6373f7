#include "programs/program_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace swell {

[[noreturn]] static void fail(Error_Code code)
{
    throw Codec_Error(code);
}

void start_program()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) {
            dup2(opened, fd);
            close(opened);
        }
    }
    std::signal(SIGXFSZ, SIG_IGN);
}

int report_error(const Codec_Error& error)
{
    if (error.code() == Error_Code::scratch_allocation) {
        std::fputs(message_of(error.code()), stderr);
        return -1;
    }
    std::fprintf(stderr, "\n\n\a -> Error: %s\n Execution terminated!\n", message_of(error.code()));
    return 1;
}

static int32_t parse_thread_count(const char* text)
{
    if (*text == '\0' || std::strlen(text) > 8) fail(Error_Code::invalid_thread_count);
    int32_t value = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') fail(Error_Code::invalid_thread_count);
        value = value * 10 + (*p - '0');
    }
    if (value < 1 || value > 256) fail(Error_Code::invalid_thread_count);
    return value;
}

Program_Arguments split_thread_option(int argc, char** argv, int32_t expected)
{
    Program_Arguments result;
    const int32_t given = argc - 1;
    int32_t first = 1;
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

int32_t parse_int_argument(const char* text)
{
    const long value = std::strtol(text, nullptr, 10);
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

float parse_rate_argument(const char* text)
{
    const double value = std::strtod(text, nullptr);
    if (value > FLT_MAX) return INFINITY;
    if (value < -FLT_MAX) return -INFINITY;
    return static_cast<float>(value);
}

Input_File::Input_File(const char* path)
{
    fd_ = open(path, O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) fail(Error_Code::read_error);
    struct stat status;
    if (fstat(fd_, &status) != 0) fail(Error_Code::read_error);
    device_ = status.st_dev;
    inode_ = status.st_ino;
    seekable_ = S_ISREG(status.st_mode);
}

Input_File::~Input_File()
{
    if (fd_ >= 0) close(fd_);
}

size_t Input_File::read(uint8_t* data, size_t size)
{
    size_t got = 0;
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

int64_t Input_File::skip(int64_t count)
{
    if (!seekable_) return -1;
    const off_t here = lseek(fd_, 0, SEEK_CUR);
    struct stat status;
    if (here < 0 || fstat(fd_, &status) != 0) return -1;
    const int64_t left = status.st_size > here ? status.st_size - here : 0;
    const int64_t passed = count < left ? count : left;
    if (lseek(fd_, static_cast<off_t>(passed), SEEK_CUR) < 0) return -1;
    return passed;
}

void check_output_is_not_input(const char* path, const Input_File& input)
{
    struct stat status;
    if (stat(path, &status) == 0 && status.st_dev == input.device() && status.st_ino == input.inode())
        fail(Error_Code::output_is_input);
}

// Where a temporary file goes: beside the file a symbolic link finally names.
static std::string resolved_target(const char* path)
{
    char* real = realpath(path, nullptr);
    if (real != nullptr) {
        std::string resolved(real);
        std::free(real);
        return resolved;
    }
    return path;  // not there yet (or a dangling link): created where it is named
}

Output_File::Output_File(const char* path, Mode mode) : mode_(mode)
{
    buffer_.reserve(size_t{1} << 20);
    struct stat status;
    const bool exists = stat(path, &status) == 0;
    if (mode == Mode::replace && (!exists || S_ISREG(status.st_mode))) {
        target_ = resolved_target(path);
        const size_t slash = target_.rfind('/');
        const std::string directory = slash == std::string::npos ? std::string() : target_.substr(0, slash + 1);
        const std::string name = slash == std::string::npos ? target_ : target_.substr(slash + 1);
        std::string pattern = directory + "." + name + ".XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        fd_ = mkostemp(buffer.data(), O_CLOEXEC);
        if (fd_ < 0) fail(Error_Code::write_error);
        temporary_ = buffer.data();
        const mode_t mask = umask(0);
        umask(mask);
        if (fchmod(fd_, 0666 & ~mask) != 0) fail(Error_Code::write_error);
        return;
    }
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (mode == Mode::replace ? O_TRUNC : 0);
    fd_ = open(path, flags, 0666);
    if (fd_ < 0) fail(Error_Code::write_error);
}

Output_File::~Output_File()
{
    // A run that stops on an error leaves what it wrote, as it would without a buffer
    // (a temporary file goes anyway).
    if (fd_ >= 0 && temporary_.empty()) {
        try {
            flush();
        } catch (const Codec_Error&) {
        }
    }
    if (fd_ >= 0) close(fd_);
    if (!temporary_.empty()) unlink(temporary_.c_str());
}

void Output_File::flush()
{
    size_t done = 0;
    while (done < buffer_.size()) {
        const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(Error_Code::write_error);
        }
        done += static_cast<size_t>(n);
    }
    buffer_.clear();
}

void Output_File::write(const uint8_t* data, size_t size)
{
    if (!written_) {
        written_ = true;
        if (mode_ == Mode::truncate_on_first_write) {
            struct stat status;
            if (fstat(fd_, &status) == 0 && S_ISREG(status.st_mode) && ftruncate(fd_, 0) != 0)
                fail(Error_Code::write_error);
        }
    }
    if (buffer_.size() + size > buffer_.capacity()) flush();
    if (size >= buffer_.capacity()) {
        buffer_.assign(data, data + size);
        flush();
        return;
    }
    buffer_.insert(buffer_.end(), data, data + size);
}

void Output_File::commit()
{
    flush();
    const int fd = fd_;
    fd_ = -1;
    if (close(fd) != 0) fail(Error_Code::write_error);
    if (!temporary_.empty()) {
        if (rename(temporary_.c_str(), target_.c_str()) != 0) fail(Error_Code::write_error);
        temporary_.clear();
    }
}

}  // namespace swell
