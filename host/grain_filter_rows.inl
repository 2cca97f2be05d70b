// The grain filter's vector loops for one instruction set. Included by
// grain_filter_rows_base.cpp and grain_filter_rows_x86_64_v3.cpp, the second
// of which names its set's namespace in SW_ISA_NAMESPACE first (core/isa.h).
// Everything here has internal linkage or lives in that namespace, and the
// lane types differ between the sets, so no function compiled for x86-64-v3
// can stand in for a baseline one.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <experimental/simd>

#include "core/isa.h"
#include "host/grain_filter_detail.h"
#include "host/grain_filter_rows.h"

namespace speckwell::host::detail {
inline namespace SW_ISA_NAMESPACE {
namespace {

namespace stdx = std::experimental;
using FloatLanes = stdx::native_simd<float>;
using IntLanes = stdx::rebind_simd_t<int32_t, FloatLanes>;
using WordLanes = stdx::rebind_simd_t<uint32_t, FloatLanes>;
using stdx::static_simd_cast;
constexpr ptrdiff_t kLanes = static_cast<ptrdiff_t>(FloatLanes::size());

static_assert(kGrainRowAlign % kLanes == 0, "padded rows must hold whole vectors");
static_assert(std::endian::native == std::endian::little,
              "whole pixels are read and written as little-endian words");

FloatLanes Load(const float* p) { return FloatLanes(p, stdx::element_aligned); }

// The bytes of kLanes pixels, one vector.
using ByteLanes = stdx::simd<uint8_t, stdx::simd_abi::deduce_t<uint8_t, kLanes * sizeof(Pixel8)>>;
static_assert(sizeof(ByteLanes) == sizeof(WordLanes), "a pixel vector is a word vector");

// kLanes pixels as words, loaded as bytes (a layer's pixels need not be
// aligned for words) straight into a vector. A copy through a word array
// would be stored in halves and read back whole on x86-64-v3, stalling
// every load.
WordLanes LoadPixels(const Pixel8* pixels) {
  return std::bit_cast<WordLanes>(
      ByteLanes(reinterpret_cast<const uint8_t*>(pixels), stdx::element_aligned));
}

void StorePixels(Pixel8* pixels, const WordLanes& value) {
  std::bit_cast<ByteLanes>(value).copy_to(reinterpret_cast<uint8_t*>(pixels),
                                          stdx::element_aligned);
}

// The last count < kLanes pixels as a whole vector, the rest of it zero.
WordLanes LoadTail(const Pixel8* pixels, ptrdiff_t count) {
  uint32_t words[kLanes] = {};
  std::memcpy(words, pixels, static_cast<size_t>(count) * sizeof(Pixel8));
  return WordLanes(words, stdx::element_aligned);
}

void StoreTail(Pixel8* pixels, ptrdiff_t count, const WordLanes& value) {
  uint32_t words[kLanes];
  value.copy_to(words, stdx::element_aligned);
  std::memcpy(pixels, words, static_cast<size_t>(count) * sizeof(Pixel8));
}

// Each lane sees exactly the order of operations of AccumulateTaps, so a
// value does not depend on where it falls in a vector, nor on the vector's width.
template <int Vectors>
void AccumulateBlock(float* acc, const float* center, const float* const* lo,
                     const float* const* hi, const float* weights, int32_t radius, ptrdiff_t i) {
  const FloatLanes w0(weights[0]);
  FloatLanes sum[Vectors];
#pragma GCC unroll 4
  for (int v = 0; v < Vectors; ++v) sum[v] = w0 * Load(center + i + v * kLanes);
  for (int32_t k = 1; k <= radius; ++k) {
    const FloatLanes wk(weights[k]);
    const float* a = lo[k] + i;
    const float* b = hi[k] + i;
#pragma GCC unroll 4
    for (int v = 0; v < Vectors; ++v) {
      sum[v] = sum[v] + wk * (Load(a + v * kLanes) + Load(b + v * kLanes));
    }
  }
#pragma GCC unroll 4
  for (int v = 0; v < Vectors; ++v) sum[v].copy_to(acc + i + v * kLanes, stdx::element_aligned);
}

void AccumulateTaps(float* acc, const float* center, const float* const* lo, const float* const* hi,
                    const float* weights, int32_t radius, ptrdiff_t count) {
  // Blocks of four vectors share the loads of the tap pointers and weights.
  constexpr int kBlock = 4;
  ptrdiff_t i = 0;
  for (; i + kBlock * kLanes <= count; i += kBlock * kLanes) {
    AccumulateBlock<kBlock>(acc, center, lo, hi, weights, radius, i);
  }
  for (; i < count; i += kLanes) AccumulateBlock<1>(acc, center, lo, hi, weights, radius, i);
}

// The deviation of a colour byte from the level 127, exact in float.
void ConvertPixels(const WordLanes& words, float* red, float* green, float* blue) {
  auto channel = [&words](int shift) {
    const WordLanes byte = (words >> shift) & WordLanes(0xFFu);
    return static_simd_cast<FloatLanes>(static_simd_cast<IntLanes>(byte)) - 127.0f;
  };
  channel(8).copy_to(red, stdx::element_aligned);
  channel(16).copy_to(green, stdx::element_aligned);
  channel(24).copy_to(blue, stdx::element_aligned);
}

// Pixel words are alpha, red, green, blue from the low byte up.
void ReadDeviations(const Pixel8* src, ptrdiff_t width, float* red, float* green, float* blue) {
  ptrdiff_t x = 0;
  for (; x + kLanes <= width; x += kLanes)
    ConvertPixels(LoadPixels(src + x), red + x, green + x, blue + x);
  if (x < width) ConvertPixels(LoadTail(src + x, width - x), red + x, green + x, blue + x);
}

WordLanes PackLevels(const WordLanes& old, const float* red, const float* green, const float* blue,
                     float gain) {
  auto level = [gain](const float* p) {
    return static_simd_cast<WordLanes>(static_simd_cast<IntLanes>(GrainLevel(Load(p), gain)));
  };
  return (old & WordLanes(0xFFu)) | (level(red) << 8) | (level(green) << 16) | (level(blue) << 24);
}

void WriteLevels(Pixel8* dst, ptrdiff_t width, const float* red, const float* green,
                 const float* blue, float gain) {
  ptrdiff_t x = 0;
  for (; x + kLanes <= width; x += kLanes) {
    StorePixels(dst + x, PackLevels(LoadPixels(dst + x), red + x, green + x, blue + x, gain));
  }
  if (x < width) {
    const ptrdiff_t rest = width - x;
    StoreTail(dst + x, rest,
              PackLevels(LoadTail(dst + x, rest), red + x, green + x, blue + x, gain));
  }
}

constexpr GrainRowFunctions kRows{AccumulateTaps, ReadDeviations, WriteLevels};

}  // namespace

const GrainRowFunctions& GrainRows() { return kRows; }

}  // namespace SW_ISA_NAMESPACE
}  // namespace speckwell::host::detail
