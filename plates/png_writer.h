// PNG files written by the tool itself: rows filtered here, deflated by
// libdeflate, the chunks the library's writer would write for the same spec.
// Chosen by bench/png_writers.cpp (scripts/bench-png.sh): at the same size,
// libdeflate's whole-buffer deflate takes a fraction of zlib's time, and zlib
// (through libpng, libspng or OpenImageIO) is what the others spend theirs in.
#pragma once

#include <OpenImageIO/imagebuf.h>
#include <OpenImageIO/imageio.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace speckwell::plates {

// The deflate levels a PNG is written with (--compression zip:N): 0 stores,
// 12 makes the smallest files and takes longest. The default, 7, is the
// lowest whose files are no larger than the library's default (zlib's 6) on
// smooth frames as well as noisy ones (bench/png_writers.cpp); the library's
// own writer, still used for what this one does not cover, takes at most 9.
inline constexpr int kPngMinLevel = 0;
inline constexpr int kPngMaxLevel = 12;
inline constexpr int kPngDefaultLevel = 7;
inline constexpr int kPngLibraryMaxLevel = 9;

// Interleaved samples, 8 or 16 bits (16-bit ones in this machine's order),
// `channels` 1 to 4: gray, gray and alpha, RGB, RGBA (alpha straight).
// Consecutive rows lie `row_bytes` apart.
struct PngImage {
  const void* pixels = nullptr;
  int64_t width = 0;
  int64_t height = 0;
  int channels = 0;
  int bits = 8;
  ptrdiff_t row_bytes = 0;
  // Instead of `pixels`: writes row y's samples into `row` (channels x width
  // samples), e.g. from another channel order, so that no converted copy of
  // the whole image is made.
  std::function<void(int64_t y, unsigned char* row)> fill_row;
};

// How each row is filtered before deflate. kAdaptive: per row, the filter
// whose output has the smallest sum of absolute values (the usual heuristic,
// and libpng's default); the others always use one filter.
enum class PngFilter { kAdaptive, kNone, kSub, kUp, kAverage, kPaeth };

// What the file says beside its pixels.
struct PngHeader {
  enum class Encoding { kUnsaid, kSrgb, kLinear };
  Encoding encoding = Encoding::kUnsaid;  // kSrgb: sRGB, gAMA and cHRM; kLinear: gAMA 1
  int32_t x = 0;                          // oFFs, in pixels
  int32_t y = 0;
  struct Resolution {
    uint32_t x = 0;
    uint32_t y = 0;
    bool per_metre = false;  // else only the aspect ratio is said
  };
  std::optional<Resolution> resolution;  // pHYs
  struct Time {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  };
  std::optional<Time> time;                               // tIME
  std::vector<std::pair<std::string, std::string>> text;  // tEXt, keyword and value, in order
};

// The header the library's PNG writer (OpenImageIO 2.4) would write for
// `spec`, or nothing when the spec asks for what only that writer does
// (another colour label or a gamma, an ICC profile, a keyword it would
// change, alpha to unassociate, more than 4 channels or another pixel type):
// those files are left to it.
std::optional<PngHeader> PngHeaderFor(const OIIO::ImageSpec& spec);

// Takes the file's bytes in order.
using PngSink = std::function<void(const unsigned char* data, size_t size)>;

// The file, to `sink`, or a ToolError naming `what` for an image PNG cannot
// hold or a level outside kPngMinLevel..kPngMaxLevel (before any byte). The
// rows are filtered into one buffer and deflated in one piece; the deflated
// bytes go to the sink from there, with no copy of the file.
void EncodePng(const PngImage& image, const PngHeader& header, int level, PngFilter filter,
               const std::string& what, const PngSink& sink);

// The whole file in memory.
std::vector<unsigned char> EncodePng(const PngImage& image, const PngHeader& header,
                                     int level = kPngDefaultLevel,
                                     PngFilter filter = PngFilter::kAdaptive,
                                     const std::string& what = "the PNG file");

// Encodes and writes the file atomically (a temporary file next to `path`,
// written through the descriptor that created it, then renamed). Throws
// ToolError naming the file.
void WritePngFile(const std::filesystem::path& path, const PngImage& image, const PngHeader& header,
                  int level = kPngDefaultLevel);

// Writes `buffer` as the PNG file `spec` describes (its pixel type, and the
// level in png:compressionLevel, else the default), atomically, when
// PngHeaderFor covers the spec; returns false, having written nothing, when it
// does not. Throws ToolError naming the file.
bool WritePngIfCovered(const std::filesystem::path& path, const OIIO::ImageBuf& buffer,
                       const OIIO::ImageSpec& spec);

}  // namespace speckwell::plates
