// Fixtures for the benchmarks: a GOP of generated video loaded and transformed as
// the encoder would, from memory.
#pragma once
#include <benchmark/benchmark.h>

#include <cstdint>

#include "core/gop_volume.h"

// Loads 16 generated 4:2:0 frames of height x width into volume through the encoder's
// loader (chroma extension, forward transform, mean removal); returns the means.
void load_sample_gop(swell::Gop_Volume& volume, int32_t height, int32_t width,
                     int32_t gop_mean[swell::COMPONENT_COUNT]);

// Samples in all three components of the volume.
int64_t gop_samples(const swell::Gop_Volume& volume);

// Times the forward (or inverse) transform of every component of a loaded GOP; the
// untimed opposite transform keeps the values bounded across iterations.
void time_gop_transforms(benchmark::State& state, swell::Gop_Volume& volume, bool forward);
