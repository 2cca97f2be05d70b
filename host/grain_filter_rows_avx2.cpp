// The grain filter's vector loops for x86-64-v3; compiled with
// -march=x86-64-v3 (see CMakeLists.txt) and called only where the processor
// has those features.
#define SW_GRAIN_ISA avx2
#include "host/grain_filter_rows.inl"
