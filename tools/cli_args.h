// Checked parsing of the tools' command-line arguments.
#pragma once

#include "tools/yuv_layout.h"

#include <cstdint>

// The whole text is one decimal integer within [lo, hi], with nothing before or after it.
bool parse_integer(const char* text, int64_t lo, int64_t hi, int64_t& value);

// "420" or "422".
bool parse_layout(const char* text, Chroma_Layout& layout);
