// Reading the noise table as a continuous field: the lattice mapping, the
// cubic B-spline blend, the three samplers and their fractal sums.
//
// Inline because the coherent kernels call them up to nine times per pixel.
// Every float and double step is written out on its own so that the compiler
// neither fuses nor reorders it; the results are bit-exact.
#pragma once

#include <cstdint>

#include "render/context.h"
#include "render/numeric.h"

namespace speckwell {

// Four-point uniform cubic B-spline over the span p1..p2 at t in [0, 1],
// with a gain of 1.2 (the weights sum to 6, the final factor is 0.2).
inline float CubicBlend(float p0, float p1, float p2, float p3, float t) {
  const float t2 = t * t;
  const float t3 = t2 * t;
  const float s = static_cast<float>(1.0 - static_cast<double>(t));
  const float w0 = (s * s) * s;
  const float w1 = (t3 * 3.0f - t2 * 6.0f) + 4.0f;
  const float w2 = ((t2 * 3.0f - t3 * 3.0f) + t * 3.0f) + 1.0f;
  const float w3 = t3;
  const float sum = ((w1 * p1 + w0 * p0) + w2 * p2) + w3 * p3;
  return static_cast<float>(static_cast<double>(sum) * 0.2);
}

// Table cell of lattice point (i, j). The 64 x 64 table tiles the plane with a
// different XOR arrangement in every tile; the mask keeps every index inside
// the table whatever the point, so no bounds check is needed.
inline int32_t LatticeIndex(int32_t i, int32_t j) {
  return 64 * ((i ^ (j >> 6)) & 63) + ((j ^ (i >> 6)) & 63);
}

namespace sampling_detail {

// i + d on the 32-bit lattice. Wraps instead of overflowing, so a coordinate
// at the end of the integer range stays defined; the kernels never get there.
inline int32_t LatticeStep(int32_t i, int32_t d) {
  return static_cast<int32_t>(static_cast<uint32_t>(i) + static_cast<uint32_t>(d));
}

// Largest lattice coordinate not above v: truncate, minus one below zero when
// v is not whole.
inline int32_t FloorToLattice(float v) {
  const int32_t t = TruncateToInt32(v);
  if (v < 0.0f && v != static_cast<float>(t)) return LatticeStep(t, -1);
  return t;
}

// Brings a coordinate into [0, 65536] in double. 65536 is a multiple of the
// field's period of 4096, so the wrap does not move the field.
inline float WrapCubicCoordinate(float x) {
  const double d = static_cast<double>(x);
  const int32_t q = TruncateToInt32(d * 1.52587890625e-05);
  double w = d - static_cast<double>(q) * 65536.0;
  if (w < 0.0) w = w + 65536.0;
  return static_cast<float>(w);
}

inline float TableAt(const NoiseTable& table, int32_t i, int32_t j) {
  return table.cells[LatticeIndex(i, j)];
}

// Smoothstep weight of a fraction, in double.
inline float SmoothWeight(float f) {
  const double d = static_cast<double>(f);
  if (d < 0.0) return 0.0f;
  if (d > 1.0) return 1.0f;
  return static_cast<float>((3.0 - (d + d)) * (d * d));
}

}  // namespace sampling_detail

// Bicubic B-spline over the 4 x 4 lattice points around (x, y).
inline float SampleCubic(float x, float y, const NoiseTable& table) {
  using namespace sampling_detail;
  const float wx = WrapCubicCoordinate(x);
  const float wy = WrapCubicCoordinate(y);
  const int32_t ix = FloorToLattice(wx);
  const float fx = wx - static_cast<float>(ix);
  const int32_t iy = FloorToLattice(wy);
  const float fy = wy - static_cast<float>(iy);
  const int32_t x0 = LatticeStep(ix, -1);
  const int32_t x2 = LatticeStep(ix, 1);
  const int32_t x3 = LatticeStep(ix, 2);
  float rows[4];
  for (int32_t k = 0; k < 4; ++k) {
    const int32_t j = LatticeStep(iy, k - 1);
    rows[k] = CubicBlend(TableAt(table, x0, j), TableAt(table, ix, j), TableAt(table, x2, j),
                         TableAt(table, x3, j), fx);
  }
  return CubicBlend(rows[0], rows[1], rows[2], rows[3], fy);
}

// Bilinear over the 2 x 2 lattice points around (x, y).
inline float SampleLinear(float x, float y, const NoiseTable& table) {
  using namespace sampling_detail;
  const int32_t ix = FloorToLattice(x);
  const float fx = x - static_cast<float>(ix);
  const int32_t iy = FloorToLattice(y);
  const float fy = y - static_cast<float>(iy);
  const int32_t ix1 = LatticeStep(ix, 1);
  const int32_t iy1 = LatticeStep(iy, 1);
  const float gx = static_cast<float>(1.0 - static_cast<double>(fx));
  const float r0 = fx * TableAt(table, ix1, iy) + gx * TableAt(table, ix, iy);
  const float r1 = fx * TableAt(table, ix1, iy1) + gx * TableAt(table, ix, iy1);
  const float r1y = r1 * fy;
  return static_cast<float>(static_cast<double>(r0) * (1.0 - static_cast<double>(fy)) +
                            static_cast<double>(r1y));
}

// As SampleLinear, with smoothstep weights.
inline float SampleSmooth(float x, float y, const NoiseTable& table) {
  using namespace sampling_detail;
  const int32_t ix = FloorToLattice(x);
  const float fx = x - static_cast<float>(ix);
  const int32_t iy = FloorToLattice(y);
  const float fy = y - static_cast<float>(iy);
  const int32_t ix1 = LatticeStep(ix, 1);
  const int32_t iy1 = LatticeStep(iy, 1);
  const float sx = SmoothWeight(fx);
  const float sy = SmoothWeight(fy);
  const float gx = static_cast<float>(1.0 - static_cast<double>(sx));
  const float r0 = gx * TableAt(table, ix, iy) + sx * TableAt(table, ix1, iy);
  const float r1 = sx * TableAt(table, ix1, iy1) + gx * TableAt(table, ix, iy1);
  const float r1y = r1 * sy;
  return static_cast<float>(static_cast<double>(r0) * (1.0 - static_cast<double>(sy)) +
                            static_cast<double>(r1y));
}

namespace sampling_detail {

// Octaves of a sampler at frequency x1.713 and amplitude x0.693 each, starting
// at amplitude 0.5; the coordinates are scaled before the first sample.
template <float (*Sample)(float, float, const NoiseTable&)>
inline float FractalSum(float u, float v, int32_t octaves, const NoiseTable& table) {
  float amplitude = 0.5f;
  float sum = 0.0f;
  for (int32_t k = 0; k < octaves; ++k) {
    u = u * 1.713f;
    v = v * 1.713f;
    const float term = Sample(u, v, table) * amplitude;
    amplitude = amplitude * 0.693f;
    sum = sum + term;
  }
  return sum;
}

}  // namespace sampling_detail

// Fractal sums of the bilinear and smoothstep samplers read the plane turned
// by 45 degrees (and scaled by sqrt 2), which hides the lattice's axes.
inline float FractalLinear(float x, float y, int32_t octaves, const NoiseTable& table) {
  if (octaves < 1) return 0.0f;
  return sampling_detail::FractalSum<SampleLinear>(x - y, x + y, octaves, table);
}

inline float FractalSmooth(float x, float y, int32_t octaves, const NoiseTable& table) {
  if (octaves < 1) return 0.0f;
  return sampling_detail::FractalSum<SampleSmooth>(x - y, x + y, octaves, table);
}

inline float FractalCubic(float x, float y, int32_t octaves, const NoiseTable& table) {
  if (octaves < 1) return 0.0f;
  return sampling_detail::FractalSum<SampleCubic>(x, y, octaves, table);
}

}  // namespace speckwell
