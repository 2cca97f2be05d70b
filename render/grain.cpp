// Mode 3: a noise image for the host's grain function, then the processed
// image applied to the input colours. The per-pixel bodies are in
// render/noise_simd.h.
#include <algorithm>

#include "render/isa.h"
#include "render/kernels.h"
#include "render/layer.h"
#include "render/noise_simd.h"
#include "render/schedule.h"
#include "render/streams.h"

namespace speckwell {

SwError GrainNoiseKernel(const RenderContext& context, const Layer8& /*input*/, Layer8& output) {
  // Writes the output layer only; the walk is the output layer itself.
  const int32_t rows = output.height;
  const int32_t cols = output.width;
  if (rows <= 0 || cols <= 0) return SW_ERR_NONE;
  const int32_t origin_y = context.host_input->origin_y;
  const NoiseRowFunction row_function =
      NoiseRowsFor(ChooseKernelPath(context.tuning.path)).grain_noise;

  RunRows(context.tuning, rows, cols, [&](int32_t row_begin, int32_t row_end) {
    for (int32_t r = row_begin; r < row_end; ++r) {
      row_function(context, nullptr, LayerRow(output, r), cols, CoordinateHash(r, origin_y));
    }
  });
  return SW_ERR_NONE;
}

SwError GrainCombineKernel(const RenderContext& context, const Layer8& input, Layer8& output) {
  // The walk is the input layer, clipped to what the output layer holds, so
  // that no pixel outside either layer is read or written.
  const int32_t rows = std::min(input.height, output.height);
  const int32_t cols = std::min(input.width, output.width);
  if (rows <= 0 || cols <= 0) return SW_ERR_NONE;
  const int32_t origin_y = context.host_input->origin_y;
  const NoiseRowFunction row_function =
      NoiseRowsFor(ChooseKernelPath(context.tuning.path)).grain_combine;

  RunRows(context.tuning, rows, cols, [&](int32_t row_begin, int32_t row_end) {
    for (int32_t r = row_begin; r < row_end; ++r) {
      // Each pixel's noise bytes are read from the output pixel and then the
      // final pixel is written over it.
      row_function(context, LayerRow(input, r), LayerRow(output, r), cols,
                   CoordinateHash(r, origin_y));
    }
  });
  return SW_ERR_NONE;
}

}  // namespace speckwell
