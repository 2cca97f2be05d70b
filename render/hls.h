// The HLS colour model every final-pixel kernel works in. Each float and
// double step below rounds on its own; the order and the precision of every
// operation are part of the output, so do not regroup or widen anything.
#pragma once

#include <cstdint>

#include "frame/host_interface.h"
#include "render/numeric.h"

namespace speckwell {

struct HlsColor {
  float hue;         // degrees; [0, 360) from RgbToHls, [0, 360] accepted by HlsToPixel
  float lightness;   // 0 black .. 1 white
  float saturation;  // 0 gray .. 1 full colour; RgbToHls may exceed 1 by float rounding
};

// One colour channel on the 0..1 scale for a hue that is at most one turn
// outside [0, 360]. The comparisons are strict: 60 gives m2, 240 and 360 give m1.
inline float HueToChannel(float m1, float m2, float h) {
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

// Reads red, green and blue only. Among equal largest channels blue wins over
// green and green over red, which decides the hue formula of ties.
inline HlsColor RgbToHls(const Pixel8& pixel) {
  const int32_t r = pixel.red;
  const int32_t g = pixel.green;
  const int32_t b = pixel.blue;
  enum { kRedMax, kGreenMax, kBlueMax } winner;
  int32_t max;
  int32_t min;
  if (r > g) {
    if (r > b) {
      winner = kRedMax;
      max = r;
      min = g > b ? b : g;
    } else {
      winner = kBlueMax;
      max = b;
      min = g;
    }
  } else if (g > b) {
    winner = kGreenMax;
    max = g;
    min = b <= r ? b : r;
  } else {
    winner = kBlueMax;
    max = b;
    min = r;
  }
  const int32_t delta = max - min;
  const int32_t sum = max + min;

  HlsColor color;
  color.hue = 0.0f;
  if (delta != 0) {
    const float inv = static_cast<float>(1.0 / static_cast<double>(delta));
    float t;
    switch (winner) {
      case kRedMax:
        t = static_cast<float>(g - b) * inv;
        break;
      case kGreenMax:
        t = static_cast<float>(b - r) * inv;
        t = static_cast<float>(static_cast<double>(t) + 2.0);
        break;
      default:
        t = static_cast<float>(r - g) * inv;
        t = static_cast<float>(static_cast<double>(t) + 4.0);
        break;
    }
    float hue = static_cast<float>(static_cast<double>(t) * 60.0);
    if (hue < 0.0f) hue = static_cast<float>(static_cast<double>(hue) + 360.0);
    color.hue = hue;
  }

  const float c = static_cast<float>(delta) * 0.003921569f;        // nearest float to 1/255
  color.lightness = static_cast<float>(sum) * 0.0019607844f;       // nearest float to 1/510
  float d = static_cast<float>(0.5 - static_cast<double>(color.lightness));
  if (d < 0.0f) d = -d;
  d = d + d;
  const float divisor = 1.0f - d;
  // The divisor is 0 only for black and white, which are gray (c = 0).
  color.saturation = divisor > 0.0f ? c / divisor : 0.0f;
  return color;
}

// Expects hue in [0, 360] and lightness and saturation in [0, 1]; the kernels
// establish that with FinishPixel. Alpha is always 255. Channels truncate,
// they do not round: 127.5 gives 127.
inline Pixel8 HlsToPixel(HlsColor color) {
  const float h = color.hue;
  const float l = color.lightness;
  const float s = color.saturation;
  if (s == 0.0f) {  // negative zero too; the hue is not looked at
    const uint8_t v = static_cast<uint8_t>(TruncateToInt32(l * 255.0f));
    return Pixel8{255, v, v, v};
  }
  float m2;
  if (l > 0.5f) {
    // Sum and product round separately: contracting them into one fused
    // multiply-add would change m2 in the last bit and some bytes with it.
    const float a = s + l;
    const float b = s * l;
    m2 = a - b;
  } else {
    m2 = (s + 1.0f) * l;
  }
  const float m1 = (l + l) - m2;
  const float red = HueToChannel(m1, m2, h + 120.0f) * 255.0f;
  const float green = HueToChannel(m1, m2, h) * 255.0f;
  const float blue = HueToChannel(m1, m2, h - 120.0f) * 255.0f;
  return Pixel8{255, static_cast<uint8_t>(TruncateToInt32(red)),
                static_cast<uint8_t>(TruncateToInt32(green)),
                static_cast<uint8_t>(TruncateToInt32(blue))};
}

// Brings a noised hue back into [0, 360] in double. A value just below 0
// becomes exactly 360 when it is turned to float, which HlsToPixel accepts.
// Infinite or not-a-number hues give INT32_MIN turns and stay not-a-number;
// nothing here is undefined for them.
inline float WrapHue(float hue) {
  double h = static_cast<double>(hue);
  const int32_t turns = TruncateToInt32(h / 360.0);
  h = h - static_cast<double>(turns) * 360.0;
  if (h < 0.0) h = h + 360.0;
  return static_cast<float>(h);
}

// Lightness and saturation clamp: 0 or less (negative zero too) becomes +0,
// 1 or more becomes 1, anything else (not-a-number included) stays.
inline float ClampUnit(float v) {
  if (v <= 0.0f) return 0.0f;
  if (v >= 1.0f) return 1.0f;
  return v;
}

// The last steps of every final-pixel kernel once its noise is added: wrap the
// hue, clamp the other two, convert back and keep the source pixel's alpha.
inline Pixel8 FinishPixel(HlsColor color, uint8_t source_alpha) {
  color.hue = WrapHue(color.hue);
  color.lightness = ClampUnit(color.lightness);
  color.saturation = ClampUnit(color.saturation);
  Pixel8 pixel = HlsToPixel(color);
  pixel.alpha = source_alpha;
  return pixel;
}

}  // namespace speckwell
