// The instruction sets the per-pixel loops are built for, and the one table
// per family of row functions that maps each set to its rows. The white-noise
// kinds, the coherent kinds and the host's grain blur all choose through here.
//
// Adding an instruction set: a value of Isa and its name in isa.cpp; its units
// named *_<set>.cpp (the CMake function speckwell_isa_units gives them their
// flags); its namespace in SW_DECLARE_ISA_ROWS and an entry in IsaTable. The
// tests' SW_TEST_EVERY_ISA then runs every equality test on it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// Templates and inline functions instantiated in a unit compiled for a wider
// instruction set would be emitted under the same symbol names as the
// baseline copies, and the linker could keep the wider one for baseline code.
// So everything that a per-set unit compiles lives in an inline namespace
// named after the set: such a unit defines SW_ISA_NAMESPACE before its first
// include; every other unit gets `base`.
#ifndef SW_ISA_NAMESPACE
#define SW_ISA_NAMESPACE base
#endif

namespace speckwell {

enum class Isa : uint8_t {
  Auto = 0,      // SPECKWELL_ISA if it names a usable set, else the fastest the processor supports
  Plain = 1,     // one pixel at a time
  Baseline = 2,  // vector lanes, the processor's baseline: x86-64's SSE2, aarch64's Advanced SIMD
  X86_64V3 = 3,  // vector lanes, x86-64-v3
};

// The environment variable that forces a set, so that a report can be
// reproduced on the same path: "plain", "baseline" or "x86-64-v3" (on
// aarch64, "plain" or "baseline": the lane code is the standard library's
// simd, which is Advanced SIMD there; x86-64-v3 is never supported).
inline constexpr char kIsaVariable[] = "SPECKWELL_ISA";

// Every set built for this processor, in the order of the row tables. Built
// for aarch64 that is plain and baseline: the names a user may give there.
#if defined(SPECKWELL_NO_X86_64_V3)
inline constexpr Isa kEverySet[] = {Isa::Plain, Isa::Baseline};
#else
inline constexpr Isa kEverySet[] = {Isa::Plain, Isa::Baseline, Isa::X86_64V3};
#endif

// "plain", "baseline", "x86-64-v3"; "auto" for Auto.
std::string_view IsaName(Isa isa);
// The set of a name as IsaName gives it; nothing for any other text.
std::optional<Isa> IsaFromName(std::string_view name);

// Whether this processor (and its operating system) can run the set. The
// processor is asked once per process; the answer is kept.
bool IsaSupported(Isa isa);

// The set Auto stands for: the variable's set when `variable` (its value, or
// null when unset) names one this processor supports, else the fastest
// supported. A library cannot print, so an unusable value is passed over
// silently here; the tool reports it (host/isa_check.h).
Isa IsaForVariable(const char* variable);

// IsaForVariable of the process's environment, read once and kept.
Isa ActiveIsa();

// The set that runs for a request: Auto (or a value outside the enumeration)
// as ActiveIsa; x86-64-v3 on a processor without it falls back to Baseline.
// Never Auto.
Isa ResolveIsa(Isa requested);

// One family's rows for every set. Each vector set's rows come from a
// function of that set's unit (declared with SW_DECLARE_ISA_ROWS); the plain
// rows are the one-lane instantiation, built with the baseline.
template <typename Rows>
struct IsaTable {
  const Rows& (*plain)();
  const Rows& (*baseline)();
  const Rows& (*x86_64_v3)();

  const Rows& For(Isa requested) const {
    switch (ResolveIsa(requested)) {
      case Isa::Plain:
        return plain();
      case Isa::X86_64V3:
        return x86_64_v3();
      case Isa::Baseline:
      case Isa::Auto:
        break;
    }
    return baseline();
  }
};

}  // namespace speckwell

// Declares `Function`, the rows of one vector set's unit, in the namespace of
// each vector set, at the scope where it is used. The baseline set's
// namespace is inline wherever the set's headers open it, so it is reopened
// as inline here too.
#define SW_DECLARE_ISA_ROWS(Rows, Function) \
  inline namespace base {                   \
  const Rows& Function();                   \
  }                                         \
  namespace x86_64_v3 {                     \
  const Rows& Function();                   \
  }

// The table of a family: its plain rows, then each vector set's `Function`.
// Built for another processor, the x86-64-v3 units are left out; the baseline
// rows stand in their slot, which IsaSupported never lets run.
#if defined(SPECKWELL_NO_X86_64_V3)
#define SW_ISA_TABLE(Rows, PlainFunction, Function) \
  ::speckwell::IsaTable<Rows> { &PlainFunction, &base::Function, &base::Function }
#else
#define SW_ISA_TABLE(Rows, PlainFunction, Function) \
  ::speckwell::IsaTable<Rows> { &PlainFunction, &base::Function, &x86_64_v3::Function }
#endif
