// Mode 3: a noise image for the host's grain function, then the processed
// image applied to the input colours. The per-pixel bodies are in
// render/noise_simd.h.
#include <algorithm>

#include "render/kernels.h"
#include "render/noise_walk.h"

namespace speckwell {

SwError GrainNoiseKernel(const RenderContext& context, const Layer8& /*input*/, Layer8& output) {
  // Writes the output layer only; the walk is the output layer itself.
  WalkNoiseRows(NoiseRowsFor(context.tuning.isa).grain_noise, context, nullptr, output,
                output.height, output.width);
  return SW_ERR_NONE;
}

SwError GrainCombineKernel(const RenderContext& context, const Layer8& input, Layer8& output) {
  // The walk is the input layer, clipped to what the output layer holds, so
  // that no pixel outside either layer is read or written. Each pixel's noise
  // bytes are read from the output pixel and then the final pixel is written
  // over it.
  WalkNoiseRows(NoiseRowsFor(context.tuning.isa).grain_combine, context, &input, output,
                std::min(input.height, output.height), std::min(input.width, output.width));
  return SW_ERR_NONE;
}

}  // namespace speckwell
