// Turns the next 16 raw frames into centred wavelet coefficients: read the nominal
// area, continue the chroma planes into their padding, transform each component and
// take its rounded lowest-band mean out.
#pragma once
#include <cstdint>
#include <cstdio>
#include <vector>

#include "core/gop_volume.h"

// The raw YUV input, read strictly front to back; samples past its end read as -1.
struct Raw_Input {
    std::FILE* stream = nullptr;
    std::vector<uint8_t> row;  // one nominal row of bytes
};

void load_gop(Gop_Volume& volume, Raw_Input& input, int32_t height, int32_t width, int32_t frames,
              int32_t bytes_per_sample, int32_t gop_index, int32_t gop_mean[COMPONENT_COUNT]);

// Steps of the load, each on one component.
void extend_chroma(Gop_Volume& volume, int32_t component, int32_t frame);
int32_t remove_mean(Gop_Volume& volume, int32_t component);
