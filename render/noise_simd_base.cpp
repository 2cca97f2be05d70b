// Rows of modes 1 to 3 for baseline x86-64, the same instruction set as the
// rest of the plug-in, and the choice of rows for a kernel path.
#define SW_ISA_LANES 8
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
      return kNoiseRowsOfWidth<1>;
  }
}

}  // namespace speckwell
