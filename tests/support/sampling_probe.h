// The lattice samplers and fractal sums of one instruction set over whole
// arrays, so that tests compiled for baseline x86-64 can check the x86-64-v3
// instantiations too. Each function runs its arrays in groups of
// kSamplingProbeLanes lanes and the rest one lane at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/context.h"

namespace speckwell::test {

inline constexpr int kSamplingProbeLanes = 8;

struct SamplingProbe {
  void (*cubic_blend)(const float* p0, const float* p1, const float* p2, const float* p3,
                      const float* t, float* out, size_t n);
  void (*lattice_index)(const int32_t* i, const int32_t* j, int32_t* out, size_t n);
  // Samplers and fractal sums at the points (x[k], y[k]).
  void (*sample_cubic)(const NoiseTable& table, const float* x, const float* y, float* out,
                       size_t n);
  void (*sample_linear)(const NoiseTable& table, const float* x, const float* y, float* out,
                        size_t n);
  void (*sample_smooth)(const NoiseTable& table, const float* x, const float* y, float* out,
                        size_t n);
  void (*fractal_cubic)(const NoiseTable& table, const float* x, const float* y, int32_t octaves,
                        float* out, size_t n);
  void (*fractal_linear)(const NoiseTable& table, const float* x, const float* y, int32_t octaves,
                         float* out, size_t n);
  void (*fractal_smooth)(const NoiseTable& table, const float* x, const float* y, int32_t octaves,
                         float* out, size_t n);
  // FractalCubic with 2 or 3 octaves along the line of constant y, as the
  // kernels read a row.
  void (*fractal_cubic_along)(const NoiseTable& table, const float* x, float y, int32_t octaves,
                              float* out, size_t n);
};

// The probe of a vector set (one unit per set, sampling_probe_<set>.cpp;
// call only where the processor has the set).
const SamplingProbe& SamplingProbeFor(Isa vector_set);

}  // namespace speckwell::test
