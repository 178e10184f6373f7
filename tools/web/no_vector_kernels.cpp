// The kernel table's vector side for a build without Highway (WebAssembly): no
// vector target, so the table keeps the plain kernels, which the compiler vectorises
// where it can with the target's own SIMD.
#include "core/dsp/vector_kernels.h"

namespace swell {

void fill_vector_kernels(Dsp_Kernels&, int64_t) {}

std::vector<int64_t> vector_targets()
{
    return {};
}

const char* vector_target_name(int64_t)
{
    return "none";
}

}  // namespace swell
