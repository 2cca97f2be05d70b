// Rows of modes 1 to 3 for baseline x86-64, the same instruction set as the
// rest of the plug-in, and the table of every set's rows.
// Eight lanes, two registers each: more of the streams' long chains in
// flight than with four (the colour conversions of modes 1 and 2 still run
// on halves, see FinishGroup). One group at a time: the sixteen registers do
// not hold two.
#define SW_ISA_LANES 8
#define SW_ISA_INTERLEAVE 1
#include "render/noise_simd.inl"

namespace speckwell {

SW_DECLARE_ISA_ROWS(NoiseRows, VectorNoiseRows)

namespace {
const NoiseRows& PlainNoiseRows() { return kNoiseRowsOf<1, 1>; }
constexpr IsaTable<NoiseRows> kTable = SW_ISA_TABLE(NoiseRows, PlainNoiseRows, VectorNoiseRows);
}  // namespace

const NoiseRows& NoiseRowsFor(Isa requested) { return kTable.For(requested); }

}  // namespace speckwell
