#include "plates/sample_image.h"

#include <array>
#include <cstdint>

namespace speckwell::plates {
namespace {

// Fully saturated colour of hue `h` in [0, 1536): six 256-step segments.
Pixel8 HueColour(int32_t h) {
  const uint8_t up = uint8_t(h % 256);
  const uint8_t down = uint8_t(255 - h % 256);
  switch (h / 256) {
    case 0:
      return {255, 255, up, 0};
    case 1:
      return {255, down, 255, 0};
    case 2:
      return {255, 0, 255, up};
    case 3:
      return {255, 0, down, 255};
    case 4:
      return {255, up, 0, 255};
    default:
      return {255, 255, 0, down};
  }
}

// Blends a channel towards white (t < 0) or black (t > 0), t in [-256, 256].
uint8_t Shade(uint8_t c, int32_t t) {
  if (t < 0) return uint8_t(c + (255 - c) * -t / 256);
  return uint8_t(c * (256 - t) / 256);
}

}  // namespace

host::Image8 MakeSampleImage() {
  constexpr int32_t w = kSampleWidth;
  constexpr int32_t h = kSampleHeight;
  constexpr int32_t ramp_rows = 64;
  constexpr int32_t gray_rows = 16;
  constexpr int32_t primary_rows = 24;
  host::Image8 image(w, h);
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      Pixel8& p = image.at(x, y);
      if (y < ramp_rows) {
        // Hue across, from near white at the top to near black at the bottom.
        const Pixel8 c = HueColour(x * 1536 / w);
        const int32_t t = (y * 2 + 1) * 256 / ramp_rows - 256;
        const int32_t shade = t * 7 / 8;
        p = {255, Shade(c.red, shade), Shade(c.green, shade), Shade(c.blue, shade)};
      } else if (y < ramp_rows + gray_rows) {
        const uint8_t g = uint8_t(x * 255 / (w - 1));
        p = {255, g, g, g};
      } else if (y < ramp_rows + gray_rows + primary_rows) {
        static constexpr std::array<Pixel8, 8> kBlocks = {{{255, 255, 0, 0},
                                                           {255, 0, 255, 0},
                                                           {255, 0, 0, 255},
                                                           {255, 0, 255, 255},
                                                           {255, 255, 0, 255},
                                                           {255, 255, 255, 0},
                                                           {255, 0, 0, 0},
                                                           {255, 255, 255, 255}}};
        p = kBlocks[size_t(x * int32_t(kBlocks.size()) / w)];
      } else {
        // Alpha ramp over an orange-to-blue ramp; the first eighth is fully
        // transparent but keeps its colour bytes, so a pass-through shows.
        const int32_t first_visible = w / 8;
        const uint8_t a = x < first_visible
                              ? 0
                              : uint8_t(1 + (x - first_visible) * 254 / (w - 1 - first_visible));
        const uint8_t t = uint8_t(x * 255 / (w - 1));
        p = {a, uint8_t(255 - t / 2), uint8_t(128 - t / 4), t};
      }
    }
  }
  return image;
}

}  // namespace speckwell::plates
