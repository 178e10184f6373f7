// Storage for GOP-sized arrays of floats. A fresh GOP volume is tens or hundreds of
// MiB: backed by huge pages where the kernel allows, it costs a few hundred page
// faults instead of tens of thousands.
#pragma once
#include <cstddef>
#include <vector>

namespace swell {

// Replaces `samples` by `count` zeros, asking for huge pages for a large array.
void allocate_samples(std::vector<float>& samples, size_t count);

}  // namespace swell
