// The vector paths against the plain path: every kind renders the same bytes
// on every instruction set and thread count, and the lane functions give what
// the formulas give one pixel and one branch at a time, over every 8-bit
// colour and at the edges of the number ranges. Also: the choice of path, and
// that no x86-64-v3 instruction is reachable from baseline code and no
// multiply-add is fused.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/hls.h"
#include "core/isa.h"
#include "core/numeric.h"
#include "core/rows.h"
#include "core/streams.h"
#include "frame/effect.h"
#include "render/driver.h"
#include "render/kernels.h"
#include "support/every_isa.h"
#include "support/fake_host.h"
#include "support/guarded_layer.h"
#include "support/lanes_probe.h"

namespace speckwell {
namespace {

// ---------------------------------------------------------------------------
// Choice of the path.

TEST(IsaChoice, FollowsTheRequestAndTheProcessor) {
  const Isa fastest = IsaSupported(Isa::X86_64V3) ? Isa::X86_64V3 : Isa::Baseline;
  EXPECT_EQ(ResolveIsa(Isa::Plain), Isa::Plain);
  EXPECT_EQ(ResolveIsa(Isa::Baseline), Isa::Baseline);
  EXPECT_EQ(ResolveIsa(Isa::X86_64V3), fastest);  // falls back without the features
  EXPECT_EQ(ResolveIsa(Isa::Auto), ActiveIsa());
  EXPECT_EQ(ResolveIsa(static_cast<Isa>(200)), ActiveIsa());
  // Auto is what the process's variable asks for, where the processor can.
  EXPECT_EQ(ActiveIsa(), IsaForVariable(std::getenv(kIsaVariable)));
}

TEST(IsaChoice, TheVariableForcesAUsableSetAndIsOtherwisePassedOver) {
  const Isa fastest = IsaSupported(Isa::X86_64V3) ? Isa::X86_64V3 : Isa::Baseline;
  const struct {
    const char* value;
    Isa expected;
  } cases[] = {
      {nullptr, fastest},     {"plain", Isa::Plain},  {"baseline", Isa::Baseline},
      {"x86-64-v3", fastest},  // unsupported falls back to the detected set
      {"", fastest},          {"auto", fastest},      {"Plain", fastest},  // names are exact
      {"avx2", fastest},      {"baseline ", fastest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
    EXPECT_EQ(IsaForVariable(c.value), c.expected);
  }
  for (Isa isa : kEverySet) EXPECT_EQ(IsaFromName(IsaName(isa)), isa);
}

// ---------------------------------------------------------------------------
// Frames through RenderNoiseTuned with a small fake host.

using test::GuardedLayer;

// One render's settings, drawn at random.
struct FrameCase {
  int32_t mode;
  SliderKind kind;
  int32_t in_width, in_height, out_width, out_height;
  int32_t pad;  // of both layers; 0 gives exactly sized rows
  bool bottom_up;
  int32_t frame_width, frame_height;  // the host's frame, for the coherent walk
  SwRatio downsample;
  int32_t origin_x, origin_y;
  double hue, lightness, saturation;                     // Float sliders
  int32_t fixed_hue, fixed_lightness, fixed_saturation;  // Fixed sliders
  int32_t grain_size;
  int32_t phase;
  uint32_t pixel_seed;
  bool every_colour;  // input pixel i has colour i (and a varied alpha) instead of a random one
};

std::string Describe(const FrameCase& c) {
  char text[512];
  std::snprintf(text, sizeof text,
                "mode %d %s in %dx%d out %dx%d pad %d %s frame %dx%d down %d/%u origin %d,%d "
                "amounts %g %g %g / %d %d %d grain %d phase %d seed %u",
                c.mode, c.kind == SliderKind::Float ? "float" : "fixed", c.in_width, c.in_height,
                c.out_width, c.out_height, c.pad, c.bottom_up ? "bottom-up" : "top-down",
                c.frame_width, c.frame_height, c.downsample.num, c.downsample.den, c.origin_x,
                c.origin_y, c.hue, c.lightness, c.saturation, c.fixed_hue, c.fixed_lightness,
                c.fixed_saturation, c.grain_size, c.phase, c.pixel_seed);
  return text;
}

// Widths around the lane counts (4, 8, 16) and odd ones.
constexpr int32_t kWidths[] = {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 23, 31, 32, 33, 40, 67};

FrameCase RandomCase(std::mt19937& rng, int32_t mode) {
  auto pick = [&](int32_t lo, int32_t hi) {
    return std::uniform_int_distribution<int32_t>(lo, hi)(rng);
  };
  auto chance = [&](int percent) { return pick(0, 99) < percent; };
  auto slider = [&]() {
    return chance(20) ? 0.0 : std::uniform_real_distribution<double>(-150.0, 150.0)(rng);
  };
  auto fixed = [&]() { return chance(20) ? 0 : pick(-3 * 65536, 3 * 65536); };
  FrameCase c{};
  c.mode = mode;
  c.kind = chance(70) ? SliderKind::Float : SliderKind::Fixed;
  const int32_t w = kWidths[pick(0, static_cast<int32_t>(std::size(kWidths)) - 1)];
  const int32_t h = pick(1, 9);
  c.in_width = c.out_width = w;
  c.in_height = c.out_height = h;
  switch (pick(0, 3)) {
    case 0:  // layers of one size
      break;
    case 1:  // a smaller input
      c.in_width = std::max(0, w - pick(0, 9));
      c.in_height = std::max(1, h - pick(0, 3));
      break;
    case 2:  // a smaller output
      c.out_width = std::max(0, w - pick(0, 9));
      c.out_height = std::max(1, h - pick(0, 3));
      break;
    default:  // both smaller than the frame's walk
      break;
  }
  c.pad = chance(50) ? 0 : pick(1, 5);
  c.bottom_up = chance(25);
  c.downsample = chance(30) ? SwRatio{1, 2} : SwRatio{1, 1};
  // The coherent kinds walk the frame scaled by the downsample factor; make
  // it larger than the layers now and then.
  const int32_t scale = static_cast<int32_t>(c.downsample.den);
  c.frame_width = (std::max(c.in_width, c.out_width) + (chance(30) ? pick(1, 20) : 0)) * scale;
  c.frame_height = (std::max(c.in_height, c.out_height) + (chance(30) ? pick(1, 4) : 0)) * scale;
  const int32_t far = std::numeric_limits<int32_t>::max();
  c.origin_x = chance(20) ? pick(-far, far) : pick(-300, 300);
  c.origin_y = chance(20) ? pick(-far, far) : pick(-300, 300);
  c.hue = slider();
  c.lightness = slider();
  c.saturation = slider();
  c.fixed_hue = fixed();
  c.fixed_lightness = fixed();
  c.fixed_saturation = fixed();
  c.grain_size = pick(0, 10 * 65536);
  c.phase = chance(30) ? static_cast<int32_t>(rng()) : pick(-720 * 65536, 720 * 65536);
  c.pixel_seed = static_cast<uint32_t>(rng());
  return c;
}

// Random pixels with a fair share of transparent, gray, black and white ones.
std::vector<Pixel8> RandomPixels(uint32_t seed, size_t count) {
  uint64_t state = seed;
  auto next = [&state]() {  // splitmix64: cheap enough for frames of millions of pixels
    uint64_t z = (state += 0x9E3779B97F4A7C15u);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
  };
  std::vector<Pixel8> pixels(count);
  for (Pixel8& p : pixels) {
    const uint64_t w = next();
    p = Pixel8{static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(w >> 16),
               static_cast<uint8_t>(w >> 24)};
    switch ((w >> 32) % 8) {
      case 0:
        p.alpha = 0;
        break;
      case 1:
        p.green = p.blue = p.red;
        break;
      case 2:
        p.red = p.green = p.blue = ((w >> 40) & 1) ? 255 : 0;
        break;
      default:
        break;
    }
  }
  return pixels;
}

using test::FakeHost;

// Renders one case with one tuning; the output layer's bytes, or empty after
// a failure (reported through gtest).
std::vector<unsigned char> RenderCase(const FrameCase& c, const RenderTuning& tuning) {
  GuardedLayer input(c.in_width, c.in_height, c.pad, c.bottom_up);
  GuardedLayer output(c.out_width, c.out_height, c.pad, c.bottom_up);
  if (!input.ok() || !output.ok()) {
    ADD_FAILURE() << "no memory for the layers";
    return {};
  }
  std::vector<Pixel8> in_pixels = RandomPixels(c.pixel_seed, input.size() / 4);
  if (c.every_colour) {
    for (size_t i = 0; i < in_pixels.size(); ++i)
      in_pixels[i] = Pixel8{static_cast<uint8_t>(i % 7 == 0 ? 0 : i * 151), static_cast<uint8_t>(i),
                            static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i >> 16)};
  }
  input.Fill(in_pixels);
  const std::vector<Pixel8> out_pixels =
      RandomPixels(c.pixel_seed ^ 0x5A5A5A5Au, output.size() / 4);
  output.Fill(out_pixels);

  FakeHost host;
  host.in.width = c.frame_width;
  host.in.height = c.frame_height;
  host.in.downsample_x = c.downsample;
  host.in.downsample_y = c.downsample;
  host.in.origin_x = c.origin_x;
  host.in.origin_y = c.origin_y;
  ParamDef params[PARAM_COUNT]{};
  ParamDef* list[PARAM_COUNT];
  for (int32_t i = 0; i < PARAM_COUNT; ++i) {
    params[i].id = i;
    list[i] = &params[i];
  }
  params[PARAM_INPUT].u.layer = input.layer();
  params[PARAM_NOISE_TYPE].u.popup.value = c.mode;
  if (c.kind == SliderKind::Float) {
    params[PARAM_HUE].u.fslider.value = c.hue;
    params[PARAM_LIGHTNESS].u.fslider.value = c.lightness;
    params[PARAM_SATURATION].u.fslider.value = c.saturation;
  } else {
    params[PARAM_HUE].u.fixed.value = c.fixed_hue;
    params[PARAM_LIGHTNESS].u.fixed.value = c.fixed_lightness;
    params[PARAM_SATURATION].u.fixed.value = c.fixed_saturation;
  }
  params[PARAM_GRAIN_SIZE].u.fixed.value = c.grain_size;
  params[PARAM_NOISE_PHASE].u.angle.value = c.phase;
  const SwError err = RenderNoiseTuned(&host.in, &host.out, list, c.kind, &output.layer(), tuning);
  EXPECT_EQ(err, SW_ERR_NONE);
  return output.Contents();
}

// The first differing pixel of two output storages of a case.
std::string FirstDifference(const std::vector<unsigned char>& a,
                            const std::vector<unsigned char>& b, const FrameCase& c) {
  return test::FirstDifference(a, b, static_cast<size_t>(c.out_width + c.pad) * 4);
}

// Every kind the driver runs. A kind made faster needs no entry of its own:
// it is reached through its mode value.
struct KindCase {
  const char* name;
  int32_t mode;
  int cases;  // random frames per path
};
// clang-format off
constexpr KindCase kKinds[] = {
    {"Uniform", MODE_UNIFORM, 40}, {"Squared", MODE_SQUARED, 40}, {"Grain", MODE_GRAIN, 40},
    {"Linear", MODE_LINEAR, 15},   {"Smooth", MODE_SMOOTH, 15},   {"Cubic", MODE_CUBIC, 15},
    {"Coarse", MODE_COARSE, 15},
};
// clang-format on

constexpr int32_t kThreadCounts[] = {1, 2, 7, 0};  // 0: all hardware threads

class SamePlainBytes : public test::EveryIsa {};

TEST_P(SamePlainBytes, RandomFramesEveryKindAndThreadCount) {
  std::mt19937 rng(20240611);
  for (const KindCase& kind : kKinds) {
    for (int i = 0; i < kind.cases; ++i) {
      const FrameCase c = RandomCase(rng, kind.mode);
      SCOPED_TRACE(testing::Message() << kind.name << ": " << Describe(c));
      const std::vector<unsigned char> plain = RenderCase(c, RenderTuning{1, Isa::Plain});
      for (int32_t threads : kThreadCounts) {
        const std::vector<unsigned char> fast = RenderCase(c, RenderTuning{threads, GetParam()});
        ASSERT_TRUE(fast == plain)
            << "threads " << threads << ": " << FirstDifference(plain, fast, c);
      }
    }
  }
}

// Every 8-bit colour once (4096 x 4096 pixels), so that each reaches the
// vector code in every lane position, on all threads; the plain path itself
// on all threads against one.
TEST_P(SamePlainBytes, EveryColourInEveryKindOfModesOneToThree) {
  FrameCase c{};
  c.every_colour = true;
  c.kind = SliderKind::Float;
  c.in_width = c.out_width = c.frame_width = 4096;
  c.in_height = c.out_height = c.frame_height = 4096;
  c.downsample = SwRatio{1, 1};
  c.origin_x = 17;
  c.origin_y = -3;
  c.hue = 12.5;
  c.lightness = -7.25;
  c.saturation = 40.0;
  c.grain_size = 65536;
  c.phase = -1234567;
  for (int32_t mode : {MODE_UNIFORM, MODE_SQUARED, MODE_GRAIN}) {
    c.mode = mode;
    c.pixel_seed = static_cast<uint32_t>(mode);
    SCOPED_TRACE(Describe(c));
    const int32_t reference_threads = GetParam() == Isa::Plain ? 1 : 0;
    const std::vector<unsigned char> plain =
        RenderCase(c, RenderTuning{reference_threads, Isa::Plain});
    const std::vector<unsigned char> fast = RenderCase(c, RenderTuning{0, GetParam()});
    ASSERT_TRUE(fast == plain) << FirstDifference(plain, fast, c);
  }
}

SW_TEST_EVERY_ISA(SamePlainBytes);

// ---------------------------------------------------------------------------
// The lane functions against the formulas, one pixel and one branch at a time.

namespace reference {

float HueToChannel(float m1, float m2, float h) {
  if (h > 360.0f) {
    h = h + (-360.0f);
  } else if (h < 0.0f) {
    h = h + 360.0f;
  }
  if (h < 60.0f) {
    float a = m2 - m1;
    a = a * h;
    a = a / 60.0f;
    return a + m1;
  }
  if (h < 180.0f) return m2;
  if (h < 240.0f) {
    float a = m2 - m1;
    const float b = 240.0f - h;
    a = a * b;
    a = a / 60.0f;
    return a + m1;
  }
  return m1;
}

HlsColor RgbToHls(int32_t r, int32_t g, int32_t b) {
  int winner;  // 0 red, 1 green, 2 blue
  int32_t max, min;
  if (r > g) {
    if (r > b) {
      winner = 0, max = r, min = g > b ? b : g;
    } else {
      winner = 2, max = b, min = g;
    }
  } else if (g > b) {
    winner = 1, max = g, min = b <= r ? b : r;
  } else {
    winner = 2, max = b, min = r;
  }
  const int32_t delta = max - min;
  const int32_t sum = max + min;
  HlsColor color{0.0f, 0.0f, 0.0f};
  if (delta != 0) {
    const float inv = static_cast<float>(1.0 / static_cast<double>(delta));
    float t;
    if (winner == 0) {
      t = static_cast<float>(g - b) * inv;
    } else if (winner == 1) {
      t = static_cast<float>(b - r) * inv;
      t = static_cast<float>(static_cast<double>(t) + 2.0);
    } else {
      t = static_cast<float>(r - g) * inv;
      t = static_cast<float>(static_cast<double>(t) + 4.0);
    }
    float hue = static_cast<float>(static_cast<double>(t) * 60.0);
    if (hue < 0.0f) hue = static_cast<float>(static_cast<double>(hue) + 360.0);
    color.hue = hue;
  }
  const float c = static_cast<float>(delta) * 0.003921569f;
  color.lightness = static_cast<float>(sum) * 0.0019607844f;
  float d = static_cast<float>(0.5 - static_cast<double>(color.lightness));
  if (d < 0.0f) d = -d;
  d = d + d;
  const float divisor = 1.0f - d;
  color.saturation = divisor > 0.0f ? c / divisor : 0.0f;
  return color;
}

// Red, green and blue bytes in bits 8-31, alpha 255: the pixel-word layout.
uint32_t HlsToPixel(float h, float l, float s) {
  uint32_t red, green, blue;
  if (s == 0.0f) {
    red = green = blue = static_cast<uint8_t>(TruncateToInt32(l * 255.0f));
  } else {
    float m2;
    if (l > 0.5f) {
      const float a = s + l;
      const float b = s * l;
      m2 = a - b;
    } else {
      m2 = (s + 1.0f) * l;
    }
    const float m1 = (l + l) - m2;
    red = static_cast<uint8_t>(TruncateToInt32(HueToChannel(m1, m2, h + 120.0f) * 255.0f));
    green = static_cast<uint8_t>(TruncateToInt32(HueToChannel(m1, m2, h) * 255.0f));
    blue = static_cast<uint8_t>(TruncateToInt32(HueToChannel(m1, m2, h - 120.0f) * 255.0f));
  }
  return 255u | red << 8 | green << 16 | blue << 24;
}

float WrapHue(float hue) {
  double h = static_cast<double>(hue);
  const int32_t turns = TruncateToInt32(h / 360.0);
  h = h - static_cast<double>(turns) * 360.0;
  if (h < 0.0) h = h + 360.0;
  return static_cast<float>(h);
}

float ClampUnit(float v) {
  if (v <= 0.0f) return 0.0f;
  if (v >= 1.0f) return 1.0f;
  return v;
}

uint32_t FinishPixel(float h, float l, float s, uint32_t source) {
  return (HlsToPixel(WrapHue(h), ClampUnit(l), ClampUnit(s)) & ~0xFFu) | (source & 0xFFu);
}

}  // namespace reference

uint32_t Bits(float f) { return std::bit_cast<uint32_t>(f); }

// b / 16384 - 1 from bits 16 to 30, the steps as the formula gives them.
float ReferenceSignedUnit(uint32_t x) {
  const uint32_t b = (x >> 16) & 0x7FFFu;
  return static_cast<float>(static_cast<double>(static_cast<float>(b)) * 0x1p-14 - 1.0);
}

class LaneFunctions : public test::EveryIsa {
 protected:
  const test::LaneProbe& probe() const { return test::LaneProbeFor(isa()); }
};

// Every colour: RgbToHls to the bit, and the round trip through FinishPixel
// to the byte, in lanes (the probe) and one pixel at a time (the names the
// kernels of other code use), against the formulas.
TEST_P(LaneFunctions, EveryColourRoundTrip) {
  constexpr size_t kColours = size_t{1} << 24;
  std::vector<uint32_t> pixels(kColours);
  for (uint32_t i = 0; i < kColours; ++i) pixels[i] = i << 8 | ((i * 151u) & 0xFFu);
  std::vector<uint32_t> back(kColours);
  std::vector<float> hue(kColours), lightness(kColours), saturation(kColours);
  probe().round_trip(pixels.data(), back.data(), kColours);
  probe().rgb_to_hls(pixels.data(), hue.data(), lightness.data(), saturation.data(), kColours);
  size_t failures = 0;
  for (uint32_t i = 0; i < kColours && failures < 5; ++i) {
    const int32_t r = (i >> 0) & 0xFF, g = (i >> 8) & 0xFF, b = i >> 16;
    const HlsColor want = reference::RgbToHls(r, g, b);
    const uint32_t want_back =
        reference::FinishPixel(want.hue, want.lightness, want.saturation, pixels[i]);
    const Pixel8 pixel{static_cast<uint8_t>(pixels[i]), static_cast<uint8_t>(r),
                       static_cast<uint8_t>(g), static_cast<uint8_t>(b)};
    const HlsColor one = RgbToHls(pixel);
    const Pixel8 one_back = FinishPixel(one, pixel.alpha);
    const uint32_t one_word = one_back.alpha | one_back.red << 8 | one_back.green << 16 |
                              static_cast<uint32_t>(one_back.blue) << 24;
    const bool same =
        Bits(hue[i]) == Bits(want.hue) && Bits(lightness[i]) == Bits(want.lightness) &&
        Bits(saturation[i]) == Bits(want.saturation) && back[i] == want_back &&
        Bits(one.hue) == Bits(want.hue) && Bits(one.lightness) == Bits(want.lightness) &&
        Bits(one.saturation) == Bits(want.saturation) && one_word == want_back;
    if (!same) {
      ++failures;
      ADD_FAILURE() << "colour " << r << "," << g << "," << b << ": lanes " << back[i] << " one "
                    << one_word << " formulas " << want_back;
    }
  }
}

// Every value of the upper half of a state, with low halves that vary.
TEST_P(LaneFunctions, SignedUnitOfEveryState) {
  std::vector<uint32_t> states;
  for (uint32_t high = 0; high < 0x10000u; ++high)
    for (uint32_t low : {0x0000u, 0xFFFFu, (high * 40503u) & 0xFFFFu})
      states.push_back(high << 16 | low);
  std::vector<float> lanes(states.size());
  probe().signed_unit(states.data(), lanes.data(), states.size());
  size_t failures = 0;
  for (size_t i = 0; i < states.size() && failures < 5; ++i) {
    const uint32_t want = Bits(ReferenceSignedUnit(states[i]));
    if (Bits(lanes[i]) != want || Bits(SignedUnit(states[i])) != want) {
      ++failures;
      ADD_FAILURE() << "state " << states[i] << ": lanes " << lanes[i] << " one "
                    << SignedUnit(states[i]) << " formula " << ReferenceSignedUnit(states[i]);
    }
  }
}

// Values at the edges: zeros of both signs, not-a-number, infinities, the
// limits of the 32-bit truncation, the hue turn and its wrap cases.
std::vector<float> EdgeFloats() {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  return {0.0f,
          -0.0f,
          nan,
          -nan,
          inf,
          -inf,
          1.0f,
          -1.0f,
          0.5f,
          std::nextafter(0.5f, 1.0f),
          std::nextafter(1.0f, 2.0f),
          std::nextafter(1.0f, 0.0f),
          1e-8f,
          -1e-8f,
          -1e-30f,
          1e-45f,
          -1e-45f,
          60.0f,
          180.0f,
          240.0f,
          360.0f,
          std::nextafter(360.0f, 0.0f),
          std::nextafter(360.0f, 400.0f),
          -360.0f,
          480.0f,
          -120.0f,
          725.0f,
          -30.0f,
          719.99994f,
          -719.99994f,
          720.0f,
          std::nextafter(-360.0f, 0.0f),
          std::nextafter(-360.0f, -400.0f),
          std::nextafter(0.0f, -1.0f),
          -359.5f,
          359.99997f,
          1079.9999f,
          -1e-3f,
          2147483520.0f,
          2147483648.0f,
          -2147483648.0f,
          -2147483904.0f,
          4294967296.0f,
          1e20f,
          -1e20f,
          std::numeric_limits<float>::max(),
          -std::numeric_limits<float>::max(),
          0.99999994f,
          127.5f,
          255.0f,
          255.99998f,
          -0.5f};
}

TEST_P(LaneFunctions, TruncationWrapAndClampAtTheEdges) {
  std::vector<float> floats = EdgeFloats();
  std::vector<double> doubles;
  for (float f : floats) doubles.push_back(f);
  for (double d : {2147483647.0, 2147483647.999, 2147483648.0, -2147483648.0, -2147483648.999,
                   -2147483649.0, 1e300, -1e300, 5e-324, -0.0, 4294967296.5})
    doubles.push_back(d);
  // Each value in every lane position: the list run at every offset.
  std::vector<float> f_in;
  std::vector<double> d_in;
  for (int shift = 0; shift < test::kProbeLanes; ++shift) {
    for (size_t i = 0; i < floats.size(); ++i) f_in.push_back(floats[(i + shift) % floats.size()]);
    for (size_t i = 0; i < doubles.size(); ++i)
      d_in.push_back(doubles[(i + shift) % doubles.size()]);
  }
  std::vector<int32_t> f_trunc(f_in.size()), d_trunc(d_in.size());
  std::vector<float> wrapped(f_in.size()), clamped(f_in.size());
  probe().truncate_float(f_in.data(), f_trunc.data(), f_in.size());
  probe().truncate_double(d_in.data(), d_trunc.data(), d_in.size());
  probe().wrap_hue(f_in.data(), wrapped.data(), f_in.size());
  probe().clamp_unit(f_in.data(), clamped.data(), f_in.size());
  for (size_t i = 0; i < f_in.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "float " << f_in[i] << " at " << i);
    EXPECT_EQ(f_trunc[i], TruncateToInt32(f_in[i]));
    EXPECT_EQ(Bits(wrapped[i]), Bits(reference::WrapHue(f_in[i])));
    EXPECT_EQ(Bits(WrapHue(f_in[i])), Bits(reference::WrapHue(f_in[i])));
    EXPECT_EQ(Bits(clamped[i]), Bits(reference::ClampUnit(f_in[i])));
    EXPECT_EQ(Bits(ClampUnit(f_in[i])), Bits(reference::ClampUnit(f_in[i])));
  }
  for (size_t i = 0; i < d_in.size(); ++i) {
    EXPECT_EQ(d_trunc[i], TruncateToInt32(d_in[i])) << "double " << d_in[i] << " at " << i;
  }
  EXPECT_EQ(TruncateToInt32(std::numeric_limits<float>::quiet_NaN()),
            std::numeric_limits<int32_t>::min());
}

// HlsToPixel and FinishPixel on every triple of edge values: out-of-range and
// not-a-number colours give unspecified bytes, but the same ones on every path.
TEST_P(LaneFunctions, ColourConversionAtTheEdges) {
  const std::vector<float> edges = EdgeFloats();
  std::vector<float> h, l, s;
  std::vector<uint32_t> source;
  for (float a : edges)
    for (float b : edges)
      for (float c : edges) {
        h.push_back(a);
        l.push_back(b);
        s.push_back(c);
        source.push_back(static_cast<uint32_t>(source.size() * 2654435761u));
      }
  std::vector<uint32_t> pixel(h.size()), finished(h.size());
  probe().hls_to_pixel(h.data(), l.data(), s.data(), pixel.data(), h.size());
  probe().finish_pixel(h.data(), l.data(), s.data(), source.data(), finished.data(), h.size());
  size_t failures = 0;
  for (size_t i = 0; i < h.size() && failures < 10; ++i) {
    const uint32_t want = reference::HlsToPixel(h[i], l[i], s[i]);
    const uint32_t want_finished = reference::FinishPixel(h[i], l[i], s[i], source[i]);
    const Pixel8 one = FinishPixel(HlsColor{h[i], l[i], s[i]}, static_cast<uint8_t>(source[i]));
    const uint32_t one_word =
        one.alpha | one.red << 8 | one.green << 16 | static_cast<uint32_t>(one.blue) << 24;
    if (pixel[i] != want || finished[i] != want_finished || one_word != want_finished) {
      ++failures;
      ADD_FAILURE() << "h " << h[i] << " l " << l[i] << " s " << s[i] << ": lanes " << pixel[i]
                    << "/" << finished[i] << " one " << one_word << " formulas " << want << "/"
                    << want_finished;
    }
  }
}

SW_TEST_EVERY_VECTOR_ISA(LaneFunctions);

// ---------------------------------------------------------------------------
// No instruction beyond baseline x86-64 outside the x86-64-v3 units. Every
// function of the plug-in with a VEX-encoded instruction (a mnemonic that
// starts with v, or a ymm register) must lie in an x86_64_v3 namespace, or be a
// piece of the standard library's simd whose name carries the machine flags
// it was compiled for (_MachineFlagsTemplate<...>) when no baseline function
// carries the same flags. A template instantiated in an x86-64-v3 unit under
// a name that baseline code also uses would show up here.

// The template arguments of _MachineFlagsTemplate in a demangled name, or "".
std::string MachineFlags(const std::string& name) {
  const std::string key = "_MachineFlagsTemplate<";
  const size_t at = name.find(key);
  if (at == std::string::npos) return "";
  const size_t end = name.find('>', at);
  return name.substr(at + key.size(), end - at - key.size());
}

TEST(InstructionSets, NoX86_64V3CodeOutsideItsNamespaces) {
  const std::string command =
      std::string("objdump -d --no-show-raw-insn -C '") + SPECKWELL_PLUGIN_PATH + "' 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) GTEST_SKIP() << "cannot run objdump";
  std::map<std::string, bool> vex_of;  // every function: does it hold VEX code?
  std::map<std::string, int> fused;    // functions with fused multiply-adds
  std::string function;
  char line[8192];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    // "0000000000012340 <name>:" opens a function.
    if (text.size() > 3 && text[0] != ' ' && text.back() == ':' &&
        text.find(" <") != std::string::npos) {
      function = text.substr(text.find(" <") + 2);
      function.resize(function.size() - 2);
      vex_of.emplace(function, false);
      continue;
    }
    // "   12345:\tvmovaps %ymm0,..." is an instruction.
    const size_t tab = text.find(":\t");
    if (tab == std::string::npos || function.empty()) continue;
    const std::string instruction = text.substr(tab + 2);
    if ((!instruction.empty() && instruction[0] == 'v') ||
        instruction.find("%ymm") != std::string::npos)
      vex_of[function] = true;
    // Contraction is off for the whole plug-in: a fused multiply-add would
    // round a product and a sum once instead of twice.
    if (instruction.rfind("vfmadd", 0) == 0 || instruction.rfind("vfmsub", 0) == 0 ||
        instruction.rfind("vfnmadd", 0) == 0 || instruction.rfind("vfnmsub", 0) == 0)
      ++fused[function];
  }
  const int status = pclose(pipe);
  if (vex_of.empty() || status != 0) GTEST_SKIP() << "objdump gave no disassembly";

  std::map<std::string, bool> baseline_flags;
  for (const auto& [name, vex] : vex_of)
    if (!vex && !MachineFlags(name).empty()) baseline_flags[MachineFlags(name)] = true;
  size_t in_x86_64_v3_namespaces = 0;
  for (const auto& [name, vex] : vex_of) {
    if (!vex) continue;
    if (name.find("::x86_64_v3::") != std::string::npos) {
      ++in_x86_64_v3_namespaces;
      continue;
    }
    const std::string flags = MachineFlags(name);
    EXPECT_TRUE(!flags.empty() && baseline_flags.count(flags) == 0) << "x86-64-v3 code in " << name;
  }
  // The x86-64-v3 units are there and were found.
  EXPECT_GT(in_x86_64_v3_namespaces, 0u);
  for (const auto& [name, count] : fused)
    ADD_FAILURE() << count << " fused multiply-adds in " << name;
}

}  // namespace
}  // namespace speckwell
