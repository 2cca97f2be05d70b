// Rows of modes 4 to 7 for x86-64-v3; compiled with -march=x86-64-v3 (see
// CMakeLists.txt) and run only where ChooseKernelPath finds the features.
// The namespace keeps every template instantiated here apart from the
// baseline copies (render/lanes.h).
#define SW_ISA_NAMESPACE avx2
#define SW_ISA_LANES 8
#include "coherent/coherent_simd.inl"
