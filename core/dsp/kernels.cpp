#include "core/dsp/kernels.h"

#include <algorithm>

#include "core/dsp/vector_kernels.h"
#include "core/numeric.h"

namespace swell {

// The plain kernels: the filter bank's own steps, one line at a time for rows.

static void plain_analyse_row(const Filter_Bank& bank, float* row, int32_t n, float* scratch)
{
    float* line = scratch + bank.half_length;
    std::copy(row, row + n, line);
    analysis_step(bank, line, n, row, row + n / 2);
}

static void plain_synthesise_row(const Filter_Bank& bank, float* row, int32_t n, float* scratch)
{
    synthesis_step(bank, scratch + bank.half_length, n, row, row + n / 2, row);
}

static void plain_sample_bytes(const float* samples, int32_t count, uint8_t* bytes)
{
    for (int32_t i = 0; i < count; ++i) {
        const int32_t x = nearest_integer(samples[i]);
        bytes[i] = static_cast<uint8_t>(x < 0 ? 0 : x > 255 ? 255 : x);
    }
}

static constexpr Dsp_Kernels PLAIN_KERNELS = {
    analysis_step_lanes, synthesis_step_lanes, plain_analyse_row, plain_synthesise_row, plain_sample_bytes,
    PLAIN_DSP_TARGET,    "plain",
};

static Dsp_Kernels kernels_for(int64_t target)
{
    Dsp_Kernels table = PLAIN_KERNELS;
    if (target != PLAIN_DSP_TARGET) fill_vector_kernels(table, target);
    return table;
}

static Dsp_Kernels& table()
{
    static Dsp_Kernels kernels = kernels_for(BEST_DSP_TARGET);
    return kernels;
}

const Dsp_Kernels& dsp_kernels()
{
    return table();
}

const Dsp_Kernels& plain_dsp_kernels()
{
    return PLAIN_KERNELS;
}

std::vector<int64_t> dsp_targets()
{
    std::vector<int64_t> targets{PLAIN_DSP_TARGET};
    for (int64_t target : vector_targets()) targets.push_back(target);
    return targets;
}

bool force_dsp_target(int64_t target)
{
    const std::vector<int64_t> targets = dsp_targets();
    if (target != BEST_DSP_TARGET && std::find(targets.begin(), targets.end(), target) == targets.end()) return false;
    table() = kernels_for(target);
    return true;
}

const char* dsp_target_name(int64_t target)
{
    return target == PLAIN_DSP_TARGET ? "plain" : vector_target_name(target);
}

}  // namespace swell
