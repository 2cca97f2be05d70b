// Tests run on every instruction set: a suite derived from EveryIsa and
// instantiated with SW_TEST_EVERY_ISA (or SW_TEST_EVERY_VECTOR_ISA) runs once
// per set of core/isa.h, so that adding a set there adds it to every test.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "core/isa.h"

namespace speckwell::test {

// The sets a processor lacks are skipped, with the reason.
class EveryIsa : public testing::TestWithParam<Isa> {
 protected:
  void SetUp() override {
    if (GetParam() != Isa::Auto && !IsaSupported(GetParam()))
      GTEST_SKIP() << "the processor lacks " << IsaName(GetParam());
  }
  Isa isa() const { return GetParam(); }
};

// Every set and Auto; the vector sets alone.
inline constexpr Isa kEverySetAndAuto[] = {Isa::Plain, Isa::Baseline, Isa::X86_64V3, Isa::Auto};
inline constexpr Isa kEveryVectorSet[] = {Isa::Baseline, Isa::X86_64V3};

// The set's name as a test name: "plain", "baseline", "x86_64_v3", "auto".
std::string IsaTestName(const testing::TestParamInfo<Isa>& info);

}  // namespace speckwell::test

#define SW_TEST_EVERY_ISA(Suite)                                                   \
  INSTANTIATE_TEST_SUITE_P(EveryIsa, Suite,                                        \
                           testing::ValuesIn(::speckwell::test::kEverySetAndAuto), \
                           ::speckwell::test::IsaTestName)
#define SW_TEST_EVERY_VECTOR_ISA(Suite)                                                            \
  INSTANTIATE_TEST_SUITE_P(EveryIsa, Suite, testing::ValuesIn(::speckwell::test::kEveryVectorSet), \
                           ::speckwell::test::IsaTestName)
