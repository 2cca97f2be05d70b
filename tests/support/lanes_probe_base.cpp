// Lane probe for baseline x86-64.
#include "support/lanes_probe.inl"

namespace speckwell::test {
const LaneProbe& BaselineLaneProbe() { return base::probe::kProbe; }
}  // namespace speckwell::test
