#include "host/rgba_rotation.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "host/threads.h"
#include "interface/host_interface.h"

namespace speckwell::host {
namespace {

// R, G, B, A bytes as one little-endian word, rotated left by a byte, are the
// plug-in's A, R, G, B bytes; rotated by three bytes, the reverse.
static_assert(std::endian::native == std::endian::little);
static_assert(sizeof(Pixel8) == 4 && offsetof(Pixel8, alpha) == 0 && offsetof(Pixel8, red) == 1 &&
              offsetof(Pixel8, blue) == 3);
constexpr int kRgbaToArgbBits = 8;
constexpr int kArgbToRgbaBits = 24;

// Four words at a time with SSE2, which every x86-64 has: the loop is bound
// by memory, and AVX2's byte shuffle measured no faster on a 1080p frame.
// GCC at -O2 does not vectorise the one-word loop by itself.
template <int left>
void RotateWords(const uint8_t* in, uint8_t* out, size_t count) {
  size_t i = 0;
#if defined(__SSE2__)
  for (; i + 4 <= count; i += 4) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * i));
    const __m128i r = _mm_or_si128(_mm_slli_epi32(v, left), _mm_srli_epi32(v, 32 - left));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * i), r);
  }
#endif
  for (; i < count; ++i) {
    uint32_t word;
    std::memcpy(&word, in + 4 * i, 4);
    word = std::rotl(word, left);
    std::memcpy(out + 4 * i, &word, 4);
  }
}

template <int left>
void RotateRows(PixelRows in, MutablePixelRows out, int32_t width, int32_t height) {
  if (width <= 0 || height <= 0) return;
  // Packed rows on both sides (the usual frame): one run per band.
  const ptrdiff_t packed = ptrdiff_t(width) * 4;
  const bool contiguous = in.row_bytes == packed && out.row_bytes == packed;
  ForRowBands(height, width, [&](int32_t begin, int32_t end) {
    if (contiguous) {
      RotateWords<left>(in.data + begin * packed, out.data + begin * packed,
                        size_t(end - begin) * size_t(width));
      return;
    }
    for (int32_t y = begin; y < end; ++y) {
      RotateWords<left>(in.data + y * in.row_bytes, out.data + y * out.row_bytes, size_t(width));
    }
  });
}

// Threads take bands of about this many pixels until none is left, so that
// one on a busy core does fewer bands instead of holding the others up.
constexpr int64_t kPixelsPerThread = int64_t(1) << 18;
constexpr int64_t kPixelsPerBand = int64_t(1) << 15;

}  // namespace

void RgbaToArgbPixels(const uint8_t* in, uint8_t* out, size_t count) {
  RotateWords<kRgbaToArgbBits>(in, out, count);
}

void ArgbToRgbaPixels(const uint8_t* in, uint8_t* out, size_t count) {
  RotateWords<kArgbToRgbaBits>(in, out, count);
}

void RgbaToArgbRows(PixelRows in, MutablePixelRows out, int32_t width, int32_t height) {
  RotateRows<kRgbaToArgbBits>(in, out, width, height);
}

void ArgbToRgbaRows(PixelRows in, MutablePixelRows out, int32_t width, int32_t height) {
  RotateRows<kArgbToRgbaBits>(in, out, width, height);
}

void ForRowBands(int32_t rows, int32_t cols,
                 const std::function<void(int32_t begin, int32_t end)>& body) {
  if (rows <= 0) return;
  const int64_t pixels = int64_t(rows) * std::max(cols, 1);
  const int64_t threads =
      std::clamp<int64_t>(std::min<int64_t>(pixels / kPixelsPerThread, AllowedThreads()), 1, rows);
  if (threads <= 1) {
    body(0, rows);
    return;
  }
  const int32_t band = int32_t(std::clamp<int64_t>(kPixelsPerBand / std::max(cols, 1), 1, rows));
  std::atomic<int64_t> next{0};
  const auto work = [&] {
    for (int64_t begin; (begin = next.fetch_add(band)) < rows;) {
      body(int32_t(begin), int32_t(std::min<int64_t>(rows, begin + band)));
    }
  };
  std::vector<std::jthread> helpers;
  helpers.reserve(size_t(threads - 1));
  // Should a thread not start, the ones running (and this one) do its bands.
  try {
    for (int64_t k = 1; k < threads; ++k) helpers.emplace_back(work);
  } catch (const std::system_error&) {
  }
  work();
}

}  // namespace speckwell::host
