// Reading the noise table as a continuous field: the lattice mapping, the
// cubic B-spline blend, the bicubic and bilinear samplers and their fractal
// sums.
//
// Written once over the lane count N (core/lanes.h): N = 1 is the plain
// path, larger N samples N points at once, one per lane, and every lane rounds
// exactly as the one-point form. Every float and double step is written out
// on its own so that the compiler neither fuses nor reorders it. The one-point
// names (float in, float out) below the templates are what the table builder,
// the tests and the plain path read.
#pragma once

#include <cstdint>

#include "core/context.h"
#include "core/lanes.h"

namespace speckwell {
inline namespace SW_ISA_NAMESPACE {

// ---------------------------------------------------------------- cubic blend

// The weights of the four-point uniform cubic B-spline at t, six times the
// basis (they sum to 6). They depend on t alone, so a sampler that blends
// several rows at the same t computes them once.
template <int N>
struct CubicWeights {
  Floats<N> w0, w1, w2, w3;
};

template <int N>
SW_LANES_INLINE CubicWeights<N> CubicBlendWeights(const Floats<N>& t) {
  const Floats<N> t2 = t * t;
  const Floats<N> t3 = t2 * t;
  const Floats<N> s = FloatOfDoubleDifference(Floats<N>(1.0f), t);  // to float(1.0 - to double(t))
  CubicWeights<N> w;
  w.w0 = (s * s) * s;
  w.w1 = (t3 * 3.0f - t2 * 6.0f) + 4.0f;
  w.w2 = ((t2 * 3.0f - t3 * 3.0f) + t * 3.0f) + 1.0f;
  w.w3 = t3;
  return w;
}

// The blend with a gain of 1.2: the weighted sum in this order, then the
// factor 0.2 (not 1/6) in double.
template <int N>
SW_LANES_INLINE Floats<N> CubicBlendWith(const CubicWeights<N>& w, const Floats<N>& p0,
                                         const Floats<N>& p1, const Floats<N>& p2,
                                         const Floats<N>& p3) {
  const Floats<N> sum = ((w.w1 * p1 + w.w0 * p0) + w.w2 * p2) + w.w3 * p3;
  return Narrow(Widen(sum) * 0.2);
}

// Four-point uniform cubic B-spline over the span p1..p2 at t in [0, 1].
template <int N>
SW_LANES_INLINE Floats<N> CubicBlend(const Floats<N>& p0, const Floats<N>& p1, const Floats<N>& p2,
                                     const Floats<N>& p3, const Floats<N>& t) {
  return CubicBlendWith(CubicBlendWeights(t), p0, p1, p2, p3);
}

// ---------------------------------------------------------------- lattice

// Table cell of lattice point (i, j): 64 * ((i ^ (j >> 6)) & 63) + ((j ^ (i >> 6)) & 63).
// The 64 x 64 table tiles the plane with a different XOR arrangement in every
// tile; the masks keep every index inside the table whatever the point.
//
// The two fields of the index occupy separate bits, so the index is the XOR of
// a part that depends on i alone and a part that depends on j alone; a sampler
// forms each part once per column and once per row of its neighbourhood.
// Lattice coordinates are unsigned words here: a step wraps modulo 2^32
// instead of overflowing, and only bits 0 to 11 reach the index, where the
// logical shift agrees with the arithmetic shift of a signed coordinate.
template <int N>
SW_LANES_INLINE Words<N> LatticeIndexOfI(const Words<N>& i) {
  return ((i & 63u) << 6) | ((i >> 6) & 63u);
}
template <int N>
SW_LANES_INLINE Words<N> LatticeIndexOfJ(const Words<N>& j) {
  return (((j >> 6) & 63u) << 6) | (j & 63u);
}
template <int N>
SW_LANES_INLINE Words<N> LatticeIndex(const Words<N>& i, const Words<N>& j) {
  return LatticeIndexOfI(i) ^ LatticeIndexOfJ(j);
}

namespace sampling_detail {

// Each lane reads the table cell of its own index (0..4095 by construction).
template <int N>
SW_LANES_INLINE Floats<N> TableAt(const NoiseTable& table, const Words<N>& index) {
  return Floats<N>([&](auto k) { return table.cells[index[k]]; });
}
// The same for the indices columns[k] ^ row, with one row part for all lanes.
template <int N>
SW_LANES_INLINE Floats<N> TableAt(const NoiseTable& table, const Words<N>& columns, uint32_t row) {
  return Floats<N>([&](auto k) { return table.cells[columns[k] ^ row]; });
}

// Largest lattice coordinate not above v: truncate, minus one below zero when
// v is not whole (the step wraps for the INT32_MIN of a value that does not fit).
template <int N>
SW_LANES_INLINE Ints<N> FloorToLattice(const Floats<N>& v) {
  const Ints<N> t = TruncateToInt32(v);
  const auto below = v < 0.0f && v != ToFloats(t);
  const Words<N> w = ToWords(t);
  return ToInts(Choose(
      below, [&]() SW_LAMBDA_INLINE { return Words<N>(w - 1u); },
      [&]() SW_LAMBDA_INLINE { return w; }));
}

// Brings a coordinate into [0, 65536] in double. 65536 is a multiple of the
// field's period of 4096, so the wrap does not move the field.
template <int N>
SW_LANES_INLINE Floats<N> WrapCubicCoordinate(const Floats<N>& x) {
  const Doubles<N> d = Widen(x);
  const Ints<N> q = TruncateToInt32(d * 1.52587890625e-05);
  const Doubles<N> w = d - ToDoubles(q) * 65536.0;
  return Narrow(Choose(
      w < 0.0, [&]() SW_LAMBDA_INLINE { return Doubles<N>(w + 65536.0); },
      [&]() SW_LAMBDA_INLINE { return w; }));
}

// Smoothstep weight of a fraction, in double.
template <int N>
SW_LANES_INLINE Floats<N> SmoothWeight(const Floats<N>& f) {
  const Doubles<N> d = Widen(f);
  const Floats<N> s = Narrow((3.0 - (d + d)) * (d * d));
  // f compares with 0 and 1 as its exact double does; the lanes outside
  // [0, 1] take the bound in place of the formula's value.
  return Choose(
      f < 0.0f || f > 1.0f,
      [&]() SW_LAMBDA_INLINE { return Select(f < 0.0f, Floats<N>(0.0f), Floats<N>(1.0f)); },
      [&]() SW_LAMBDA_INLINE { return s; });
}

// r0 blended with r1 by the fraction f of the second axis: the product r1 * f
// in float, everything else in double.
template <int N>
SW_LANES_INLINE Floats<N> BlendRows(const Floats<N>& r0, const Floats<N>& r1, const Floats<N>& f) {
  const Floats<N> r1f = r1 * f;
  return Narrow(Widen(r0) * (1.0 - Widen(f)) + Widen(r1f));
}

}  // namespace sampling_detail

// ---------------------------------------------------------------- samplers

// The first coordinate of a lattice point picks the table row, the second the
// column; the index parts of the two differ (LatticeIndexOfI, LatticeIndexOfJ).
enum class LatticeAxis { I, J };

// One axis of the cubic neighbourhood of a coordinate: the blend weights of
// its fraction and the index parts of the four lattice lines floor - 1 to
// floor + 2. The coordinate is first wrapped into [0, 65536].
template <int N>
struct CubicAxis {
  CubicWeights<N> weights;
  Words<N> lines[4];
};

// The same before the lines are turned into index parts: the weights and
// the first of the four lattice lines, floor - 1 (modulo 2^32).
template <int N>
struct CubicSpan {
  CubicWeights<N> weights;
  Words<N> first;
};

// From the wrapped coordinate and its floor.
template <int N>
SW_LANES_INLINE CubicSpan<N> CubicSpanOf(const Floats<N>& wrapped, const Ints<N>& floor) {
  const Floats<N> fraction = wrapped - ToFloats(floor);
  return CubicSpan<N>{CubicBlendWeights(fraction), ToWords(floor) - 1u};
}

template <int N>
SW_LANES_INLINE CubicSpan<N> CubicSpanAt(const Floats<N>& coordinate) {
  using namespace sampling_detail;
  if constexpr (N > 1) {
    // Strictly between -65536 and 65536 the wrap's quotient truncates to 0,
    // so w is d itself and only a negative one gets 65536 added: a double sum
    // of two floats rounded to float, which is the float sum
    // (FloatOfDoubleSum). The result lies in [0, 65536], where truncation is
    // the floor. Groups of such lanes, all of a real frame's, skip the double
    // steps and the floor's tests.
    if (stdx::all_of(coordinate > -65536.0f && coordinate < 65536.0f)) {
      const Floats<N> w =
          Select(coordinate < 0.0f, FloatOfDoubleSum(coordinate, Floats<N>(65536.0f)), coordinate);
      return CubicSpanOf(w, ConvertLanes<int32_t>(w));
    }
  }
  const Floats<N> w = WrapCubicCoordinate(coordinate);
  return CubicSpanOf(w, FloorToLattice(w));
}

template <LatticeAxis A, int N>
SW_LANES_INLINE CubicAxis<N> CubicAxisOf(const CubicSpan<N>& span) {
  CubicAxis<N> axis;
  axis.weights = span.weights;
  for (uint32_t k = 0; k < 4; ++k) {
    const Words<N> line = span.first + k;
    if constexpr (A == LatticeAxis::I) {
      axis.lines[k] = LatticeIndexOfI(line);
    } else {
      axis.lines[k] = LatticeIndexOfJ(line);
    }
  }
  return axis;
}

template <LatticeAxis A, int N>
SW_LANES_INLINE CubicAxis<N> CubicAxisAt(const Floats<N>& coordinate) {
  return CubicAxisOf<A>(CubicSpanAt(coordinate));
}

// Bicubic B-spline over the 4 x 4 lattice points of the two axes: four row
// blends across x (all at the same fraction, so with the same weights), then
// one blend of the rows across y. The y axis has either a value per lane
// (M = N) or one value for all lanes (M = 1), as along a row of the kernels.
template <int N, int M>
SW_LANES_INLINE Floats<N> SampleCubicAt(const CubicAxis<N>& x, const CubicAxis<M>& y,
                                        const NoiseTable& table) {
  static_assert(M == N || M == 1);
  using sampling_detail::TableAt;
  Floats<N> rows[4];
  for (int k = 0; k < 4; ++k) {
    if constexpr (M == 1 && N > 1) {
      const uint32_t row = y.lines[k][0];
      rows[k] = CubicBlendWith(x.weights, TableAt(table, x.lines[0], row),
                               TableAt(table, x.lines[1], row), TableAt(table, x.lines[2], row),
                               TableAt(table, x.lines[3], row));
    } else {
      const Words<N>& row = y.lines[k];
      rows[k] = CubicBlendWith(x.weights, TableAt(table, x.lines[0] ^ row),
                               TableAt(table, x.lines[1] ^ row), TableAt(table, x.lines[2] ^ row),
                               TableAt(table, x.lines[3] ^ row));
    }
  }
  if constexpr (M == 1 && N > 1) {
    const CubicWeights<N> across{y.weights.w0[0], y.weights.w1[0], y.weights.w2[0],
                                 y.weights.w3[0]};
    return CubicBlendWith(across, rows[0], rows[1], rows[2], rows[3]);
  } else {
    return CubicBlendWith(y.weights, rows[0], rows[1], rows[2], rows[3]);
  }
}

// Bicubic B-spline over the 4 x 4 lattice points around (x, y).
template <int N>
SW_LANES_INLINE Floats<N> SampleCubic(const Floats<N>& x, const Floats<N>& y,
                                      const NoiseTable& table) {
  return SampleCubicAt(CubicAxisAt<LatticeAxis::I>(x), CubicAxisAt<LatticeAxis::J>(y), table);
}

// The 2 x 2 lattice points around (x, y), blended with the weights
// weight(fraction) along both axes. The weighted sum of a row is two float
// products and a float sum, whose order does not matter (each step rounds
// once, and both are commutative); the rows are blended by BlendRows.
template <int N, typename Weight>
SW_LANES_INLINE Floats<N> SampleBilinear(const Floats<N>& x, const Floats<N>& y,
                                         const NoiseTable& table, const Weight& weight) {
  using namespace sampling_detail;
  const Ints<N> ix = FloorToLattice(x);
  const Floats<N> fx = x - ToFloats(ix);
  const Ints<N> iy = FloorToLattice(y);
  const Floats<N> fy = y - ToFloats(iy);
  const Words<N> col0 = LatticeIndexOfI(ToWords(ix));
  const Words<N> col1 = LatticeIndexOfI(ToWords(ix) + 1u);
  const Words<N> row0 = LatticeIndexOfJ(ToWords(iy));
  const Words<N> row1 = LatticeIndexOfJ(ToWords(iy) + 1u);
  const Floats<N> wx = weight(fx);
  const Floats<N> wy = weight(fy);
  const Floats<N> gx =
      FloatOfDoubleDifference(Floats<N>(1.0f), wx);  // to float(1.0 - to double(wx))
  const Floats<N> r0 = wx * TableAt(table, col1 ^ row0) + gx * TableAt(table, col0 ^ row0);
  const Floats<N> r1 = wx * TableAt(table, col1 ^ row1) + gx * TableAt(table, col0 ^ row1);
  return BlendRows(r0, r1, wy);
}

// Bilinear: the fractions are the weights.
template <int N>
SW_LANES_INLINE Floats<N> SampleLinear(const Floats<N>& x, const Floats<N>& y,
                                       const NoiseTable& table) {
  return SampleBilinear(x, y, table, [](const Floats<N>& f) SW_LAMBDA_INLINE { return f; });
}

// As SampleLinear, with smoothstep weights.
template <int N>
SW_LANES_INLINE Floats<N> SampleSmooth(const Floats<N>& x, const Floats<N>& y,
                                       const NoiseTable& table) {
  return SampleBilinear(x, y, table, [](const Floats<N>& f) SW_LAMBDA_INLINE {
    return sampling_detail::SmoothWeight(f);
  });
}

// ---------------------------------------------------------------- fractal sums

// The octave loop of every fractal sum: amplitude 0.5 falling by x0.693 per
// octave, the terms summed in float in octave order. sample(k) is the sampler
// at the coordinates scaled k + 1 times by 1.713 (cumulatively, so the first
// octave already runs at 1.713 times the input frequency).
template <int N, typename SampleOctave>
SW_LANES_INLINE Floats<N> OctaveSum(int32_t octaves, const SampleOctave& sample) {
  float amplitude = 0.5f;
  Floats<N> sum = 0.0f;
  for (int32_t k = 0; k < octaves; ++k) {
    const Floats<N> term = sample(k) * amplitude;
    amplitude = amplitude * 0.693f;
    sum = sum + term;
  }
  return sum;
}

// The fractal sum of a sampler: sample(u, v) at the coordinates scaled by
// 1.713 once more for every octave. Turned reads the plane turned by 45
// degrees (and scaled by sqrt 2), which hides the lattice's axes: the
// bilinear and smoothstep sums do, the cubic one reads it unturned. Octaves
// below 1 give 0.
template <bool Turned, int N, typename Sample>
SW_LANES_INLINE Floats<N> FractalSum(const Floats<N>& x, const Floats<N>& y, int32_t octaves,
                                     const Sample& sample) {
  Floats<N> u = x;
  Floats<N> v = y;
  if constexpr (Turned) {
    u = x - y;
    v = x + y;
  }
  return OctaveSum<N>(octaves, [&](int32_t) {
    u = u * 1.713f;
    v = v * 1.713f;
    return sample(u, v);
  });
}

template <int N>
SW_LANES_INLINE Floats<N> FractalLinear(const Floats<N>& x, const Floats<N>& y, int32_t octaves,
                                        const NoiseTable& table) {
  return FractalSum<true>(x, y, octaves,
                          [&](const Floats<N>& u, const Floats<N>& v)
                              SW_LAMBDA_INLINE { return SampleLinear(u, v, table); });
}

template <int N>
SW_LANES_INLINE Floats<N> FractalSmooth(const Floats<N>& x, const Floats<N>& y, int32_t octaves,
                                        const NoiseTable& table) {
  return FractalSum<true>(x, y, octaves,
                          [&](const Floats<N>& u, const Floats<N>& v)
                              SW_LAMBDA_INLINE { return SampleSmooth(u, v, table); });
}

template <int N>
SW_LANES_INLINE Floats<N> FractalCubic(const Floats<N>& x, const Floats<N>& y, int32_t octaves,
                                       const NoiseTable& table) {
  return FractalSum<false>(x, y, octaves,
                           [&](const Floats<N>& u, const Floats<N>& v)
                               SW_LAMBDA_INLINE { return SampleCubic(u, v, table); });
}

// ---------------------------------------------------------------- along a row

// The table read by columns (TransposeNoiseTable): cell LatticeIndex(j, i)
// holds the table's cell LatticeIndex(i, j). With j fixed, the columns
// i = B .. B + 7 of a block that starts at a multiple of 8 then lie in the
// eight cells from (LatticeIndexOfJ(B) ^ LatticeIndexOfI(j)) & ~7 on, column i
// at position (i ^ LatticeIndexOfI(j)) & 7: one register load per block.

// SampleCubicAt for lanes whose sixteen points read only the columns of
// Blocks blocks from `block0` on (a multiple of 8): the rows of the
// neighbourhood are loaded block by block from the table read by columns and
// each lane takes its four points out of them by permuting. The blends are
// those of SampleCubicAt, on the same values.
template <int Blocks, int N>
SW_LANES_INLINE Floats<N> SampleCubicFromBlocks(const CubicSpan<N>& x, uint32_t block0,
                                                const CubicAxis<1>& y,
                                                const uint32_t (&rows_by_column)[4],
                                                const NoiseTable& columns) {
  Words<N> column[4];
  // past[m][b]: the lanes whose column m lies in block b or a later one.
  typename Words<N>::mask_type past[4][Blocks];
  SW_UNROLL for (uint32_t m = 0; m < 4; ++m) {
    column[m] = x.first + m;
    const Words<N> offset = column[m] - block0;
    SW_UNROLL for (int b = 1; b < Blocks; ++b) past[m][b] =
        offset >= Words<N>(8u * static_cast<uint32_t>(b));
  }
  Floats<N> rows[4];
  SW_UNROLL for (int k = 0; k < 4; ++k) {
    const uint32_t row = rows_by_column[k];
    Floats<N> block[Blocks];
    SW_UNROLL for (int b = 0; b < Blocks; ++b) {
      const uint32_t start = (((block0 + 8u * static_cast<uint32_t>(b)) & 4095u) ^ row) & ~7u;
      block[b] = Floats<N>(columns.cells + start, stdx::element_aligned);
    }
    Floats<N> p[4];
    SW_UNROLL for (int m = 0; m < 4; ++m) {
      const Words<N> position = column[m] ^ row;  // its low three bits
      p[m] = PermuteLanes(block[0], position);
      SW_UNROLL for (int b = 1; b < Blocks; ++b) p[m] =
          Select(past[m][b], PermuteLanes(block[b], position), p[m]);
    }
    rows[k] = CubicBlendWith(x.weights, p[0], p[1], p[2], p[3]);
  }
  const CubicWeights<N> across{y.weights.w0[0], y.weights.w1[0], y.weights.w2[0], y.weights.w3[0]};
  return CubicBlendWith(across, rows[0], rows[1], rows[2], rows[3]);
}

// SampleCubicAt with one y for all lanes. Along a row neighbouring lanes
// share most of their lattice columns: when all of them fall within four
// blocks of 8 columns (and the permute is one instruction), the values come
// from block loads; otherwise each point is read on its own.
template <int N>
SW_LANES_INLINE Floats<N> SampleCubicAlong(const CubicSpan<N>& x, const CubicAxis<1>& y,
                                           const uint32_t (&rows_by_column)[4],
                                           const NoiseTable& table, const NoiseTable& columns) {
  if constexpr (kOneInstructionPermute<N>) {
    const int32_t lo = stdx::hmin(ToInts(x.first).simd());
    const int32_t hi = stdx::hmax(ToInts(x.first).simd());
    const uint32_t spread = static_cast<uint32_t>(hi) - static_cast<uint32_t>(lo);
    if (spread < 32u) {
      const uint32_t block0 = static_cast<uint32_t>(lo) & ~7u;
      // From the start of the first block to the last column of any lane.
      const uint32_t reach = spread + (static_cast<uint32_t>(lo) & 7u) + 3u;
      if (reach < 8u) return SampleCubicFromBlocks<1>(x, block0, y, rows_by_column, columns);
      if (reach < 16u) return SampleCubicFromBlocks<2>(x, block0, y, rows_by_column, columns);
      if (reach < 24u) return SampleCubicFromBlocks<3>(x, block0, y, rows_by_column, columns);
      if (reach < 32u) return SampleCubicFromBlocks<4>(x, block0, y, rows_by_column, columns);
    }
  }
  return SampleCubicAt(CubicAxisOf<LatticeAxis::I>(x), y, table);
}

// FractalCubic along a line of constant y, as the kernels walk a row: the
// y axes of all octaves are formed once for the row (the same float steps as
// FractalCubic takes for that y), then each point only forms its x axes. The
// y axes hold one value for all lanes; beside each line's index part is its
// part in the table read by columns.
template <int32_t Octaves>
struct FractalCubicRow {
  CubicAxis<1> y[Octaves];
  uint32_t rows_by_column[Octaves][4];
};

template <int32_t Octaves>
SW_LANES_INLINE FractalCubicRow<Octaves> FractalCubicRowAt(float y) {
  FractalCubicRow<Octaves> row;
  float v = y;
  for (int32_t k = 0; k < Octaves; ++k) {
    v = v * 1.713f;
    row.y[k] = CubicAxisAt<LatticeAxis::J>(Floats<1>(v));
    // The index part of a line of the second axis is the line's low 12 bits,
    // so it stands for the line as a first coordinate as well.
    for (int m = 0; m < 4; ++m) row.rows_by_column[k][m] = LatticeIndexOfI(row.y[k].lines[m])[0];
  }
  return row;
}

// `columns` is `table` read by columns (TransposeNoiseTable).
template <int N, int32_t Octaves>
SW_LANES_INLINE Floats<N> FractalCubicAlong(const FractalCubicRow<Octaves>& row, const Floats<N>& x,
                                            const NoiseTable& table, const NoiseTable& columns) {
  Floats<N> u = x;
  return OctaveSum<N>(Octaves, [&](int32_t k) SW_LAMBDA_INLINE {
    u = u * 1.713f;
    return SampleCubicAlong(CubicSpanAt(u), row.y[k], row.rows_by_column[k], table, columns);
  });
}

// ---------------------------------------------------------------- one point

SW_LANES_INLINE float CubicBlend(float p0, float p1, float p2, float p3, float t) {
  return CubicBlend<1>(p0, p1, p2, p3, t)[0];
}

SW_LANES_INLINE int32_t LatticeIndex(int32_t i, int32_t j) {
  return static_cast<int32_t>(
      LatticeIndex<1>(static_cast<uint32_t>(i), static_cast<uint32_t>(j))[0]);
}

namespace sampling_detail {
SW_LANES_INLINE float WrapCubicCoordinate(float x) { return WrapCubicCoordinate<1>(x)[0]; }
}  // namespace sampling_detail

SW_LANES_INLINE float SampleCubic(float x, float y, const NoiseTable& table) {
  return SampleCubic<1>(x, y, table)[0];
}
SW_LANES_INLINE float SampleLinear(float x, float y, const NoiseTable& table) {
  return SampleLinear<1>(x, y, table)[0];
}
SW_LANES_INLINE float SampleSmooth(float x, float y, const NoiseTable& table) {
  return SampleSmooth<1>(x, y, table)[0];
}

SW_LANES_INLINE float FractalLinear(float x, float y, int32_t octaves, const NoiseTable& table) {
  return FractalLinear<1>(x, y, octaves, table)[0];
}
SW_LANES_INLINE float FractalSmooth(float x, float y, int32_t octaves, const NoiseTable& table) {
  return FractalSmooth<1>(x, y, octaves, table)[0];
}
SW_LANES_INLINE float FractalCubic(float x, float y, int32_t octaves, const NoiseTable& table) {
  return FractalCubic<1>(x, y, octaves, table)[0];
}

}  // namespace SW_ISA_NAMESPACE
}  // namespace speckwell
