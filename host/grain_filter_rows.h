// The vector loops of the grain filter, compiled once for baseline x86-64 and
// once for x86-64-v3 (grain_filter_rows.inl); GrainFilter picks one set per
// call through the instruction-set table (core/isa.h). Both give the same bytes: every
// value goes through the same float operations in the same order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "interface/host_interface.h"

namespace speckwell::host::detail {

// Float rows are padded to a multiple of this many values, the widest vector
// of any set, so that every set may run over whole vectors.
inline constexpr ptrdiff_t kGrainRowAlign = 8;

struct GrainRowFunctions {
  // acc[i] = w[0] * center[i] + w[1] * (lo[1][i] + hi[1][i]) + ... + w[r] * (lo[r][i] + hi[r][i]),
  // summed left to right, for i in [0, count); count is a multiple of kGrainRowAlign.
  void (*accumulate)(float* acc, const float* center, const float* const* lo,
                     const float* const* hi, const float* weights, int32_t radius, ptrdiff_t count);
  // The red, green and blue deviations from 127 of width pixels. May write
  // up to the next multiple of kGrainRowAlign; those values are meaningless.
  void (*read_deviations)(const Pixel8* src, ptrdiff_t width, float* red, float* green,
                          float* blue);
  // Writes GrainLevel of the blurred deviations into the colour bytes of
  // width pixels, keeping each alpha byte. Reads the planes up to the next
  // multiple of kGrainRowAlign.
  void (*write_levels)(Pixel8* dst, ptrdiff_t width, const float* red, const float* green,
                       const float* blue, float gain);
};

}  // namespace speckwell::host::detail
