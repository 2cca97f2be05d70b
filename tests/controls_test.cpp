// The control mapping the tool and the host modules share, and the RGBA
// adapter the modules render through.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "host/controls.h"
#include "host/rgba_effect.h"
#include "support/loaded_plugin.h"

namespace speckwell::test {
namespace {

TEST(Controls, WrappedPhaseIsTheNearestValueInRangeAndWrapsBeyond) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double degrees;
    int32_t value;
  };
  const Case cases[] = {
      {0.0, 0},
      {45.0, 45 * 65536},
      {-45.0, -45 * 65536},
      {7.2, 471859},              // 471859.2 rounded
      {32767.99998, 2147483647},  // the control's top, rounded down onto it
      {-32768.0, std::numeric_limits<int32_t>::min()},
      {32768.0, std::numeric_limits<int32_t>::min()},  // one past the top wraps to the bottom
      {65536.0 + 45.0, 45 * 65536},
      {-65536.0 * 3 - 90.0, -90 * 65536},
      {1e9 + 0.5, int32_t(-13823.5 * 65536)},  // 1e9 + 0.5 = -13823.5 modulo 65536
      {nan, 0},
      {inf, 0},
      {-inf, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(host::WrappedPhase16(c.degrees), c.value) << c.degrees;
  // Within the control's range it is NearestFixed16, as the tool uses it.
  for (double d = -32768.0; d < 32767.0; d += 123.456789)
    EXPECT_EQ(host::WrappedPhase16(d), *host::NearestFixed16(d)) << d;
}

// The range as messages state it is the one properties enforce, and both ends
// are values the control holds.
TEST(Controls, PhaseRangeTextNamesTheRangeConstants) {
  const std::string text(host::kPhaseRangeText);
  const size_t to = text.find(" to ");
  ASSERT_NE(to, std::string::npos) << text;
  EXPECT_EQ(std::stod(text.substr(0, to)), host::kMinPhase);
  EXPECT_EQ(std::stod(text.substr(to + 4)), host::kMaxPhase);
  EXPECT_EQ(host::NearestFixed16(host::kMinPhase), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(host::NearestFixed16(host::kMaxPhase), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(host::NearestFixed16(-host::kMinPhase), std::nullopt);
}

TEST(Controls, KindsVariantsAndAmounts) {
  EXPECT_EQ(host::ParseKind("Cubic"), 6);
  EXPECT_EQ(host::ParseKind("7"), 7);
  EXPECT_EQ(host::ParseKind("8"), std::nullopt);
  EXPECT_EQ(host::ParseKind(""), std::nullopt);
  for (int32_t kind = 1; kind <= host::kKindCount; ++kind)
    EXPECT_EQ(host::ParseKind(host::KindName(kind)), kind);
  EXPECT_EQ(host::ParseVariant("FIXED"), host::kFixedMatchName);
  EXPECT_EQ(host::ParseVariant("float"), host::kFloatMatchName);
  EXPECT_EQ(host::ParseVariant("double"), std::nullopt);

  host::ControlValues values;
  host::SetAmounts(values, {10.0, 100.0, 1000.0});
  EXPECT_EQ(values.percent_amounts, (std::array<double, 3>{10.0, 100.0, 1000.0}));
  EXPECT_EQ(values.fixed_amounts, (std::array<int32_t, 3>{6554, 0x10000, 0xA0000}));
}

// The adapter reorders R,G,B,A to the plug-in's A,R,G,B and back, and hands
// out any part of the render; a part outside the input is refused.
TEST(RgbaEffect, RendersTheSameBytesAsTheLayerAndAnyPartOfThem) {
  const host::PluginLibrary& library = Plugin();
  constexpr int32_t kW = 7, kH = 5;
  host::Image8 argb(kW, kH);
  std::vector<uint8_t> rgba(size_t(kW) * kH * 4);
  for (int32_t y = 0; y < kH; ++y) {
    for (int32_t x = 0; x < kW; ++x) {
      const Pixel8 p{uint8_t(40 * x), uint8_t(30 * y + 5), uint8_t(200 - 9 * x), uint8_t(17 * y)};
      argb.at(x, y) = p;
      uint8_t* q = &rgba[(size_t(y) * kW + size_t(x)) * 4];
      q[0] = p.red, q[1] = p.green, q[2] = p.blue, q[3] = p.alpha;
    }
  }
  host::ControlValues values;
  values.noise_type = 6;
  host::SetAmounts(values, {20.0, 30.0, 40.0});
  values.phase = 45 * 65536;
  host::FrameGeometry frame;

  host::EffectInstance instance(library, host::kFloatMatchName);
  ASSERT_EQ(instance.SetupParameters().code, 0);
  host::Image8 want(kW, kH);
  Layer8 want_layer = want.layer();
  ASSERT_EQ(instance.Render(values, frame, argb.layer(), want_layer).code, 0);

  host::RgbaEffect effect(library, host::kFloatMatchName);
  std::vector<uint8_t> part(3 * 2 * 4);
  const host::RgbaRows in{rgba.data(), kW * 4, kW, kH};
  ASSERT_EQ(effect.Render(values, frame, in, {part.data(), 3 * 4, 3, 2}, 4, 3).code, 0);
  for (int32_t y = 0; y < 2; ++y) {
    for (int32_t x = 0; x < 3; ++x) {
      const Pixel8& p = want.at(4 + x, 3 + y);
      const uint8_t* q = &part[(size_t(y) * 3 + size_t(x)) * 4];
      EXPECT_EQ((std::vector<int>{q[0], q[1], q[2], q[3]}),
                (std::vector<int>{p.red, p.green, p.blue, p.alpha}))
          << x << "," << y;
    }
  }
  EXPECT_NE(effect.Render(values, frame, in, {part.data(), 3 * 4, 3, 2}, 5, 3).code, 0);
  EXPECT_NE(effect.Render(values, frame, in, {part.data(), 3 * 4, 3, 2}, -1, 0).code, 0);
}

}  // namespace
}  // namespace speckwell::test
