// The coherent kinds on the vector paths: the lattice samplers and fractal
// sums of both instruction sets against the formulas one point and one branch
// at a time, and the four kernels against the plain path on random frames
// with random parameters, for every thread count.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "coherent/coherent.h"
#include "core/isa.h"
#include "core/rows.h"
#include "support/every_isa.h"
#include "support/guarded_layer.h"
#include "support/sampling_probe.h"

namespace speckwell {
namespace {

// ---------------------------------------------------------------------------
// The formulas, one point at a time.

namespace reference {

// A C++ cast of an out-of-range value is undefined, so NaN and anything that doesn't fit is turned
// into INT32_MIN first. The lower bound is -2147483649 because truncation goes towards zero:
// -2147483648.5 still becomes -2147483648. The test is written as a negated range so that NaN,
// which fails every comparison, takes the early return.
int32_t Truncate(double v) {
  if (!(v > -2147483649.0 && v < 2147483648.0)) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}
// The lower bound is inclusive here, unlike in the double version: -2147483649 has no float of its
// own and would round to -2147483648.
int32_t Truncate(float v) {
  if (!(v >= -2147483648.0f && v < 2147483648.0f)) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}
// Adds in unsigned arithmetic so that lattice steps wrap at the ends of the 32-bit range instead
// of overflowing, which is undefined for signed integers: INT32_MAX plus 1 gives INT32_MIN.
int32_t Step(int32_t i, int32_t d) {
  return static_cast<int32_t>(static_cast<uint32_t>(i) + static_cast<uint32_t>(d));
}
// Truncates towards zero and steps down once if a negative value had a fraction: -0.3 truncates to
// 0 and becomes -1, while -2.0 stays -2. NaN and values too large for int32 give INT32_MIN; values
// too far below, such as -3e9, also differ from their truncation and so step on from INT32_MIN to
// INT32_MAX.
int32_t Floor(float v) {
  const int32_t t = Truncate(v);
  if (v < 0.0f && v != static_cast<float>(t)) return Step(t, -1);
  return t;
}
// Maps any lattice point, negative ones included, to 0..4095. Each coordinate is folded to 64 and
// xored with the tile number of the other, so adjoining tiles read the same cells in a different
// order: (1, 2) gives 64 * 1 + 2 = 66, but (65, 2), one tile over in i, gives 64 * 1 + 3 = 67.
int32_t Index(int32_t i, int32_t j) { return 64 * ((i ^ (j >> 6)) & 63) + ((j ^ (i >> 6)) & 63); }
float At(const NoiseTable& t, int32_t i, int32_t j) { return t.cells[Index(i, j)]; }

// Cubic B-spline weights without their usual division: w0 to w3 add up to 6, at t = 0 as 1, 4, 1,
// 0. With the factor 0.2 four equal inputs of 1 therefore give 1.2, not 1. The grouping of the
// terms and the places where doubles are rounded to float are part of the expected result, since
// the tests compare bits; regrouping or fusing a multiply with an add can change the last one.
float Blend(float p0, float p1, float p2, float p3, float t) {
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

// Brings a coordinate into one period of 65536; the constant is exactly 1/65536. The quotient
// truncates towards zero, so negative input leaves a negative remainder that needs one more
// period: -0.3 gives q = 0, w = -0.3 and then about 65535.7.
float Wrap(float x) {
  const double d = static_cast<double>(x);
  const int32_t q = Truncate(d * 1.52587890625e-05);
  double w = d - static_cast<double>(q) * 65536.0;
  if (w < 0.0) w = w + 65536.0;
  // Rounding to float can give exactly 65536 for input just below 0, such as -1e-6. That is
  // harmless to the lookup, because 65536 is 1024 tiles of 64 and Index folds it to the same cell
  // as 0.
  return static_cast<float>(w);
}

// Blends the 4 by 4 lattice points from one before to two after the cell, first along x within
// each row and then the four row results along y. Floor runs on the wrapped coordinates, so for
// ordinary input the fractions lie in [0, 1).
float Cubic(const NoiseTable& t, float x, float y) {
  const float wx = Wrap(x), wy = Wrap(y);
  const int32_t ix = Floor(wx), iy = Floor(wy);
  const float fx = wx - static_cast<float>(ix), fy = wy - static_cast<float>(iy);
  float rows[4];
  for (int32_t k = 0; k < 4; ++k) {
    const int32_t j = Step(iy, k - 1);
    rows[k] = Blend(At(t, Step(ix, -1), j), At(t, ix, j), At(t, Step(ix, 1), j),
                    At(t, Step(ix, 2), j), fx);
  }
  return Blend(rows[0], rows[1], rows[2], rows[3], fy);
}

// Bilinear reading without Wrap, so a coordinate beyond the 32-bit lattice goes through the
// INT32_MIN and INT32_MAX cases of Floor, and its fraction can then be far outside [0, 1).
float Linear(const NoiseTable& t, float x, float y) {
  const int32_t ix = Floor(x), iy = Floor(y);
  const float fx = x - static_cast<float>(ix), fy = y - static_cast<float>(iy);
  const float gx = static_cast<float>(1.0 - static_cast<double>(fx));
  const float r0 = fx * At(t, Step(ix, 1), iy) + gx * At(t, ix, iy);
  const float r1 = fx * At(t, Step(ix, 1), Step(iy, 1)) + gx * At(t, ix, Step(iy, 1));
  // The lower row's product is rounded to float before the sum, while the upper row's product
  // stays in double until the end. Treating both alike could change the last bit.
  const float r1y = r1 * fy;
  return static_cast<float>(static_cast<double>(r0) * (1.0 - static_cast<double>(fy)) +
                            static_cast<double>(r1y));
}

// Eases a fraction with 3f^2 - 2f^3, so 0.25 becomes 2.5 * 0.0625 = 0.15625. The clamps matter
// when Floor ran out of range and left a fraction outside 0..1. NaN fails both comparisons and
// comes out of the formula as NaN.
float Smoothstep(float f) {
  const double d = static_cast<double>(f);
  if (d < 0.0) return 0.0f;
  if (d > 1.0) return 1.0f;
  return static_cast<float>((3.0 - (d + d)) * (d * d));
}

// The same four lattice points as Linear, weighted by the eased fractions. The easing is flat at 0
// and 1, which removes the creases at the lattice lines.
float Smooth(const NoiseTable& t, float x, float y) {
  const int32_t ix = Floor(x), iy = Floor(y);
  const float fx = x - static_cast<float>(ix), fy = y - static_cast<float>(iy);
  const float sx = Smoothstep(fx), sy = Smoothstep(fy);
  const float gx = static_cast<float>(1.0 - static_cast<double>(sx));
  const float r0 = gx * At(t, ix, iy) + sx * At(t, Step(ix, 1), iy);
  const float r1 = sx * At(t, Step(ix, 1), Step(iy, 1)) + gx * At(t, ix, Step(iy, 1));
  const float r1y = r1 * sy;
  return static_cast<float>(static_cast<double>(r0) * (1.0 - static_cast<double>(sy)) +
                            static_cast<double>(r1y));
}

using Sampler = float (*)(const NoiseTable&, float, float);

// Sums octaves of a sampler. With turned set, the point is first rotated by 45 degrees and
// enlarged by the square root of 2, which takes the lattice axes off the image axes.
float Fractal(Sampler sample, bool turned, const NoiseTable& t, float x, float y, int32_t octaves) {
  if (octaves < 1) return 0.0f;
  float u = turned ? x - y : x;
  float v = turned ? x + y : y;
  float amplitude = 0.5f, sum = 0.0f;
  for (int32_t k = 0; k < octaves; ++k) {
    // The scale is applied before sampling, so even the first octave is read at 1.713 times the
    // coordinate. It is multiplied up step by step, because a precomputed power of 1.713 could
    // round differently. The amplitudes run 0.5, 0.3465, about 0.24.
    u = u * 1.713f;
    v = v * 1.713f;
    const float term = sample(t, u, v) * amplitude;
    amplitude = amplitude * 0.693f;
    sum = sum + term;
  }
  return sum;
}

}  // namespace reference

// ---------------------------------------------------------------------------
// Samplers and fractal sums on both instruction sets.

class SamplingLanes : public test::EveryIsa {
 protected:
  void SetUp() override {
    test::EveryIsa::SetUp();
    // A skip in the base SetUp returns from that function alone, so it has to be asked for here
    // before the table is built.
    if (IsSkipped()) return;
    BuildNoiseTable(0x1234u * kQuarterTurnStep, kQuarterTurnStep, 0.6180339f, *table_);
  }
  const test::SamplingProbe& Probe() const { return test::SamplingProbeFor(isa()); }
  const NoiseTable& Table() const { return *table_; }

 private:
  std::unique_ptr<NoiseTable> table_ = std::make_unique<NoiseTable>();
};

// Bit-for-bit, with every not-a-number equal to every other.
bool SameFloat(float a, float b) {
  // Comparing bits tells 0.0 from -0.0, which == would not. The second clause is needed because
  // the sign and payload of a NaN may depend on the instructions that formed it.
  return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b) ||
         (std::isnan(a) && std::isnan(b));
}

// Coordinates of every sort the samplers treat apart: ordinary ones of both
// signs, lattice lines and tile borders and a hair either side, whole and
// half values, the wrap of SampleCubic (just below 0, around 65536 and its
// multiples, -0.3 and the like), magnitudes beyond the 32-bit lattice, and
// any bit pattern at all (infinities, not-a-number, subnormals).
std::vector<float> Coordinates(std::mt19937& rng, size_t count) {
  auto real = [&](double lo, double hi) {
    return static_cast<float>(std::uniform_real_distribution<double>(lo, hi)(rng));
  };
  auto pick = [&](int32_t lo, int32_t hi) {
    return std::uniform_int_distribution<int32_t>(lo, hi)(rng);
  };
  std::vector<float> out(count);
  for (float& v : out) {
    switch (pick(0, 11)) {
      case 0:
        v = real(-100.0, 100.0);
        break;
      case 1:
        v = real(-5000.0, 5000.0);
        break;
      case 2:
        v = static_cast<float>(pick(-300, 300) * 64) + real(-1e-3, 1e-3);
        break;
      case 3:
        v = static_cast<float>(pick(-300, 300) * 64);
        break;
      case 4:
        // The next float above or below a tile border, where an error in the floor or the fraction
        // would pick the wrong tile.
        v = std::nextafter(static_cast<float>(pick(-300, 300) * 64), pick(0, 1) ? 1e9f : -1e9f);
        break;
      case 5:
        v = static_cast<float>(pick(-4, 4)) * 65536.0f + real(-2.0, 2.0);
        break;
      case 6:
        // Negative values from about -1 down to the order of -1e-12. Their wrapped value lies just
        // under 65536 and, for the smallest, rounds up to it.
        v = -real(0.0, 1.0) * std::pow(10.0f, static_cast<float>(-pick(0, 12)));
        break;
      case 7:
        v = static_cast<float>(pick(-20000, 20000)) * 0.5f;
        break;
      case 8:
        v = real(-3e9, 3e9);
        break;
      case 9:
        v = real(-1e12, 1e12);
        break;
      case 10:
        v = std::bit_cast<float>(static_cast<uint32_t>(rng()));
        break;
      default:
        v = static_cast<float>(pick(-8, 8)) * 4096.0f + real(-0.5, 0.5);
        break;
    }
  }
  return out;
}

TEST_P(SamplingLanes, CubicBlendAndLatticeIndexAsTheFormulas) {
  std::mt19937 rng(7);
  constexpr size_t n = 20000 + 5;  // a few single lanes at the end
  std::vector<float> p[4], t(n), out(n);
  for (auto& values : p) {
    values.resize(n);
    for (float& v : values) v = std::uniform_real_distribution<float>(-1.0f, 1.0f)(rng);
  }
  for (size_t k = 0; k < n; ++k)
    t[k] = k % 3 == 0 ? Coordinates(rng, 1)[0]
                      : std::uniform_real_distribution<float>(0.0f, 1.0f)(rng);
  Probe().cubic_blend(p[0].data(), p[1].data(), p[2].data(), p[3].data(), t.data(), out.data(), n);
  for (size_t k = 0; k < n; ++k)
    ASSERT_TRUE(SameFloat(out[k], reference::Blend(p[0][k], p[1][k], p[2][k], p[3][k], t[k])))
        << "t " << t[k] << " lane " << k % test::kSamplingProbeLanes;

  std::vector<int32_t> i(n), j(n), index(n);
  for (size_t k = 0; k < n; ++k) {
    // The two moduli mix the ranges over each six lanes: k = 0 has both coordinates small, k = 3
    // only j, k = 2 and 4 only i, and k = 1 and 5 take both from all 32 bits.
    i[k] = k % 2 ? static_cast<int32_t>(rng())
                 : std::uniform_int_distribution<int32_t>(-5000, 5000)(rng);
    j[k] = k % 3 ? static_cast<int32_t>(rng())
                 : std::uniform_int_distribution<int32_t>(-5000, 5000)(rng);
  }
  Probe().lattice_index(i.data(), j.data(), index.data(), n);
  for (size_t k = 0; k < n; ++k)
    ASSERT_EQ(index[k], reference::Index(i[k], j[k])) << i[k] << ',' << j[k];
}

TEST_P(SamplingLanes, SamplersAndFractalSumsAsTheFormulas) {
  std::mt19937 rng(11);
  constexpr size_t n = 30000 + 7;
  const std::vector<float> x = Coordinates(rng, n);
  const std::vector<float> y = Coordinates(rng, n);
  const NoiseTable& table = Table();
  std::vector<float> out(n);

  // Pairs a vector entry point with the formula it must match, so that one loop serves all three
  // samplers.
  struct Case {
    const char* name;
    void (*run)(const NoiseTable&, const float*, const float*, float*, size_t);
    reference::Sampler sample;
  };
  const Case samplers[] = {{"SampleCubic", Probe().sample_cubic, reference::Cubic},
                           {"SampleLinear", Probe().sample_linear, reference::Linear},
                           {"SampleSmooth", Probe().sample_smooth, reference::Smooth}};
  for (const Case& c : samplers) {
    c.run(table, x.data(), y.data(), out.data(), n);
    for (size_t k = 0; k < n; ++k)
      ASSERT_TRUE(SameFloat(out[k], c.sample(table, x[k], y[k])))
          << c.name << " at " << x[k] << ", " << y[k] << " lane " << k % test::kSamplingProbeLanes;
  }

  struct SumCase {
    const char* name;
    void (*run)(const NoiseTable&, const float*, const float*, int32_t, float*, size_t);
    reference::Sampler sample;
    bool turned;
  };
  const SumCase sums[] = {{"FractalCubic", Probe().fractal_cubic, reference::Cubic, false},
                          {"FractalLinear", Probe().fractal_linear, reference::Linear, true},
                          {"FractalSmooth", Probe().fractal_smooth, reference::Smooth, true}};
  for (const SumCase& c : sums) {
    // 0 and -1 must give a row of zeros. The buffer still holds the one-octave sums when 0 runs,
    // so a path that returned without writing would fail.
    for (int32_t octaves : {3, 2, 1, 0, -1}) {
      c.run(table, x.data(), y.data(), octaves, out.data(), n);
      for (size_t k = 0; k < n; ++k)
        ASSERT_TRUE(
            SameFloat(out[k], reference::Fractal(c.sample, c.turned, table, x[k], y[k], octaves)))
            << c.name << " octaves " << octaves << " at " << x[k] << ", " << y[k];
    }
  }
}

// The kernels read FractalCubic along a row with what depends on y formed
// once; every point must still get the per-point sum.
TEST_P(SamplingLanes, FractalCubicAlongARowIsThePerPointSum) {
  std::mt19937 rng(13);
  constexpr size_t n = 2000 + 3;
  const NoiseTable& table = Table();
  std::vector<float> out(n);
  // One y serves a whole row here, while x is unrelated from lane to lane. Neighbouring lanes
  // therefore tend to lie far apart on the lattice.
  for (float y : Coordinates(rng, 200)) {
    const std::vector<float> x = Coordinates(rng, n);
    for (int32_t octaves : {3, 2}) {
      Probe().fractal_cubic_along(table, x.data(), y, octaves, out.data(), n);
      for (size_t k = 0; k < n; ++k)
        ASSERT_TRUE(
            SameFloat(out[k], reference::Fractal(reference::Cubic, false, table, x[k], y, octaves)))
            << "octaves " << octaves << " at " << x[k] << ", " << y << " lane "
            << k % test::kSamplingProbeLanes;
    }
  }
}

// Along a real row the x of neighbouring lanes are close, and the rows read
// the lattice columns of a whole group in blocks of 8 once the group's columns
// fit in a few blocks. Rows at many pixel steps, from far below one column
// per group to several columns per lane, through the wrap at 0 and 65536 and
// across tile borders, must still give the per-point sum; the cases are
// checked to reach every number of blocks and the per-point reading too.
TEST_P(SamplingLanes, FractalCubicAlongCoherentRowsIsThePerPointSum) {
  std::mt19937 rng(17);
  const NoiseTable& table = Table();
  constexpr int32_t kLanes = test::kSamplingProbeLanes;
  // Blocks of 8 columns from the first one's block to the last column of the
  // group (0: read point by point), as the rows decide, for octave 1.713^k.
  auto blocks = [](const float* x, int32_t k) {
    // 64-bit, because the floor can be INT32_MIN or INT32_MAX, where subtracting 1 or taking the
    // difference would overflow 32 bits.
    int64_t lo = INT64_MAX, hi = INT64_MIN;
    for (int32_t lane = 0; lane < kLanes; ++lane) {
      float u = x[lane];
      // Multiplies k + 1 times, as Fractal has done by the time it samples octave k.
      for (int32_t o = 0; o <= k; ++o) u = u * 1.713f;
      const int64_t first = static_cast<int64_t>(reference::Floor(reference::Wrap(u))) - 1;
      lo = std::min(lo, first), hi = std::max(hi, first);
    }
    // Distance from the start of the block holding lo to the last column needed, which is hi + 3
    // as each point reads four columns. With lo = hi = 6 it is 0 + 6 + 3 = 9, so columns 6 to 9
    // take 9 / 8 + 1 = 2 blocks. A reach below 32 keeps the count at 4 or less, within the five
    // counters of seen.
    const int64_t reach = (hi - lo) + (lo & 7) + 3;
    return hi - lo < 32 && reach < 32 ? static_cast<int32_t>(reach / 8) + 1 : 0;
  };
  int32_t seen[5] = {};
  // Pixel steps in lattice units before the octave scale. 1/21 is the grain scale 1 / (2g + 1) at
  // g = 10, and the negative steps run the row backwards.
  const float steps[] = {1e-4f, 0.01f, 1.0f / 21.0f, 0.2f,         1.0f / 3.0f,
                         0.5f,  1.0f,  1.7f,         -1.0f / 3.0f, -1.0f};
  std::vector<float> x(1024 + 5), out(x.size());
  for (float step : steps) {
    for (int trial = 0; trial < 12; ++trial) {
      // Rows that start anywhere, at a tile border, at 0 (the wrap), and at a
      // multiple of 65536.
      const float starts[] = {
          std::uniform_real_distribution<float>(-3000.0f, 3000.0f)(rng),
          64.0f * static_cast<float>(std::uniform_int_distribution<int32_t>(-60, 60)(rng)),
          -step * static_cast<float>(std::uniform_int_distribution<int32_t>(0, 40)(rng)),
          65536.0f * static_cast<float>(std::uniform_int_distribution<int32_t>(-2, 2)(rng)) /
              1.713f};
      // Twelve trials over four kinds of start give each kind three rows per step. The last kind
      // is divided by 1.713 so that the first octave, not x itself, begins at a multiple of 65536.
      const float start = starts[trial % 4];
      const float y = Coordinates(rng, 1)[0];
      // Amounts to start + c * step, but rounded as a sum in pixel units that is then scaled. At a
      // tiny step and a distant start the sum loses its low bits, so neighbouring points may
      // coincide.
      for (size_t c = 0; c < x.size(); ++c) x[c] = (static_cast<float>(c) + start / step) * step;
      for (size_t c = 0; c + kLanes <= x.size(); c += kLanes)
        for (int32_t k = 0; k < 3; ++k) ++seen[blocks(&x[c], k)];
      for (int32_t octaves : {3, 2}) {
        Probe().fractal_cubic_along(table, x.data(), y, octaves, out.data(), x.size());
        for (size_t k = 0; k < x.size(); ++k)
          ASSERT_TRUE(SameFloat(
              out[k], reference::Fractal(reference::Cubic, false, table, x[k], y, octaves)))
              << "step " << step << " octaves " << octaves << " at " << x[k] << ", " << y
              << " lane " << k % kLanes;
      }
    }
  }
  // Guards the test itself: if the steps or starts change so that some block count is hardly
  // reached, this fails instead of quietly covering less.
  for (int32_t b = 0; b < 5; ++b) EXPECT_GT(seen[b], 10) << b << " blocks (0: point by point)";
}

SW_TEST_EVERY_VECTOR_ISA(SamplingLanes);

// ---------------------------------------------------------------------------
// The kernels: vector paths against the plain path.

using test::GuardedLayer;

// One kernel call's settings, drawn at random.
struct KernelCase {
  // pad counts extra pixels of 4 bytes at each row, so a row of the output storage takes
  // (out_width + pad) * 4 bytes.
  int32_t in_width, in_height, out_width, out_height, pad;
  bool bottom_up;
  int32_t frame_width, frame_height;
  SwRatio downsample_x, downsample_y;
  int32_t origin_x, origin_y;
  float hue, lightness, saturation, grain_scale;
  uint32_t table_seed;
  float table_fraction;
  uint32_t pixel_seed;
};

// Names every setting of a case, so that a failure message is enough to rebuild it without
// replaying the random sequence.
std::string Describe(const KernelCase& c) {
  char text[512];
  std::snprintf(
      text, sizeof text,
      "in %dx%d out %dx%d pad %d %s frame %dx%d down %d/%u %d/%u origin %d,%d amounts %g %g %g "
      "scale %g table %u %g pixels %u",
      c.in_width, c.in_height, c.out_width, c.out_height, c.pad,
      c.bottom_up ? "bottom-up" : "top-down", c.frame_width, c.frame_height, c.downsample_x.num,
      c.downsample_x.den, c.downsample_y.num, c.downsample_y.den, c.origin_x, c.origin_y, c.hue,
      c.lightness, c.saturation, c.grain_scale, c.table_seed, c.table_fraction, c.pixel_seed);
  return text;
}

// Mostly powers of two and their neighbours, so rows end in whole vectors, one pixel over or one
// short, and some are shorter than a vector.
constexpr int32_t kWidths[] = {1, 2, 3, 5, 7, 8, 9, 15, 16, 17, 24, 31, 33, 63, 64, 65, 100, 257};

KernelCase RandomKernelCase(std::mt19937& rng) {
  auto pick = [&](int32_t lo, int32_t hi) {
    return std::uniform_int_distribution<int32_t>(lo, hi)(rng);
  };
  auto real = [&](float lo, float hi) {
    return std::uniform_real_distribution<float>(lo, hi)(rng);
  };
  auto chance = [&](int percent) { return pick(0, 99) < percent; };
  // Amounts: mostly ordinary, sometimes zero of either sign (the channel is
  // skipped), now and then beyond anything a slider gives.
  auto amount = [&](float range) {
    switch (pick(0, 19)) {
      case 0:
        return 0.0f;
      case 1:
        return -0.0f;
      case 2:
        return std::numeric_limits<float>::quiet_NaN();
      case 3:
        return (chance(50) ? 1.0f : -1.0f) * std::numeric_limits<float>::infinity();
      case 4:
        return real(-1e6f, 1e6f);
      default:
        return real(-range, range);
    }
  };
  KernelCase c{};
  const int32_t w = kWidths[pick(0, static_cast<int32_t>(std::size(kWidths)) - 1)];
  const int32_t h = pick(1, 12);
  c.in_width = c.out_width = w;
  c.in_height = c.out_height = h;
  // One layer may be narrower than the other, or have no columns at all when w is 9 or less;
  // heights are held to at least 1. Both paths must then agree on which pixels the walk covers.
  if (chance(25)) c.in_width = std::max(0, w - pick(0, 9));
  if (chance(25)) c.in_height = std::max(1, h - pick(0, 3));
  if (chance(25)) c.out_width = std::max(0, w - pick(0, 9));
  if (chance(25)) c.out_height = std::max(1, h - pick(0, 3));
  c.pad = chance(50) ? 0 : pick(1, 5);
  c.bottom_up = chance(25);
  // 1/1 is listed twice to double its share. No numerator is 0, which the divisions for the frame
  // size below rely on.
  const SwRatio factors[] = {{1, 1}, {1, 1}, {1, 2}, {3, 4}, {2, 1}};
  c.downsample_x = factors[pick(0, 4)];
  c.downsample_y = chance(70) ? c.downsample_x : factors[pick(0, 4)];
  // The walk comes from the frame: now and then larger than both layers.
  const int32_t wide = std::max(c.in_width, c.out_width) + (chance(30) ? pick(1, 20) : 0);
  const int32_t high = std::max(c.in_height, c.out_height) + (chance(30) ? pick(1, 4) : 0);
  // Inverts the downsample to get a frame that covers the wanted width: 100 pixels at 3/4 need 100
  // * 4 / 3 = 133. The odd extra pixel exercises the rounding.
  c.frame_width =
      static_cast<int32_t>(static_cast<int64_t>(wide) * c.downsample_x.den / c.downsample_x.num) +
      pick(0, 1);
  c.frame_height =
      static_cast<int32_t>(static_cast<int64_t>(high) * c.downsample_y.den / c.downsample_y.num) +
      pick(0, 1);
  const int32_t far = std::numeric_limits<int32_t>::max();
  // One origin in five may lie anywhere in the 32-bit range, which sends the grain coordinates far
  // past the wrap and the lattice.
  c.origin_x = chance(20) ? pick(-far, far) : pick(-300, 300);
  c.origin_y = chance(20) ? pick(-far, far) : pick(-300, 300);
  c.hue = amount(360.0f);
  c.lightness = amount(1.5f);
  c.saturation = amount(1.5f);
  // grain_scale is 1 / (2g + 1): ordinary grain sizes, and the extremes a
  // host's factors can make of it.
  switch (pick(0, 9)) {
    case 0:
      c.grain_scale = 1.0f;
      break;
    case 1:
      c.grain_scale = real(1.0f, 5000.0f);
      break;
    case 2:
      c.grain_scale = -real(0.001f, 100.0f);
      break;
    case 3:
      c.grain_scale = chance(50) ? 0.0f : std::numeric_limits<float>::infinity();
      break;
    case 4:
      c.grain_scale = chance(50) ? std::numeric_limits<float>::quiet_NaN() : 3e30f;
      break;
    default:
      c.grain_scale = 1.0f / (2.0f * real(0.0f, 10.0f) + 1.0f);
      break;
  }
  // A negative pick converts modulo 2^32 and the product wraps in the same way, so every draw
  // gives a valid unsigned seed.
  c.table_seed = static_cast<uint32_t>(pick(-8000, 8000)) * kQuarterTurnStep;
  c.table_fraction = chance(10) ? -1.69542105e-07f : real(0.0f, 1.0f);
  c.pixel_seed = static_cast<uint32_t>(rng());
  return c;
}

// Random pixels with a fair share of transparent ones, runs of them as long
// as a vector, grays, black and white.
std::vector<unsigned char> RandomBytes(uint32_t seed, size_t size) {
  std::mt19937 rng(seed);
  std::vector<unsigned char> bytes(size);
  bool clear_run = false;
  for (size_t i = 0; i + 4 <= size; i += 4) {
    const uint32_t w = static_cast<uint32_t>(rng());
    // Decided once per group of 8 pixels and kept for the group, so about one group in eleven is
    // transparent throughout.
    if ((i / 4) % 8 == 0) clear_run = w % 11 == 0;
    unsigned char* p = &bytes[i];
    p[0] = static_cast<unsigned char>(w), p[1] = static_cast<unsigned char>(w >> 8);
    p[2] = static_cast<unsigned char>(w >> 16), p[3] = static_cast<unsigned char>(w >> 24);
    switch (rng() % 8) {
      case 0:
        p[0] = 0;
        break;
      case 1:
        p[2] = p[3] = p[1];
        break;
      case 2:
        p[1] = p[2] = p[3] = (w & 1) ? 255 : 0;
        break;
      default:
        break;
    }
    // Comes last so that a run overrides the choice above. Just the first byte is cleared; the
    // colours stay random, so any difference in how the paths treat them under zero alpha shows
    // up.
    if (clear_run) p[0] = 0;
  }
  return bytes;
}

struct Kind {
  const char* name;
  NoiseKernel kernel;
};
constexpr Kind kKinds[] = {{"Linear", LinearNoiseKernel},
                           {"Smooth", SmoothNoiseKernel},
                           {"Cubic", CubicNoiseKernel},
                           {"Coarse", CoarseNoiseKernel}};

struct Result {
  SwError error;
  std::vector<unsigned char> output;  // the whole output storage, the walk and around it
};

// Builds everything afresh from the case, so two calls with the same case start from identical
// bytes and may differ in nothing but the tuning.
Result RunKernel(const Kind& kind, const KernelCase& c, const RenderTuning& tuning) {
  GuardedLayer input(c.in_width, c.in_height, c.pad, c.bottom_up);
  GuardedLayer output(c.out_width, c.out_height, c.pad, c.bottom_up);
  if (!input.ok() || !output.ok()) {
    // ADD_FAILURE and a return stand in for an ASSERT, which needs a function returning void.
    ADD_FAILURE() << "no memory for the layers";
    return {};
  }
  input.Fill(RandomBytes(c.pixel_seed, input.size()));
  // The output is filled with noise too, over its whole storage. Bytes the kernel leaves alone
  // then compare equal between runs, and a stray write beside the walk is seen.
  output.Fill(RandomBytes(c.pixel_seed ^ 0xA5A5A5A5u, output.size()));
  HostInput host{};
  host.width = c.frame_width;
  host.height = c.frame_height;
  host.downsample_x = c.downsample_x;
  host.downsample_y = c.downsample_y;
  host.origin_x = c.origin_x;
  host.origin_y = c.origin_y;
  auto context = std::make_unique<RenderContext>();
  context->hue_amount = c.hue;
  context->lightness_amount = c.lightness;
  context->saturation_amount = c.saturation;
  context->grain_scale = c.grain_scale;
  // The context keeps a pointer to this local, so host has to outlive the kernel call.
  context->host_input = &host;
  BuildNoiseTable(c.table_seed, kQuarterTurnStep, c.table_fraction, context->noise_table);
  context->tuning = tuning;
  const SwError error = kind.kernel(*context, input.layer(), output.layer());
  return Result{error, output.Contents()};
}

std::string FirstDifference(const std::vector<unsigned char>& a,
                            const std::vector<unsigned char>& b, const KernelCase& c) {
  return test::FirstDifference(a, b, static_cast<size_t>(c.out_width + c.pad) * 4);
}

constexpr int32_t kThreadCounts[] = {1, 2, 7, 0};  // 0: all hardware threads

class CoherentVector : public test::EveryIsa {};

TEST_P(CoherentVector, RandomFramesGiveThePlainBytes) {
  // One generator runs through all kinds, so each gets its own 40 cases, and adding or reordering
  // kinds changes the cases of those after it.
  std::mt19937 rng(20240612);
  for (const Kind& kind : kKinds) {
    for (int i = 0; i < 40; ++i) {
      const KernelCase c = RandomKernelCase(rng);
      SCOPED_TRACE(testing::Message() << kind.name << ": " << Describe(c));
      const Result plain = RunKernel(kind, c, RenderTuning{1, Isa::Plain});
      ASSERT_EQ(plain.error, SW_ERR_NONE);
      for (int32_t threads : kThreadCounts) {
        const Result fast = RunKernel(kind, c, RenderTuning{threads, GetParam()});
        ASSERT_EQ(fast.error, SW_ERR_NONE) << "threads " << threads;
        ASSERT_TRUE(fast.output == plain.output)
            << "threads " << threads << ": " << FirstDifference(plain.output, fast.output, c);
      }
    }
  }
}

// A frame of many vectors per row and enough rows for every worker, all
// three channels on, a grain scale that moves a few lattice cells per pixel.
TEST_P(CoherentVector, LargeFrameOnEveryThreadCount) {
  KernelCase c{};
  // Neither 1021 nor 61 is a multiple of 8 or of 7, so rows end in a partial vector and the rows
  // don't divide evenly among 7 threads.
  c.in_width = c.out_width = c.frame_width = 1021;
  c.in_height = c.out_height = c.frame_height = 61;
  c.downsample_x = c.downsample_y = SwRatio{1, 1};
  c.origin_x = -517;
  c.origin_y = 33;
  c.hue = 75.0f;
  c.lightness = -0.4f;
  c.saturation = 0.3f;
  c.grain_scale = 1.0f / 3.0f;
  c.table_seed = 77u * kQuarterTurnStep;
  c.table_fraction = 0.25f;
  c.pixel_seed = 99;
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    const Result plain = RunKernel(kind, c, RenderTuning{1, Isa::Plain});
    for (int32_t threads : kThreadCounts) {
      const Result fast = RunKernel(kind, c, RenderTuning{threads, GetParam()});
      ASSERT_TRUE(fast.output == plain.output)
          << "threads " << threads << ": " << FirstDifference(plain.output, fast.output, c);
    }
  }
}

// The walk checks come before any row function: a zero denominator is
// refused and an empty walk writes nothing, on every path.
TEST_P(CoherentVector, RefusedAndEmptyWalksWriteNothing) {
  std::mt19937 rng(5);
  KernelCase base = RandomKernelCase(rng);
  base.in_width = base.out_width = 9;
  base.in_height = base.out_height = 3;
  base.frame_width = 9;
  base.frame_height = 3;
  base.downsample_x = base.downsample_y = SwRatio{1, 1};
  // Set by hand because the random amounts may be zero. With a channel surely on, untouched output
  // must come from the walk checks and not from a skipped channel.
  base.hue = 30.0f;
  struct Case {
    const char* name;
    SwRatio x, y;
    int32_t frame_width, frame_height, in_width;
    SwError error;
  };
  const Case cases[] = {
      {"zero x denominator", {1, 0}, {1, 1}, 9, 3, 9, SW_ERR_BAD_DOWNSAMPLE},
      {"zero y denominator", {1, 1}, {1, 0}, 9, 3, 9, SW_ERR_BAD_DOWNSAMPLE},
      {"no rows", {1, 1}, {1, 1}, 9, 0, 9, SW_ERR_NONE},
      {"negative walk", {-1, 1}, {-1, 1}, 9, 3, 9, SW_ERR_NONE},
      {"empty input layer", {1, 1}, {1, 1}, 9, 3, 0, SW_ERR_NONE},
  };
  for (const Case& k : cases) {
    KernelCase c = base;
    c.downsample_x = k.x;
    c.downsample_y = k.y;
    c.frame_width = k.frame_width;
    c.frame_height = k.frame_height;
    c.in_width = k.in_width;
    // Must repeat the seed and size of the output fill in RunKernel; if that changes, this has to
    // follow. The cases vary the input width but not the output layer, so its storage keeps one
    // size.
    const std::vector<unsigned char> untouched = RandomBytes(
        c.pixel_seed ^ 0xA5A5A5A5u, static_cast<size_t>(c.out_width + c.pad) * 4 * c.out_height);
    for (const Kind& kind : kKinds) {
      const Result got = RunKernel(kind, c, RenderTuning{0, GetParam()});
      EXPECT_EQ(got.error, k.error) << k.name << ", " << kind.name;
      EXPECT_TRUE(got.output == untouched) << k.name << ", " << kind.name;
    }
  }
}

SW_TEST_EVERY_ISA(CoherentVector);

}  // namespace
}  // namespace speckwell
