// The per-pixel body of the coherent kinds (modes 4 to 7) over N lanes, and
// the row loops that run it. The kernels (kernels.cpp) keep the walk: its size
// and centre, clipping, row addresses and the schedule; they hand each row to
// a row function of the chosen implementation. Plain is these templates with
// one lane; the vector rows are the same templates with more lanes, compiled
// once per instruction set (coherent_simd.inl).
#pragma once

#include <cstdint>
#include <cstring>

#include "coherent/sampling.h"
#include "core/context.h"
#include "core/hls.h"
#include "core/lanes.h"
#include "interface/host_interface.h"

namespace speckwell {

// What every row of a coherent walk shares, formed once per render.
struct CoherentWalk {
  const NoiseTable* table;
  const NoiseTable* columns;  // the table read by columns (TransposeNoiseTable)
  int32_t cols;               // pixels per row, already clipped to both layers
  int32_t origin_x;
  int32_t origin_y;
  float cx;  // centre of the whole walk, clipped or not
  float cy;
  float scale;  // grain_scale
  float hue_amount;
  float lightness_amount;
  float saturation_amount;
  // A channel whose amount compares equal to 0 (either sign) gets no noise.
  bool noisy_hue;
  bool noisy_lightness;
  bool noisy_saturation;
};

// Row `row` of the walk: columns 0 to walk.cols - 1 from `in` to `out`.
using CoherentRowFunction = void (*)(const CoherentWalk& walk, int32_t row, const Pixel8* in,
                                     Pixel8* out);

struct CoherentRows {
  CoherentRowFunction linear;
  CoherentRowFunction smooth;
  CoherentRowFunction cubic;
  CoherentRowFunction coarse;
};

// The rows that run for a request (core/isa.h's ResolveIsa).
const CoherentRows& CoherentRowsFor(Isa requested);

inline namespace SW_ISA_NAMESPACE {

// The rows of this unit's instruction set at its vector width.
const CoherentRows& VectorCoherentRows();

namespace coherent_detail {

// Position relative to the host's origin, taken modulo 2^32 so that no origin
// can overflow; every real frame is far inside the range.
SW_LANES_INLINE float Relative(int32_t position, int32_t origin) {
  return static_cast<float>(
      static_cast<int32_t>(static_cast<uint32_t>(position) - static_cast<uint32_t>(origin)));
}

template <int N>
SW_LANES_INLINE Floats<N> RelativeColumns(int32_t first, int32_t origin) {
  const Words<N> relative =
      ToWords(Iota<N>(0)) + (static_cast<uint32_t>(first) - static_cast<uint32_t>(origin));
  return ToFloats(ToInts(relative));
}

enum class CoherentKind { Linear, Smooth, Cubic, Coarse };

// The noise field F of a kind, read along one row at the row's y for one
// channel. The cubic kinds form what depends on y alone once per row.
template <CoherentKind Kind, int N>
struct ChannelField {
  static constexpr int32_t kOctaves = Kind == CoherentKind::Coarse ? 2 : 3;
  static constexpr bool kCubic = Kind == CoherentKind::Cubic || Kind == CoherentKind::Coarse;

  float y = 0.0f;
  FractalCubicRow<kOctaves> row{};

  void Start(float row_y) {
    y = row_y;
    if constexpr (kCubic) row = FractalCubicRowAt<kOctaves>(row_y);
  }

  // One function per channel, with every lane operation inlined into it
  // (flatten): inlined into the row as well, the row grows past the size up
  // to which the compiler inlines the library's lane operations, and they
  // become calls.
  [[gnu::noinline]] SW_FLATTEN Floats<N> At(const Floats<N>& x, const CoherentWalk& walk) const {
    const NoiseTable& table = *walk.table;
    if constexpr (Kind == CoherentKind::Linear)
      return FractalLinear<N>(x, Floats<N>(y), kOctaves, table);
    if constexpr (Kind == CoherentKind::Smooth)
      return FractalSmooth<N>(x, Floats<N>(y), kOctaves, table);
    if constexpr (kCubic) return FractalCubicAlong(row, x, table, *walk.columns);
  }
};

// The N pixels `source` at columns first .. first + N - 1 of a row whose
// fields have been started. A pixel with alpha 0 keeps its four bytes.
template <CoherentKind Kind, int N>
SW_LANES_INLINE Words<N> CoherentPixels(const CoherentWalk& walk, const ChannelField<Kind, N>& hue,
                                        const ChannelField<Kind, N>& lightness,
                                        const ChannelField<Kind, N>& saturation, int32_t first,
                                        const Words<N>& source) {
  const auto transparent = AlphaOf(source) == 0;
  // Lanes are computed whole; a group of transparent pixels only costs the copy.
  if (stdx::all_of(transparent)) return source;
  const Floats<N> x = (RelativeColumns<N>(first, walk.origin_x) - walk.cx) * walk.scale;
  HlsLanes<N> color = RgbToHls(source);
  // Each channel reads the field at its own displacement, so the three vary
  // independently.
  if (walk.noisy_hue) color.hue = color.hue + hue.At(x, walk) * walk.hue_amount;
  if (walk.noisy_lightness)
    color.lightness = color.lightness + lightness.At(x + 17.0f, walk) * walk.lightness_amount;
  if (walk.noisy_saturation)
    color.saturation = color.saturation + saturation.At(x - 43.0f, walk) * walk.saturation_amount;
  return Select(transparent, source, FinishPixel(color, source));
}

// Flattened for the same reason as ChannelField::At, which it calls.
template <CoherentKind Kind, int N>
SW_FLATTEN void CoherentRow(const CoherentWalk& walk, int32_t row, const Pixel8* in, Pixel8* out) {
  const float y = (Relative(row, walk.origin_y) - walk.cy) * walk.scale;
  ChannelField<Kind, N> hue, lightness, saturation;
  if (walk.noisy_hue) hue.Start(y);
  if (walk.noisy_lightness) lightness.Start(y - 37.0f);
  if (walk.noisy_saturation) saturation.Start(y + 27.0f);

  const int32_t cols = walk.cols;
  int32_t c = 0;
  // Each group is loaded whole before anything is written, so the alpha
  // survives even if a host hands the same image as input and output.
  for (; cols - c >= N; c += N) {
    StorePixels(out + c,
                CoherentPixels(walk, hue, lightness, saturation, c, LoadPixels<N>(in + c)));
  }
  if (c < cols) {
    // The last pixels of the row in a group of their own; the lanes past the
    // row hold alpha 0 and are not stored.
    const size_t bytes = static_cast<size_t>(cols - c) * sizeof(Pixel8);
    uint32_t words[N] = {};
    std::memcpy(words, in + c, bytes);
    const Words<N> result =
        CoherentPixels(walk, hue, lightness, saturation, c, Words<N>(words, stdx::element_aligned));
    result.copy_to(words, stdx::element_aligned);
    std::memcpy(out + c, words, bytes);
  }
}

template <int N>
inline constexpr CoherentRows kCoherentRowsOfWidth{
    &CoherentRow<CoherentKind::Linear, N>,
    &CoherentRow<CoherentKind::Smooth, N>,
    &CoherentRow<CoherentKind::Cubic, N>,
    &CoherentRow<CoherentKind::Coarse, N>,
};

}  // namespace coherent_detail
}  // namespace SW_ISA_NAMESPACE
}  // namespace speckwell
