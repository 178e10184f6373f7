// Checked parsing of the tools' command-line arguments.
#pragma once

#include <cstdint>

#include "swell/swell.hpp"

// The whole text is one decimal integer within [lo, hi], with nothing before or after it.
bool parse_integer(const char* text, int64_t lo, int64_t hi, int64_t& value);

// "420" or "422".
bool parse_layout(const char* text, swell::Chroma_Layout& layout);
