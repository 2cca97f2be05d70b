// Run-time choice of the instruction set. Compiled for the baseline set only
// (x86-64, or aarch64), so it runs on every processor of the kind.
#include "core/isa.h"

#if defined(__clang__) && !defined(SPECKWELL_NO_X86_64_V3)
#include <cpuid.h>
#endif
#include <cstdlib>

namespace speckwell {
namespace {

#if defined(SPECKWELL_NO_X86_64_V3)
// Built for another processor: no x86-64-v3 units to run.
bool AskProcessorForX86_64V3() { return false; }
#elif defined(__clang__)
// Clang's run-time check knows neither the level name nor f16c, lzcnt and
// movbe; those three come from cpuid, the others from the check (its avx
// includes the operating system's saving of the vector registers).
bool AskProcessorForX86_64V3() {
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
bool AskProcessorForX86_64V3() {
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

struct NamedIsa {
  Isa isa;
  std::string_view name;
};
constexpr NamedIsa kNames[] = {
    {Isa::Auto, "auto"},
    {Isa::Plain, "plain"},
    {Isa::Baseline, "baseline"},
    {Isa::X86_64V3, "x86-64-v3"},
};

Isa FastestSupported() { return IsaSupported(Isa::X86_64V3) ? Isa::X86_64V3 : Isa::Baseline; }

}  // namespace

std::string_view IsaName(Isa isa) {
  for (const NamedIsa& n : kNames) {
    if (n.isa == isa) return n.name;
  }
  return "unknown";
}

std::optional<Isa> IsaFromName(std::string_view name) {
  for (const NamedIsa& n : kNames) {
    if (n.isa != Isa::Auto && n.name == name) return n.isa;
  }
  return std::nullopt;
}

bool IsaSupported(Isa isa) {
  // Asked once; a constant from then on (the initialisation is thread-safe).
  static const bool has_x86_64_v3 = AskProcessorForX86_64V3();
  switch (isa) {
    case Isa::Plain:
    case Isa::Baseline:
      return true;
    case Isa::X86_64V3:
      return has_x86_64_v3;
    case Isa::Auto:
      break;
  }
  return false;
}

Isa IsaForVariable(const char* variable) {
  if (variable != nullptr) {
    const std::optional<Isa> forced = IsaFromName(variable);
    if (forced && IsaSupported(*forced)) return *forced;
  }
  return FastestSupported();
}

Isa ActiveIsa() {
  // The environment is read once, like the processor: every render of the
  // process runs the same path.
  static const Isa active = IsaForVariable(std::getenv(kIsaVariable));
  return active;
}

Isa ResolveIsa(Isa requested) {
  switch (requested) {
    case Isa::Plain:
    case Isa::Baseline:
      return requested;
    case Isa::X86_64V3:
      return IsaSupported(Isa::X86_64V3) ? Isa::X86_64V3 : Isa::Baseline;
    case Isa::Auto:
      break;
  }
  // Auto, and any value outside the enumeration.
  return ActiveIsa();
}

}  // namespace speckwell
