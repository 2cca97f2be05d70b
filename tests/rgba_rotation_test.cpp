// The hosts' R,G,B,A <-> A,R,G,B reordering: the vectorised, banded rotation
// against the plain per-pixel reorder, alone and inside RgbaEffect, at sizes
// whose widths leave a vector tail and whose frames are split into bands.
#include "host/rgba_rotation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "host/rgba_effect.h"
#include "host/threads.h"
#include "interface/host_interface.h"
#include "support/loaded_plugin.h"

namespace speckwell::test {
namespace {

struct Size {
  int32_t width;
  int32_t height;
};

// 1 x 1; widths below, at and past one vector of four pixels; a tall single
// column; and frames of 2^19 pixels and more, which are split into bands
// (unless this process may use one core only).
constexpr Size kSizes[] = {{1, 1},  {3, 1},   {4, 2},   {5, 3},      {7, 9},
                           {17, 4}, {1, 700}, {33, 65}, {1031, 531}, {1283, 811}};

// Bytes that differ in every position of every pixel and from row to row.
std::vector<uint8_t> Bytes(size_t count) {
  std::vector<uint8_t> bytes(count);
  for (size_t i = 0; i < count; ++i) bytes[i] = uint8_t(i * 7 + i / 4093);
  return bytes;
}

// The plain reorders, pixel by pixel.
Pixel8 PlainArgb(const uint8_t* rgba) { return Pixel8{rgba[3], rgba[0], rgba[1], rgba[2]}; }
void PlainRgba(const Pixel8& p, uint8_t* rgba) {
  rgba[0] = p.red;
  rgba[1] = p.green;
  rgba[2] = p.blue;
  rgba[3] = p.alpha;
}

// Rows of `width` pixels `pad` bytes apart beyond the pixels, filled with Bytes().
struct Rows {
  int32_t width, height;
  ptrdiff_t row_bytes;
  std::vector<uint8_t> bytes;
  Rows(Size s, ptrdiff_t pad)
      : width(s.width),
        height(s.height),
        row_bytes(ptrdiff_t(s.width) * 4 + pad),
        bytes(Bytes(size_t(row_bytes) * size_t(s.height))) {}
  uint8_t* at(int32_t x, int32_t y) { return bytes.data() + y * row_bytes + 4 * ptrdiff_t(x); }
};

std::string Name(Size s, ptrdiff_t pad) {
  return std::to_string(s.width) + "x" + std::to_string(s.height) + ", " + std::to_string(pad) +
         " bytes of padding";
}

// Both ways, packed and padded rows, into other memory and in place; the
// padding is left as it was.
TEST(RgbaRotation, EqualsThePlainReorderAtEverySize) {
  for (const Size s : kSizes) {
    for (const ptrdiff_t pad : {ptrdiff_t(0), ptrdiff_t(12)}) {
      SCOPED_TRACE(Name(s, pad));
      Rows rgba(s, pad);
      const std::vector<uint8_t> original = rgba.bytes;
      Rows argb(s, pad);
      std::fill(argb.bytes.begin(), argb.bytes.end(), uint8_t(0xA5));
      host::RgbaToArgbRows({rgba.bytes.data(), rgba.row_bytes}, {argb.bytes.data(), argb.row_bytes},
                           s.width, s.height);
      size_t wrong = 0;
      for (int32_t y = 0; y < s.height; ++y) {
        for (int32_t x = 0; x < s.width; ++x) {
          const Pixel8 want = PlainArgb(rgba.at(x, y));
          wrong += std::memcmp(argb.at(x, y), &want, 4) != 0;
        }
        for (ptrdiff_t k = 0; k < pad; ++k) wrong += argb.at(s.width, y)[k] != 0xA5;
      }
      EXPECT_EQ(wrong, 0u) << "pixels or padding wrong, R,G,B,A to A,R,G,B";

      Rows back(s, pad);
      std::vector<uint8_t> want_back = back.bytes;
      for (int32_t y = 0; y < s.height; ++y) {
        for (int32_t x = 0; x < s.width; ++x) {
          Pixel8 p;
          std::memcpy(&p, argb.at(x, y), 4);
          PlainRgba(p, want_back.data() + y * back.row_bytes + 4 * ptrdiff_t(x));
        }
      }
      host::ArgbToRgbaRows({argb.bytes.data(), argb.row_bytes}, {back.bytes.data(), back.row_bytes},
                           s.width, s.height);
      EXPECT_TRUE(back.bytes == want_back) << "A,R,G,B to R,G,B,A";

      // In place, as the hosts turn a result that the plug-in wrote into
      // their own frame: there and back gives the original bytes.
      host::RgbaToArgbRows({rgba.bytes.data(), rgba.row_bytes}, {rgba.bytes.data(), rgba.row_bytes},
                           s.width, s.height);
      size_t in_place_wrong = 0;
      for (int32_t y = 0; y < s.height; ++y)
        in_place_wrong += std::memcmp(rgba.at(0, y), argb.at(0, y), size_t(s.width) * 4) != 0;
      EXPECT_EQ(in_place_wrong, 0u) << "rows wrong in place";
      host::ArgbToRgbaRows({rgba.bytes.data(), rgba.row_bytes}, {rgba.bytes.data(), rgba.row_bytes},
                           s.width, s.height);
      EXPECT_TRUE(rgba.bytes == original) << "in place, there and back";
    }
  }
}

// Every row once, on every thread allowed, whatever the split.
TEST(RgbaRotation, BandsCoverEveryRowOnce) {
  for (const Size s : kSizes) {
    SCOPED_TRACE(Name(s, 0));
    std::vector<int> seen(size_t(s.height), 0);
    host::ForRowBands(s.height, s.width, [&](int32_t begin, int32_t end) {
      ASSERT_LT(begin, end);
      for (int32_t y = begin; y < end; ++y) ++seen[size_t(y)];
    });
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), s.height);
  }
  int calls = 0;
  host::ForRowBands(0, 100, [&](int32_t, int32_t) { ++calls; });
  EXPECT_EQ(calls, 0) << "no rows, no call";
}

// RgbaEffect with the rotation gives what the plug-in gives for the plainly
// reordered frame, plainly reordered back: for the whole frame (which the
// plug-in renders straight into the output), a part of it, padded output
// rows, and an output that is the input's own memory.
TEST(RgbaRotation, RgbaEffectGivesThePlainReorderOfThePluginsResult) {
  host::ControlValues values;
  values.percent_amounts = {10, 25, 50};
  values.noise_type = 3;  // Grain, which reads around each pixel
  host::RenderingEffect plain(Plugin(), kFloatVariant);
  host::RgbaEffect effect(Plugin(), kFloatVariant);
  struct Part {
    int32_t x, y, width, height;
    ptrdiff_t pad;
    bool in_place;
  };
  for (const Size s : kSizes) {
    if (int64_t(s.width) * s.height > 600000) continue;  // one banded size is enough here
    const Part parts[] = {
        {0, 0, s.width, s.height, 0, false},
        {0, 0, s.width, s.height, 8, false},
        {0, 0, s.width, s.height, 0, true},
        {s.width / 3, s.height / 2, s.width - s.width / 3 - (s.width > 2 ? 1 : 0),
         s.height - s.height / 2, 4, false},
    };
    for (const Part& part : parts) {
      SCOPED_TRACE(Name(s, part.pad) + ", part at " + std::to_string(part.x) + "," +
                   std::to_string(part.y) + (part.in_place ? ", in place" : ""));
      Rows input(s, 0);
      host::Image8 argb(s.width, s.height);
      for (int32_t y = 0; y < s.height; ++y)
        for (int32_t x = 0; x < s.width; ++x) argb.at(x, y) = PlainArgb(input.at(x, y));
      host::Image8 rendered(s.width, s.height);
      host::FrameGeometry frame;
      frame.width = s.width;
      frame.height = s.height;
      Layer8 rendered_layer = rendered.layer();
      ASSERT_EQ(plain.Render(values, frame, argb.layer(), rendered_layer).code, 0);

      Rows output(Size{part.width, part.height}, part.pad);
      uint8_t* out = part.in_place ? input.bytes.data() : output.bytes.data();
      const ptrdiff_t out_row_bytes = part.in_place ? input.row_bytes : output.row_bytes;
      const host::CommandResult result =
          effect.Render(values, frame, {input.bytes.data(), input.row_bytes, s.width, s.height},
                        {out, out_row_bytes, part.width, part.height}, part.x, part.y);
      ASSERT_EQ(result.code, 0) << result.message;
      size_t wrong = 0;
      for (int32_t y = 0; y < part.height; ++y) {
        for (int32_t x = 0; x < part.width; ++x) {
          uint8_t want[4];
          PlainRgba(rendered.at(part.x + x, part.y + y), want);
          wrong += std::memcmp(out + y * out_row_bytes + 4 * ptrdiff_t(x), want, 4) != 0;
        }
      }
      EXPECT_EQ(wrong, 0u) << "pixels differ from the plain reorder";
    }
  }
}

}  // namespace
}  // namespace speckwell::test
