// Rows of modes 4 to 7 for baseline x86-64, and the choice of rows for a
// kernel path.
#define SW_ISA_LANES 8
#include "coherent/coherent_simd.inl"

namespace speckwell {

namespace avx2 {
const CoherentRows& VectorCoherentRows();  // coherent_simd_avx2.cpp
}  // namespace avx2

const CoherentRows& CoherentRowsFor(KernelPath path) {
  switch (path) {
    case KernelPath::Baseline:
      return base::VectorCoherentRows();
    case KernelPath::Avx2:
      return avx2::VectorCoherentRows();
    case KernelPath::Plain:
    case KernelPath::Auto:
    default:
      return coherent_detail::kCoherentRowsOfWidth<1>;
  }
}

}  // namespace speckwell
