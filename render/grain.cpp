// Mode 3: a noise image for the host's grain function, then the processed
// image applied to the input colours.
#include <algorithm>

#include "render/hls.h"
#include "render/kernels.h"
#include "render/numeric.h"
#include "render/schedule.h"
#include "render/streams.h"

namespace speckwell {
namespace {

// A blend in [-1, 1 - 2^-14] becomes a byte in 0..254; 127 means no noise.
uint8_t NoiseByte(double blend) {
  return static_cast<uint8_t>(TruncateToInt32((blend + 1.0) * 127.5));
}

}  // namespace

SwError GrainNoiseKernel(const RenderContext& context, const Layer8& /*input*/, Layer8& output) {
  // Writes the output layer only; the walk is the output layer itself.
  const int32_t rows = output.height;
  const int32_t cols = output.width;
  if (rows <= 0) return SW_ERR_NONE;
  const int32_t origin_x = context.host_input->origin_x;
  const int32_t origin_y = context.host_input->origin_y;

  RunRows(context.tuning, rows, cols, [&](int32_t row_begin, int32_t row_end) {
    for (int32_t r = row_begin; r < row_end; ++r) {
      Pixel8* out_row = LayerRow(output, r);
      const uint32_t hy = CoordinateHash(r, origin_y);
      for (int32_t c = 0; c < cols; ++c) {
        const uint32_t hx = CoordinateHash(c, origin_x);
        const PhaseSegment segment(context, hx, hy);
        PixelStream first(segment.first_key, hx, hy);
        PixelStream second(segment.second_key, hx, hy);
        first.Draw();
        second.Draw();
        // The same values the Uniform kind would add here, before any amount.
        const float a_hue = first.Draw();
        const float a_lightness = first.Draw();
        const float a_saturation = first.Draw();
        const float b_hue = second.Draw();
        const float b_lightness = second.Draw();
        const float b_saturation = second.Draw();
        out_row[c] = Pixel8{255, NoiseByte(SegmentBlend(a_hue, b_hue, segment.t)),
                            NoiseByte(SegmentBlend(a_lightness, b_lightness, segment.t)),
                            NoiseByte(SegmentBlend(a_saturation, b_saturation, segment.t))};
      }
    }
  });
  return SW_ERR_NONE;
}

SwError GrainCombineKernel(const RenderContext& context, const Layer8& input, Layer8& output) {
  // The walk is the input layer, clipped to what the output layer holds, so
  // that no pixel outside either layer is read or written.
  const int32_t rows = std::min(input.height, output.height);
  const int32_t cols = std::min(input.width, output.width);
  if (rows <= 0) return SW_ERR_NONE;
  const int32_t origin_x = context.host_input->origin_x;
  const int32_t origin_y = context.host_input->origin_y;

  RunRows(context.tuning, rows, cols, [&](int32_t row_begin, int32_t row_end) {
    for (int32_t r = row_begin; r < row_end; ++r) {
      const Pixel8* in_row = LayerRow(input, r);
      Pixel8* out_row = LayerRow(output, r);
      const uint32_t hy = CoordinateHash(r, origin_y);
      for (int32_t c = 0; c < cols; ++c) {
        const Pixel8 source = in_row[c];
        HlsColor color = RgbToHls(source);
        const uint32_t hx = CoordinateHash(c, origin_x);
        // Fresh values do not move with the phase; the phase reaches the
        // result only through the noise image.
        PixelStream fresh(kGrainCombineKey, hx, hy);
        fresh.Draw();
        const float fresh_hue = fresh.Draw();
        const float fresh_lightness = fresh.Draw();
        const float fresh_saturation = fresh.Draw();
        // Every byte 0..255 is taken as the host function left it; the alpha
        // of the noise image is not read.
        const Pixel8 noise = out_row[c];
        const float hue_noise = static_cast<float>(
            (static_cast<double>(noise.red) - 127.0) + static_cast<double>(fresh_hue));
        const float lightness_noise = static_cast<float>(
            static_cast<double>(fresh_lightness) + (static_cast<double>(noise.green) - 127.0));
        const float saturation_noise = static_cast<float>(
            static_cast<double>(fresh_saturation) + (static_cast<double>(noise.blue) - 127.0));
        // In float, product and sum rounded separately (the build never
        // contracts them into a fused multiply-add).
        color.hue = hue_noise * context.hue_amount + color.hue;
        color.lightness = lightness_noise * context.lightness_amount + color.lightness;
        color.saturation = saturation_noise * context.saturation_amount + color.saturation;
        out_row[c] = FinishPixel(color, source.alpha);
      }
    }
  });
  return SW_ERR_NONE;
}

}  // namespace speckwell
