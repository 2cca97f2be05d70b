// Rows of modes 1 to 3 for x86-64-v3; compiled with -march=x86-64-v3 (see
// CMakeLists.txt) and run only where ChooseKernelPath finds the features.
// The namespace keeps every template instantiated here apart from the
// baseline copies (render/lanes.h).
#define SW_ISA_NAMESPACE avx2
// Eight lanes, one register each, two groups started together.
#define SW_ISA_LANES 8
#define SW_ISA_INTERLEAVE 2
#include "render/noise_simd.inl"
