// Fixtures for the benchmarks: a GOP of generated video loaded and transformed as
// the encoder would, from memory.
#pragma once
#include <cstdint>

#include "core/gop_volume.h"

// Loads 16 generated 4:2:0 frames of height x width into volume through the encoder's
// loader (chroma extension, forward transform, mean removal); returns the means.
void load_sample_gop(swell::Gop_Volume& volume, int32_t height, int32_t width,
                     int32_t gop_mean[swell::COMPONENT_COUNT]);
