// For now, swell.hpp's classes and functions that are not yet inline over the C
// interface forward to the library's own implementations.
#include "core/engine.h"
#include "swell/swell.hpp"

namespace swell {

// ---------------------------------------------------------------------------------
// The walk

}  // namespace swell
