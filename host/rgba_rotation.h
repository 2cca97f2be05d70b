// R, G, B, A bytes to the plug-in's A, R, G, B pixels and back, for the hosts
// whose frames are straight RGBA rows: the frei0r filter, the GEGL operation
// and the Python module. A copy that every frame pays twice, so it is
// vectorised and banded over the cores the host may use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace speckwell::host {

// `count` packed pixels from `in` to `out`, each R,G,B,A turned into A,R,G,B
// (RgbaToArgbPixels) or back (ArgbToRgbaPixels). `in` and `out` may be the
// same memory; otherwise they must not overlap. One thread.
void RgbaToArgbPixels(const uint8_t* in, uint8_t* out, size_t count);
void ArgbToRgbaPixels(const uint8_t* in, uint8_t* out, size_t count);

// Rows of 4-byte pixels, row_bytes apart.
struct PixelRows {
  const uint8_t* data = nullptr;
  ptrdiff_t row_bytes = 0;
};
struct MutablePixelRows {
  uint8_t* data = nullptr;
  ptrdiff_t row_bytes = 0;
};

// `width` x `height` pixels of `in` into `out`, reordered as above, in bands
// over ForRowBands's threads. In place when both are the same rows.
void RgbaToArgbRows(PixelRows in, MutablePixelRows out, int32_t width, int32_t height);
void ArgbToRgbaRows(PixelRows in, MutablePixelRows out, int32_t width, int32_t height);

// Calls body(begin, end) over bands of [0, rows) of `cols` pixels each, on up
// to AllowedThreads() threads (the calling thread among them) with at least
// 2^18 pixels each: one thread for small frames, whose copy is cheaper than a
// thread's start. Bands are disjoint; body must not throw.
void ForRowBands(int32_t rows, int32_t cols,
                 const std::function<void(int32_t begin, int32_t end)>& body);

}  // namespace speckwell::host
