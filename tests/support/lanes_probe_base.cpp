// Lane probe for baseline x86-64, and the table of every set's probe.
#include "support/lanes_probe.inl"

namespace speckwell {

SW_DECLARE_ISA_ROWS(test::LaneProbe, VectorLaneProbe)

// Only vector sets are probed; the one-lane form is the tail of every probe.
const test::LaneProbe& test::LaneProbeFor(Isa vector_set) {
  static constexpr IsaTable<LaneProbe> kTable =
      SW_ISA_TABLE(LaneProbe, base::VectorLaneProbe, VectorLaneProbe);
  return kTable.For(vector_set);
}

}  // namespace speckwell
