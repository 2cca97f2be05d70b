// Sampling probe for x86-64-v3: compiled with -march=x86-64-v3 (tests/CMakeLists.txt).
#define SW_ISA_NAMESPACE avx2
#include "support/sampling_probe.inl"

namespace speckwell::test {
const SamplingProbe& Avx2SamplingProbe() { return avx2::sampling_probe::kProbe; }
}  // namespace speckwell::test
