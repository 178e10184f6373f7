// What the programs print for the library's errors: the texts of the four fixed
// programs' interface (which swell prints after its own framing), which are not the
// library's own messages. The encoder and the decoder word one of them differently.
#pragma once
#include "swell/swell.hpp"

namespace swell {

enum class Program_Side { encoder, decoder };

const char* program_message(Error_Code code, Program_Side side);

}  // namespace swell
