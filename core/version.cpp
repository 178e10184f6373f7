/*
 * Answers version queries with the constant SWELL_VERSION_STRING.
 */
#include "core/engine.h"
#include "swell/swell_version.h"

namespace swell {

const char* engine::version()
{
    return SWELL_VERSION_STRING;
}

}  // namespace swell
