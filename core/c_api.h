// The C interface's statuses: the library's error codes as the pinned negative
// numbers of swell.h, and a call's exception turned into its status.
#pragma once
#include "swell/swell.h"
#include "swell/swell.hpp"

namespace swell {

int status_of(Error_Code code);

// Inside a catch block: the status of the exception in flight.
int status_of_current_exception();

// Runs `body` (returning a status) with every exception turned into its status.
template <typename Body>
int guarded(Body&& body) noexcept
{
    try {
        return body();
    } catch (...) {
        return status_of_current_exception();
    }
}

}  // namespace swell
