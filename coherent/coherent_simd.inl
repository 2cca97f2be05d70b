// The vector rows of modes 4 to 7 for one instruction set. Included by one
// unit per instruction set, which sets SW_ISA_NAMESPACE (core/lanes.h) and
// SW_ISA_LANES, the lane count, before it.
#include "coherent/coherent_simd.h"

#ifndef SW_ISA_LANES
#error "SW_ISA_LANES must give the lane count of this unit"
#endif

namespace speckwell {
inline namespace SW_ISA_NAMESPACE {

const CoherentRows& VectorCoherentRows() {
  return coherent_detail::kCoherentRowsOfWidth<SW_ISA_LANES>;
}

}  // namespace SW_ISA_NAMESPACE
}  // namespace speckwell
