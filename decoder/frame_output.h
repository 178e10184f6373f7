// Turns a decoded GOP back into frames: each component's mean goes back into its
// lowest band, the transform is inverted, and the 16 frames are appended to the raw
// output as bytes (Y, U, V of each frame, nominal sizes only).
#pragma once
#include <cstdint>
#include <cstdio>
#include <vector>

#include "core/gop_volume.h"

struct Raw_Output {
    std::FILE* stream = nullptr;
    std::vector<uint8_t> row;  // one nominal row of bytes
};

void output_gop(Gop_Volume& volume, const int32_t gop_mean[COMPONENT_COUNT], Raw_Output& output);

// Steps of the output.
void restore_mean(Gop_Volume& volume, int32_t component, int32_t mean);
uint8_t sample_byte(float value);  // nearest integer, clamped to 0..255
void write_frames(const Gop_Volume& volume, Raw_Output& output);
