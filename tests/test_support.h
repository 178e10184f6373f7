// Helpers shared by the test suites: running a built program without a shell,
// scratch directories, whole-file reads and writes, and MD5 digests.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

struct Program_Result {
    int status = -1;  // exit status, or 128 + signal number
    std::string out;
    std::string err;
    bool timed_out = false;  // killed (status 128 + 9) when its time ran out
    // Peak resident set of the child in KiB. A forked child starts as a copy of the
    // test process, so this is never below the test process's own size at the fork.
    long max_rss_kib = 0;
};

// Runs program with args (argv[0] is the program path) and collects its output. With a
// timeout (seconds, 0 for none) the program runs in a process group of its own, and the
// whole group is killed with SIGKILL once the time is up.
Program_Result run_program(const std::string& program, const std::vector<std::string>& args,
                           int timeout_seconds = 0);

std::vector<uint8_t> read_file(const std::string& path);
void write_file(const std::string& path, const std::vector<uint8_t>& bytes);
bool file_exists(const std::string& path);
std::string md5_hex(const std::vector<uint8_t>& bytes);

// The framed report of a fatal error, as it reaches standard error.
std::string framed_error(const std::string& message);

// A regular expression (for death tests) that matches text literally.
std::string literal_regex(const std::string& text);

// A fresh directory per test, removed afterwards.
class Scratch_Dir : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::string path(const std::string& name) const { return directory_ + "/" + name; }

private:
    std::string directory_;
};
