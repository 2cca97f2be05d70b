// Modes 1 and 2: white noise per pixel, blended between the two phase keys of
// the pixel's segment. Both kinds share one body (render/noise_simd.h); only
// the quantity that a key stream gives a channel differs.
#include <algorithm>

#include "render/kernels.h"
#include "render/noise_walk.h"

namespace speckwell {
namespace {

SwError WhiteNoiseBody(NoiseRowFunction row_function, const RenderContext& context,
                       const Layer8& input, Layer8& output) {
  // The walk covers the output layer, clipped to what the input layer holds,
  // so that no row or column outside either layer is touched; output pixels
  // beyond the input keep what they held.
  WalkNoiseRows(row_function, context, &input, output, std::min(output.height, input.height),
                std::min(output.width, input.width));
  return SW_ERR_NONE;
}

}  // namespace

SwError UniformNoiseKernel(const RenderContext& context, const Layer8& input, Layer8& output) {
  const NoiseRows& rows = NoiseRowsFor(context.tuning.isa);
  return WhiteNoiseBody(rows.uniform, context, input, output);
}

SwError SquaredNoiseKernel(const RenderContext& context, const Layer8& input, Layer8& output) {
  const NoiseRows& rows = NoiseRowsFor(context.tuning.isa);
  return WhiteNoiseBody(rows.squared, context, input, output);
}

}  // namespace speckwell
