// The vector side of the kernel table, compiled once per Highway target.
#pragma once
#include <cstdint>
#include <vector>

#include "core/dsp/kernels.h"

namespace swell {

// Overwrites the table's entries with the kernels of the best target this CPU runs
// (BEST_DSP_TARGET) or of one that vector_targets() lists. A target without double
// lanes leaves the table as it is.
void fill_vector_kernels(Dsp_Kernels& table, int64_t target);

// Every target compiled here that this CPU runs, from the simplest to the best.
std::vector<int64_t> vector_targets();

const char* vector_target_name(int64_t target);

}  // namespace swell
