// Rows of modes 4 to 7 for baseline x86-64, and the table of every set's rows.
#define SW_ISA_LANES 8
#include "coherent/coherent_simd.inl"

namespace speckwell {

SW_DECLARE_ISA_ROWS(CoherentRows, VectorCoherentRows)

namespace {
const CoherentRows& PlainCoherentRows() { return coherent_detail::kCoherentRowsOfWidth<1>; }
constexpr IsaTable<CoherentRows> kTable =
    SW_ISA_TABLE(CoherentRows, PlainCoherentRows, VectorCoherentRows);
}  // namespace

const CoherentRows& CoherentRowsFor(Isa requested) { return kTable.For(requested); }

}  // namespace speckwell
