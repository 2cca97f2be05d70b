// Whether the processor and the operating system support every x86-64-v3
// feature the vector units are compiled with. Header-only, for the plug-in and
// the host layer alike; static, so that no unit compiled for a wider
// instruction set can lend its copy to another.
#pragma once

#if defined(__clang__)
#include <cpuid.h>
#endif

namespace speckwell {

#if defined(__clang__)
// Clang's run-time check knows neither the level name nor f16c, lzcnt and
// movbe; those three come from cpuid, the others from the check (its avx
// includes the operating system's saving of the vector registers).
static inline bool CpuSupportsX86_64V3() {
  __builtin_cpu_init();
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  const bool f16c = (ecx >> 29) & 1u;
  const bool movbe = (ecx >> 22) & 1u;
  if (__get_cpuid(0x80000001u, &eax, &ebx, &ecx, &edx) == 0) return false;
  const bool lzcnt = (ecx >> 5) & 1u;
  return f16c && movbe && lzcnt && __builtin_cpu_supports("avx") &&
         __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
         __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2") &&
         __builtin_cpu_supports("popcnt") && __builtin_cpu_supports("sse4.2");
}
#else
static inline bool CpuSupportsX86_64V3() {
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
#endif

}  // namespace speckwell
