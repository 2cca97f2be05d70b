// Rows of modes 1 to 3 for baseline x86-64, the same instruction set as the
// rest of the plug-in, and the choice of rows for a kernel path.
// Eight lanes, two registers each: more of the streams' long chains in
// flight than with four (the colour conversions of modes 1 and 2 still run
// on halves, see FinishGroup). One group at a time: the sixteen registers do
// not hold two.
#define SW_ISA_LANES 8
#define SW_ISA_INTERLEAVE 1
#include "render/noise_simd.inl"

namespace speckwell {

namespace avx2 {
const NoiseRows& VectorNoiseRows();  // noise_simd_avx2.cpp
}  // namespace avx2

const NoiseRows& NoiseRowsFor(KernelPath path) {
  switch (path) {
    case KernelPath::Baseline:
      return base::VectorNoiseRows();
    case KernelPath::Avx2:
      return avx2::VectorNoiseRows();
    case KernelPath::Plain:
    case KernelPath::Auto:
    default:
      return kNoiseRowsOf<1, 1>;
  }
}

}  // namespace speckwell
