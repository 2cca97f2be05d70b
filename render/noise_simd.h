// The per-pixel bodies of modes 1 to 3 over N lanes, and the row loops that
// run them. The kernels (uniform.cpp, grain.cpp) keep the walk: clipping,
// row addresses, row hashes and the schedule; they hand each row to a row
// function of the chosen implementation. Plain is these templates with one
// lane; the vector rows are the same templates with more lanes, compiled once
// per instruction set (noise_simd.inl).
#pragma once

#include <cstdint>

#include "frame/host_interface.h"
#include "render/context.h"
#include "render/hls.h"
#include "render/lanes.h"
#include "render/streams.h"

namespace speckwell {

// One row of a kernel: columns 0 to cols - 1 from `in` to `out`; hy is the
// row's hash. The Grain noise row does not read `in`.
using NoiseRowFunction = void (*)(const RenderContext& context, const Pixel8* in, Pixel8* out,
                                  int32_t cols, uint32_t hy);

struct NoiseRows {
  NoiseRowFunction uniform;
  NoiseRowFunction squared;
  NoiseRowFunction grain_noise;
  NoiseRowFunction grain_combine;
};

// The rows of a path that ChooseKernelPath gave (Plain, Baseline or Avx2).
const NoiseRows& NoiseRowsFor(KernelPath path);

inline namespace SW_ISA_NAMESPACE {

// The rows of this unit's instruction set at its vector width.
const NoiseRows& VectorNoiseRows();

enum class WhiteNoise { Uniform, Squared };

template <int N>
struct ChannelQuantities {
  Floats<N> hue;
  Floats<N> lightness;
  Floats<N> saturation;
};

// Draw 1 is never used; the first value a key stream contributes is draw 2.
// Uniform takes draws 2 to 4; Squared the products of consecutive draws 2 to
// 7, in float: crowded towards 0, in (-1, 1].
template <WhiteNoise Kind, int N>
SW_LANES_INLINE ChannelQuantities<N> DrawQuantities(StreamLanes<N>& stream) {
  ChannelQuantities<N> q;
  if constexpr (Kind == WhiteNoise::Uniform) {
    q.hue = stream.SkipAndDraw();
    q.lightness = stream.Draw();
    q.saturation = stream.Draw();
  } else {
    const Floats<N> d2 = stream.SkipAndDraw();
    const Floats<N> d3 = stream.Draw();
    q.hue = d2 * d3;
    const Floats<N> d4 = stream.Draw();
    const Floats<N> d5 = stream.Draw();
    q.lightness = d4 * d5;
    const Floats<N> d6 = stream.Draw();
    const Floats<N> d7 = stream.Draw();
    q.saturation = d6 * d7;
  }
  return q;
}

// Blend, product and sum all in double, one rounding to float at the end.
template <int N>
SW_LANES_INLINE Floats<N> AddNoise(const Doubles<N>& blend, float amount, const Floats<N>& channel) {
  return Narrow(blend * static_cast<double>(amount) + Widen(channel));
}

// Modes 1 and 2: the pixels `source` at column hashes hx and row hash hy.
template <WhiteNoise Kind, int N>
SW_LANES_INLINE Words<N> WhiteNoisePixels(const RenderContext& context, const Words<N>& source,
                                          const Words<N>& hx, const Words<N>& hy) {
  HlsLanes<N> color = RgbToHls(source);
  const SegmentLanes<N> segment(context, hx, hy);
  StreamLanes<N> first(segment.first_key, hx, hy);
  StreamLanes<N> second(segment.second_key, hx, hy);
  const ChannelQuantities<N> qa = DrawQuantities<Kind>(first);
  const ChannelQuantities<N> qb = DrawQuantities<Kind>(second);
  color.hue = AddNoise(SegmentBlend(qa.hue, qb.hue, segment.t), context.hue_amount, color.hue);
  color.lightness = AddNoise(SegmentBlend(qa.lightness, qb.lightness, segment.t),
                             context.lightness_amount, color.lightness);
  color.saturation = AddNoise(SegmentBlend(qa.saturation, qb.saturation, segment.t),
                              context.saturation_amount, color.saturation);
  return FinishPixel(color, source);
}

// A blend in [-1, 1 - 2^-14] becomes a byte in 0..254; 127 means no noise.
template <int N>
SW_LANES_INLINE Ints<N> NoiseByte(const Doubles<N>& blend) {
  return TruncateToInt32((blend + 1.0) * 127.5);
}

// Mode 3, first step: the noise image, the values the Uniform kind would add
// here before any amount.
template <int N>
SW_LANES_INLINE Words<N> GrainNoisePixels(const RenderContext& context, const Words<N>& hx,
                                          const Words<N>& hy) {
  const SegmentLanes<N> segment(context, hx, hy);
  StreamLanes<N> first(segment.first_key, hx, hy);
  StreamLanes<N> second(segment.second_key, hx, hy);
  const Floats<N> a_hue = first.SkipAndDraw();
  const Floats<N> a_lightness = first.Draw();
  const Floats<N> a_saturation = first.Draw();
  const Floats<N> b_hue = second.SkipAndDraw();
  const Floats<N> b_lightness = second.Draw();
  const Floats<N> b_saturation = second.Draw();
  return PackPixels(Ints<N>(255), NoiseByte(SegmentBlend(a_hue, b_hue, segment.t)),
                    NoiseByte(SegmentBlend(a_lightness, b_lightness, segment.t)),
                    NoiseByte(SegmentBlend(a_saturation, b_saturation, segment.t)));
}

// Mode 3, last step: the processed noise image `noise` applied to `source`.
template <int N>
SW_LANES_INLINE Words<N> GrainCombinePixels(const RenderContext& context, const Words<N>& source,
                                            const Words<N>& noise, const Words<N>& hx,
                                            const Words<N>& hy) {
  HlsLanes<N> color = RgbToHls(source);
  // Fresh values do not move with the phase; the phase reaches the result
  // only through the noise image.
  StreamLanes<N> fresh(Words<N>(kGrainCombineKey), hx, hy);
  const Floats<N> fresh_hue = fresh.SkipAndDraw();
  const Floats<N> fresh_lightness = fresh.Draw();
  const Floats<N> fresh_saturation = fresh.Draw();
  // Every byte 0..255 is taken as the host function left it; the alpha of
  // the noise image is not read. byte - 127 is exact in float, so each sum
  // is one double step rounded once to float (FloatOfDoubleSum).
  const Floats<N> hue_noise = FloatOfDoubleSum(ToFloats(RedOf(noise) - 127), fresh_hue);
  const Floats<N> lightness_noise = FloatOfDoubleSum(fresh_lightness, ToFloats(GreenOf(noise) - 127));
  const Floats<N> saturation_noise = FloatOfDoubleSum(fresh_saturation, ToFloats(BlueOf(noise) - 127));
  // In float, product and sum rounded separately (the build never contracts
  // them into a fused multiply-add).
  color.hue = hue_noise * context.hue_amount + color.hue;
  color.lightness = lightness_noise * context.lightness_amount + color.lightness;
  color.saturation = saturation_noise * context.saturation_amount + color.saturation;
  return FinishPixel(color, source);
}

// group.template operator()<N>(c) for each whole group of N columns, then
// group.template operator()<1>(c) for the columns left over: the same body.
template <int N, typename Group>
SW_LANES_INLINE void WalkColumns(int32_t cols, const Group& group) {
  int32_t c = 0;
  if constexpr (N > 1) {
    for (; cols - c >= N; c += N) group.template operator()<N>(c);
  }
  for (; c < cols; ++c) group.template operator()<1>(c);
}

// Row functions are flattened: every call in them, the standard library's
// per-register pieces of the wider lanes included, is inlined, so that a
// lane group's values stay in registers.
template <WhiteNoise Kind, int N>
SW_FLATTEN void WhiteNoiseRow(const RenderContext& context, const Pixel8* in, Pixel8* out, int32_t cols,
                   uint32_t hy) {
  const int32_t origin_x = context.host_input->origin_x;
  WalkColumns<N>(cols, [&]<int M>(int32_t c) {
    // Taken whole before anything is written, so the alpha survives even if
    // a host hands the same image as input and output.
    const Words<M> source = LoadPixels<M>(in + c);
    const Words<M> hx = CoordinateHash(Iota<M>(c), origin_x);
    StorePixels(out + c, WhiteNoisePixels<Kind, M>(context, source, hx, Words<M>(hy)));
  });
}

template <int N>
SW_FLATTEN void GrainNoiseRow(const RenderContext& context, const Pixel8* /*in*/, Pixel8* out, int32_t cols,
                   uint32_t hy) {
  const int32_t origin_x = context.host_input->origin_x;
  WalkColumns<N>(cols, [&]<int M>(int32_t c) {
    const Words<M> hx = CoordinateHash(Iota<M>(c), origin_x);
    StorePixels(out + c, GrainNoisePixels<M>(context, hx, Words<M>(hy)));
  });
}

template <int N>
SW_FLATTEN void GrainCombineRow(const RenderContext& context, const Pixel8* in, Pixel8* out, int32_t cols,
                     uint32_t hy) {
  const int32_t origin_x = context.host_input->origin_x;
  WalkColumns<N>(cols, [&]<int M>(int32_t c) {
    const Words<M> source = LoadPixels<M>(in + c);
    const Words<M> noise = LoadPixels<M>(out + c);
    const Words<M> hx = CoordinateHash(Iota<M>(c), origin_x);
    StorePixels(out + c, GrainCombinePixels<M>(context, source, noise, hx, Words<M>(hy)));
  });
}

template <int N>
inline constexpr NoiseRows kNoiseRowsOfWidth{
    &WhiteNoiseRow<WhiteNoise::Uniform, N>,
    &WhiteNoiseRow<WhiteNoise::Squared, N>,
    &GrainNoiseRow<N>,
    &GrainCombineRow<N>,
};

}  // namespace SW_ISA_NAMESPACE
}  // namespace speckwell
