// The HLS colour model every final-pixel kernel works in. Each float and
// double step below rounds on its own; the order and the precision of every
// operation are part of the output, so do not regroup or widen anything.
//
// Written once over N lanes (core/lanes.h): branches are masks, and a lane
// takes the value its branch gives, so every lane rounds as a single pixel
// would. The one-pixel functions at the end are the same code with N = 1.
#pragma once

#include <cstdint>

#include "core/lanes.h"
#include "core/numeric.h"
#include "interface/host_interface.h"

namespace speckwell {
inline namespace SW_ISA_NAMESPACE {

struct HlsColor {
  float hue;         // degrees; [0, 360) from RgbToHls, [0, 360] accepted by HlsToPixel
  float lightness;   // 0 black .. 1 white
  float saturation;  // 0 gray .. 1 full colour; RgbToHls may exceed 1 by float rounding
};

// HlsColor of N pixels.
template <int N>
using HlsLanes = Channels<Floats<N>>;

// One colour channel on the 0..1 scale for a hue that is at most one turn
// outside [0, 360]. The comparisons are strict: 60 gives m2, 240 and 360 give m1.
template <int N>
SW_LANES_INLINE Floats<N> HueToChannel(const Floats<N>& m1, const Floats<N>& m2,
                                       const Floats<N>& hue) {
  Floats<N> h = hue;
  Where(hue > 360.0f, h) = hue + (-360.0f);
  Where(hue < 0.0f, h) = hue + 360.0f;
  const auto rising = h < 60.0f;
  const auto falling = h >= 180.0f && h < 240.0f;
  return Choose(
      rising || falling,
      [&]() SW_LAMBDA_INLINE {
        // The two edges differ only in the factor: h or 240 - h.
        Floats<N> a = m2 - m1;
        a = a * Select(rising, h, 240.0f - h);
        a = a / 60.0f;
        return a + m1;
      },
      // 60 <= h < 180 gives m2; 240 and above, and not-a-number, give m1.
      [&]() SW_LAMBDA_INLINE { return Select(h < 180.0f, m2, m1); });
}

// Reads red, green and blue only. Among equal largest channels blue wins over
// green and green over red, which decides the hue formula of ties.
template <int N>
SW_LANES_INLINE HlsLanes<N> RgbToHls(const Words<N>& pixels) {
  const Ints<N> r = RedOf(pixels);
  const Ints<N> g = GreenOf(pixels);
  const Ints<N> b = BlueOf(pixels);
  // r > g and r > b: red; r > g, r <= b: blue; r <= g, g > b: green; else
  // blue. Whatever wins, max and min are the largest and smallest byte.
  const auto red_max = r > g && r > b;
  const auto green_max = !(r > g) && g > b;
  const auto blue_max = !red_max && !green_max;
  const Ints<N> max = Max(r, Max(g, b));
  const Ints<N> min = Min(r, Min(g, b));
  const Ints<N> delta = max - min;
  const Ints<N> sum = max + min;

  HlsLanes<N> color;
  // Every gray has hue 0. (Gray lanes of a mixed group compute 1/0 on the
  // other side; that value is not taken.)
  color.hue = Choose(
      delta == 0, []() SW_LAMBDA_INLINE { return Floats<N>(0.0f); },
      [&]() SW_LAMBDA_INLINE {
        // The double steps of the hue each round once to float: see
        // FloatOfDoubleSum.
        const Floats<N> inv = FloatOfDoubleQuotient(Floats<N>(1.0f), ToFloats(delta));
        const Ints<N> numerator = Select(red_max, g - b, Select(green_max, b - r, r - g));
        Floats<N> t = ToFloats(numerator) * inv;
        Where(green_max, t) = FloatOfDoubleSum(t, Floats<N>(2.0f));
        Where(blue_max, t) = FloatOfDoubleSum(t, Floats<N>(4.0f));
        Floats<N> hue = FloatOfDoubleProduct(t, Floats<N>(60.0f));
        Where(hue < 0.0f, hue) = FloatOfDoubleSum(hue, Floats<N>(360.0f));
        return hue;
      });

  const Floats<N> c = ToFloats(delta) * 0.003921569f;  // nearest float to 1/255
  color.lightness = ToFloats(sum) * 0.0019607844f;     // nearest float to 1/510
  Floats<N> d = FloatOfDoubleDifference(Floats<N>(0.5f), color.lightness);
  Where(d < 0.0f, d) = -d;
  d = d + d;
  const Floats<N> divisor = 1.0f - d;
  // The divisor is 0 only for black and white, which are gray (c = 0).
  color.saturation = Choose(
      divisor > 0.0f, [&]() SW_LAMBDA_INLINE { return c / divisor; },
      []() SW_LAMBDA_INLINE { return Floats<N>(0.0f); });
  return color;
}

// Expects hue in [0, 360] and lightness and saturation in [0, 1]; the kernels
// establish that with FinishPixel. Alpha is always 255. Channels truncate,
// they do not round: 127.5 gives 127.
template <int N>
SW_LANES_INLINE Words<N> HlsToPixel(const HlsLanes<N>& color) {
  const Floats<N>& h = color.hue;
  const Floats<N>& l = color.lightness;
  const Floats<N>& s = color.saturation;
  // Saturation 0 (negative zero too) is gray; the hue is not looked at.
  return Choose(
      s == 0.0f,
      [&]() SW_LAMBDA_INLINE {
        const Ints<N> v = TruncateToInt32(l * 255.0f);
        return PackPixels(Ints<N>(255), v, v, v);
      },
      [&]() SW_LAMBDA_INLINE {
        // Sum and product round separately: contracting them into one fused
        // multiply-add would change m2 in the last bit and some bytes with it.
        const Floats<N> a = s + l;
        const Floats<N> b = s * l;
        const Floats<N> m2 = Select(l > 0.5f, a - b, (s + 1.0f) * l);
        const Floats<N> m1 = (l + l) - m2;
        return PackPixels(Ints<N>(255), TruncateToInt32(HueToChannel(m1, m2, h + 120.0f) * 255.0f),
                          TruncateToInt32(HueToChannel(m1, m2, h) * 255.0f),
                          TruncateToInt32(HueToChannel(m1, m2, h - 120.0f) * 255.0f));
      });
}

// Brings a noised hue back into [0, 360] in double. A value just below 0
// becomes exactly 360 when it is turned to float, which HlsToPixel accepts.
// Infinite or not-a-number hues give INT32_MIN turns and stay infinite or
// not-a-number; nothing here is undefined for them.
//
// Within (-360, 720), where nearly every hue lies, the same steps are taken
// in float with the same bits: the quotient by 360 stays more than 2^-24
// away from the next whole number, so the turns are 0 below 360 and 1 from
// 360 on; h - 360 is then exact (360 <= h < 720), and h + 360 for a negative
// h is one double step rounded once to float (FloatOfDoubleSum).
template <int N>
SW_LANES_INLINE Floats<N> WrapHue(const Floats<N>& hue) {
  return Choose(
      hue > -360.0f && hue < 720.0f,
      [&]() SW_LAMBDA_INLINE {
        Floats<N> h = hue;
        Where(hue >= 360.0f, h) = hue - 360.0f;
        Where(hue < 0.0f, h) = FloatOfDoubleSum(hue, Floats<N>(360.0f));
        return h;
      },
      [&]() SW_LAMBDA_INLINE {
        Doubles<N> h = Widen(hue);
        const Ints<N> turns = TruncateToInt32(h / 360.0);
        h = h - ToDoubles(turns) * 360.0;
        Where(h < 0.0, h) = h + 360.0;
        return Narrow(h);
      });
}

// Lightness and saturation clamp: 0 or less (negative zero too) becomes +0,
// 1 or more becomes 1, anything else (not-a-number included) stays.
template <int N>
SW_LANES_INLINE Floats<N> ClampUnit(const Floats<N>& v) {
  Floats<N> r = v;
  Where(v <= 0.0f, r) = 0.0f;
  Where(v >= 1.0f, r) = 1.0f;
  return r;
}

// The last steps of every final-pixel kernel once its noise is added: wrap the
// hue, clamp the other two, convert back and keep the source pixels' alpha.
template <int N>
SW_LANES_INLINE Words<N> FinishPixel(HlsLanes<N> color, const Words<N>& source) {
  color.hue = WrapHue(color.hue);
  color.lightness = ClampUnit(color.lightness);
  color.saturation = ClampUnit(color.saturation);
  return (HlsToPixel(color) & ~0xFFu) | (source & 0xFFu);
}

// One pixel at a time: the same code with one lane.

SW_LANES_INLINE HlsLanes<1> ToLanes(const HlsColor& c) {
  return HlsLanes<1>{Floats<1>(c.hue), Floats<1>(c.lightness), Floats<1>(c.saturation)};
}
SW_LANES_INLINE HlsColor FromLanes(const HlsLanes<1>& c) {
  return HlsColor{c.hue[0], c.lightness[0], c.saturation[0]};
}

SW_LANES_INLINE float HueToChannel(float m1, float m2, float h) {
  return HueToChannel(Floats<1>(m1), Floats<1>(m2), Floats<1>(h))[0];
}
SW_LANES_INLINE HlsColor RgbToHls(const Pixel8& pixel) {
  return FromLanes(RgbToHls(Words<1>(PixelWord(pixel))));
}
SW_LANES_INLINE Pixel8 HlsToPixel(HlsColor color) {
  return WordPixel(HlsToPixel(ToLanes(color))[0]);
}
SW_LANES_INLINE float WrapHue(float hue) { return WrapHue(Floats<1>(hue))[0]; }
SW_LANES_INLINE float ClampUnit(float v) { return ClampUnit(Floats<1>(v))[0]; }
SW_LANES_INLINE Pixel8 FinishPixel(HlsColor color, uint8_t source_alpha) {
  return WordPixel(FinishPixel(ToLanes(color), Words<1>(source_alpha))[0]);
}

}  // namespace SW_ISA_NAMESPACE
}  // namespace speckwell
