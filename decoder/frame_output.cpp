#include "decoder/frame_output.h"

#include "core/fatal_error.h"
#include "core/numeric.h"
#include "decoder/inverse_transform.h"

void restore_mean(Gop_Volume& volume, int32_t component, int32_t mean)
{
    Image_BW& image = volume.components[component];
    const int32_t lf = image.padded_frames >> volume.levels;
    const int32_t lr = image.padded_rows >> volume.levels;
    const int32_t lc = image.padded_cols >> volume.levels;
    for (int32_t f = 0; f < lf; ++f)
        for (int32_t r = 0; r < lr; ++r) {
            float* row = image.at(f, r, 0);
            for (int32_t c = 0; c < lc; ++c) row[c] = static_cast<float>(static_cast<double>(mean) + row[c]);
        }
}

uint8_t sample_byte(float value)
{
    const int32_t x = nearest_integer(value);
    return static_cast<uint8_t>(x < 0 ? 0 : x > 255 ? 255 : x);
}

void write_frames(const Gop_Volume& volume, Raw_Output& output)
{
    for (int32_t f = 0; f < volume.components[0].padded_frames; ++f) {
        for (const Image_BW& image : volume.components) {
            output.row.resize(static_cast<size_t>(image.nominal_cols));
            for (int32_t r = 0; r < image.nominal_rows; ++r) {
                const float* samples = image.at(f, r, 0);
                for (int32_t c = 0; c < image.nominal_cols; ++c) output.row[c] = sample_byte(samples[c]);
                // A full disk must not pass for a decoded file.
                if (std::fwrite(output.row.data(), 1, output.row.size(), output.stream) != output.row.size())
                    fatal_error("write error");
            }
        }
    }
}

void output_gop(Gop_Volume& volume, const int32_t gop_mean[COMPONENT_COUNT], Raw_Output& output)
{
    for (int32_t c = 0; c < COMPONENT_COUNT; ++c) {
        restore_mean(volume, c, gop_mean[c]);
        inverse_transform(volume, c);
    }
    write_frames(volume, output);
}
