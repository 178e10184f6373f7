/*
 * Runs child programs for the tests and supplies small file and directory helpers. A run forks,
 * executes the program with its output on two pipes, drains both until they close or the time
 * limit gives up on them, then reaps the child for its status and memory use. The shell helper and
 * the timeout-only overload both end in that one runner. The fixture creates its directory before
 * a test and deletes it afterwards.
 */
#include "tests/test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

Program_Result run_program(const std::string& program, const std::vector<std::string>& args, int timeout_seconds)
{
    Run_Options options;
    options.timeout_seconds = timeout_seconds;
    return run_program(program, args, options);
}

Program_Result run_program(const std::string& program, const std::vector<std::string>& args,
                           const Run_Options& options)
{
    const int timeout_seconds = options.timeout_seconds;
    int out_pipe[2], err_pipe[2];
    // Returns the default result, whose status of -1 no finished child can produce.
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) return {};
    const bool timed = timeout_seconds > 0;
    const pid_t pid = fork();
    if (pid == 0) {
        if (timed) setpgid(0, 0);
        // Zero is a real limit, so only negative values mean none. Set after the fork, it binds
        // the child and survives execv, while the test process keeps its own limit.
        if (options.file_size_limit >= 0) {
            const rlimit limit{static_cast<rlim_t>(options.file_size_limit), static_cast<rlim_t>(options.file_size_limit)};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        dup2(out_pipe[1], STDOUT_FILENO);
        dup2(err_pipe[1], STDERR_FILENO);
        close(out_pipe[0]);
        close(err_pipe[0]);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied
        // from the test process, which exit would run and flush a second time.
        _exit(127);
    }
    // Both sides set the group, so that it exists whichever runs first.
    if (timed) setpgid(pid, pid);
    // The parent must drop its write ends, or read would never see end of file.
    close(out_pipe[1]);
    close(err_pipe[1]);
    Program_Result result;
    // Both pipes are polled together: reading one to its end first could deadlock with a child
    // blocked on the other, full one.
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    using Clock = std::chrono::steady_clock;
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(timeout_seconds);
    while (open_count > 0) {
        int wait_ms = -1;
        if (timed) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                // A second expiry: something outside the group still holds the pipes.
                if (result.timed_out) break;
                // The negative pid addresses the whole group. The loop then goes on for up to five
                // seconds to collect output still in the pipes.
                kill(-pid, SIGKILL);
                result.timed_out = true;
                deadline = Clock::now() + std::chrono::seconds(5);
                continue;
            }
            // Clamping is harmless because the remaining time is recomputed each round: 3,000,000
            // s is 3,000,000,000 ms, above INT_MAX, and simply takes two waits.
            wait_ms = static_cast<int>(std::min<decltype(left)>(left, INT_MAX));
        }
        const int ready = poll(fds, 2, wait_ms);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(got));
            } else {
                close(fds[i].fd);
                // poll ignores negative descriptors, so a finished pipe stays in the array without
                // waking the loop.
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    for (pollfd& entry : fds) {
        if (entry.fd >= 0) close(entry.fd);
    }
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    // Exit code 3 gives 3; death by SIGKILL gives 128 + 9 = 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.max_rss_kib = usage.ru_maxrss;
    return result;
}

std::vector<uint8_t> read_file(const std::string& path)
{
    std::vector<uint8_t> bytes;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    // A file that cannot be opened reads as empty, just like one of zero length.
    if (file == nullptr) return bytes;
    std::array<uint8_t, 65536> buffer;
    size_t got;
    while ((got = std::fread(buffer.data(), 1, buffer.size(), file)) > 0) bytes.insert(bytes.end(), buffer.data(), buffer.data() + got);
    std::fclose(file);
    return bytes;
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr) << path;
    if (!bytes.empty()) {
        ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
    }
    // Buffered bytes may reach the disk only here, so a full disk can show up as a failed close.
    ASSERT_EQ(std::fclose(file), 0);
}

Program_Result run_shell(const std::string& script, const std::vector<std::string>& args, int timeout_seconds)
{
    // The "sh" fills $0, so that the caller's first argument becomes $1.
    std::vector<std::string> all = {"-c", script, "sh"};
    all.insert(all.end(), args.begin(), args.end());
    return run_program("/bin/sh", all, timeout_seconds);
}

std::vector<std::string> directory_entries(const std::string& path)
{
    std::vector<std::string> names;
    std::error_code error;
    // With the error code passed, a directory that cannot be opened yields an empty list instead
    // of an exception.
    for (const auto& entry : std::filesystem::directory_iterator(path, error)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

bool file_exists(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

std::string framed_error(const std::string& message)
{
    return "\n\n\a -> Error: " + message + "\n Execution terminated!\n";
}

std::string layout_name(swell::Chroma_Layout layout)
{
    return layout == swell::Chroma_Layout::yuv420 ? "yuv420" : "yuv422";
}

void Scratch_Dir::SetUp()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "codec_test_XXXXXX").string();
    // mkdtemp replaces the X's in place, so pattern holds the real path afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
}

void Scratch_Dir::TearDown()
{
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
}
