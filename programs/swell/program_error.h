// The one error swell's own code throws: the text of the line "swell: error: TEXT"
// that main prints before it exits with status 1.
#pragma once
#include <stdexcept>
#include <string>

namespace swell {

class Program_Error : public std::runtime_error {
public:
    explicit Program_Error(const std::string& message) : std::runtime_error(message) {}
};

// "NAME: reason" from errno, e.g. "cannot open in.y4m: No such file or directory".
[[noreturn]] void fail_with_errno(const std::string& what, int error);

}  // namespace swell
