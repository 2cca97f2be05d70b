// The render driver and the kernels of modes 1 to 3, through speckwell_core:
// per-frame decisions, the pixels of each kind, the Grain sequence with its
// host calls, and the walks that must stay inside both layers.
#include <sys/mman.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "coherent/coherent.h"
#include "core/hls.h"
#include "core/streams.h"
#include "frame/effect.h"
#include "render/driver.h"
#include "render/kernels.h"

namespace speckwell {
namespace {

float FromBits(uint32_t bits) { return std::bit_cast<float>(bits); }
uint32_t Bits(float f) { return std::bit_cast<uint32_t>(f); }

bool SamePixel(const Pixel8& a, const Pixel8& b) {
  return a.alpha == b.alpha && a.red == b.red && a.green == b.green && a.blue == b.blue;
}

std::string Show(const Pixel8& p) {
  return "(" + std::to_string(p.alpha) + ", " + std::to_string(p.red) + ", " +
         std::to_string(p.green) + ", " + std::to_string(p.blue) + ")";
}

#define EXPECT_PIXEL(actual, expected) \
  EXPECT_TRUE(SamePixel(actual, expected)) << Show(actual) << " expected " << Show(expected)

constexpr Pixel8 kSentinel{1, 2, 3, 4};

// An image with its own storage. Rows are padded by one pixel so that a kernel
// that confuses width and bytes per row is caught. Not copyable: the layer
// points into the storage.
struct Image {
  std::vector<Pixel8> pixels;
  Layer8 layer{};

  Image(int32_t width, int32_t height, Pixel8 fill = kSentinel, int32_t pad = 1)
      : pixels(static_cast<size_t>((width + pad) * height), fill) {
    layer.data = pixels.data();
    layer.row_bytes = (width + pad) * 4;
    layer.width = width;
    layer.height = height;
  }
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;

  Pixel8& At(int32_t c, int32_t r) {
    return pixels[static_cast<size_t>(r * (layer.width + Pad()) + c)];
  }
  int32_t Pad() const { return layer.row_bytes / 4 - layer.width; }
  void Fill(Pixel8 p) {
    for (int32_t r = 0; r < layer.height; ++r)
      for (int32_t c = 0; c < layer.width; ++c) At(c, r) = p;
  }
};

// A varied input so that neighbouring pixels differ in every channel.
Pixel8 Pattern(int32_t c, int32_t r) {
  return Pixel8{static_cast<uint8_t>(255 - 7 * c), static_cast<uint8_t>(40 + 37 * c + 11 * r),
                static_cast<uint8_t>(200 - 23 * r + 5 * c), static_cast<uint8_t>(90 + 13 * c * r)};
}

RenderContext MakeContext(const HostInput& host, float hue, float lightness, float saturation,
                          int32_t phase = 0) {
  RenderContext context{};
  context.hue_amount = hue;
  context.lightness_amount = lightness;
  context.saturation_amount = saturation;
  const PhaseKeys keys = ComputePhaseKeys(phase);
  for (int i = 0; i < 4; ++i) context.phase_seeds[i] = keys.seeds[i];
  context.phase_fraction = keys.fraction;
  context.base_seed = 1357;
  context.host_input = &host;
  return context;
}

// Float sliders 10, 25 and 50 as the driver decodes them.
constexpr float kHue36 = 36.0f, kLight25 = 0.25f, kSat50 = 0.5f;
// The same sliders scaled for Grain mode at g = 1.
const float kGrainHue = FromBits(0x3EAD7A47);
const float kGrainLight = FromBits(0x3B1A33CD);
const float kGrainSat = FromBits(0x3B9A33CD);

constexpr Pixel8 kOrange{255, 200, 100, 50};

// ---------------------------------------------------------------------------
// Per-frame steps of the driver.

TEST(DriverSteps, AmountDecoding) {
  struct Case {
    bool fixed;
    double hue, lightness, saturation;
    float hue_amount, lightness_amount, saturation_amount;
  };
  // clang-format off
  const Case cases[] = {
      {true, 6554, 16384, 32768, FromBits(0x42100240), 0.25f, 0.5f},
      {true, 655360, 655360, 655360, 3600.0f, 10.0f, 10.0f},
      {true, -65536, 0, 1, -360.0f, 0.0f, 0x1p-16f},
      {false, 10.0, 25.0, 50.0, 36.0f, 0.25f, 0.5f},
      {false, 33.3, 33.3, 33.3, FromBits(0x42EFC28F), FromBits(0x3EAA7EFA), FromBits(0x3EAA7EFA)},
      {false, 100.0, 100.0, 1000.0, 360.0f, 1.0f, 10.0f},
  };
  // clang-format on
  for (const Case& c : cases) {
    const NoiseAmounts a =
        c.fixed ? DecodeFixedAmounts(static_cast<int32_t>(c.hue), static_cast<int32_t>(c.lightness),
                                     static_cast<int32_t>(c.saturation))
                : DecodeFloatAmounts(c.hue, c.lightness, c.saturation);
    SCOPED_TRACE(testing::Message() << (c.fixed ? "Fixed " : "Float ") << c.hue << " "
                                    << c.lightness << " " << c.saturation);
    EXPECT_EQ(Bits(a.hue), Bits(c.hue_amount));
    EXPECT_EQ(Bits(a.lightness), Bits(c.lightness_amount));
    EXPECT_EQ(Bits(a.saturation), Bits(c.saturation_amount));
  }
}

TEST(DriverSteps, GrainFactorAndDerivedScales) {
  struct Case {
    int32_t num;
    uint32_t den;
    int32_t grain_size;
    double g;
    float grain_scale;
    double grain_mode_scale;
  };
  // clang-format off
  const Case cases[] = {
      {1, 1, 65536, 1.0, FromBits(0x3EAAAAAB), 0.009411764705882352},
      {1, 2, 131072, 1.0, FromBits(0x3EAAAAAB), 0.009411764705882352},
      {1, 1, 32768, 0.5, 0.5f, 0.008627450980392158},
      {1, 1, 0, 0.0, 1.0f, 0.00784313725490196},
      {1, 1, 655360, 10.0, FromBits(0x3D430C31), 0.023529411764705882},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.num << "/" << c.den << " size " << c.grain_size);
    const double g = GrainFactor(SwRatio{c.num, c.den}, c.grain_size);
    EXPECT_EQ(g, c.g);
    EXPECT_EQ(Bits(CoherentGrainScale(g)), Bits(c.grain_scale));
    EXPECT_EQ(GrainModeScale(g), c.grain_mode_scale);
  }
}

TEST(DriverSteps, ZeroDenominatorStaysDefined) {
  // IEEE division: +inf, -inf, or not a number for 0/0; nothing traps.
  EXPECT_EQ(GrainFactor(SwRatio{1, 0}, 65536), std::numeric_limits<double>::infinity());
  EXPECT_EQ(GrainFactor(SwRatio{-1, 0}, 65536), -std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(GrainFactor(SwRatio{0, 0}, 65536)));
  EXPECT_EQ(CoherentGrainScale(std::numeric_limits<double>::infinity()), 0.0f);
  const NoiseAmounts scaled = ScaleAmounts(NoiseAmounts{36.0f, 0.25f, 0.0f},
                                           GrainModeScale(std::numeric_limits<double>::infinity()));
  EXPECT_TRUE(std::isinf(scaled.hue));
  EXPECT_TRUE(std::isnan(scaled.saturation));  // 0 * inf
}

TEST(DriverSteps, GrainModeScaledAmounts) {
  const double s = GrainModeScale(1.0);
  const NoiseAmounts fixed = ScaleAmounts(DecodeFixedAmounts(6554, 16384, 32768), s);
  EXPECT_EQ(Bits(fixed.hue), 0x3EAD7CFDu);
  EXPECT_EQ(Bits(fixed.lightness), 0x3B1A33CDu);
  EXPECT_EQ(Bits(fixed.saturation), 0x3B9A33CDu);
  const NoiseAmounts floats = ScaleAmounts(DecodeFloatAmounts(10.0, 25.0, 50.0), s);
  EXPECT_EQ(Bits(floats.hue), Bits(kGrainHue));
  EXPECT_EQ(Bits(floats.lightness), Bits(kGrainLight));
  EXPECT_EQ(Bits(floats.saturation), Bits(kGrainSat));
}

TEST(DriverSteps, FloorDouble) {
  struct Case {
    double x, floor;
  };
  // clang-format off
  const Case cases[] = {
      {0.0, 0.0},    {-0.0, 0.0},  {2.5, 2.0},       {-2.5, -3.0},
      {-3.0, -3.0},  {1e-300, 0.0}, {-1e-300, -1.0}, {364.0888, 364.0},
      // Just below -2^31 the step down happens in double, so it stays exact.
      {-2147483648.5, -2147483649.0},
  };
  // clang-format on
  for (const Case& c : cases) EXPECT_EQ(FloorDouble(c.x), c.floor) << c.x;
}

TEST(DriverSteps, PhaseKeysAndTableSeeds) {
  struct Case {
    const char* name;
    int32_t value;
    uint32_t seeds[4];
    float fraction;
    uint32_t table_seed;
    float table_fraction;
  };
  // clang-format off
  const Case cases[] = {
      {"0", 0, {3627559, 0, 13793, 27586}, 0.0f, 0, 0.0f},
      {"45", 2949120, {3627559, 0, 13793, 27586}, 0.5f, 0, 0.5f},
      {"90", 5898240, {0, 13793, 27586, 41379}, 0.0f, 5898240, 0.0f},
      {"100", 6553600, {0, 13793, 27586, 41379}, FromBits(0x3DE38E39), 5898240, FromBits(0x3DE38E39)},
      {"-45", -2949120, {3613766, 3627559, 0, 13793}, 0.5f, 2117468160, 0.5f},
      {"-90", -5898240, {3613766, 3627559, 0, 13793}, 0.0f, 2117468160, 0.0f},
      {"-100", -6553600, {3599973, 3613766, 3627559, 0}, FromBits(0x3F638E39), 2111569920,
       FromBits(0x3F638E39)},
      {"32767", 2147418112, {1365507, 1379300, 1393093, 1406886}, FromBits(0x3D9F49F5), 23592960,
       FromBits(0x3D9F49F5)},
      // The float path rounds the phase up into the next quarter turn.
      {"just under 270", 17694719, {13793, 27586, 41379, 55172}, FromBits(0x3F7FFFFD), 17694720,
       FromBits(0xB4360B61)},
      // Keys repeat every 264 quarter turns, table seeds every 360.
      {"264 quarter turns", 264 * 5898240, {3627559, 0, 13793, 27586}, 0.0f, 264u * 5898240u, 0.0f},
      // Quarter turn -364: keys of quarter turn 164 (= -364 + 2 * 264), table
      // seed of quarter turn 356 (= -364 + 2 * 360).
      {"-32760, the last whole quarter turn in range", -2146959360, {2248259, 2262052, 2275845, 2289638},
       0.0f, 356u * 5898240u, 0.0f},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PhaseKeys keys = ComputePhaseKeys(c.value);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(keys.seeds[i], c.seeds[i]) << "seed " << i;
    EXPECT_EQ(Bits(keys.fraction), Bits(c.fraction));
    const TableSeed table = ComputeTableSeed(c.value);
    EXPECT_EQ(table.seed, c.table_seed);
    EXPECT_EQ(Bits(table.fraction), Bits(c.table_fraction));
  }
}

// Below -32760 degrees the whole quarter turns no longer fit in 32 bits. The
// phase keys are unaffected (quarter turn -365 has the keys of 163, since
// keys repeat every 264); the table step takes quarter turn -365 in 64 bits,
// which is quarter turn 355 of the 360-turn cycle, with its own fraction.
TEST(DriverSteps, PhasesBelowTheTableRange) {
  const PhaseKeys keys = ComputePhaseKeys(INT32_MIN);
  const PhaseKeys same =
      ComputePhaseKeys(163 * 5898240 + 5373952);  // 5373952 = INT32_MIN + 365 quarters
  for (int i = 0; i < 4; ++i) EXPECT_EQ(keys.seeds[i], same.seeds[i]);
  EXPECT_EQ(keys.seeds[1], 2248259u);
  EXPECT_EQ(Bits(keys.fraction), Bits(same.fraction));

  const uint32_t turn_355 = 355u * 5898240u;  // -365 mod 360
  const TableSeed lowest = ComputeTableSeed(INT32_MIN);
  EXPECT_EQ(lowest.seed, turn_355);
  EXPECT_EQ(Bits(lowest.fraction), Bits(static_cast<float>(5373952) / 5898240.0f));
  // The first value whose float rounds below -364 quarter turns.
  const TableSeed first_outside = ComputeTableSeed(-2146959425);
  EXPECT_EQ(first_outside.seed, turn_355);
  EXPECT_EQ(Bits(first_outside.fraction), Bits(static_cast<float>(5898175) / 5898240.0f));
  // One above still rounds to -364 quarter turns in float.
  const TableSeed inside = ComputeTableSeed(-2146959424);
  EXPECT_EQ(inside.seed, 356u * 5898240u);
  // Crossing into quarter turn -365 continues the table without a jump, as
  // any other quarter turn does.
  NoiseTable before{}, after{};
  BuildNoiseTable(inside.seed, 5898240, inside.fraction, before);
  BuildNoiseTable(first_outside.seed, 5898240, first_outside.fraction, after);
  for (int i = 0; i < kNoiseTableCells; ++i)
    EXPECT_NEAR(before.cells[i], after.cells[i], 1e-4f) << i;
}

// ---------------------------------------------------------------------------
// Kernels of modes 1 and 2.

class WhiteNoiseKernels : public testing::Test {
 protected:
  HostInput host{};
};

TEST_F(WhiteNoiseKernels, TwoByTwoFrames) {
  const RenderContext context = MakeContext(host, kHue36, kLight25, kSat50);
  Image input(2, 2, kOrange);
  Image uniform(2, 2), squared(2, 2);
  EXPECT_EQ(UniformNoiseKernel(context, input.layer, uniform.layer), 0);
  EXPECT_EQ(SquaredNoiseKernel(context, input.layer, squared.layer), 0);
  struct Case {
    int32_t c, r;
    Pixel8 uniform, squared;
  };
  // clang-format off
  const Case cases[] = {
      {0, 0, {255, 157, 90, 32}, {255, 219, 88, 38}},
      {1, 0, {255, 215, 89, 86}, {255, 210, 84, 52}},
      {0, 1, {255, 205, 61, 0}, {255, 120, 72, 54}},  // Uniform: saturation clamped to 1
      {1, 1, {255, 109, 62, 30}, {255, 199, 79, 35}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "(" << c.c << ", " << c.r << ")");
    EXPECT_PIXEL(uniform.At(c.c, c.r), c.uniform);
    EXPECT_PIXEL(squared.At(c.c, c.r), c.squared);
  }
  // The padding after each row is not written.
  EXPECT_PIXEL(uniform.At(2, 0), kSentinel);
  EXPECT_PIXEL(squared.At(2, 1), kSentinel);
}

TEST_F(WhiteNoiseKernels, SinglePixelCases) {
  struct Case {
    const char* name;
    NoiseKernel kernel;
    float hue, lightness, saturation;
    Pixel8 input;
    int32_t c, r;
    Pixel8 expected;
  };
  const Pixel8 clear_orange{0, 200, 100, 50};
  // clang-format off
  const Case cases[] = {
      {"transparent keeps alpha", UniformNoiseKernel, kHue36, kLight25, kSat50, clear_orange, 1, 0,
       {0, 215, 89, 86}},
      {"gray gains colour", UniformNoiseKernel, kHue36, kLight25, kSat50, {255, 128, 128, 128}, 0, 0,
       {255, 103, 94, 92}},
      {"white stays gray", UniformNoiseKernel, kHue36, kLight25, kSat50, {255, 255, 255, 255}, 1, 1,
       {255, 199, 199, 199}},
      {"hue only, Uniform", UniformNoiseKernel, 3600.0f, 0.0f, 0.0f, clear_orange, 1, 0, {0, 200, 50, 146}},
      {"hue only, Squared", SquaredNoiseKernel, 3600.0f, 0.0f, 0.0f, clear_orange, 1, 0, {0, 200, 50, 111}},
      {"hue only keeps grays", UniformNoiseKernel, 3600.0f, 0.0f, 0.0f, {255, 128, 128, 128}, 1, 0,
       {255, 128, 128, 128}},
      {"hue only keeps grays, Squared", SquaredNoiseKernel, 3600.0f, 0.0f, 0.0f, {9, 77, 77, 77}, 0, 1,
       {9, 77, 77, 77}},
      {"lightness clamped to 0", SquaredNoiseKernel, 0.0f, 1.0f, 0.0f, kOrange, 0, 1, {255, 0, 0, 0}},
      // No shortcut for zero amounts: the colour still makes the round trip.
      {"zero amounts, Uniform", UniformNoiseKernel, 0.0f, 0.0f, 0.0f, {17, 10, 20, 30}, 1, 1,
       {17, 9, 20, 30}},
      {"zero amounts, Squared", SquaredNoiseKernel, 0.0f, 0.0f, 0.0f, {17, 10, 20, 30}, 0, 0,
       {17, 9, 20, 30}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RenderContext context = MakeContext(host, c.hue, c.lightness, c.saturation);
    Image input(2, 2, c.input);
    Image output(2, 2);
    EXPECT_EQ(c.kernel(context, input.layer, output.layer), 0);
    EXPECT_PIXEL(output.At(c.c, c.r), c.expected);
  }
}

// An input layer smaller than the output layer: the walk is clipped to the
// input, the rest of the output keeps what it held. The input has no padding,
// so a read past it would leave its storage (and trip the address sanitizer).
TEST_F(WhiteNoiseKernels, WalkClippedToTheInputLayer) {
  const RenderContext context = MakeContext(host, kHue36, kLight25, kSat50);
  for (NoiseKernel kernel : {UniformNoiseKernel, SquaredNoiseKernel}) {
    Image small_input(2, 2, kOrange, 0);
    Image reference(2, 2);
    Image output(3, 4);
    ASSERT_EQ(kernel(context, small_input.layer, reference.layer), 0);
    ASSERT_EQ(kernel(context, small_input.layer, output.layer), 0);
    for (int32_t r = 0; r < 4; ++r) {
      for (int32_t c = 0; c < 3; ++c) {
        SCOPED_TRACE(testing::Message() << "(" << c << ", " << r << ")");
        EXPECT_PIXEL(output.At(c, r), (c < 2 && r < 2) ? reference.At(c, r) : kSentinel);
      }
    }
  }
}

TEST_F(WhiteNoiseKernels, EmptyOrNegativeSizesWriteNothing) {
  const RenderContext context = MakeContext(host, kHue36, kLight25, kSat50);
  Image input(2, 2, kOrange);
  Image output(2, 2);
  output.layer.height = 0;
  EXPECT_EQ(UniformNoiseKernel(context, input.layer, output.layer), 0);
  output.layer.height = -3;
  EXPECT_EQ(SquaredNoiseKernel(context, input.layer, output.layer), 0);
  output.layer.height = 2;
  output.layer.width = -1;
  EXPECT_EQ(UniformNoiseKernel(context, input.layer, output.layer), 0);
  for (const Pixel8& p : output.pixels) EXPECT_PIXEL(p, kSentinel);
}

// Layers stored bottom-up have negative bytes per row; row r is still row r.
TEST_F(WhiteNoiseKernels, NegativeRowBytes) {
  const RenderContext context = MakeContext(host, kHue36, kLight25, kSat50);
  Image input(3, 3), top_down(3, 3), bottom_up(3, 3);
  for (int32_t r = 0; r < 3; ++r)
    for (int32_t c = 0; c < 3; ++c) input.At(c, r) = Pattern(c, r);
  ASSERT_EQ(UniformNoiseKernel(context, input.layer, top_down.layer), 0);
  Layer8 flipped = bottom_up.layer;
  flipped.data = &bottom_up.At(0, 2);
  flipped.row_bytes = -bottom_up.layer.row_bytes;
  ASSERT_EQ(UniformNoiseKernel(context, input.layer, flipped), 0);
  for (int32_t r = 0; r < 3; ++r)
    for (int32_t c = 0; c < 3; ++c) EXPECT_PIXEL(bottom_up.At(c, 2 - r), top_down.At(c, r));
}

// Row 2 of a layer with 2^30 bytes per row starts 2^31 bytes in: beyond the
// 32-bit range, so the offset must be formed in pointer-sized arithmetic.
// Only three pages of the reservation are ever touched.
TEST_F(WhiteNoiseKernels, RowOffsetsBeyondTheInt32Range) {
  const size_t row_bytes = size_t{1} << 30;
  const size_t span = 2 * row_bytes + 4096;
  void* base = mmap(nullptr, span, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (base == MAP_FAILED) GTEST_SKIP() << "cannot reserve 2 GiB of address space";
  Layer8 wide{static_cast<Pixel8*>(base), static_cast<int32_t>(row_bytes), 1, 3};

  const RenderContext context = MakeContext(host, kHue36, kLight25, kSat50);
  Image input(1, 3);
  for (int32_t r = 0; r < 3; ++r) input.At(0, r) = Pattern(4, r);
  Image compact(1, 3);
  ASSERT_EQ(UniformNoiseKernel(context, input.layer, compact.layer), 0);
  ASSERT_EQ(UniformNoiseKernel(context, input.layer, wide), 0);
  for (int32_t r = 0; r < 3; ++r) {
    const Pixel8* row =
        reinterpret_cast<const Pixel8*>(static_cast<const unsigned char*>(base) + r * row_bytes);
    EXPECT_PIXEL(row[0], compact.At(0, r));
  }

  // The same for the Grain kernels, whose combine step reads the output back.
  Image reference(1, 3);
  ASSERT_EQ(GrainNoiseKernel(context, input.layer, reference.layer), 0);
  ASSERT_EQ(GrainCombineKernel(context, input.layer, reference.layer), 0);
  ASSERT_EQ(GrainNoiseKernel(context, input.layer, wide), 0);
  ASSERT_EQ(GrainCombineKernel(context, input.layer, wide), 0);
  for (int32_t r = 0; r < 3; ++r) {
    const Pixel8* row =
        reinterpret_cast<const Pixel8*>(static_cast<const unsigned char*>(base) + r * row_bytes);
    EXPECT_PIXEL(row[0], reference.At(0, r));
  }
  munmap(base, span);
}

// ---------------------------------------------------------------------------
// Kernels of mode 3.

class GrainKernels : public testing::Test {
 protected:
  HostInput host{};
  RenderContext context = MakeContext(host, kGrainHue, kGrainLight, kGrainSat);

  void Combine(Image& input, Image& output) {
    ASSERT_EQ(GrainCombineKernel(context, input.layer, output.layer), 0);
  }
};

TEST_F(GrainKernels, NoiseImage) {
  Image input(2, 2, kOrange);
  Image noise(2, 2);
  EXPECT_EQ(GrainNoiseKernel(context, input.layer, noise.layer), 0);
  EXPECT_PIXEL(noise.At(0, 0), (Pixel8{255, 155, 68, 141}));
  EXPECT_PIXEL(noise.At(1, 0), (Pixel8{255, 61, 179, 132}));
  EXPECT_PIXEL(noise.At(0, 1), (Pixel8{255, 120, 83, 239}));
  EXPECT_PIXEL(noise.At(1, 1), (Pixel8{255, 143, 17, 118}));
  EXPECT_PIXEL(noise.At(2, 1), kSentinel);  // row padding

  // Neither the amounts nor the input layer play a part.
  const RenderContext other = MakeContext(host, 1000.0f, -3.0f, 0.0f);
  Image other_input(2, 2, Pixel8{0, 1, 2, 3});
  Image again(2, 2);
  EXPECT_EQ(GrainNoiseKernel(other, other_input.layer, again.layer), 0);
  for (int32_t r = 0; r < 2; ++r)
    for (int32_t c = 0; c < 2; ++c) EXPECT_PIXEL(again.At(c, r), noise.At(c, r));
}

TEST_F(GrainKernels, CombineCases) {
  Image input(2, 2, kOrange);
  struct Case {
    const char* name;
    bool noise_image;  // the noise image as written, else every noise byte = flat
    uint8_t flat;
    Pixel8 expected[4];  // (0,0), (1,0), (0,1), (1,1)
  };
  // clang-format off
  const Case cases[] = {
      {"noise image left unchanged", true, 0,
       {{255, 150, 89, 29}, {255, 217, 94, 99}, {255, 197, 58, 0}, {255, 92, 54, 26}}},
      {"flat image: fresh values only", false, 127,
       {{255, 201, 101, 49}, {255, 199, 99, 50}, {255, 199, 100, 50}, {255, 200, 100, 49}}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Image output(2, 2);
    if (c.noise_image) {
      ASSERT_EQ(GrainNoiseKernel(context, input.layer, output.layer), 0);
    } else {
      output.Fill(Pixel8{255, c.flat, c.flat, c.flat});
    }
    Combine(input, output);
    EXPECT_PIXEL(output.At(0, 0), c.expected[0]);
    EXPECT_PIXEL(output.At(1, 0), c.expected[1]);
    EXPECT_PIXEL(output.At(0, 1), c.expected[2]);
    EXPECT_PIXEL(output.At(1, 1), c.expected[3]);
  }
}

TEST_F(GrainKernels, CombineTakesEveryByteAsItComes) {
  struct Case {
    Pixel8 input, noise, expected;
  };
  // clang-format off
  const Case cases[] = {
      {kOrange, {255, 0, 0, 0}, {255, 49, 49, 49}},
      {kOrange, {255, 255, 255, 255}, {255, 248, 255, 149}},        // 255 is never written, still taken
      {{0, 200, 100, 50}, {255, 127, 127, 127}, {0, 201, 101, 49}},  // input alpha passes
      {kOrange, {0, 127, 127, 127}, {255, 201, 101, 49}},            // noise alpha is not read
  };
  // clang-format on
  for (const Case& c : cases) {
    Image input(2, 2, c.input);
    Image output(2, 2, c.noise);
    Combine(input, output);
    EXPECT_PIXEL(output.At(0, 0), c.expected);
  }
}

TEST_F(GrainKernels, LargerOutputKeepsNoiseOutsideTheInput) {
  Image input(2, 2, kOrange, 0);
  Image output(3, 3);
  ASSERT_EQ(GrainNoiseKernel(context, input.layer, output.layer), 0);
  for (int32_t r = 0; r < 3; ++r)
    for (int32_t c = 0; c < 3; ++c) EXPECT_EQ(output.At(c, r).alpha, 255) << c << "," << r;
  EXPECT_PIXEL(output.At(2, 0), (Pixel8{255, 136, 37, 175}));
  const Pixel8 noise_2_2 = output.At(2, 2);
  Combine(input, output);
  EXPECT_PIXEL(output.At(0, 0), (Pixel8{255, 150, 89, 29}));
  EXPECT_PIXEL(output.At(1, 1), (Pixel8{255, 92, 54, 26}));
  EXPECT_PIXEL(output.At(2, 0), (Pixel8{255, 136, 37, 175}));
  EXPECT_PIXEL(output.At(2, 2), noise_2_2);
  EXPECT_PIXEL(output.At(3, 0), kSentinel);  // row padding
}

// An output layer smaller than the input layer: the combine walk is clipped to
// the output. The output has no padding, so a write past it would leave its
// storage.
TEST_F(GrainKernels, CombineClippedToTheOutputLayer) {
  Image big_input(3, 4, kOrange);
  Image small_input(2, 2, kOrange);
  Image output(2, 2, Pixel8{255, 127, 127, 127}, 0);
  Image reference(2, 2, Pixel8{255, 127, 127, 127});
  Combine(big_input, output);
  Combine(small_input, reference);
  for (int32_t r = 0; r < 2; ++r)
    for (int32_t c = 0; c < 2; ++c) EXPECT_PIXEL(output.At(c, r), reference.At(c, r));
}

// ---------------------------------------------------------------------------
// Moving the origin together with the pixel gives the same noise, in every kind.

TEST(KernelOrigin, MovesWithThePixel) {
  struct Step {
    const char* name;
    std::function<SwError(const RenderContext&, const Layer8&, Layer8&)> run;
  };
  // clang-format off
  const Step steps[] = {
      {"Uniform", UniformNoiseKernel},
      {"Squared", SquaredNoiseKernel},
      {"Grain noise", GrainNoiseKernel},
      {"Grain noise and combine",
       [](const RenderContext& ctx, const Layer8& in, Layer8& out) {
         const SwError err = GrainNoiseKernel(ctx, in, out);
         return err != 0 ? err : GrainCombineKernel(ctx, in, out);
       }},
  };
  // clang-format on
  // Origin x shifts columns only and origin y rows only.
  const int32_t shifts[][2] = {{5, 0}, {0, 3}, {5, 3}, {-2, -1}};
  for (const Step& step : steps) {
    for (const auto& shift : shifts) {
      const int32_t dx = shift[0], dy = shift[1];
      SCOPED_TRACE(testing::Message() << step.name << " by (" << dx << ", " << dy << ")");
      // The unmoved render covers columns/rows from lo, the moved one the same
      // pixels dx, dy further on.
      const int32_t lo_x = dx < 0 ? -dx : 0, lo_y = dy < 0 ? -dy : 0;
      HostInput at_zero{};
      HostInput moved{};
      moved.origin_x = dx;
      moved.origin_y = dy;
      const RenderContext context_zero = MakeContext(at_zero, kHue36, kLight25, kSat50, 1234567);
      const RenderContext context_moved = MakeContext(moved, kHue36, kLight25, kSat50, 1234567);
      const int32_t w = 3 + lo_x + (dx > 0 ? dx : 0), h = 2 + lo_y + (dy > 0 ? dy : 0);
      Image base_in(w, h), base_out(w, h), moved_in(w, h), moved_out(w, h);
      for (int32_t r = lo_y; r < lo_y + 2; ++r)
        for (int32_t c = lo_x; c < lo_x + 3; ++c)
          base_in.At(c, r) = moved_in.At(c + dx, r + dy) = Pattern(c, r);
      ASSERT_EQ(step.run(context_zero, base_in.layer, base_out.layer), 0);
      ASSERT_EQ(step.run(context_moved, moved_in.layer, moved_out.layer), 0);
      for (int32_t r = lo_y; r < lo_y + 2; ++r)
        for (int32_t c = lo_x; c < lo_x + 3; ++c)
          EXPECT_PIXEL(moved_out.At(c + dx, r + dy), base_out.At(c, r));
    }
  }
}

// ---------------------------------------------------------------------------
// RenderNoise with a small fake host.

class RenderNoiseTest : public testing::Test {
 protected:
  HostInput in{};
  HostOutput out{};
  SwUtilityCallbacks utils{};
  ParamDef params[PARAM_COUNT]{};
  ParamDef* list[PARAM_COUNT]{};
  Image input{2, 2, kOrange};
  Image output{2, 2};

  // What the host saw.
  std::vector<std::string> calls;
  SwError copy_result = 0;
  const Layer8* copy_src = nullptr;
  Layer8* copy_dst = nullptr;
  const void* copy_reserved[2] = {&calls, &calls};
  SwError query_result = 0;
  bool query_writes_function = true;
  int32_t query_args[3] = {};
  void* query_ref = nullptr;
  SwError grain_result = 0;
  double grain_g = -1.0;
  int32_t grain_levels[3] = {};
  int32_t grain_depth = 0;
  const HostInput* grain_in = nullptr;
  HostOutput* grain_out = nullptr;
  Layer8* grain_layer = nullptr;
  std::vector<Pixel8> image_seen_by_grain;
  std::function<void(Layer8&)> grain_edit;

  static RenderNoiseTest& Self(void* ref) { return *static_cast<RenderNoiseTest*>(ref); }

  static SwError FakeCopy(void* ref, const Layer8* src, Layer8* dst, const void* r1,
                          const void* r2) {
    RenderNoiseTest& t = Self(ref);
    t.calls.push_back("copy");
    t.copy_src = src;
    t.copy_dst = dst;
    t.copy_reserved[0] = r1;
    t.copy_reserved[1] = r2;
    for (int32_t r = 0; r < src->height; ++r)
      std::memcpy(LayerRow(*dst, r), LayerRow(*src, r), static_cast<size_t>(src->width) * 4);
    return t.copy_result;
  }

  static SwError FakeGrain(const HostInput* host, HostOutput* host_out, double g,
                           const int32_t* levels, int32_t depth, Layer8* layer) {
    RenderNoiseTest& t = Self(host->instance_ref);
    t.calls.push_back("grain");
    t.grain_in = host;
    t.grain_out = host_out;
    t.grain_g = g;
    std::copy(levels, levels + 3, t.grain_levels);
    t.grain_depth = depth;
    t.grain_layer = layer;
    t.image_seen_by_grain = t.output.pixels;
    if (t.grain_edit) t.grain_edit(*layer);
    return t.grain_result;
  }

  static SwError FakeQuery(void* ref, int32_t quality, int32_t flags, int32_t selector,
                           SwGrainFunction* slot) {
    RenderNoiseTest& t = Self(ref);
    t.calls.push_back("query");
    t.query_ref = ref;
    t.query_args[0] = quality;
    t.query_args[1] = flags;
    t.query_args[2] = selector;
    if (t.query_writes_function) *slot = FakeGrain;
    return t.query_result;
  }

  void SetUp() override {
    utils.copy_layer = FakeCopy;
    utils.get_callback_address = FakeQuery;
    in.instance_ref = this;
    in.utils = &utils;
    in.quality = 77;
    in.width = 2;
    in.height = 2;
    in.downsample_x = SwRatio{1, 1};
    in.downsample_y = SwRatio{1, 1};
    for (int i = 0; i < PARAM_COUNT; ++i) {
      params[i].id = i;
      list[i] = &params[i];
    }
    params[PARAM_INPUT].u.layer = input.layer;
    params[PARAM_GRAIN_SIZE].u.fixed.value = 65536;
    SetMode(MODE_UNIFORM);
    SetFloatAmounts(10.0, 25.0, 50.0);
  }

  void SetMode(int32_t mode) { params[PARAM_NOISE_TYPE].u.popup.value = mode; }
  void SetPhase(int32_t phase) { params[PARAM_NOISE_PHASE].u.angle.value = phase; }
  void SetFloatAmounts(double h, double l, double s) {
    params[PARAM_HUE].u.fslider.value = h;
    params[PARAM_LIGHTNESS].u.fslider.value = l;
    params[PARAM_SATURATION].u.fslider.value = s;
  }
  void SetFixedAmounts(int32_t h, int32_t l, int32_t s) {
    params[PARAM_HUE].u.fixed.value = h;
    params[PARAM_LIGHTNESS].u.fixed.value = l;
    params[PARAM_SATURATION].u.fixed.value = s;
  }
  SwError Render(SliderKind kind = SliderKind::Float) {
    return RenderNoise(&in, &out, list, kind, &output.layer);
  }

  void ExpectOutputUntouched() {
    for (const Pixel8& p : output.pixels) EXPECT_PIXEL(p, kSentinel);
  }
  void ExpectFourPixels(const Pixel8 (&expected)[4]) {
    EXPECT_PIXEL(output.At(0, 0), expected[0]);
    EXPECT_PIXEL(output.At(1, 0), expected[1]);
    EXPECT_PIXEL(output.At(0, 1), expected[2]);
    EXPECT_PIXEL(output.At(1, 1), expected[3]);
  }
};

TEST_F(RenderNoiseTest, UniformAndSquaredFromTheSliders) {
  EXPECT_EQ(Render(), 0);
  ExpectFourPixels({{255, 157, 90, 32}, {255, 215, 89, 86}, {255, 205, 61, 0}, {255, 109, 62, 30}});
  SetMode(MODE_SQUARED);
  EXPECT_EQ(Render(), 0);
  ExpectFourPixels(
      {{255, 219, 88, 38}, {255, 210, 84, 52}, {255, 120, 72, 54}, {255, 199, 79, 35}});
  EXPECT_TRUE(calls.empty());
}

TEST_F(RenderNoiseTest, FixedSlidersAndThePhaseReachTheKernel) {
  // Fixed 10.0 on the hue gives 3600 degrees, the other two nothing.
  input.Fill(Pixel8{0, 200, 100, 50});
  SetFixedAmounts(655360, 0, 0);
  EXPECT_EQ(Render(SliderKind::Fixed), 0);
  EXPECT_PIXEL(output.At(1, 0), (Pixel8{0, 200, 50, 146}));

  // At another phase the driver's keys and fraction are those of that phase.
  SetFixedAmounts(6554, 16384, 32768);
  SetPhase(-6553600);
  EXPECT_EQ(Render(SliderKind::Fixed), 0);
  const RenderContext context = MakeContext(in, FromBits(0x42100240), 0.25f, 0.5f, -6553600);
  Image expected(2, 2);
  ASSERT_EQ(UniformNoiseKernel(context, input.layer, expected.layer), 0);
  for (int32_t r = 0; r < 2; ++r)
    for (int32_t c = 0; c < 2; ++c) EXPECT_PIXEL(output.At(c, r), expected.At(c, r));
}

TEST_F(RenderNoiseTest, GrainSequence) {
  SetMode(MODE_GRAIN);
  EXPECT_EQ(Render(), 0);
  EXPECT_EQ(calls, (std::vector<std::string>{"query", "grain"}));
  EXPECT_EQ(query_ref, this);
  EXPECT_EQ(query_args[0], 77);
  EXPECT_EQ(query_args[1], 1);
  EXPECT_EQ(query_args[2], -2);
  EXPECT_EQ(grain_in, &in);
  EXPECT_EQ(grain_out, &out);
  EXPECT_EQ(grain_g, 1.0);  // unscaled grain factor
  EXPECT_EQ(grain_levels[0], 333);
  EXPECT_EQ(grain_levels[1], 666);
  EXPECT_EQ(grain_levels[2], 999);
  EXPECT_EQ(grain_depth, 126);
  EXPECT_EQ(grain_layer, &output.layer);
  // The noise image was in place when the host function ran...
  ASSERT_EQ(image_seen_by_grain.size(), output.pixels.size());
  EXPECT_PIXEL(image_seen_by_grain[0], (Pixel8{255, 155, 68, 141}));
  // ...and the combine step applied it with the scaled amounts.
  ExpectFourPixels({{255, 150, 89, 29}, {255, 217, 94, 99}, {255, 197, 58, 0}, {255, 92, 54, 26}});
}

TEST_F(RenderNoiseTest, GrainUsesWhatTheHostFunctionLeft) {
  SetMode(MODE_GRAIN);
  grain_edit = [](Layer8& layer) {
    for (int32_t r = 0; r < layer.height; ++r)
      for (int32_t c = 0; c < layer.width; ++c) LayerRow(layer, r)[c] = Pixel8{0, 127, 127, 127};
  };
  EXPECT_EQ(Render(), 0);
  ExpectFourPixels(
      {{255, 201, 101, 49}, {255, 199, 99, 50}, {255, 199, 100, 50}, {255, 200, 100, 49}});
}

TEST_F(RenderNoiseTest, GrainHostErrorsEndTheRender) {
  SetMode(MODE_GRAIN);
  query_result = 25;
  query_writes_function = false;
  EXPECT_EQ(Render(), 25);
  EXPECT_EQ(calls, (std::vector<std::string>{"query"}));
  EXPECT_PIXEL(output.At(0, 0), (Pixel8{255, 155, 68, 141}));  // noise image, not combined

  calls.clear();
  query_result = 0;
  query_writes_function = true;
  grain_result = -7;
  grain_edit = [](Layer8& layer) { LayerRow(layer, 0)[0] = Pixel8{9, 9, 9, 9}; };
  EXPECT_EQ(Render(), -7);
  EXPECT_EQ(calls, (std::vector<std::string>{"query", "grain"}));
  EXPECT_PIXEL(output.At(0, 0), (Pixel8{9, 9, 9, 9}));  // the combine step did not run

  // A query that reports success without handing out a function is refused
  // rather than called.
  calls.clear();
  grain_result = 0;
  query_writes_function = false;
  EXPECT_EQ(Render(), SW_ERR_NO_HOST_FUNCTION);
  EXPECT_EQ(calls, (std::vector<std::string>{"query"}));
  EXPECT_PIXEL(output.At(0, 0), (Pixel8{255, 155, 68, 141}));
}

TEST_F(RenderNoiseTest, AllAmountsZeroLetTheHostCopy) {
  struct Case {
    SliderKind kind;
    int32_t mode;
    double h, l, s;
    SwError copy_code;
  };
  // clang-format off
  const Case cases[] = {
      {SliderKind::Float, MODE_UNIFORM, 0.0, 0.0, 0.0, 0},
      {SliderKind::Float, MODE_SQUARED, -0.0, 0.0, -0.0, 31},  // negative zero counts as zero
      {SliderKind::Float, MODE_GRAIN, 0.0, 0.0, 0.0, 0},
      {SliderKind::Float, MODE_LINEAR, 0.0, 0.0, 0.0, 0},
      {SliderKind::Float, 0, 0.0, 0.0, 0.0, 12},
      {SliderKind::Float, 8, 0.0, 0.0, 0.0, 0},
      {SliderKind::Fixed, MODE_UNIFORM, 0, 0, 0, 3},
      {SliderKind::Fixed, MODE_GRAIN, 0, 0, 0, 0},
      {SliderKind::Fixed, MODE_COARSE, 0, 0, 0, 0},
      {SliderKind::Fixed, 8, 0, 0, 0, -1},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "mode " << c.mode << (c.kind == SliderKind::Fixed ? " Fixed" : " Float"));
    calls.clear();
    output.Fill(kSentinel);
    copy_reserved[0] = copy_reserved[1] = &calls;
    SetMode(c.mode);
    if (c.kind == SliderKind::Fixed) {
      SetFixedAmounts(static_cast<int32_t>(c.h), static_cast<int32_t>(c.l),
                      static_cast<int32_t>(c.s));
    } else {
      SetFloatAmounts(c.h, c.l, c.s);
    }
    copy_result = c.copy_code;
    EXPECT_EQ(Render(c.kind), c.copy_code);
    EXPECT_EQ(calls, (std::vector<std::string>{"copy"}));
    EXPECT_EQ(copy_src, &params[PARAM_INPUT].u.layer);
    EXPECT_EQ(copy_dst, &output.layer);
    EXPECT_EQ(copy_reserved[0], nullptr);
    EXPECT_EQ(copy_reserved[1], nullptr);
    EXPECT_PIXEL(output.At(1, 1), kOrange);  // the host's copy, not a kernel's round trip
  }
}

TEST_F(RenderNoiseTest, OneNonzeroAmountRunsTheMode) {
  SetFloatAmounts(0.0, 25.0, 0.0);
  EXPECT_EQ(Render(), 0);
  EXPECT_TRUE(calls.empty());
  EXPECT_FALSE(SamePixel(output.At(0, 0), kSentinel));
  EXPECT_FALSE(SamePixel(output.At(0, 0), kOrange));
}

TEST_F(RenderNoiseTest, ModesOutsideOneToSevenWriteNothing) {
  for (int32_t mode : {0, 8, -1, 1000}) {
    SetMode(mode);
    EXPECT_EQ(Render(), 0) << mode;
  }
  SetFixedAmounts(65536, 0, 0);
  for (int32_t mode : {0, 8, INT32_MIN}) {
    SetMode(mode);
    EXPECT_EQ(Render(SliderKind::Fixed), 0) << mode;
  }
  EXPECT_TRUE(calls.empty());
  ExpectOutputUntouched();
}

// Modes 4 to 7 through the driver: grain size 0 gives grain_scale 1, the
// phase 0 the table of seed 0 with fraction 0, and the frame is 4 x 2.
TEST_F(RenderNoiseTest, CoherentModesGetTheirTableAndScale) {
  Image wide_input(4, 2, kOrange);
  wide_input.At(3, 1) = Pixel8{0, 10, 20, 30};
  Image wide_output(4, 2);
  params[PARAM_INPUT].u.layer = wide_input.layer;
  params[PARAM_GRAIN_SIZE].u.fixed.value = 0;
  in.width = 4;
  in.height = 2;
  SetFloatAmounts(25.0, 50.0, 25.0);  // 90 degrees, 0.5, 0.25
  struct Case {
    int32_t mode;
    Pixel8 first;
  };
  // clang-format off
  const Case cases[] = {
      {MODE_LINEAR, {255, 195, 135, 48}},
      {MODE_SMOOTH, {255, 196, 141, 50}},
      {MODE_CUBIC, {255, 180, 100, 49}},
      {MODE_COARSE, {255, 152, 83, 42}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode);
    wide_output.Fill(kSentinel);
    SetMode(c.mode);
    EXPECT_EQ(RenderNoise(&in, &out, list, SliderKind::Float, &wide_output.layer), 0);
    EXPECT_PIXEL(wide_output.At(0, 0), c.first);
    EXPECT_PIXEL(wide_output.At(3, 1), (Pixel8{0, 10, 20, 30}));  // transparent: copied
  }
  EXPECT_TRUE(calls.empty());

  // The table seed repeats every 360 quarter turns (32400 degrees): the
  // wrapped seed, not the raw quarter turn, reaches the table. Half a quarter
  // turn later the fraction moves the noise.
  SetMode(MODE_CUBIC);
  SetPhase(360 * 5898240);
  EXPECT_EQ(RenderNoise(&in, &out, list, SliderKind::Float, &wide_output.layer), 0);
  EXPECT_PIXEL(wide_output.At(0, 0), (Pixel8{255, 180, 100, 49}));
  SetPhase(2949120);
  EXPECT_EQ(RenderNoise(&in, &out, list, SliderKind::Float, &wide_output.layer), 0);
  EXPECT_FALSE(SamePixel(wide_output.At(0, 0), (Pixel8{255, 180, 100, 49})));
  SetPhase(0);

  // The coherent kernels refuse a zero denominator with their own code.
  in.downsample_x = SwRatio{1, 0};
  wide_output.Fill(kSentinel);
  EXPECT_EQ(RenderNoise(&in, &out, list, SliderKind::Float, &wide_output.layer),
            SW_ERR_BAD_DOWNSAMPLE);
  for (const Pixel8& p : wide_output.pixels) EXPECT_PIXEL(p, kSentinel);
}

// A zero denominator, which a host never passes, gives an infinite or
// not-a-number grain factor; nothing in the driver or the kernels is undefined
// for it (the sanitizer build runs this).
TEST_F(RenderNoiseTest, ZeroDownsampleDenominator) {
  in.downsample_x = SwRatio{1, 0};
  EXPECT_EQ(Render(), 0);  // Uniform does not use the grain factor
  EXPECT_PIXEL(output.At(0, 0), (Pixel8{255, 157, 90, 32}));

  SetMode(MODE_GRAIN);
  EXPECT_EQ(Render(), 0);
  EXPECT_TRUE(std::isinf(grain_g));
  in.downsample_x = SwRatio{0, 0};
  EXPECT_EQ(Render(), 0);
  EXPECT_TRUE(std::isnan(grain_g));
  for (int32_t r = 0; r < 2; ++r)
    for (int32_t c = 0; c < 2; ++c) EXPECT_EQ(output.At(c, r).alpha, 255);
}

}  // namespace
}  // namespace speckwell
