// The HLS colour model: conversions to the bit, the wrap and clamp helpers and
// the round trip over every 8-bit colour.
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "core/hls.h"

namespace speckwell {
namespace {

float FromBits(uint32_t bits) { return std::bit_cast<float>(bits); }
uint32_t Bits(float f) { return std::bit_cast<uint32_t>(f); }

struct Rgb {
  uint8_t r, g, b;
};

Pixel8 Px(Rgb c, uint8_t alpha = 255) { return Pixel8{alpha, c.r, c.g, c.b}; }

struct ConversionCase {
  Rgb pixel;
  float hue, lightness, saturation;
  Rgb back;
};

TEST(RgbToHls, WorkedExamplesToTheBitAndBack) {
  const ConversionCase cases[] = {
      {{255, 0, 0}, 0.0f, 0.5f, 1.0f, {255, 0, 0}},
      {{0, 255, 0}, 120.0f, 0.5f, 1.0f, {0, 255, 0}},
      {{0, 0, 255}, 240.0f, 0.5f, 1.0f, {0, 0, 255}},
      {{255, 255, 0}, 60.0f, 0.5f, 1.0f, {255, 255, 0}},   // red = green: green is max
      {{0, 255, 255}, 180.0f, 0.5f, 1.0f, {0, 255, 255}},  // green = blue: blue is max
      {{255, 0, 255}, 300.0f, 0.5f, 1.0f, {255, 0, 255}},  // red = blue: blue is max
      {{255, 0, 128}, FromBits(0x43A4F0F1), 0.5f, 1.0f, {255, 0, 127}},  // negative hue wrapped
      {{255, 128, 0}, FromBits(0x41F0F0F2), 0.5f, 1.0f, {255, 128, 0}},
      {{200, 100, 50}, 20.0f, FromBits(0x3EFAFAFC), FromBits(0x3F199999), {200, 100, 50}},
      {{10, 20, 30}, 210.0f, FromBits(0x3DA0A0A1), FromBits(0x3F000001), {9, 20, 30}},
      {{12, 200, 90},
       FromBits(0x4310E4C4),
       FromBits(0x3ED4D4D6),
       FromBits(0x3F6304D4),
       {11, 200, 90}},
      {{128, 64, 64}, 0.0f, FromBits(0x3EC0C0C2), FromBits(0x3EAAAAAA), {128, 64, 64}},
      {{1, 0, 0}, 0.0f, FromBits(0x3B008081), FromBits(0x3F800001), {1, 0, 0}},
      {{253, 253, 255}, 240.0f, FromBits(0x3F7EFF00), FromBits(0x3F800080), {253, 253, 255}},
      {{128, 128, 128}, 0.0f, FromBits(0x3F008081), 0.0f, {128, 128, 128}},
      {{255, 255, 255}, 0.0f, 1.0f, 0.0f, {255, 255, 255}},
      {{0, 0, 0}, 0.0f, 0.0f, 0.0f, {0, 0, 0}},
  };
  for (const ConversionCase& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << int(c.pixel.r) << "," << int(c.pixel.g) << "," << int(c.pixel.b));
    const HlsColor color = RgbToHls(Px(c.pixel));
    EXPECT_EQ(Bits(color.hue), Bits(c.hue));
    EXPECT_EQ(Bits(color.lightness), Bits(c.lightness));
    EXPECT_EQ(Bits(color.saturation), Bits(c.saturation));
    const Pixel8 back = HlsToPixel(color);
    EXPECT_EQ(back.alpha, 255);
    EXPECT_EQ(back.red, c.back.r);
    EXPECT_EQ(back.green, c.back.g);
    EXPECT_EQ(back.blue, c.back.b);
  }
}

TEST(RgbToHls, AlphaHasNoInfluence) {
  const HlsColor opaque = RgbToHls(Px({12, 200, 90}, 255));
  const HlsColor clear = RgbToHls(Px({12, 200, 90}, 0));
  EXPECT_EQ(Bits(opaque.hue), Bits(clear.hue));
  EXPECT_EQ(Bits(opaque.lightness), Bits(clear.lightness));
  EXPECT_EQ(Bits(opaque.saturation), Bits(clear.saturation));
}

TEST(HlsToPixel, ValuesTheKernelsPass) {
  struct Case {
    HlsColor color;
    Rgb pixel;
  };
  const Case cases[] = {
      {{0.0f, 0.5f, 0.0f}, {127, 127, 127}},    // gray shortcut truncates 127.5
      {{123.0f, 0.5f, 0.0f}, {127, 127, 127}},  // hue ignored without saturation
      {{0.0f, 0.5f, 1.0f}, {255, 0, 0}},
      {{360.0f, 0.5f, 1.0f}, {255, 0, 0}},
      {{60.0f, 0.5f, 1.0f}, {255, 255, 0}},
      {{90.0f, 0.25f, 1.0f}, {63, 127, 0}},
      {{350.0f, 0.75f, 0.5f}, {223, 159, 170}},
      {{300.0f, 1.0f, 1.0f}, {255, 255, 255}},
      {{200.0f, 0.0f, 1.0f}, {0, 0, 0}},
      {{77.0f, 0.5f, -0.0f}, {127, 127, 127}},  // negative zero takes the gray shortcut
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.color.hue << " " << c.color.lightness << " " << c.color.saturation);
    const Pixel8 p = HlsToPixel(c.color);
    EXPECT_EQ(p.alpha, 255);
    EXPECT_EQ(p.red, c.pixel.r);
    EXPECT_EQ(p.green, c.pixel.g);
    EXPECT_EQ(p.blue, c.pixel.b);
  }
}

TEST(HueToChannel, WrapsOnceAndComparesStrictly) {
  const float m1 = 0.25f;
  const float m2 = 0.75f;
  EXPECT_EQ(HueToChannel(m1, m2, 480.0f), m2);   // red of hue 360 wraps to 120
  EXPECT_EQ(HueToChannel(m1, m2, -120.0f), m1);  // blue of hue 0 wraps to 240
  EXPECT_EQ(HueToChannel(m1, m2, 60.0f), m2);
  EXPECT_EQ(HueToChannel(m1, m2, 240.0f), m1);
  EXPECT_EQ(HueToChannel(m1, m2, 360.0f), m1);  // not wrapped, falls through to m1
  EXPECT_EQ(HueToChannel(m1, m2, 0.0f), m1);
  EXPECT_EQ(HueToChannel(m1, m2, 30.0f), 0.5f);   // rising edge midway
  EXPECT_EQ(HueToChannel(m1, m2, 210.0f), 0.5f);  // falling edge midway
}

// Every one of the 16,777,216 colours: each byte comes back unchanged or one
// lower, never higher and never two lower; grays come back unchanged.
TEST(HlsRoundTrip, EveryColourAtMostOneLower) {
  int64_t failures = 0;
  int64_t lowered = 0;
  for (int r = 0; r < 256; ++r) {
    for (int g = 0; g < 256; ++g) {
      for (int b = 0; b < 256; ++b) {
        const Pixel8 in{255, uint8_t(r), uint8_t(g), uint8_t(b)};
        const Pixel8 out = HlsToPixel(RgbToHls(in));
        const int dr = r - out.red, dg = g - out.green, db = b - out.blue;
        const bool gray = r == g && g == b;
        const bool ok = dr >= 0 && dr <= 1 && dg >= 0 && dg <= 1 && db >= 0 && db <= 1 &&
                        (!gray || (dr == 0 && dg == 0 && db == 0)) && out.alpha == 255;
        if (!ok && ++failures <= 5) {
          ADD_FAILURE() << r << "," << g << "," << b << " came back as " << int(out.red) << ","
                        << int(out.green) << "," << int(out.blue);
        }
        lowered += (dr | dg | db) != 0;
      }
    }
  }
  EXPECT_EQ(failures, 0);
  EXPECT_GT(lowered, 0);  // the truncation does lower some bytes (10, 20, 30 among them)
}

TEST(WrapHue, IntoOneTurnInDouble) {
  struct Case {
    float in, out;
  };
  const Case cases[] = {
      {-30.0f, 330.0f}, {725.0f, 5.0f},     {360.0f, 0.0f},  {-720.5f, 359.5f},
      {-1e-8f, 360.0f},  // h + 360 rounds to 360 when turned to float
      {0.0f, 0.0f},     {359.75f, 359.75f}, {3600.0f, 0.0f}, {-3600.25f, 359.75f},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Bits(WrapHue(c.in)), Bits(c.out)) << c.in;
  }
  // Hues with no whole turn count pass through without undefined behaviour.
  EXPECT_TRUE(std::isinf(WrapHue(std::numeric_limits<float>::infinity())));
  EXPECT_TRUE(std::isnan(WrapHue(std::numeric_limits<float>::quiet_NaN())));
}

TEST(ClampUnit, ZeroOneAndNotANumber) {
  EXPECT_EQ(Bits(ClampUnit(-0.2f)), Bits(0.0f));
  EXPECT_EQ(Bits(ClampUnit(-0.0f)), Bits(0.0f));  // positive zero out
  EXPECT_EQ(ClampUnit(1.3f), 1.0f);
  EXPECT_EQ(ClampUnit(1.0f), 1.0f);
  EXPECT_EQ(ClampUnit(FromBits(0x3F800080)), 1.0f);  // saturation slightly above 1
  EXPECT_EQ(ClampUnit(0.375f), 0.375f);
  EXPECT_TRUE(std::isnan(ClampUnit(std::numeric_limits<float>::quiet_NaN())));
}

TEST(FinishPixel, WrapsClampsAndKeepsSourceAlpha) {
  // Hue 380 wraps to 20; lightness and saturation clamp to 1 and 0 (white).
  const Pixel8 white = FinishPixel(HlsColor{380.0f, 1.5f, -0.5f}, 7);
  EXPECT_EQ(white.alpha, 7);
  EXPECT_EQ(white.red, 255);
  EXPECT_EQ(white.green, 255);
  EXPECT_EQ(white.blue, 255);
  // 420 wraps to 60, a yellow at full saturation once the 1.5 is clamped.
  const Pixel8 yellow = FinishPixel(HlsColor{420.0f, 0.5f, 1.5f}, 0);
  EXPECT_EQ(yellow.alpha, 0);
  EXPECT_EQ(yellow.red, 255);
  EXPECT_EQ(yellow.green, 255);
  EXPECT_EQ(yellow.blue, 0);
}

// m2 = (S + L) - S * L with the product rounded on its own. For the pixel
// 4, 13, 253 a fused multiply-add there changes the green byte, so this
// catches a build that contracts floating-point expressions.
TEST(HlsToPixel, ProductAndSumRoundSeparately) {
  const HlsColor color = RgbToHls(Px({4, 13, 253}));
  ASSERT_GT(color.lightness, 0.5f);
  const Pixel8 back = HlsToPixel(color);
  EXPECT_EQ(back.red, 4);
  EXPECT_EQ(back.green, 13);
  EXPECT_EQ(back.blue, 253);

  // The same conversion with the fused step gives a different byte, so the
  // expectation above is sensitive to contraction.
  const float s = color.saturation;
  const float l = color.lightness;
  const float m2_fused = std::fma(-s, l, s + l);
  const float m1_fused = (l + l) - m2_fused;
  const int32_t green_fused = TruncateToInt32(HueToChannel(m1_fused, m2_fused, color.hue) * 255.0f);
  EXPECT_EQ(green_fused, 12);
}

}  // namespace
}  // namespace speckwell
