// Sampling probe for x86-64-v3: compiled with -march=x86-64-v3 (speckwell_isa_units).
#define SW_ISA_NAMESPACE x86_64_v3
#include "support/sampling_probe.inl"
