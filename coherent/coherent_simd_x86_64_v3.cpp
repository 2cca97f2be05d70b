// Rows of modes 4 to 7 for x86-64-v3; compiled with -march=x86-64-v3 (the
// CMake function speckwell_isa_units) and run only where the processor has
// the features (core/isa.h). The namespace keeps every template instantiated
// here apart from the baseline copies.
#define SW_ISA_NAMESPACE x86_64_v3
#define SW_ISA_LANES 8
#include "coherent/coherent_simd.inl"
