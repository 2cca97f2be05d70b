/*
 * Compares images in two ways: FirstDifference walks them row by row to explain a mismatch, while
 * SamePixels compares the whole buffers at once and only answers yes or no.
 */
#include "support/pixel_compare.h"

#include <cstring>
#include <sstream>

namespace speckwell::test {

using host::Image8;

std::string Describe(const Pixel8& p) {
  std::ostringstream s;
  // Without the casts the stream would print 8-bit channels as characters.
  s << "(" << int(p.alpha) << ", " << int(p.red) << ", " << int(p.green) << ", " << int(p.blue)
    << ")";
  return s.str();
}

// Empty when equal; otherwise where and how the first pixel differs.
std::string FirstDifference(const Image8& got, const Image8& expected) {
  if (got.width != expected.width || got.height != expected.height) return "sizes differ";
  int differing = 0;
  std::string first;
  for (int32_t y = 0; y < got.height; ++y) {
    for (int32_t x = 0; x < got.width; ++x) {
      if (std::memcmp(&got.at(x, y), &expected.at(x, y), sizeof(Pixel8)) == 0) continue;
      // Only the first mismatch is described; the walk goes on for the total.
      if (differing++ == 0) {
        first = "pixel (" + std::to_string(x) + ", " + std::to_string(y) + "): got " +
                Describe(got.at(x, y)) + ", expected " + Describe(expected.at(x, y));
      }
    }
  }
  if (differing == 0) return "";
  return first + "; " + std::to_string(differing) + " pixels differ";
}

bool SamePixels(const Image8& a, const Image8& b) {
  // The sizes are compared first, so that memcmp reads the same length from both buffers.
  return a.width == b.width && a.height == b.height && a.pixels.size() == b.pixels.size() &&
         std::memcmp(a.pixels.data(), b.pixels.data(), a.pixels.size() * sizeof(Pixel8)) == 0;
}

}  // namespace speckwell::test
