// The vector rows of modes 1 to 3 for one instruction set. Included by one
// unit per instruction set, which sets SW_ISA_NAMESPACE (core/lanes.h), the
// lane count SW_ISA_LANES and the number of lane groups started together,
// SW_ISA_INTERLEAVE (1 or 2), before it.
#include "render/noise_simd.h"

#if !defined(SW_ISA_LANES) || !defined(SW_ISA_INTERLEAVE)
#error "SW_ISA_LANES and SW_ISA_INTERLEAVE must give this unit's schedule"
#endif

namespace speckwell {
inline namespace SW_ISA_NAMESPACE {

const NoiseRows& VectorNoiseRows() { return kNoiseRowsOf<SW_ISA_LANES, SW_ISA_INTERLEAVE>; }

}  // namespace SW_ISA_NAMESPACE
}  // namespace speckwell
