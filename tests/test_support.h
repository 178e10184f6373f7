// Helpers shared by the test suites: running a built program without a shell,
// scratch directories, whole-file reads and writes, MD5 digests (the programs' own,
// swell::md5_hex), and the codec's errors as test values.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/md5.h"
#include "swell/swell.hpp"

namespace swell {

// Failure messages name errors and layouts, not their numbers.
inline void PrintTo(Error_Code code, std::ostream* out)
{
    *out << '"' << message_of(code) << '"';
}
inline void PrintTo(Chroma_Layout layout, std::ostream* out)
{
    *out << (layout == Chroma_Layout::yuv420 ? "4:2:0" : "4:2:2");
}

}  // namespace swell

// The code of the Codec_Error that fn throws, nothing when it returns; any other
// exception propagates and fails the test.
template <class F>
std::optional<swell::Error_Code> thrown_code(F&& fn)
{
    try {
        fn();
    } catch (const swell::Codec_Error& error) {
        return error.code();
    }
    return std::nullopt;
}

// Expects the statement to throw the Codec_Error with that code.
#define EXPECT_CODEC_ERROR(statement, expected_code) \
    EXPECT_EQ(thrown_code([&] { statement; }), std::optional<swell::Error_Code>(expected_code))

// Both layouts, for tests that cover each.
inline constexpr swell::Chroma_Layout BOTH_LAYOUTS[] = {swell::Chroma_Layout::yuv420, swell::Chroma_Layout::yuv422};

// "yuv420" or "yuv422", for names of parameterised tests.
std::string layout_name(swell::Chroma_Layout layout);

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

struct Run_Options {
    int timeout_seconds = 0;
    int64_t file_size_limit = -1;  // bytes, set as RLIMIT_FSIZE in the child; -1 for none
};
Program_Result run_program(const std::string& program, const std::vector<std::string>& args,
                           const Run_Options& options);

// Runs a /bin/sh script; the arguments are its $1, $2, ... (quoting stays the script's).
Program_Result run_shell(const std::string& script, const std::vector<std::string>& args, int timeout_seconds = 0);

// The names in a directory, sorted, without "." and "..".
std::vector<std::string> directory_entries(const std::string& path);

std::vector<uint8_t> read_file(const std::string& path);
void write_file(const std::string& path, const std::vector<uint8_t>& bytes);
bool file_exists(const std::string& path);

// The framed report of a fatal error, as it reaches standard error.
std::string framed_error(const std::string& message);

// A fresh directory per test, removed afterwards.
class Scratch_Dir : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::string path(const std::string& name) const { return directory_ + "/" + name; }
    const std::string& directory() const { return directory_; }

private:
    std::string directory_;
};
