// Run-time choice of the instruction set. Nothing here is compiled for more
// than baseline x86-64, so it runs on every processor.
#include "render/isa.h"

#include "render/cpu_features.h"

namespace speckwell {

bool ProcessorHasX86_64V3() { return CpuSupportsX86_64V3(); }

KernelPath ChooseKernelPath(KernelPath requested) {
  switch (requested) {
    case KernelPath::Plain:
      return KernelPath::Plain;
    case KernelPath::Baseline:
      return KernelPath::Baseline;
    case KernelPath::Avx2:
    case KernelPath::Auto:
    default:
      return ProcessorHasX86_64V3() ? KernelPath::Avx2 : KernelPath::Baseline;
  }
}

}  // namespace speckwell
