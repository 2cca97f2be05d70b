// The coherent kinds: noise table, lattice sampling, fractal sums, kernels.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "coherent/coherent.h"
#include "core/hls.h"
#include "core/streams.h"

namespace speckwell {
namespace {

// Pins the noise code layer by layer, from the table's seeds and cells through the blend, lattice
// lookup, samplers and fractal sums to the pixels the four kernels write. The lower layers are
// mostly compared with stored numbers by exact float equality, so a change in the order or
// rounding of the arithmetic shows up. Kernel tests build a KernelFrame, wrap Images as layers,
// run a kernel from kKinds and usually let ExpectWalk recompute the pixels through ExpectedPixel.
// Table0 is the shared read-only table, and each KernelFrame takes its own copy. Output layers
// start out filled with kSentinel, so untouched pixels can be told from written ones.
uint32_t Bits(float f) { return std::bit_cast<uint32_t>(f); }

// The table most values below are read from: seed 0, fraction 0.
const NoiseTable& Table0() {
  // Built on first use and kept for the whole run. Callers get a const reference, so a test that
  // needs altered cells must work on a copy.
  static const NoiseTable table = [] {
    NoiseTable t;
    BuildNoiseTable(0, kQuarterTurnStep, 0.0f, t);
    return t;
  }();
  return table;
}

// Builds a table for another seed or fraction with the same quarter-turn step as Table0. Tests can
// therefore compare neighbouring phases without a difference in step getting in the way.
std::unique_ptr<NoiseTable> MakeTable(uint32_t seed, float fraction) {
  auto t = std::make_unique<NoiseTable>();
  BuildNoiseTable(seed, kQuarterTurnStep, fraction, *t);
  return t;
}

// Largest absolute difference over all cells. A not-a-number difference leaves the result
// unchanged, because the comparison inside std::max is then false; finiteness is checked
// separately in WritesEveryCellAndIsPure.
float MaxDifference(const NoiseTable& a, const NoiseTable& b) {
  float worst = 0.0f;
  for (int n = 0; n < kNoiseTableCells; ++n)
    worst = std::max(worst, std::fabs(a.cells[n] - b.cells[n]));
  return worst;
}

// ---------------------------------------------------------------- table

TEST(NoiseTable, ControlSeedsAreTheMixedKeysOfSixQuarterTurns) {
  uint32_t seeds[6];
  NoiseTableControlSeeds(0, kQuarterTurnStep, seeds);
  // Consecutive values fall by the same 0x12760000, for example 0xE70B1C8A - 0xD4951C8A, while the
  // low 16 bits stay 1C8A.
  const uint32_t expected[6] = {0xE70B1C8A, 0xD4951C8A, 0xC21F1C8A,
                                0xAFA91C8A, 0x9D331C8A, 0x8ABD1C8A};
  for (int k = 0; k < 6; ++k) EXPECT_EQ(seeds[k], expected[k]) << "k=" << k;

  // One quarter turn later every control seed moves down one place.
  uint32_t next[6];
  // Only five of the six seeds can be compared, since next[5] belongs to a turn the first call did
  // not reach. This overlap is what lets the table run on smoothly from one quarter turn to the
  // next.
  NoiseTableControlSeeds(kQuarterTurnStep, kQuarterTurnStep, next);
  for (int k = 0; k < 5; ++k) EXPECT_EQ(next[k], seeds[k + 1]) << "k=" << k;
}

// Rebuilds cell 0 by hand: one draw of the shift stream gives its position in time, and the first
// draws of four control streams give the values to blend. When the table test fails, the
// intermediate checks show which stage moved.
TEST(NoiseTable, CellZeroFromFirstDrawsOfTheStreams) {
  uint32_t seeds[6];
  NoiseTableControlSeeds(0, kQuarterTurnStep, seeds);
  // The shift stream starts from this fixed state and not from the phase seed, so a cell keeps its
  // shift whatever the phase.
  const uint32_t shift_state = RandomStep(12356789u);
  EXPECT_EQ(shift_state, 0x8C253F4Au);
  const float u = SignedUnit(shift_state);
  // The value fits bits 16 to 30 of the state: 0x0C25 is 3109, and 3109 / 16384 - 1 =
  // -0.81024169921875.
  EXPECT_EQ(u, -0.81024169921875f);
  const float a[4] = {SignedUnit(RandomStep(seeds[0])), SignedUnit(RandomStep(seeds[1])),
                      SignedUnit(RandomStep(seeds[2])), SignedUnit(RandomStep(seeds[3]))};
  EXPECT_EQ(a[0], 0.48687744140625f);
  EXPECT_EQ(a[1], -0.76690673828125f);
  EXPECT_EQ(a[2], -0.02069091796875f);
  EXPECT_EQ(a[3], 0.72552490234375f);
  // t = u < 0: the lower segment, shifted by one.
  EXPECT_EQ(Bits(CubicBlend(a[0], a[1], a[2], a[3], 0.18975830078125f)), 0xBF09A031u);
  // The built table must hold the same bits as the hand calculation above; comparing bits also
  // tells 0 from -0, which float equality would not.
  EXPECT_EQ(Bits(Table0().cells[0]), 0xBF09A031u);
}

TEST(NoiseTable, CellsOfSeedZero) {
  struct Case {
    int index;
    uint32_t bits;
  };
  // Index 64 is the lattice point (1, 0) and 4095 is the last cell, so both the stride and the end
  // of the table are covered.
  const Case cases[] = {{0, 0xBF09A031}, {1, 0x3E718420},  {2, 0x3E940AC9},
                        {3, 0x3E146015}, {64, 0x3E96197D}, {4095, 0xBF1DAF43}};
  for (const Case& c : cases)
    EXPECT_EQ(Bits(Table0().cells[c.index]), c.bits) << "cell " << c.index;

  const float* begin = Table0().cells;
  const float* end = begin + kNoiseTableCells;
  EXPECT_EQ(*std::min_element(begin, end), -1.175912618637085f);
  EXPECT_EQ(*std::max_element(begin, end), 1.152998685836792f);
}

// The two tables start with different contents, so a cell that is left unwritten cannot pass: it
// stays NaN in the first table, or differs in bits between the two.
TEST(NoiseTable, WritesEveryCellAndIsPure) {
  auto a = std::make_unique<NoiseTable>();
  auto b = std::make_unique<NoiseTable>();
  std::fill(std::begin(a->cells), std::end(a->cells), std::numeric_limits<float>::quiet_NaN());
  std::fill(std::begin(b->cells), std::end(b->cells), 7.0f);
  BuildNoiseTable(123 * kQuarterTurnStep, kQuarterTurnStep, 0.25f, *a);
  BuildNoiseTable(123 * kQuarterTurnStep, kQuarterTurnStep, 0.25f, *b);
  for (int n = 0; n < kNoiseTableCells; ++n) {
    ASSERT_TRUE(std::isfinite(a->cells[n])) << n;
    // A cell blends draws between -1 and 1 with weights that add up to about 1.2, which sets this
    // bound; the small excess leaves room for rounding.
    ASSERT_LT(std::fabs(a->cells[n]), 1.2001f) << n;
    ASSERT_EQ(Bits(a->cells[n]), Bits(b->cells[n])) << n;
  }
}

// The phase shifts of the cells are the shift stream's draws; at fraction 0
// they decide the segments, and their range keeps a tiny negative fraction
// harmless.
TEST(NoiseTable, PhaseShiftsAndSegmentsAtFractionZero) {
  // Replays the shift stream from the same start state as cell 0, one step per cell, so the counts
  // hold only if the draws are taken in cell order.
  uint32_t state = 12356789u;
  int lower = 0, middle = 0, upper = 0;
  float lowest = 1.0f, highest = -1.0f;
  for (int n = 0; n < kNoiseTableCells; ++n) {
    state = RandomStep(state);
    const float t = SignedUnit(state) + 0.0f;
    lowest = std::min(lowest, t);
    highest = std::max(highest, t);
    if (t < 0.0f)
      ++lower;
    else if (t > 1.0f)
      ++upper;
    else
      ++middle;
  }
  // The three counts add up to the 4096 cells. The upper segment is empty because a draw stays
  // below 1 and the fraction adds nothing.
  EXPECT_EQ(lower, 2071);
  EXPECT_EQ(middle, 2025);
  EXPECT_EQ(upper, 0);
  // The lowest shift lies about 0.00037 above -1. A fraction near -1.7e-07 therefore keeps t + 1
  // positive in the lower segment.
  EXPECT_EQ(lowest, -0.9996337890625f);
  // The highest shift is 0.0009765625 below 1, so any fraction larger than that moves at least one
  // cell into the upper segment.
  EXPECT_EQ(highest, 0.9990234375f);
}

TEST(NoiseTable, ContinuousAcrossAQuarterTurn) {
  // 0.99999994 is the largest float below 1, the last moment of quarter turn 7. It must nearly
  // match fraction 0 of turn 8, where every control seed has moved down one place.
  const auto end_of_7 = MakeTable(7 * kQuarterTurnStep, 0.99999994f);
  const auto start_of_8 = MakeTable(8 * kQuarterTurnStep, 0.0f);
  const auto middle_of_7 = MakeTable(7 * kQuarterTurnStep, 0.5f);
  EXPECT_LT(MaxDifference(*end_of_7, *start_of_8), 3e-7f);
  // The middle of the turn has to be far away. Without this check, a builder that ignored both
  // seed and fraction would pass the continuity test.
  const float far = MaxDifference(*end_of_7, *middle_of_7);
  EXPECT_GT(far, 0.8f);
  EXPECT_LT(far, 0.83f);
}

TEST(NoiseTable, TinyNegativeFractionStaysNextToFractionZero) {
  // The float path of the table seed can start a quarter turn at -1.69542105e-07.
  const float fraction = std::bit_cast<float>(0xB4360B61u);
  const auto negative = MakeTable(17694720u, fraction);
  const auto zero = MakeTable(17694720u, 0.0f);
  const float diff = MaxDifference(*negative, *zero);
  // The difference must be above zero as well as tiny, which shows that the negative fraction is
  // really used and not clamped to 0.
  EXPECT_GT(diff, 0.0f);
  EXPECT_LT(diff, 5e-7f);
}

// ---------------------------------------------------------------- blend

TEST(CubicBlend, WeightsAndGain) {
  struct Case {
    float p0, p1, p2, p3, t;
    float expected;
  };
  // The single-one rows read out the weights: 0.2, 0.8, 0.2, 0 at t = 0, and 0.025, 0.575, 0.575,
  // 0.025 at t = 0.5 by symmetry. Both sets add up to 1.2, so a flat input of 1 comes out as 1.2,
  // not 1.
  const Case cases[] = {
      {1, 1, 1, 1, 0.0f, std::bit_cast<float>(0x3F99999Au)},
      {1, 1, 1, 1, 0.5f, std::bit_cast<float>(0x3F99999Au)},
      {1, 1, 1, 1, 1.0f, std::bit_cast<float>(0x3F99999Au)},
      {0, 1, 0, 0, 0.0f, 0.800000011920929f},
      {1, 0, 0, 0, 0.0f, 0.20000000298023224f},
      {0, 0, 1, 0, 0.0f, 0.20000000298023224f},
      {0, 0, 0, 1, 0.0f, 0.0f},
      {0, 0, 0, 1, 1.0f, 0.20000000298023224f},
      {1, 0, 0, 0, 1.0f, 0.0f},
      {0, 1, 0, 0, 0.5f, 0.574999988079071f},
      {1, 0, 0, 0, 0.5f, 0.02500000037252903f},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CubicBlend(c.p0, c.p1, c.p2, c.p3, c.t), c.expected)
        << c.p0 << ' ' << c.p1 << ' ' << c.p2 << ' ' << c.p3 << " t=" << c.t;

  // Elsewhere the rounding of the weights moves a flat blend by an ulp or two.
  float lo = 2.0f, hi = 0.0f;
  for (int k = 0; k <= 1000; ++k) {
    const float v = CubicBlend(1, 1, 1, 1, static_cast<float>(k) / 1000.0f);
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  // The bounds are two ulps below and one ulp above 1.2f. The final check demands some spread, so
  // a blend that special-cased flat input would fail.
  EXPECT_GE(lo, 1.1999998092651367f);
  EXPECT_LE(hi, 1.2000001668930054f);
  EXPECT_LT(lo, hi);
}

// ---------------------------------------------------------------- lattice

TEST(LatticeIndex, TilesTheTableWithXorArrangements) {
  struct Case {
    int32_t i, j, index;
  };
  // The results fit a row of (i mod 64) xor (j / 64) and a column of (j mod 64) xor (i / 64), with
  // the divisions rounded down and taken mod 64. For (65, 130) this gives row 1 xor 2 = 3 and
  // column 2 xor 1 = 3, so 3 * 64 + 3 = 195.
  const Case cases[] = {{0, 0, 0},   {1, 0, 64},   {0, 1, 1},     {63, 0, 4032},
                        {64, 0, 1},  {0, 64, 64},  {-1, 0, 4095}, {0, -1, 4095},
                        {-1, -1, 0}, {4096, 0, 0}, {65, 130, 195}};
  for (const Case& c : cases) EXPECT_EQ(LatticeIndex(c.i, c.j), c.index) << c.i << ',' << c.j;
  // The ends of the 32-bit range must still give an index inside the table, because the samplers
  // read cells through this index.
  const int32_t far[] = {INT32_MIN, INT32_MIN + 1, -4097, 4095, INT32_MAX - 1, INT32_MAX};
  for (int32_t i : far)
    for (int32_t j : far) {
      EXPECT_GE(LatticeIndex(i, j), 0);
      EXPECT_LT(LatticeIndex(i, j), kNoiseTableCells);
    }
}

// ---------------------------------------------------------------- samplers

TEST(Samplers, ValuesOfTheSeedZeroTable) {
  const NoiseTable& T = Table0();
  EXPECT_EQ(SampleLinear(0, 0, T), T.cells[0]);
  EXPECT_EQ(SampleSmooth(0, 0, T), T.cells[0]);
  EXPECT_EQ(SampleLinear(1, 0, T), T.cells[64]);
  EXPECT_EQ(SampleSmooth(1, 0, T), T.cells[64]);
  // Halfway between two lattice points the linear sampler gives their mean: cells 0 and 64 are
  // about -0.5376 and 0.2932, and half their sum is -0.1222.
  EXPECT_EQ(SampleLinear(0.5f, 0, T), -0.12221868336200714f);
  EXPECT_EQ(SampleLinear(0.5f, 0.5f, T), -0.0971512421965599f);
  // Smooth equals linear here because its easing curve maps 0.5 to 0.5; the (0.25, 0.75) sample
  // below is where the shape of the curve counts.
  EXPECT_EQ(SampleSmooth(0.5f, 0.5f, T), -0.0971512421965599f);
  // Unlike the other two samplers, cubic does not return the cell itself at a lattice point, since
  // the blend at t = 0 also takes 0.2 of each neighbour.
  EXPECT_EQ(SampleCubic(0, 0, T), -0.4754180908203125f);
  EXPECT_EQ(SampleSmooth(0.25f, 0.75f, T), 0.05409041792154312f);
  EXPECT_EQ(SampleCubic(0.25f, 0.75f, T), -0.05306408554315567f);
}

TEST(Samplers, RepeatEvery4096AndDifferOneTileOver) {
  const NoiseTable& T = Table0();
  EXPECT_EQ(SampleLinear(4096.5f, 0, T), SampleLinear(0.5f, 0, T));
  EXPECT_EQ(SampleLinear(0.5f, -4096, T), SampleLinear(0.5f, 0, T));
  EXPECT_EQ(SampleCubic(4096.25f, 0.75f, T), -0.05306408554315567f);
  EXPECT_EQ(SampleCubic(0.25f, -4095.25f, T), -0.05306408554315567f);
  // One tile of 64 further on, the same fractional position gives -0.322 instead of the 0.054
  // found at (0.25, 0.75), because the xor arrangement reorders the cells. The pattern only comes
  // back after 64 tiles, which is 4096.
  EXPECT_EQ(SampleSmooth(64.25f, 0.75f, T), -0.3222596347332001f);
}

TEST(Samplers, CubicWrapsCoordinatesIntoOnePeriodInDouble) {
  struct Case {
    float in, out;
  };
  // -1e-9 wraps to just under 65536 in double and rounds to exactly 65536 as a float, so the
  // result can equal the period itself. This does no harm, as the lattice also repeats at 65536.
  // For -70000, adding two periods gives 61072.
  const Case cases[] = {{-1e-9f, 65536.0f},    {65536.0f, 0.0f},         {70000.0f, 4464.0f},
                        {-70000.0f, 61072.0f}, {-0.3f, 65535.69921875f}, {1234.5f, 1234.5f}};
  for (const Case& c : cases) EXPECT_EQ(sampling_detail::WrapCubicCoordinate(c.in), c.out) << c.in;

  const NoiseTable& T = Table0();
  // -0.3 and its wrapped form must give the same sample. Near 65536 floats are 1/256 apart, so
  // 65535.7 is stored as 65535.69921875, and the sampler works from that rounded position.
  EXPECT_EQ(SampleCubic(-0.3f, 0, T), -0.538707971572876f);
  EXPECT_EQ(SampleCubic(65535.69921875f, 0, T), -0.538707971572876f);
}

TEST(Samplers, FarCoordinatesStayDefined) {
  const NoiseTable& T = Table0();
  // Up to the ends of the 32-bit lattice the values stay within the table's range.
  const float edge[] = {2147483520.0f, -2147483648.0f, 1e9f, -1e9f, 16777216.5f};
  for (float v : edge) {
    EXPECT_LE(std::fabs(SampleLinear(v, 0.5f, T)), 1.2f) << v;
    EXPECT_LE(std::fabs(SampleSmooth(0.5f, v, T)), 1.2f) << v;
    // Cubic blends along both axes, each with a gain of 1.2, over cells bounded by about 1.2: 1.2
    // * 1.2 * 1.2 = 1.728.
    EXPECT_LE(std::fabs(SampleCubic(v, v, T)), 1.728f) << v;
  }
  // Beyond that no kernel ever goes; the values mean nothing, but every read
  // stays in the table and nothing is undefined (run under the sanitizers).
  const float odd[] = {3e9f,
                       -3e9f,
                       1e30f,
                       -1e30f,
                       std::numeric_limits<float>::infinity(),
                       std::numeric_limits<float>::quiet_NaN()};
  for (float v : odd) {
    const float sums[] = {FractalLinear(v, v, 3, T), FractalSmooth(v, -v, 3, T),
                          FractalCubic(-v, v, 3, T)};
    for (float s : sums) EXPECT_FALSE(std::isinf(s) && std::isfinite(v)) << v;
  }
}

TEST(FractalSums, ValuesAtTheOrigin) {
  const NoiseTable& T = Table0();
  EXPECT_EQ(FractalLinear(0, 0, 3, T), -0.5841699838638306f);
  EXPECT_EQ(FractalSmooth(0, 0, 3, T), -0.5841699838638306f);
  EXPECT_EQ(FractalCubic(0, 0, 3, T), -0.5166009664535522f);
  EXPECT_EQ(FractalCubic(0, 0, 2, T), -0.4024414122104645f);
  // A count of zero or less means no octaves and a sum of 0, even at INT32_MIN, so the loop must
  // not depend on the count being positive.
  for (int32_t octaves : {0, -1, INT32_MIN}) {
    EXPECT_EQ(FractalLinear(1.5f, 2.5f, octaves, T), 0.0f);
    EXPECT_EQ(FractalSmooth(1.5f, 2.5f, octaves, T), 0.0f);
    EXPECT_EQ(FractalCubic(1.5f, 2.5f, octaves, T), 0.0f);
  }
}

// F at pixel (0, 0) of a 4 x 2 frame: X = -2, Y = -1, with the channels'
// displacements.
TEST(FractalSums, NoiseOfTheThreeChannelsPerKind) {
  const NoiseTable& T = Table0();
  struct Case {
    const char* kind;
    float (*f)(float, float, int32_t, const NoiseTable&);
    int32_t octaves;
    float hue, lightness, saturation;
  };
  const Case cases[] = {
      {"Linear", FractalLinear, 3, 0.17333507537841797f, -0.021618209779262543f,
       0.008513376116752625f},
      {"Smooth", FractalSmooth, 3, 0.19383355975151062f, -0.01382959634065628f,
       -0.028154030442237854f},
      {"Cubic", FractalCubic, 3, 0.035646021366119385f, -0.07919344305992126f,
       -0.11624215543270111f},
      {"Coarse", FractalCubic, 2, 0.027955368161201477f, -0.21678471565246582f,
       -0.14829707145690918f},
  };
  for (const Case& c : cases) {
    // The kernels shift each channel's coordinates to decorrelate the noise: lightness reads at (x
    // + 17, y - 37) and saturation at (x - 43, y + 27). From (-2, -1) this gives (15, -38) and
    // (-45, 26).
    EXPECT_EQ(c.f(-2, -1, c.octaves, T), c.hue) << c.kind;
    EXPECT_EQ(c.f(15, -38, c.octaves, T), c.lightness) << c.kind;
    EXPECT_EQ(c.f(-45, 26, c.octaves, T), c.saturation) << c.kind;
  }
}

// ---------------------------------------------------------------- kernels

using SampleFn = float (*)(float, float, int32_t, const NoiseTable&);

// Pairs a kernel under test with the fractal sum and octave count that ExpectedPixel uses to
// predict its output.
struct Kind {
  const char* name;
  NoiseKernel kernel;
  SampleFn fractal;
  int32_t octaves;
};

// The order matters: PixelsOfTheFourByTwoFrame picks its expected pixels by index, and
// ZeroAmountsOfEitherSignSkipTheirChannel takes entry 0 as Linear. Cubic and Coarse share one sum
// and differ only in octaves, 3 against 2.
const Kind kKinds[] = {
    {"Linear", LinearNoiseKernel, FractalLinear, 3},
    {"Smooth", SmoothNoiseKernel, FractalSmooth, 3},
    {"Cubic", CubicNoiseKernel, FractalCubic, 3},
    {"Coarse", CoarseNoiseKernel, FractalCubic, 2},
};

bool SamePixel(const Pixel8& a, const Pixel8& b) {
  return a.alpha == b.alpha && a.red == b.red && a.green == b.green && a.blue == b.blue;
}

std::string Show(const Pixel8& p) {
  return "(" + std::to_string(p.alpha) + ", " + std::to_string(p.red) + ", " +
         std::to_string(p.green) + ", " + std::to_string(p.blue) + ")";
}

// An image in an exactly sized buffer, so that any access outside it is
// caught by AddressSanitizer.
struct Image {
  int32_t width = 0, height = 0;
  std::vector<Pixel8> pixels;

  Image(int32_t w, int32_t h, Pixel8 fill)
      : width(w), height(h), pixels(size_t(w) * size_t(h), fill) {}
  Pixel8& at(int32_t c, int32_t r) { return pixels[size_t(r) * size_t(width) + size_t(c)]; }
  const Pixel8& at(int32_t c, int32_t r) const {
    return pixels[size_t(r) * size_t(width) + size_t(c)];
  }
  // The layer points into `pixels` without owning them, so the Image must outlive it and keep its
  // size. A pixel takes 4 bytes, hence width * 4 bytes per row.
  Layer8 layer() { return Layer8{pixels.data(), width * 4, width, height}; }
};

// A varied but reproducible input, some pixels transparent.
Pixel8 PatternPixel(int32_t c, int32_t r) {
  // Depends only on the position, so a shifted image holds the same pixels elsewhere. Negative
  // coordinates wrap in the unsigned casts, which is well defined.
  const uint32_t h = PixelHash(static_cast<uint32_t>(c) * 7919u + static_cast<uint32_t>(r));
  // A hash divisible by 11 gives alpha 0; otherwise alpha lies between 1 and 255, so transparency
  // comes from that one case alone. Transparent pixels keep their colour bytes, which lets the
  // tests see whether a kernel passes them through.
  const uint8_t alpha = (h % 11u == 0) ? 0 : static_cast<uint8_t>(1 + (h >> 24) % 255u);
  return Pixel8{alpha, uint8_t(h), uint8_t(h >> 8), uint8_t(h >> 16)};
}

// Moves the pattern by (dx, dy): the pixel that was at (c, r) appears at (c + dx, r + dy).
Image PatternImage(int32_t w, int32_t h, int32_t dx = 0, int32_t dy = 0) {
  Image img(w, h, Pixel8{});
  for (int32_t r = 0; r < h; ++r)
    for (int32_t c = 0; c < w; ++c) img.at(c, r) = PatternPixel(c - dx, r - dy);
  return img;
}

// The render state for one kernel call, with nonzero amounts in all three channels unless a test
// changes them.
struct KernelFrame {
  HostInput host{};
  std::unique_ptr<RenderContext> context = std::make_unique<RenderContext>();

  KernelFrame(int32_t width, int32_t height, SwRatio factor = {1, 1}) {
    host.width = width;
    host.height = height;
    host.downsample_x = factor;
    host.downsample_y = factor;
    context->hue_amount = 90.0f;
    context->lightness_amount = 0.5f;
    context->saturation_amount = 0.25f;
    context->grain_scale = 1.0f;
    // The context points at this object's own `host`, so tests can change the origin or factors
    // after construction and the kernel sees it. A KernelFrame must stay where it was built: after
    // a move, the pointer would still refer to the old object.
    context->host_input = &host;
    // Copied by value, so a test may overwrite the cells without touching Table0.
    context->noise_table = Table0();
  }
};

// What a pixel must become with the noise read at (x, y): the reference that
// the kernels' walk, centre and clipping are checked against. Its noise and
// colour steps are pinned by the worked pixels of the 4 x 2 frame.
Pixel8 ExpectedPixel(const Kind& kind, const RenderContext& ctx, Pixel8 in, float x, float y) {
  // Transparent pixels come back byte for byte, before any colour conversion that could round
  // them.
  if (in.alpha == 0) return in;
  const NoiseTable& t = ctx.noise_table;
  HlsColor color = RgbToHls(in);
  // The test is true for neither 0 nor -0. Skipping the channel differs from multiplying by zero,
  // because a NaN cell times 0 would still be NaN.
  if (ctx.hue_amount != 0.0f)
    color.hue = color.hue + kind.fractal(x, y, kind.octaves, t) * ctx.hue_amount;
  if (ctx.lightness_amount != 0.0f)
    color.lightness = color.lightness +
                      kind.fractal(x + 17.0f, y - 37.0f, kind.octaves, t) * ctx.lightness_amount;
  if (ctx.saturation_amount != 0.0f)
    color.saturation = color.saturation +
                       kind.fractal(x - 43.0f, y + 27.0f, kind.octaves, t) * ctx.saturation_amount;
  return FinishPixel(color, in.alpha);
}

// Checks every pixel of the walk against ExpectedPixel with centre (cx, cy)
// and every output pixel outside it against `untouched`.
void ExpectWalk(const Kind& kind, const KernelFrame& s, const Image& in, const Image& out,
                int32_t cols, int32_t rows, float cx, float cy, Pixel8 untouched) {
  const HostInput& h = s.host;
  for (int32_t r = 0; r < out.height; ++r)
    for (int32_t c = 0; c < out.width; ++c) {
      const Pixel8 got = out.at(c, r);
      if (c < cols && r < rows) {
        // The origin is subtracted as an integer before the centre, and the scale comes last. The
        // reference has to follow this order for its float results to match the kernel's exactly.
        const float x = (static_cast<float>(c - h.origin_x) - cx) * s.context->grain_scale;
        const float y = (static_cast<float>(r - h.origin_y) - cy) * s.context->grain_scale;
        const Pixel8 want = ExpectedPixel(kind, *s.context, in.at(c, r), x, y);
        // A failure ends only this helper, so the caller goes on with its next kernel or case
        // after reporting the first bad pixel.
        ASSERT_TRUE(SamePixel(got, want))
            << kind.name << " at " << c << ',' << r << ": " << Show(got) << " want " << Show(want);
      } else {
        ASSERT_TRUE(SamePixel(got, untouched)) << kind.name << " wrote " << c << ',' << r;
      }
    }
}

const Pixel8 kSentinel{1, 2, 3, 4};

TEST(CoherentKernels, PixelsOfTheFourByTwoFrame) {
  struct Case {
    const Kind& kind;
    Pixel8 first;
  };
  // For Linear, the hue noise 0.17334 from the fractal test times the amount 90 adds 15.6 to the
  // hue. These fixed bytes anchor ExpectedPixel, which shares its helpers with the code under test
  // and could otherwise be wrong in the same way.
  const Case cases[] = {{kKinds[0], {255, 195, 135, 48}},
                        {kKinds[1], {255, 196, 141, 50}},
                        {kKinds[2], {255, 180, 100, 49}},
                        {kKinds[3], {255, 152, 83, 42}}};
  for (const Case& c : cases) {
    KernelFrame s(4, 2);
    Image in(4, 2, Pixel8{255, 200, 100, 50});
    in.at(2, 1) = Pixel8{0, 10, 20, 30};
    Image out(4, 2, kSentinel);
    Layer8 in_layer = in.layer(), out_layer = out.layer();
    ASSERT_EQ(c.kind.kernel(*s.context, in_layer, out_layer), SW_ERR_NONE);
    EXPECT_TRUE(SamePixel(out.at(0, 0), c.first)) << c.kind.name << ": " << Show(out.at(0, 0));
    EXPECT_TRUE(SamePixel(out.at(2, 1), Pixel8{0, 10, 20, 30}))
        << c.kind.name << ": " << Show(out.at(2, 1));
    ExpectWalk(c.kind, s, in, out, 4, 2, 2.0f, 1.0f, kSentinel);
  }
}

TEST(CoherentKernels, OddWalkHasAHalfPixelCentre) {
  for (const Kind& kind : kKinds) {
    KernelFrame s(7, 3);
    s.context->grain_scale = 0.5f;
    Image in = PatternImage(7, 3);
    in.at(3, 0) = Pixel8{255, 200, 100, 50};
    Image out(7, 3, kSentinel);
    Layer8 in_layer = in.layer(), out_layer = out.layer();
    ASSERT_EQ(kind.kernel(*s.context, in_layer, out_layer), SW_ERR_NONE);
    // Column 3 of 7 sits half a pixel left of the centre 3.5: X = -0.25.
    const Pixel8 half = ExpectedPixel(kind, *s.context, in.at(3, 0), -0.25f, -0.75f);
    // The same pixel with the centre wrongly truncated to (3, 1): (3 - 3) * 0.5 = 0 and (0 - 1) *
    // 0.5 = -0.5. The assertion below makes sure this pixel can tell the two centres apart.
    const Pixel8 whole = ExpectedPixel(kind, *s.context, in.at(3, 0), 0.0f, -0.5f);
    ASSERT_FALSE(SamePixel(half, whole)) << kind.name;
    EXPECT_TRUE(SamePixel(out.at(3, 0), half)) << kind.name;
    ExpectWalk(kind, s, in, out, 7, 3, 3.5f, 1.5f, kSentinel);
  }
}

TEST(CoherentKernels, HalfResolutionWalksTheTopLeftOfAFullSizeLayer) {
  // A 192 x 108 frame at 1/2 walks 96 x 54 around the centre (48, 27).
  for (const Kind& kind : kKinds) {
    // 2/4 is not in lowest terms and must give the same walk as 1/2: 192 * 2 / 4 = 96 columns and
    // 108 * 2 / 4 = 54 rows.
    for (SwRatio factor : {SwRatio{1, 2}, SwRatio{2, 4}}) {
      KernelFrame s(192, 108, factor);
      s.context->grain_scale = 0.25f;
      Image in = PatternImage(192, 108);
      Image out(192, 108, kSentinel);
      Layer8 in_layer = in.layer(), out_layer = out.layer();
      ASSERT_EQ(kind.kernel(*s.context, in_layer, out_layer), SW_ERR_NONE);
      // The layers are full size, so everything right of column 95 or below row 53 must still hold
      // the sentinel.
      ExpectWalk(kind, s, in, out, 96, 54, 48.0f, 27.0f, kSentinel);
    }
  }
}

TEST(CoherentKernels, WalkIsClippedToWhatBothLayersHold) {
  struct Case {
    int32_t in_w, in_h, out_w, out_h;
  };
  // Frame 10 x 8 (centre 5, 4); the layers hold less of it.
  const Case cases[] = {{6, 5, 7, 4}, {10, 8, 3, 8}, {2, 9, 10, 1}, {0, 8, 10, 8}, {10, 8, 10, 0}};
  for (const Kind& kind : kKinds) {
    for (const Case& c : cases) {
      KernelFrame s(10, 8);
      s.context->grain_scale = 0.5f;
      Image in = PatternImage(c.in_w, c.in_h);
      Image out(c.out_w, c.out_h, kSentinel);
      Layer8 in_layer = in.layer(), out_layer = out.layer();
      ASSERT_EQ(kind.kernel(*s.context, in_layer, out_layer), SW_ERR_NONE);
      // The first case walks min(10, 6, 7) = 6 columns and min(8, 5, 4) = 4 rows. The centre
      // passed below stays (5, 4), since clipping must not shift the noise; the cases with an
      // empty layer walk nothing.
      const int32_t cols = std::min({10, c.in_w, c.out_w});
      const int32_t rows = std::min({8, c.in_h, c.out_h});
      ExpectWalk(kind, s, in, out, cols, rows, 5.0f, 4.0f, kSentinel);
    }
  }
}

TEST(CoherentKernels, RowsFollowEachLayersOwnBytesPerRow) {
  // Input stored bottom-up (negative bytes per row), output with padded rows.
  const int32_t w = 9, h = 6, pad = 3;
  for (const Kind& kind : kKinds) {
    KernelFrame s(w, h);
    s.context->grain_scale = 0.4f;
    const Image top_down = PatternImage(w, h);
    std::vector<Pixel8> bottom_up(size_t(w) * h);
    for (int32_t r = 0; r < h; ++r)
      for (int32_t c = 0; c < w; ++c) bottom_up[size_t(h - 1 - r) * w + c] = top_down.at(c, r);
    // The layer starts at the last stored row and steps back 36 bytes per row: row 0 begins at
    // pixel 45 of the buffer, row 1 at pixel 36.
    Layer8 in_layer{bottom_up.data() + size_t(h - 1) * w, -w * 4, w, h};
    std::vector<Pixel8> padded(size_t(w + pad) * h, kSentinel);
    Layer8 out_layer{padded.data(), (w + pad) * 4, w, h};
    ASSERT_EQ(kind.kernel(*s.context, in_layer, out_layer), SW_ERR_NONE);

    Image out(w, h, kSentinel);
    for (int32_t r = 0; r < h; ++r)
      for (int32_t c = 0; c < w + pad; ++c) {
        if (c < w)
          out.at(c, r) = padded[size_t(r) * (w + pad) + c];
        else
          ASSERT_TRUE(SamePixel(padded[size_t(r) * (w + pad) + c], kSentinel)) << "padding written";
      }
    // The padded output has been repacked into a plain image, so the usual check applies with the
    // top-down picture as its input.
    ExpectWalk(kind, s, top_down, out, w, h, 4.5f, 3.0f, kSentinel);
  }
}

TEST(CoherentKernels, MovingTheOriginWithThePixelsKeepsTheNoise) {
  const int32_t w = 16, h = 12;
  struct Shift {
    int32_t dx, dy;
  };
  for (const Kind& kind : kKinds) {
    KernelFrame base(w, h);
    base.context->grain_scale = 0.3f;
    Image in = PatternImage(w, h);
    Image out(w, h, kSentinel);
    Layer8 in_layer = in.layer(), out_layer = out.layer();
    ASSERT_EQ(kind.kernel(*base.context, in_layer, out_layer), SW_ERR_NONE);
    for (Shift d : {Shift{3, 2}, Shift{-4, 5}, Shift{0, -7}}) {
      KernelFrame moved(w, h);
      moved.context->grain_scale = 0.3f;
      moved.host.origin_x = d.dx;
      moved.host.origin_y = d.dy;
      Image in2 = PatternImage(w, h, d.dx, d.dy);
      Image out2(w, h, kSentinel);
      Layer8 in2_layer = in2.layer(), out2_layer = out2.layer();
      ASSERT_EQ(kind.kernel(*moved.context, in2_layer, out2_layer), SW_ERR_NONE);
      for (int32_t r = 0; r < h; ++r)
        for (int32_t c = 0; c < w; ++c) {
          // With a shift of (3, 2), pixel (0, 0) lands at (3, 2), and subtracting the origin gives
          // the same noise position as before. Pixels pushed out of the frame have no partner and
          // are skipped.
          const int32_t c2 = c + d.dx, r2 = r + d.dy;
          if (c2 < 0 || c2 >= w || r2 < 0 || r2 >= h) continue;
          ASSERT_TRUE(SamePixel(out.at(c, r), out2.at(c2, r2)))
              << kind.name << " shift " << d.dx << ',' << d.dy << " at " << c << ',' << r;
        }
    }
  }
}

TEST(CoherentKernels, ZeroDenominatorIsRefusedAndWritesNothing) {
  // Each axis is tried alone and then both together, so a check on only one denominator would
  // fail. The refusal has to come before the first pixel is written.
  const SwRatio bad[][2] = {{{1, 0}, {1, 1}}, {{1, 1}, {1, 0}}, {{0, 0}, {0, 0}}};
  for (const Kind& kind : kKinds) {
    for (const auto& factors : bad) {
      KernelFrame s(4, 2);
      s.host.downsample_x = factors[0];
      s.host.downsample_y = factors[1];
      Image in(4, 2, Pixel8{255, 200, 100, 50});
      Image out(4, 2, kSentinel);
      Layer8 in_layer = in.layer(), out_layer = out.layer();
      EXPECT_EQ(kind.kernel(*s.context, in_layer, out_layer), SW_ERR_BAD_DOWNSAMPLE) << kind.name;
      for (const Pixel8& p : out.pixels) ASSERT_TRUE(SamePixel(p, kSentinel)) << kind.name;
    }
  }
}

TEST(CoherentKernels, EmptyOrNegativeWalkWritesNothing) {
  struct Case {
    int32_t width, height;
    SwRatio factor;
  };
  // A negative numerator wraps to a walk size that reads back negative.
  const Case cases[] = {
      {4, 0, {1, 1}}, {0, 2, {1, 1}}, {4, 2, {-1, 1}}, {4, 2, {0, 1}}, {4, 1, {1, 2}}};
  for (const Kind& kind : kKinds) {
    for (const Case& c : cases) {
      KernelFrame s(c.width, c.height, c.factor);
      Image in(4, 2, Pixel8{255, 200, 100, 50});
      Image out(4, 2, kSentinel);
      Layer8 in_layer = in.layer(), out_layer = out.layer();
      EXPECT_EQ(kind.kernel(*s.context, in_layer, out_layer), SW_ERR_NONE) << kind.name;
      for (const Pixel8& p : out.pixels) ASSERT_TRUE(SamePixel(p, kSentinel)) << kind.name;
    }
  }
}

// A channel whose amount is zero, of either sign, must not read the field at
// all: with a table of not-a-number values the pixels come out as if there
// were no noise.
TEST(CoherentKernels, ZeroAmountsOfEitherSignSkipTheirChannel) {
  struct Case {
    float hue, lightness, saturation;
  };
  const Case cases[] = {
      {-0.0f, 0.0f, 0.0f}, {0.0f, -0.0f, 0.0f}, {0.0f, 0.0f, -0.0f}, {-0.0f, -0.0f, -0.0f}};
  for (const Kind& kind : kKinds) {
    for (const Case& c : cases) {
      KernelFrame s(6, 4);
      std::fill(std::begin(s.context->noise_table.cells), std::end(s.context->noise_table.cells),
                std::numeric_limits<float>::quiet_NaN());
      s.context->hue_amount = c.hue;
      s.context->lightness_amount = c.lightness;
      s.context->saturation_amount = c.saturation;
      Image in = PatternImage(6, 4);
      Image out(6, 4, kSentinel);
      Layer8 in_layer = in.layer(), out_layer = out.layer();
      ASSERT_EQ(kind.kernel(*s.context, in_layer, out_layer), SW_ERR_NONE);
      for (int32_t r = 0; r < 4; ++r)
        for (int32_t col = 0; col < 6; ++col) {
          const Pixel8 p = in.at(col, r);
          // With all channels skipped the colour still goes through the conversion and back, so
          // the expected pixel is that round trip and not simply the input.
          const Pixel8 want = p.alpha == 0 ? p : FinishPixel(RgbToHls(p), p.alpha);
          ASSERT_TRUE(SamePixel(out.at(col, r), want)) << kind.name << " at " << col << ',' << r;
        }
    }
  }
  // One noisy channel next to two skipped ones still takes its noise.
  KernelFrame s(4, 2);
  // Lightness keeps its amount of 0.5. At pixel (0, 0) its noise is -0.0216, which lowers the
  // lightness by about 0.0108, enough to change the stored bytes.
  s.context->hue_amount = -0.0f;
  s.context->saturation_amount = 0.0f;
  Image in(4, 2, Pixel8{255, 200, 100, 50});
  Image out(4, 2, kSentinel);
  Layer8 in_layer = in.layer(), out_layer = out.layer();
  ASSERT_EQ(LinearNoiseKernel(*s.context, in_layer, out_layer), SW_ERR_NONE);
  EXPECT_FALSE(SamePixel(out.at(0, 0), FinishPixel(RgbToHls(in.at(0, 0)), 255)));
  ExpectWalk(kKinds[0], s, in, out, 4, 2, 2.0f, 1.0f, kSentinel);
}

}  // namespace
}  // namespace speckwell
