#include "swell/swell.hpp"
#include "swell/swell_version.h"

namespace swell {

const char* version()
{
    return SWELL_VERSION_STRING;
}

}  // namespace swell
