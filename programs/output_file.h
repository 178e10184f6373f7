// Output files that never end up half written: a regular file is written beside its
// target under a temporary name and renamed over the target only once it is complete;
// pipes, FIFOs, devices and standard output, which cannot be replaced, are written
// directly, and so are the names of descriptors the process has (/dev/stdout,
// /dev/fd/N, /proc/self/fd/N), whatever file they are open on. Failures return false with errno set, so that each program words its own
// message.
#pragma once
#include <cstddef>
#include <cstdio>
#include <string>

namespace swell {

class Output_File {
public:
    Output_File() = default;
    ~Output_File();  // an output that was not committed is discarded
    Output_File(const Output_File&) = delete;
    Output_File& operator=(const Output_File&) = delete;

    // Opens `path` ("-": standard output). A regular file, or a name that does not exist
    // yet, is written as ".NAME.XXXXXX" in the directory of the target that symlinks
    // lead to, with the mode of the file it replaces, or 0666 & ~umask for a new one.
    bool open(const std::string& path);
    // Opens `path` for writing in place, without truncating it: an existing file keeps
    // its bytes until the first write, which truncates it. For outputs that must not
    // lose what they held when a run fails before producing anything.
    bool open_in_place(const std::string& path);
    bool is_open() const { return stream_ != nullptr; }
    bool is_temporary() const { return !temporary_.empty(); }
    std::FILE* stream() const { return stream_; }  // a temporary is open for update, so it can seek
    const std::string& temporary_path() const { return temporary_; }

    // Writes every byte.
    bool write(const void* data, size_t size);

    // Flushes and closes the output, then renames a temporary over its target. On
    // failure the temporary is removed.
    bool commit();

    // Closes the output and removes a temporary; a direct output keeps what it was given.
    void discard();

private:
    bool open_descriptor(int descriptor);

    std::string target_;      // the name a temporary is renamed to
    std::string temporary_;
    std::FILE* stream_ = nullptr;
    bool standard_output_ = false;
    bool truncate_on_write_ = false;
    int signal_slot_ = -1;    // where the signal handler finds the temporary's name
};

// Whether `path` writes to the file standard output is open on: "-", /dev/stdout and
// the other names of descriptor 1, or a name of the same device and inode (not a
// character device), so that text meant for standard output can keep out of it.
bool is_standard_output(const std::string& path);

// Whether writing `output` would overwrite `input` ("-" standing for standard output
// and standard input): the same device and inode, which hard links and symlinks
// share. Character devices never count, so /dev/null can be both.
bool names_same_file(const std::string& output, const std::string& input);

// Program start-up: a file-size limit then makes a write fail with EFBIG, reported
// as a write error, instead of ending the process.
void ignore_file_size_signal();

// Program start-up: on SIGINT, SIGTERM or SIGHUP the temporaries of outputs still
// open are removed before the signal ends the process.
void remove_temporaries_on_signals();

}  // namespace swell
