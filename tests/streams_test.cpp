// Pixel hash, random streams, phase segments and blends.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include <gtest/gtest.h>

#include "core/streams.h"
#include "render/driver.h"
#include "render/kernels.h"

namespace speckwell {
namespace {

// The context at the phase 0 degrees.
RenderContext PhaseZeroContext() {
  // The keys are written out here and do not come from ComputePhaseKeys, so tests on this context
  // do not depend on that function. The last three seeds are 0, 1 and 2 times 13793 and the first
  // is 263 times 13793.
  RenderContext context{};
  context.phase_seeds[0] = 3627559;
  context.phase_seeds[1] = 0;
  context.phase_seeds[2] = 13793;
  context.phase_seeds[3] = 27586;
  context.base_seed = 1357;
  context.phase_fraction = 0.0f;
  return context;
}

// Takes the seeds and the fraction from ComputePhaseKeys, for a phase counted at 5898240 (90 *
// 65536) to a quarter turn. The base seed equals that of PhaseZeroContext, so contexts made here
// differ by phase alone.
RenderContext ContextForPhase(int32_t phase) {
  RenderContext context{};
  const PhaseKeys keys = ComputePhaseKeys(phase);
  std::copy(keys.seeds, keys.seeds + 4, context.phase_seeds);
  context.phase_fraction = keys.fraction;
  context.base_seed = 1357;
  return context;
}

// CoordinateHash(a, b) has to equal PixelHash of a - b taken as an unsigned number: (5, 3) gives
// PixelHash(2), and (-1, 0) gives PixelHash(0xFFFFFFFF). In signed arithmetic INT32_MIN - 1 would
// overflow, which is undefined.
TEST(PixelHash, KnownValues) {
  EXPECT_EQ(PixelHash(0), 1069805975u);
  EXPECT_EQ(PixelHash(1), 2455454424u);
  EXPECT_EQ(PixelHash(2), 3643007576u);
  EXPECT_EQ(PixelHash(0xFFFFFFFFu), 1625981990u);
  EXPECT_EQ(CoordinateHash(-1, 0), 1625981990u);
  EXPECT_EQ(CoordinateHash(5, 3), PixelHash(2));
  // The difference wraps modulo 2^32 for any origin.
  EXPECT_EQ(CoordinateHash(INT32_MIN, 1), PixelHash(0x7FFFFFFFu));
}

// The values fit state * 1103515245 + 12345 modulo 2^32: 1 gives 1103527590, and 12345 makes a
// product too large for 32 bits, so the wrap is covered too.
TEST(RandomStep, KnownValues) {
  EXPECT_EQ(RandomStep(0), 12345u);
  EXPECT_EQ(RandomStep(1), 1103527590u);
  EXPECT_EQ(RandomStep(12345), 3554416254u);
}

// Bits 16 to 30 make a number v from 0 to 32767 and the result is v / 16384 - 1: 0x4000 gives 0
// and 0x7FFF gives 0.99993896484375, so 1 itself is out of reach.
TEST(SignedUnit, UsesBits16To30Only) {
  EXPECT_EQ(SignedUnit(0), -1.0f);
  EXPECT_EQ(SignedUnit(0x40000000u), 0.0f);
  EXPECT_EQ(SignedUnit(0x7FFFFFFFu), 0.99993896484375f);
  EXPECT_EQ(SignedUnit(0x80000000u), -1.0f);
  EXPECT_EQ(SignedUnit(0xFFFF0000u), 0.99993896484375f);
  EXPECT_EQ(SignedUnit(0x0000FFFFu), -1.0f);  // low bits play no part
}

TEST(PixelStream, FirstPixelAtPhaseZero) {
  const uint32_t hx = CoordinateHash(0, 0);
  const uint32_t hy = CoordinateHash(0, 0);
  EXPECT_EQ(hx, 0x3FC3F197u);
  PixelStream shift(1357, hx, hy);
  EXPECT_EQ(shift.state, 0xAA662C9Cu);
  // The draw belongs to the state after the step: bits 16 to 30 of 0xCBC0B6A5 are 0x4BC0 = 19392,
  // and 19392 / 16384 - 1 = 0.18359375.
  EXPECT_EQ(shift.Draw(), 0.18359375f);
  EXPECT_EQ(shift.state, 0xCBC0B6A5u);

  struct StreamCase {
    uint32_t key;
    float draws[4];
  };
  // Draws are multiples of 1/16384, which a float holds exactly, so they are compared without a
  // tolerance.
  const StreamCase streams[] = {
      {0, {0.30194091796875f, 0.2275390625f, -0.34625244140625f, 0.2730712890625f}},
      {13793, {-0.244384765625f, 0.1812744140625f, -0.99493408203125f, -0.6148681640625f}},
      {137, {-0.539306640625f, 0.8590087890625f, 0.99658203125f, 0.82080078125f}},
  };
  for (const StreamCase& s : streams) {
    PixelStream stream(s.key, hx, hy);
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(stream.Draw(), s.draws[i]) << "key " << s.key << " draw " << i + 1;
  }
}

// If both hashes entered the stream alike, pixel (c, r) would repeat pixel (r, c) and the noise
// would mirror about its diagonal.
TEST(PixelStream, ColumnAndRowAreNotInterchangeable) {
  const uint32_t h1 = CoordinateHash(1, 0);
  const uint32_t h0 = CoordinateHash(0, 0);
  PixelStream a(1357, h1, h0);
  PixelStream b(1357, h0, h1);
  EXPECT_EQ(a.Draw(), -0.4810791015625f);
  EXPECT_EQ(b.Draw(), -0.3077392578125f);
}

TEST(PhaseSegment, PixelsAtPhaseZero) {
  const RenderContext context = PhaseZeroContext();
  struct Case {
    int32_t column, row;
    uint32_t first, second;
    float t;
  };
  // The first draw u of the base seed's stream plus the phase fraction picks the segment. Pixel
  // (0, 0) has u = 0.18359375 and stays in the middle one with t = u; pixel (1, 0) has u =
  // -0.4810791015625, falls into the first one and gets t = u + 1 = 0.5189208984375.
  const Case cases[] = {
      {0, 0, 0, 13793, 0.18359375f},
      {1, 0, 3627559, 0, 0.5189208984375f},
      {0, 1, 3627559, 0, 0.6922607421875f},
  };
  for (const Case& c : cases) {
    const PhaseSegment segment(context, CoordinateHash(c.column, 0), CoordinateHash(c.row, 0));
    EXPECT_EQ(segment.first_key, c.first) << c.column << "," << c.row;
    EXPECT_EQ(segment.second_key, c.second) << c.column << "," << c.row;
    EXPECT_EQ(segment.t, c.t) << c.column << "," << c.row;
  }
}

TEST(PhaseSegment, BlendsOfTheFirstPixel) {
  const RenderContext context = PhaseZeroContext();
  const uint32_t h = CoordinateHash(0, 0);
  const PhaseSegment segment(context, h, h);
  PixelStream a(segment.first_key, h, h);
  PixelStream b(segment.second_key, h, h);
  // Draw 1 of both streams is dropped, so the three blends use draws 2 to 4. The streams must
  // advance together, or draws of different rank would be mixed.
  a.Draw();
  b.Draw();
  // The blend is linear, qa + (qb - qa) * t, in double. For the first value qa = 0.2275390625, qb
  // = 0.1812744140625 and t = 0.18359375, which gives 0.2190451622. Rounding to float on the way
  // would break the exact comparison.
  const double expected[3] = {0.21904516220092773, -0.4653463363647461, 0.11005115509033203};
  for (double e : expected) {
    const float qa = a.Draw();
    const float qb = b.Draw();
    EXPECT_EQ(SegmentBlend(qa, qb, segment.t), e);
  }
}

TEST(PhaseSegment, EndsOfTheMiddleSegmentAreIncluded) {
  // The fractions used below are exact in a float, as is u, so the sums land on 0 and 1 without
  // rounding and the limits themselves are tested.
  RenderContext context = PhaseZeroContext();
  const uint32_t h1 = CoordinateHash(1, 0);
  const uint32_t h0 = CoordinateHash(0, 0);
  // Column 1, row 0 has u = -0.4810791015625: this fraction puts t at exactly 0.
  context.phase_fraction = 0.4810791015625f;
  const PhaseSegment at_zero(context, h1, h0);
  EXPECT_EQ(at_zero.first_key, context.phase_seeds[1]);
  EXPECT_EQ(at_zero.second_key, context.phase_seeds[2]);
  EXPECT_EQ(at_zero.t, 0.0f);
  // Column 0, row 0 has u = 0.18359375: t at exactly 1.
  context.phase_fraction = 0.81640625f;
  const PhaseSegment at_one(context, h0, h0);
  EXPECT_EQ(at_one.first_key, context.phase_seeds[1]);
  EXPECT_EQ(at_one.second_key, context.phase_seeds[2]);
  EXPECT_EQ(at_one.t, 1.0f);
  // One step further the last segment is taken.
  context.phase_fraction = 0.875f;
  // Here u + fraction = 0.18359375 + 0.875 = 1.05859375, and the last segment starts again from 1,
  // leaving t = 0.05859375.
  const PhaseSegment past_one(context, h0, h0);
  EXPECT_EQ(past_one.first_key, context.phase_seeds[2]);
  EXPECT_EQ(past_one.second_key, context.phase_seeds[3]);
  EXPECT_EQ(past_one.t, 0.05859375f);

  EXPECT_EQ(SegmentBlend(0.3f, -0.7f, 0.0f), static_cast<double>(0.3f));
  EXPECT_EQ(SegmentBlend(0.3f, -0.7f, 1.0f), static_cast<double>(-0.7f));
}

TEST(PhaseSegment, SegmentCountsOverA64By64Block) {
  const RenderContext context = PhaseZeroContext();
  int low = 0, middle = 0, high = 0;
  for (int32_t r = 0; r < 64; ++r) {
    for (int32_t c = 0; c < 64; ++c) {
      const PhaseSegment s(context, CoordinateHash(c, 0), CoordinateHash(r, 0));
      // The first key identifies the segment because the four seeds of this context differ from
      // one another.
      if (s.first_key == context.phase_seeds[0])
        ++low;
      else if (s.first_key == context.phase_seeds[1])
        ++middle;
      else
        ++high;
    }
  }
  // The counts add up to 4096, all pixels of the block. A change in the hash, the step or the
  // limits of the segments would shift them.
  EXPECT_EQ(low, 2027);
  EXPECT_EQ(middle, 2069);
  EXPECT_EQ(high, 0);  // t > 1 needs u > 1 at fraction 0
}

TEST(PixelStream, OriginMovesWithThePixel) {
  // Column 5, row 3 with origin (5, 3) is column 0, row 0 with origin (0, 0).
  EXPECT_EQ(CoordinateHash(5, 5), CoordinateHash(0, 0));
  EXPECT_EQ(CoordinateHash(3, 3), CoordinateHash(0, 0));
  const RenderContext context = PhaseZeroContext();
  const PhaseSegment moved(context, CoordinateHash(5, 5), CoordinateHash(3, 3));
  EXPECT_EQ(moved.first_key, 0u);
  EXPECT_EQ(moved.t, 0.18359375f);
}

// The blends of draws 2 to 4 for every pixel of a 64 x 64 block.
void Blends(const RenderContext& context, double out[64][64][3]) {
  for (int32_t r = 0; r < 64; ++r) {
    for (int32_t c = 0; c < 64; ++c) {
      const uint32_t hx = CoordinateHash(c, 0), hy = CoordinateHash(r, 0);
      const PhaseSegment s(context, hx, hy);
      PixelStream a(s.first_key, hx, hy), b(s.second_key, hx, hy);
      // Both first draws are thrown away, as in BlendsOfTheFirstPixel; out[r][c][0] therefore
      // comes from draw 2.
      a.Draw();
      b.Draw();
      for (int k = 0; k < 3; ++k) {
        const float qa = a.Draw();
        const float qb = b.Draw();
        out[r][c][k] = SegmentBlend(qa, qb, s.t);
      }
    }
  }
}

double LargestDifference(const double x[64][64][3], const double y[64][64][3]) {
  double largest = 0.0;
  for (int r = 0; r < 64; ++r)
    for (int c = 0; c < 64; ++c)
      for (int k = 0; k < 3; ++k) largest = std::max(largest, std::fabs(x[r][c][k] - y[r][c][k]));
  return largest;
}

TEST(PhaseSegment, ContinuousAcrossAQuarterTurn) {
  // Each array takes 64 * 64 * 3 * 8 = 98304 bytes; static storage keeps the three off the stack.
  static double end_of_7[64][64][3], start_of_8[64][64][3], middle_of_7[64][64][3];
  const int32_t quarter = 5898240;
  const RenderContext last = ContextForPhase(8 * quarter - 1);
  // One unit before the turn the fraction is 1 - 1/5898240, whose nearest float is 0.99999982. Had
  // it rounded to 1, the comparison below would not test the approach to the boundary.
  ASSERT_EQ(last.phase_fraction, 0.99999982f);
  Blends(last, end_of_7);
  Blends(ContextForPhase(8 * quarter), start_of_8);
  Blends(ContextForPhase(7 * quarter + quarter / 2), middle_of_7);
  // Across the boundary the fraction drops from almost 1 to 0 while the keys move on by one place,
  // so a pixel keeps its pair of keys and its t shifts by about 1.8e-7. Draws lie less than 2
  // apart, which bounds the change near 3.6e-7 before rounding.
  EXPECT_LT(LargestDifference(end_of_7, start_of_8), 5e-7);
  // Half a quarter turn away the blends must differ clearly; otherwise a render that ignored the
  // phase would pass the check above.
  const double far = LargestDifference(end_of_7, middle_of_7);
  EXPECT_GT(far, 0.98);
  EXPECT_LT(far, 0.9851);
}

}  // namespace
}  // namespace speckwell
