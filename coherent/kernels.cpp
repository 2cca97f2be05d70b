// The kernels of the coherent kinds. All four share one body and differ only
// in the noise function that is sampled for each channel.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "coherent/coherent.h"
#include "render/hls.h"
#include "render/layer.h"
#include "render/schedule.h"

namespace speckwell {
namespace {

float LinearNoise(float x, float y, const NoiseTable& table) {
  return FractalLinear(x, y, 3, table);
}
float SmoothNoise(float x, float y, const NoiseTable& table) {
  return FractalSmooth(x, y, 3, table);
}
float CubicNoise(float x, float y, const NoiseTable& table) {
  return FractalCubic(x, y, 3, table);
}
float CoarseNoise(float x, float y, const NoiseTable& table) {
  return FractalCubic(x, y, 2, table);
}

// Walk size along one axis: the frame size scaled by the downsample factor,
// product modulo 2^32 and unsigned division, read back as signed.
int32_t WalkLength(int32_t size, SwRatio factor) {
  const uint32_t scaled = static_cast<uint32_t>(factor.num) * static_cast<uint32_t>(size);
  return static_cast<int32_t>(scaled / factor.den);
}

// Position relative to the host's origin. Taken modulo 2^32 so that no origin
// can overflow; every real frame is far inside the range.
float Relative(int32_t position, int32_t origin) {
  return static_cast<float>(
      static_cast<int32_t>(static_cast<uint32_t>(position) - static_cast<uint32_t>(origin)));
}

template <float (*Noise)(float, float, const NoiseTable&)>
SwError CoherentNoiseKernel(const RenderContext& context, const Layer8& input, Layer8& output) {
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

  const NoiseTable& table = context.noise_table;
  const float scale = context.grain_scale;
  const float hue_amount = context.hue_amount;
  const float lightness_amount = context.lightness_amount;
  const float saturation_amount = context.saturation_amount;
  // A channel whose amount is zero (either sign) costs no noise at all.
  const bool noisy_hue = !(hue_amount == 0.0f);
  const bool noisy_lightness = !(lightness_amount == 0.0f);
  const bool noisy_saturation = !(saturation_amount == 0.0f);
  const int32_t origin_x = host.origin_x;
  const int32_t origin_y = host.origin_y;

  RunRows(context.tuning, walk_rows, walk_cols, [&](int32_t row_begin, int32_t row_end) {
    for (int32_t r = row_begin; r < row_end; ++r) {
      const Pixel8* src = LayerRow(input, r);
      Pixel8* dst = LayerRow(output, r);
      const float y = (Relative(r, origin_y) - cy) * scale;
      for (int32_t c = 0; c < walk_cols; ++c) {
        const Pixel8 pixel = src[c];
        if (pixel.alpha == 0) {
          dst[c] = pixel;
          continue;
        }
        const float x = (Relative(c, origin_x) - cx) * scale;
        HlsColor color = RgbToHls(pixel);
        // Each channel reads the field at its own displacement, so the three
        // vary independently.
        if (noisy_hue) color.hue = color.hue + Noise(x, y, table) * hue_amount;
        if (noisy_lightness)
          color.lightness =
              color.lightness + Noise(x + 17.0f, y - 37.0f, table) * lightness_amount;
        if (noisy_saturation)
          color.saturation =
              color.saturation + Noise(x - 43.0f, y + 27.0f, table) * saturation_amount;
        dst[c] = FinishPixel(color, pixel.alpha);
      }
    }
  });
  return SW_ERR_NONE;
}

}  // namespace

SwError LinearNoiseKernel(const RenderContext& context, const Layer8& input, Layer8& output) {
  return CoherentNoiseKernel<LinearNoise>(context, input, output);
}

SwError SmoothNoiseKernel(const RenderContext& context, const Layer8& input, Layer8& output) {
  return CoherentNoiseKernel<SmoothNoise>(context, input, output);
}

SwError CubicNoiseKernel(const RenderContext& context, const Layer8& input, Layer8& output) {
  return CoherentNoiseKernel<CubicNoise>(context, input, output);
}

SwError CoarseNoiseKernel(const RenderContext& context, const Layer8& input, Layer8& output) {
  return CoherentNoiseKernel<CoarseNoise>(context, input, output);
}

}  // namespace speckwell
