// Sampling probe for baseline x86-64.
#include "support/sampling_probe.inl"

namespace speckwell::test {
const SamplingProbe& BaselineSamplingProbe() { return base::sampling_probe::kProbe; }
}  // namespace speckwell::test
