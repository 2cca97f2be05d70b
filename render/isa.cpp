// Run-time choice of the instruction set. Nothing here is compiled for more
// than baseline x86-64, so it runs on every processor.
#include "render/isa.h"

namespace speckwell {

bool ProcessorHasX86_64V3() {
  __builtin_cpu_init();
  // The level name covers the list below and the operating system's saving
  // of the vector registers; the features the x86-64-v3 units are compiled
  // with are named as well, so that none is taken for granted.
  return __builtin_cpu_supports("x86-64-v3") && __builtin_cpu_supports("avx") &&
         __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
         __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2") &&
         __builtin_cpu_supports("f16c") && __builtin_cpu_supports("lzcnt") &&
         __builtin_cpu_supports("movbe") && __builtin_cpu_supports("popcnt") &&
         __builtin_cpu_supports("sse4.2");
}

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
