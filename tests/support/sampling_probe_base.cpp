// Sampling probe for baseline x86-64, and the table of every set's probe.
#include "support/sampling_probe.inl"

namespace speckwell {

SW_DECLARE_ISA_ROWS(test::SamplingProbe, VectorSamplingProbe)

// Only vector sets are probed; the one-lane form is the tail of every probe.
const test::SamplingProbe& test::SamplingProbeFor(Isa vector_set) {
  static constexpr IsaTable<SamplingProbe> kTable =
      SW_ISA_TABLE(SamplingProbe, base::VectorSamplingProbe, VectorSamplingProbe);
  return kTable.For(vector_set);
}

}  // namespace speckwell
