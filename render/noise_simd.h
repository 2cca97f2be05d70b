// The per-pixel bodies of modes 1 to 3 over N lanes, and the row loops that
// run them. The kernels (uniform.cpp, grain.cpp) keep the walk: clipping,
// row addresses, row hashes and the schedule; they hand each row to a row
// function of the chosen implementation. Plain is these templates with one
// lane; the vector rows are the same templates with more lanes, compiled once
// per instruction set (noise_simd.inl).
#pragma once

#include <cstdint>

#include "core/context.h"
#include "core/hls.h"
#include "core/lanes.h"
#include "core/streams.h"
#include "interface/host_interface.h"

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

// The rows that run for a request (core/isa.h's ResolveIsa).
const NoiseRows& NoiseRowsFor(Isa requested);

inline namespace SW_ISA_NAMESPACE {

// The rows of this unit's instruction set at its vector width.
const NoiseRows& VectorNoiseRows();

enum class WhiteNoise { Uniform, Squared };

// What a key stream gives each channel.
template <int N>
using ChannelQuantities = Channels<Floats<N>>;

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
SW_LANES_INLINE Floats<N> AddNoise(const Doubles<N>& blend, float amount,
                                   const Floats<N>& channel) {
  return Narrow(blend * static_cast<double>(amount) + Widen(channel));
}

// Modes 1 and 2: the blends of the pixels at column hashes hx and row hash
// hy, then the blends applied to the source pixels.
template <int N>
using WhiteNoiseBlends = Channels<Doubles<N>>;

template <WhiteNoise Kind, int N>
SW_LANES_INLINE WhiteNoiseBlends<N> BlendWhiteNoise(const RenderContext& context,
                                                    const Words<N>& hx, const Words<N>& hy) {
  const SegmentLanes<N> segment(context, hx, hy);
  StreamLanes<N> first(segment.first_key, hx, hy);
  StreamLanes<N> second(segment.second_key, hx, hy);
  const ChannelQuantities<N> qa = DrawQuantities<Kind>(first);
  const ChannelQuantities<N> qb = DrawQuantities<Kind>(second);
  return WhiteNoiseBlends<N>{SegmentBlend(qa.hue, qb.hue, segment.t),
                             SegmentBlend(qa.lightness, qb.lightness, segment.t),
                             SegmentBlend(qa.saturation, qb.saturation, segment.t)};
}

template <int N>
SW_LANES_INLINE Words<N> ApplyWhiteNoise(const RenderContext& context, const Words<N>& source,
                                         const WhiteNoiseBlends<N>& blends) {
  HlsLanes<N> color = RgbToHls(source);
  color.hue = AddNoise(blends.hue, context.hue_amount, color.hue);
  color.lightness = AddNoise(blends.lightness, context.lightness_amount, color.lightness);
  color.saturation = AddNoise(blends.saturation, context.saturation_amount, color.saturation);
  return FinishPixel(color, source);
}

// A blend in [-1, 1 - 2^-14] becomes a byte in 0..254; 127 means no noise.
template <int N>
SW_LANES_INLINE Ints<N> NoiseByte(const Doubles<N>& blend) {
  return TruncateToInt32((blend + 1.0) * 127.5);
}

// Mode 3, first step: the noise image, the values the Uniform kind would add
// here before any amount: the blends, then their bytes.
template <int N>
SW_LANES_INLINE WhiteNoiseBlends<N> BlendGrainNoise(const RenderContext& context,
                                                    const Words<N>& hx, const Words<N>& hy) {
  return BlendWhiteNoise<WhiteNoise::Uniform, N>(context, hx, hy);
}

template <int N>
SW_LANES_INLINE Words<N> GrainNoisePixels(const WhiteNoiseBlends<N>& blends) {
  return PackPixels(Ints<N>(255), NoiseByte(blends.hue), NoiseByte(blends.lightness),
                    NoiseByte(blends.saturation));
}

// Mode 3, last step: the processed noise image `noise` applied to `source`,
// with the fresh values of the pixels: draws 2 to 4 of the stream of the
// fixed key. They do not move with the phase; the phase reaches the result
// only through the noise image.
template <int N>
SW_LANES_INLINE ChannelQuantities<N> FreshGrainValues(const Words<N>& hx, const Words<N>& hy) {
  StreamLanes<N> fresh(Words<N>(kGrainCombineKey), hx, hy);
  return DrawQuantities<WhiteNoise::Uniform>(fresh);
}

template <int N>
SW_LANES_INLINE Words<N> GrainCombinePixels(const RenderContext& context, const Words<N>& source,
                                            const Words<N>& noise,
                                            const ChannelQuantities<N>& fresh) {
  HlsLanes<N> color = RgbToHls(source);
  // Every byte 0..255 is taken as the host function left it; the alpha of
  // the noise image is not read. byte - 127 is exact in float, so each sum
  // is one double step rounded once to float (FloatOfDoubleSum).
  const Floats<N> hue_noise = FloatOfDoubleSum(ToFloats(RedOf(noise) - 127), fresh.hue);
  const Floats<N> lightness_noise =
      FloatOfDoubleSum(fresh.lightness, ToFloats(GreenOf(noise) - 127));
  const Floats<N> saturation_noise =
      FloatOfDoubleSum(fresh.saturation, ToFloats(BlueOf(noise) - 127));
  // In float, product and sum rounded separately (the build never contracts
  // them into a fused multiply-add).
  color.hue = hue_noise * context.hue_amount + color.hue;
  color.lightness = lightness_noise * context.lightness_amount + color.lightness;
  color.saturation = saturation_noise * context.saturation_amount + color.saturation;
  return FinishPixel(color, source);
}

// The schedule of a row. Each kind comes in two parts: Start reads what a
// lane group of M columns from column c needs and runs its chains of
// dependent integer steps (hashes and streams); Finish does the rest and
// writes the group. A State holds what Start hands to Finish, and its
// halves. Each group's pixels are read whole before anything of
// that group is written, so that a pixel's alpha survives even if a host
// hands the same image as input and output, and the combine step reads each
// noise pixel before it writes over it.
struct RowArgs {
  const RenderContext& context;
  const Pixel8* in;
  Pixel8* out;
  int32_t origin_x;
  uint32_t hy;

  template <int M>
  SW_LANES_INLINE Words<M> ColumnHashes(int32_t c) const {
    return CoordinateHash(Iota<M>(c), origin_x);
  }
};

template <WhiteNoise Kind>
struct WhiteNoiseParts {
  static constexpr bool kFinishInHalves = true;
  template <int M>
  struct State {
    Words<M> source;
    WhiteNoiseBlends<M> blends;

    template <int H>
    SW_LANES_INLINE State<M / 2> Half() const {
      return {HalfOf<H>(source), blends.template Half<H>()};
    }
  };
  template <int M>
  SW_LANES_INLINE static State<M> Start(const RowArgs& row, int32_t c) {
    return State<M>{
        LoadPixels<M>(row.in + c),
        BlendWhiteNoise<Kind, M>(row.context, row.ColumnHashes<M>(c), Words<M>(row.hy))};
  }
  template <int M>
  SW_LANES_INLINE static void Finish(const RowArgs& row, int32_t c, const State<M>& s) {
    StorePixels(row.out + c, ApplyWhiteNoise(row.context, s.source, s.blends));
  }
};

struct GrainNoiseParts {                          // does not read `in`
  static constexpr bool kFinishInHalves = false;  // no colour conversion
  template <int M>
  using State = WhiteNoiseBlends<M>;
  template <int M>
  SW_LANES_INLINE static State<M> Start(const RowArgs& row, int32_t c) {
    return BlendGrainNoise<M>(row.context, row.ColumnHashes<M>(c), Words<M>(row.hy));
  }
  template <int M>
  SW_LANES_INLINE static void Finish(const RowArgs& row, int32_t c, const State<M>& s) {
    StorePixels(row.out + c, GrainNoisePixels(s));
  }
};

struct GrainCombineParts {
  // Measured: its Start is one short stream, and the colour conversions
  // gain more from the full width's independent registers than they lose to
  // its masks.
  static constexpr bool kFinishInHalves = false;
  template <int M>
  struct State {
    Words<M> source;
    Words<M> noise;
    ChannelQuantities<M> fresh;

    template <int H>
    SW_LANES_INLINE State<M / 2> Half() const {
      return {HalfOf<H>(source), HalfOf<H>(noise), fresh.template Half<H>()};
    }
  };
  template <int M>
  SW_LANES_INLINE static State<M> Start(const RowArgs& row, int32_t c) {
    return State<M>{LoadPixels<M>(row.in + c), LoadPixels<M>(row.out + c),
                    FreshGrainValues<M>(row.ColumnHashes<M>(c), Words<M>(row.hy))};
  }
  template <int M>
  SW_LANES_INLINE static void Finish(const RowArgs& row, int32_t c, const State<M>& s) {
    StorePixels(row.out + c, GrainCombinePixels(row.context, s.source, s.noise, s.fresh));
  }
};

// Finish of M lanes. Where M lanes take more than one register (eight on
// baseline x86-64) and the kind asks for it, the colour conversions, which
// are full of masks, run on halves that fill one register each: wider lanes
// keep their masks as bits and pay to widen them for every blend. Start
// keeps the whole width, whose independent registers keep more of its long
// chains in flight.
template <typename Parts, int M, typename State>
SW_LANES_INLINE void FinishGroup(const RowArgs& row, int32_t c, const State& state) {
  constexpr int kRegisterLanes = static_cast<int>(stdx::native_simd<float>::size());
  if constexpr (M > kRegisterLanes && Parts::kFinishInHalves) {
    Parts::template Finish<M / 2>(row, c, state.template Half<0>());
    Parts::template Finish<M / 2>(row, c + M / 2, state.template Half<1>());
  } else {
    Parts::template Finish<M>(row, c, state);
  }
}

// Groups of N columns, then the columns left over one at a time through the
// same parts. With Interleave 2, two groups are started before either is
// finished: their chains run side by side, which pays where the registers
// hold both (x86-64-v3).
//
// Row functions are flattened: every call in them, the standard library's
// per-register pieces of the wider lanes included, is inlined, so that a
// lane group's values stay in registers.
template <typename Parts, int N, int Interleave>
SW_FLATTEN void NoiseRow(const RenderContext& context, const Pixel8* in, Pixel8* out, int32_t cols,
                         uint32_t hy) {
  const RowArgs row{context, in, out, context.host_input->origin_x, hy};
  int32_t c = 0;
  if constexpr (N > 1) {
    if constexpr (Interleave == 2) {
      for (; cols - c >= 2 * N; c += 2 * N) {
        const auto first = Parts::template Start<N>(row, c);
        const auto second = Parts::template Start<N>(row, c + N);
        FinishGroup<Parts, N>(row, c, first);
        FinishGroup<Parts, N>(row, c + N, second);
      }
    }
    for (; cols - c >= N; c += N) FinishGroup<Parts, N>(row, c, Parts::template Start<N>(row, c));
  }
  for (; c < cols; ++c) Parts::template Finish<1>(row, c, Parts::template Start<1>(row, c));
}

template <int N, int Interleave>
inline constexpr NoiseRows kNoiseRowsOf{
    &NoiseRow<WhiteNoiseParts<WhiteNoise::Uniform>, N, Interleave>,
    &NoiseRow<WhiteNoiseParts<WhiteNoise::Squared>, N, Interleave>,
    &NoiseRow<GrainNoiseParts, N, Interleave>,
    &NoiseRow<GrainCombineParts, N, Interleave>,
};

}  // namespace SW_ISA_NAMESPACE
}  // namespace speckwell
