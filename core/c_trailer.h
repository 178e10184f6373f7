// The trailer's records as the C interface gives and takes them.
#pragma once
#include <cstdint>

#include "swell/swell.h"
#include "swell/swell.hpp"

namespace swell {

// The fields of a C record; false when a field named present is out of range.
bool trailer_fields_of(const swell_trailer_fields& from, Trailer_Fields& to);

// What a reader found, the first `capacity` entries of its index into `index`.
void fill_trailer(const Trailer_Read& from, swell_trailer& to, swell_index_entry* index, int32_t capacity);

}  // namespace swell
