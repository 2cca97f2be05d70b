// The kernels of the coherent kinds. All four share one body
// (coherent_simd.h) and differ only in the noise function that is sampled for
// each channel; here is the walk they share and the choice of row function.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "coherent/coherent.h"
#include "coherent/coherent_simd.h"
#include "core/rows.h"
#include "core/schedule.h"

namespace speckwell {
namespace {

// Walk size along one axis: the frame size scaled by the downsample factor,
// product modulo 2^32 and unsigned division, read back as signed.
int32_t WalkLength(int32_t size, SwRatio factor) {
  const uint32_t scaled = static_cast<uint32_t>(factor.num) * static_cast<uint32_t>(size);
  return static_cast<int32_t>(scaled / factor.den);
}

SwError CoherentNoiseKernel(CoherentRowFunction CoherentRows::*kind, const RenderContext& context,
                            const Layer8& input, Layer8& output) {
  const HostInput& host = *context.host_input;

  // Hosts never send a zero denominator; refuse it with our own code rather
  // than divide by zero. Checked before anything else, nothing is written.
  if (host.downsample_x.den == 0 || host.downsample_y.den == 0) return SW_ERR_BAD_DOWNSAMPLE;

  // The walk and its centre come from the frame, not from the layers, so the
  // noise does not move when a layer holds only part of the frame.
  const int32_t cols = WalkLength(host.width, host.downsample_x);
  const int32_t rows = WalkLength(host.height, host.downsample_y);
  const float cx = static_cast<float>(static_cast<double>(cols) * 0.5);
  const float cy = static_cast<float>(static_cast<double>(rows) * 0.5);
  if (rows <= 0) return SW_ERR_NONE;

  // Only the part of the walk that both layers hold is visited: no pixel
  // outside either layer is read or written. Output pixels outside it keep
  // what they held.
  const int32_t walk_cols = std::min({cols, input.width, output.width});
  const int32_t walk_rows = std::min({rows, input.height, output.height});
  if (walk_cols <= 0 || walk_rows <= 0) return SW_ERR_NONE;

  // Read by the cubic kinds' rows; a copy per render, the context stays as
  // the driver filled it.
  NoiseTable columns;
  TransposeNoiseTable(context.noise_table, columns);

  CoherentWalk walk{};
  walk.table = &context.noise_table;
  walk.columns = &columns;
  walk.cols = walk_cols;
  walk.origin_x = host.origin_x;
  walk.origin_y = host.origin_y;
  walk.cx = cx;
  walk.cy = cy;
  walk.scale = context.grain_scale;
  walk.hue_amount = context.hue_amount;
  walk.lightness_amount = context.lightness_amount;
  walk.saturation_amount = context.saturation_amount;
  // A channel whose amount is zero (either sign) costs no noise at all.
  walk.noisy_hue = !(context.hue_amount == 0.0f);
  walk.noisy_lightness = !(context.lightness_amount == 0.0f);
  walk.noisy_saturation = !(context.saturation_amount == 0.0f);

  const CoherentRowFunction row_function = CoherentRowsFor(context.tuning.isa).*kind;
  RunRows(context.tuning, walk_rows, walk_cols, [&](int32_t row_begin, int32_t row_end) {
    for (int32_t r = row_begin; r < row_end; ++r)
      row_function(walk, r, LayerRow(input, r), LayerRow(output, r));
  });
  return SW_ERR_NONE;
}

}  // namespace

SwError LinearNoiseKernel(const RenderContext& context, const Layer8& input, Layer8& output) {
  return CoherentNoiseKernel(&CoherentRows::linear, context, input, output);
}

SwError SmoothNoiseKernel(const RenderContext& context, const Layer8& input, Layer8& output) {
  return CoherentNoiseKernel(&CoherentRows::smooth, context, input, output);
}

SwError CubicNoiseKernel(const RenderContext& context, const Layer8& input, Layer8& output) {
  return CoherentNoiseKernel(&CoherentRows::cubic, context, input, output);
}

SwError CoarseNoiseKernel(const RenderContext& context, const Layer8& input, Layer8& output) {
  return CoherentNoiseKernel(&CoherentRows::coarse, context, input, output);
}

}  // namespace speckwell
