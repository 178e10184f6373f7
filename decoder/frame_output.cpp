#include "decoder/frame_output.h"

#include "core/dsp/kernels.h"
#include "core/fatal_error.h"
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
    uint8_t byte;
    swell::plain_dsp_kernels().sample_bytes(&value, 1, &byte);
    return byte;
}

void write_frames(const Gop_Volume& volume, Raw_Output& output)
{
    const swell::Dsp_Kernels& kernels = swell::dsp_kernels();
    for (int32_t f = 0; f < volume.components[0].padded_frames; ++f) {
        for (const Image_BW& image : volume.components) {
            output.row.resize(static_cast<size_t>(image.nominal_cols));
            for (int32_t r = 0; r < image.nominal_rows; ++r) {
                kernels.sample_bytes(image.at(f, r, 0), image.nominal_cols, output.row.data());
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
