// Modes 1 and 2: white noise per pixel, blended between the two phase keys of
// the pixel's segment. Both kinds share one body; only the quantity that a key
// stream gives a channel differs.
#include <algorithm>

#include "render/hls.h"
#include "render/kernels.h"
#include "render/schedule.h"
#include "render/streams.h"

namespace speckwell {
namespace {

struct ChannelQuantities {
  float hue;
  float lightness;
  float saturation;
};

// Draw 1 is never used; the first value a key stream contributes is draw 2.
ChannelQuantities UniformQuantities(PixelStream& stream) {
  stream.Draw();
  ChannelQuantities q;
  q.hue = stream.Draw();
  q.lightness = stream.Draw();
  q.saturation = stream.Draw();
  return q;
}

// Products of consecutive draws, in float: crowded towards 0, in (-1, 1].
ChannelQuantities SquaredQuantities(PixelStream& stream) {
  stream.Draw();
  ChannelQuantities q;
  const float d2 = stream.Draw();
  const float d3 = stream.Draw();
  q.hue = d2 * d3;
  const float d4 = stream.Draw();
  const float d5 = stream.Draw();
  q.lightness = d4 * d5;
  const float d6 = stream.Draw();
  const float d7 = stream.Draw();
  q.saturation = d6 * d7;
  return q;
}

// Blend, product and sum all in double, one rounding to float at the end.
float AddNoise(double blend, float amount, float channel) {
  return static_cast<float>(blend * static_cast<double>(amount) + static_cast<double>(channel));
}

template <ChannelQuantities (*Quantities)(PixelStream&)>
SwError WhiteNoiseBody(const RenderContext& context, const Layer8& input, Layer8& output) {
  // The walk covers the output layer, clipped to what the input layer holds,
  // so that no row or column outside either layer is touched; output pixels
  // beyond the input keep what they held.
  const int32_t rows = std::min(output.height, input.height);
  const int32_t cols = std::min(output.width, input.width);
  if (rows <= 0) return SW_ERR_NONE;
  const int32_t origin_x = context.host_input->origin_x;
  const int32_t origin_y = context.host_input->origin_y;

  RunRows(context.tuning, rows, cols, [&](int32_t row_begin, int32_t row_end) {
    for (int32_t r = row_begin; r < row_end; ++r) {
      const Pixel8* in_row = LayerRow(input, r);
      Pixel8* out_row = LayerRow(output, r);
      const uint32_t hy = CoordinateHash(r, origin_y);
      for (int32_t c = 0; c < cols; ++c) {
        // Taken whole before anything is written, so the alpha survives even
        // if a host hands the same image as input and output.
        const Pixel8 source = in_row[c];
        HlsColor color = RgbToHls(source);
        const uint32_t hx = CoordinateHash(c, origin_x);
        const PhaseSegment segment(context, hx, hy);
        PixelStream first(segment.first_key, hx, hy);
        PixelStream second(segment.second_key, hx, hy);
        const ChannelQuantities qa = Quantities(first);
        const ChannelQuantities qb = Quantities(second);
        color.hue = AddNoise(SegmentBlend(qa.hue, qb.hue, segment.t), context.hue_amount, color.hue);
        color.lightness = AddNoise(SegmentBlend(qa.lightness, qb.lightness, segment.t),
                                   context.lightness_amount, color.lightness);
        color.saturation = AddNoise(SegmentBlend(qa.saturation, qb.saturation, segment.t),
                                    context.saturation_amount, color.saturation);
        out_row[c] = FinishPixel(color, source.alpha);
      }
    }
  });
  return SW_ERR_NONE;
}

}  // namespace

SwError UniformNoiseKernel(const RenderContext& context, const Layer8& input, Layer8& output) {
  return WhiteNoiseBody<UniformQuantities>(context, input, output);
}

SwError SquaredNoiseKernel(const RenderContext& context, const Layer8& input, Layer8& output) {
  return WhiteNoiseBody<SquaredQuantities>(context, input, output);
}

}  // namespace speckwell
