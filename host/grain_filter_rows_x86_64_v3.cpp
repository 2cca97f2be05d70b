// The grain filter's vector loops for x86-64-v3; compiled with
// -march=x86-64-v3 (the CMake function speckwell_isa_units) and called only
// where the processor has those features.
#define SW_ISA_NAMESPACE x86_64_v3
#include "host/grain_filter_rows.inl"
