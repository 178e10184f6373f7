/*
 * Turns an error number and a description into a thrown Program_Error.
 */
#include "programs/swell/program_error.h"

#include <cstring>

namespace swell {

void fail_with_errno(const std::string& what, int error)
{
    throw Program_Error(what + ": " + std::strerror(error));
}

}  // namespace swell
