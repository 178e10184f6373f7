// Which program a shared routine runs in: the two sides differ in a few messages
// and in how the GOP volume is set up.
#pragma once

namespace swell {

enum class Program_Side { encoder, decoder };

}  // namespace swell
