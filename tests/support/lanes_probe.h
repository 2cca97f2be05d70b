// The lane functions of one instruction set over whole arrays, so that tests
// compiled for baseline x86-64 can check the x86-64-v3 instantiations too.
// Each function runs its array in groups of kProbeLanes lanes and the rest
// one lane at a time, as the kernels' rows do.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/isa.h"

namespace speckwell::test {

inline constexpr int kProbeLanes = 8;

struct LaneProbe {
  // FinishPixel(RgbToHls(p), p): the round trip of pixel words.
  void (*round_trip)(const uint32_t* pixels, uint32_t* out, size_t n);
  // RgbToHls of pixel words, as three float arrays.
  void (*rgb_to_hls)(const uint32_t* pixels, float* hue, float* lightness, float* saturation,
                     size_t n);
  // HlsToPixel, no wrap or clamp: any float values.
  void (*hls_to_pixel)(const float* hue, const float* lightness, const float* saturation,
                       uint32_t* out, size_t n);
  // FinishPixel with the alpha of `source`.
  void (*finish_pixel)(const float* hue, const float* lightness, const float* saturation,
                       const uint32_t* source, uint32_t* out, size_t n);
  void (*wrap_hue)(const float* in, float* out, size_t n);
  void (*clamp_unit)(const float* in, float* out, size_t n);
  void (*truncate_float)(const float* in, int32_t* out, size_t n);
  void (*truncate_double)(const double* in, int32_t* out, size_t n);
  void (*signed_unit)(const uint32_t* states, float* out, size_t n);
};

// The probe of a vector set (one unit per set, lanes_probe_<set>.cpp; call
// only where the processor has the set).
const LaneProbe& LaneProbeFor(Isa vector_set);

}  // namespace speckwell::test
