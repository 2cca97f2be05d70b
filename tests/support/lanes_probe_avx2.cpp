// Lane probe for x86-64-v3: compiled with -march=x86-64-v3 (tests/CMakeLists.txt).
#define SW_ISA_NAMESPACE avx2
#include "support/lanes_probe.inl"

namespace speckwell::test {
const LaneProbe& Avx2LaneProbe() { return avx2::probe::kProbe; }
}  // namespace speckwell::test
