#include "programs/output_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

namespace swell {

namespace {

// The signal handler may not allocate or lock, so the names it removes sit in fixed
// slots; a slot is published by its flag after its name is complete.
constexpr int TEMPORARY_SLOTS = 8;
char temporary_names[TEMPORARY_SLOTS][PATH_MAX];
std::atomic<bool> slot_in_use[TEMPORARY_SLOTS];
static_assert(std::atomic<bool>::is_always_lock_free);

const int CLEANUP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

// -1 when every slot is taken or the name is too long: that temporary is then left
// behind by a signal, as any file would be.
int register_temporary(const std::string& path)
{
    if (path.size() >= PATH_MAX) return -1;
    for (int slot = 0; slot < TEMPORARY_SLOTS; ++slot) {
        if (slot_in_use[slot].load(std::memory_order_acquire)) continue;
        std::memcpy(temporary_names[slot], path.c_str(), path.size() + 1);
        slot_in_use[slot].store(true, std::memory_order_release);
        return slot;
    }
    return -1;
}

void unregister_temporary(int& slot)
{
    if (slot >= 0) slot_in_use[slot].store(false, std::memory_order_release);
    slot = -1;
}

extern "C" void remove_temporaries_and_end(int signal_number)
{
    for (int slot = 0; slot < TEMPORARY_SLOTS; ++slot) {
        if (slot_in_use[slot].load(std::memory_order_acquire)) unlink(temporary_names[slot]);
    }
    signal(signal_number, SIG_DFL);
    raise(signal_number);
}

std::string directory_of(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string read_link(const std::string& path)
{
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t length = readlink(path.c_str(), buffer.data(), buffer.size());
        if (length < 0) return {};
        if (static_cast<size_t>(length) < buffer.size()) return std::string(buffer.data(), static_cast<size_t>(length));
        buffer.resize(buffer.size() * 2);
    }
}

// Follows the last component through symlinks, so that the temporary is created in
// the directory of the file that will be replaced, and the rename replaces that file
// rather than the link. Empty, with errno set, for a loop.
std::string resolve_symlinks(std::string path)
{
    for (int hop = 0; hop < 40; ++hop) {  // the kernel's own limit on symlinks in a lookup
        struct stat info;
        if (lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return path;
        std::string link = read_link(path);
        if (link.empty()) return path;
        path = link.front() == '/' ? link : directory_of(path) + "/" + link;
    }
    errno = ELOOP;
    return {};
}

// The descriptor a name stands for: /dev/stdout, /dev/stdin, /dev/stderr, /dev/fd/N
// and /proc/self/fd/N name a descriptor the process already has, which is written as
// it is (at its offset, appending where it appends), never replaced; -1 for any other
// name.
int descriptor_named(const std::string& path)
{
    if (path == "/dev/stdin") return STDIN_FILENO;
    if (path == "/dev/stdout") return STDOUT_FILENO;
    if (path == "/dev/stderr") return STDERR_FILENO;
    for (const char* prefix : {"/dev/fd/", "/proc/self/fd/"}) {
        const size_t length = std::strlen(prefix);
        if (path.compare(0, length, prefix) != 0 || path.size() == length || path.size() > length + 9) continue;
        int descriptor = 0;
        for (size_t i = length; i < path.size(); ++i) {
            if (path[i] < '0' || path[i] > '9') return -1;
            descriptor = descriptor * 10 + (path[i] - '0');
        }
        return descriptor;
    }
    return -1;
}

mode_t current_umask()
{
    // There is no call that only reads it; the process is still single-threaded when
    // its outputs are opened.
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

}  // namespace

Output_File::~Output_File()
{
    discard();
}

bool Output_File::open(const std::string& path)
{
    discard();
    if (path == "-") {
        stream_ = stdout;
        standard_output_ = true;
        return true;
    }
    if (descriptor_named(path) >= 0) return open_descriptor(descriptor_named(path));
    // What the name finally leads to: pipes, FIFOs and devices are written where they are.
    struct stat info;
    const bool exists = stat(path.c_str(), &info) == 0;
    if (exists) {
        if (S_ISDIR(info.st_mode)) {
            errno = EISDIR;
            return false;
        }
        if (!S_ISREG(info.st_mode)) {
            stream_ = std::fopen(path.c_str(), "wb");
            return stream_ != nullptr;
        }
    }
    target_ = resolve_symlinks(path);
    if (target_.empty()) return false;
    const size_t slash = target_.rfind('/');
    const std::string name = slash == std::string::npos ? target_ : target_.substr(slash + 1);
    if (name.empty()) {
        errno = EISDIR;
        return false;
    }
    std::string pattern = directory_of(target_) + "/." + name + ".XXXXXX";
    const int descriptor = mkstemp(pattern.data());
    if (descriptor < 0) return false;
    temporary_ = pattern;
    signal_slot_ = register_temporary(temporary_);
    // A file that is replaced keeps its permissions; a new one gets what the umask leaves.
    const mode_t mode = exists ? info.st_mode & 07777 : 0666 & ~current_umask();
    if (fchmod(descriptor, mode) != 0 || (stream_ = fdopen(descriptor, "w+b")) == nullptr) {
        const int error = errno;
        ::close(descriptor);
        discard();
        errno = error;
        return false;
    }
    return true;
}

bool Output_File::open_descriptor(int descriptor)
{
    if (descriptor == STDOUT_FILENO) {
        stream_ = stdout;
        standard_output_ = true;
        return fcntl(STDOUT_FILENO, F_GETFL) != -1;
    }
    const int copy = fcntl(descriptor, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) return false;
    if ((stream_ = fdopen(copy, "wb")) == nullptr) {
        const int error = errno;
        ::close(copy);
        errno = error;
        return false;
    }
    return true;
}

bool Output_File::open_in_place(const std::string& path)
{
    discard();
    if (descriptor_named(path) >= 0) return open_descriptor(descriptor_named(path));
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (descriptor < 0) return false;
    if ((stream_ = fdopen(descriptor, "wb")) == nullptr) {
        const int error = errno;
        ::close(descriptor);
        errno = error;
        return false;
    }
    truncate_on_write_ = true;
    return true;
}

bool Output_File::write(const void* data, size_t size)
{
    if (truncate_on_write_) {
        truncate_on_write_ = false;
        struct stat info;
        if (fstat(fileno(stream_), &info) == 0 && S_ISREG(info.st_mode) && ftruncate(fileno(stream_), 0) != 0)
            return false;
    }
    return size == 0 || std::fwrite(data, 1, size, stream_) == size;
}

bool Output_File::commit()
{
    if (standard_output_) {
        const bool ok = std::fflush(stdout) == 0 && !std::ferror(stdout);
        stream_ = nullptr;
        standard_output_ = false;
        return ok;
    }
    bool ok = std::fflush(stream_) == 0 && !std::ferror(stream_);
    int error = errno;
    if (std::fclose(stream_) != 0 && ok) {
        ok = false;
        error = errno;
    }
    stream_ = nullptr;
    if (ok && is_temporary() && std::rename(temporary_.c_str(), target_.c_str()) != 0) {
        ok = false;
        error = errno;
    }
    if (ok) {
        unregister_temporary(signal_slot_);
        temporary_.clear();
        return true;
    }
    discard();
    errno = error;
    return false;
}

void Output_File::discard()
{
    if (stream_ != nullptr && !standard_output_) std::fclose(stream_);
    stream_ = nullptr;
    standard_output_ = false;
    truncate_on_write_ = false;
    if (is_temporary()) {
        unlink(temporary_.c_str());
        unregister_temporary(signal_slot_);
        temporary_.clear();
    }
}

bool is_standard_output(const std::string& path)
{
    if (path == "-" || descriptor_named(path) == STDOUT_FILENO) return true;
    if (descriptor_named(path) >= 0) return false;
    struct stat out_info, path_info;
    // Character devices never count: /dev/null and a terminal may well be both.
    return fstat(STDOUT_FILENO, &out_info) == 0 && stat(path.c_str(), &path_info) == 0 && !S_ISCHR(path_info.st_mode) &&
           out_info.st_dev == path_info.st_dev && out_info.st_ino == path_info.st_ino;
}

bool names_same_file(const std::string& output, const std::string& input)
{
    struct stat out_info, in_info;
    const int out_status = output == "-" ? fstat(STDOUT_FILENO, &out_info) : stat(output.c_str(), &out_info);
    if (out_status != 0 || S_ISCHR(out_info.st_mode)) return false;
    const int in_status = input == "-" ? fstat(STDIN_FILENO, &in_info) : stat(input.c_str(), &in_info);
    return in_status == 0 && out_info.st_dev == in_info.st_dev && out_info.st_ino == in_info.st_ino;
}

void ignore_file_size_signal()
{
    signal(SIGXFSZ, SIG_IGN);
}

void remove_temporaries_on_signals()
{
    for (const int signal_number : CLEANUP_SIGNALS) {
        struct sigaction previous {};
        // A signal ignored from the start (nohup) stays ignored.
        if (sigaction(signal_number, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN) continue;
        struct sigaction action {};
        action.sa_handler = remove_temporaries_and_end;
        sigemptyset(&action.sa_mask);
        for (const int other : CLEANUP_SIGNALS) sigaddset(&action.sa_mask, other);
        sigaction(signal_number, &action, nullptr);
    }
}

}  // namespace swell
