// Errors as values: every failure the library finds is thrown as a Codec_Error
// carrying its code; message_of (in the public header) gives the user's text.
#pragma once
#include "swell/swell.hpp"

namespace swell {

[[noreturn]] void fail(Error_Code code);

}  // namespace swell
