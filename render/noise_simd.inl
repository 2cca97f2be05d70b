// The vector rows of modes 1 to 3 for one instruction set. Included by one
// unit per instruction set, which sets SW_ISA_NAMESPACE (render/lanes.h) and
// SW_ISA_LANES, the lane count, before it.
#include "render/noise_simd.h"

#ifndef SW_ISA_LANES
#error "SW_ISA_LANES must give the lane count of this unit"
#endif

namespace speckwell {
inline namespace SW_ISA_NAMESPACE {

const NoiseRows& VectorNoiseRows() { return kNoiseRowsOfWidth<SW_ISA_LANES>; }

}  // namespace SW_ISA_NAMESPACE
}  // namespace speckwell
