// Fixtures for the benchmarks: a GOP of generated video loaded and transformed as
// the encoder would, from memory.
#pragma once
#include <cstdint>

#include "core/gop_volume.h"

// Loads 16 generated frames of height x width into volume through the encoder's
// loader (chroma extension, forward transform, mean removal); returns the means.
void load_sample_gop(Gop_Volume& volume, int32_t height, int32_t width, int32_t gop_mean[COMPONENT_COUNT]);

// A path for a scratch file of the benchmark, removed at exit.
const char* bench_scratch_path();
