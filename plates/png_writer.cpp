#include "plates/png_writer.h"

#include <OpenImageIO/strutil.h>
#include <libdeflate.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string_view>

#include "plates/atomic_write.h"
#include "plates/errors.h"
#include "plates/messages.h"

namespace speckwell::plates {
namespace {

namespace Strutil = OIIO::Strutil;

// The PNG format's own limit on a side, and the IDAT size written: any size
// reads, and a chunk of a mebibyte costs 12 bytes in 87,000.
constexpr int64_t kMaxSide = 0x7FFFFFFF;
constexpr size_t kIdatBytes = size_t(1) << 20;

void PutBig32(std::vector<unsigned char>& out, uint32_t v) {
  out.push_back(static_cast<unsigned char>(v >> 24));
  out.push_back(static_cast<unsigned char>(v >> 16));
  out.push_back(static_cast<unsigned char>(v >> 8));
  out.push_back(static_cast<unsigned char>(v));
}

void PutChunk(std::vector<unsigned char>& out, const char (&type)[5], const unsigned char* data,
              size_t size) {
  PutBig32(out, uint32_t(size));
  const size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  if (size > 0) out.insert(out.end(), data, data + size);
  PutBig32(out, libdeflate_crc32(0, out.data() + start, size + 4));
}

void PutChunk(std::vector<unsigned char>& out, const char (&type)[5],
              const std::vector<unsigned char>& data) {
  PutChunk(out, type, data.data(), data.size());
}

std::vector<unsigned char> Big32s(std::initializer_list<uint32_t> values) {
  std::vector<unsigned char> bytes;
  for (uint32_t v : values) PutBig32(bytes, v);
  return bytes;
}

// What libpng's png_check_keyword leaves of a keyword unchanged: 1 to 79
// printable Latin-1 characters, no space at either end or next to another.
bool CanonicalKeyword(std::string_view key) {
  if (key.empty() || key.size() > 79 || key.front() == ' ' || key.back() == ' ') return false;
  for (size_t i = 0; i < key.size(); ++i) {
    const auto c = static_cast<unsigned char>(key[i]);
    if (c < 32 || (c > 126 && c < 161)) return false;
    if (c == ' ' && key[i + 1] == ' ') return false;
  }
  return true;
}

// The tEXt keyword the library gives a string attribute ("" for none), as
// its PNG writer's own table: a few are PNG's own words, the rest keep
// their names.
std::string TextKeyword(const std::string& name) {
  for (const char* skipped : {"planarconfig", "compression", "ResolutionUnit", "XResolution",
                              "YResolution", "DateTime"}) {
    if (Strutil::iequals(name, skipped)) return "";
  }
  if (Strutil::iequals(name, "Artist")) return "Author";
  if (Strutil::iequals(name, "name") || Strutil::iequals(name, "DocumentName")) return "Title";
  if (Strutil::iequals(name, "description") || Strutil::iequals(name, "ImageDescription")) {
    return "Description";
  }
  return name;
}

// pHYs as the library computes it from the resolution attributes (float
// arithmetic and truncation included, so the same numbers come out).
std::optional<PngHeader::Resolution> ResolutionFor(const OIIO::ImageSpec& spec) {
  const std::string unit = spec.get_string_attribute("ResolutionUnit");
  float xres = spec.get_float_attribute("XResolution");
  float yres = spec.get_float_attribute("YResolution");
  const float aspect = spec.get_float_attribute("PixelAspectRatio");
  if (xres == 0.0f && yres == 0.0f && aspect == 0.0f && unit.empty()) return std::nullopt;
  PngHeader::Resolution result;
  float scale = 1.0f;
  if (Strutil::iequals(unit, "meter") || Strutil::iequals(unit, "m")) {
    result.per_metre = true;
  } else if (Strutil::iequals(unit, "cm")) {
    result.per_metre = true;
    scale = 100.0f;
  } else if (Strutil::iequals(unit, "inch") || Strutil::iequals(unit, "in")) {
    result.per_metre = true;
    scale = float(100.0 / 2.54);
  }
  if (aspect != 0.0f) {
    // A pixel aspect ratio replaces one of the two resolutions.
    if (xres != 0.0f) {
      yres = 0.0f;
    } else {
      xres = 0.0f;
    }
  }
  const float ratio = aspect != 0.0f ? aspect : 1.0f;
  if (xres == 0.0f && yres == 0.0f) {
    xres = 100.0f;
    yres = xres * ratio;
  } else if (xres == 0.0f) {
    xres = yres / ratio;
  } else if (yres == 0.0f) {
    yres = xres * ratio;
  }
  result.x = uint32_t(xres * scale);
  result.y = uint32_t(yres * scale);
  return result;
}

// The heuristic's cost of filtered bytes: each taken as signed, summed by
// magnitude.
uint64_t Cost(const unsigned char* bytes, size_t size) {
  uint32_t sum = 0;  // 255 x a row of at most 2^24 bytes fits; longer rows in pieces
  uint64_t total = 0;
  for (size_t i = 0; i < size; ++i) {
    const unsigned char v = bytes[i];
    sum += v < 128 ? v : 256 - v;
    if ((i & 0xFFFFFF) == 0xFFFFFF) {
      total += sum;
      sum = 0;
    }
  }
  return total + sum;
}

// One filter's output for `row` (`prior`: the row above as stored, zeros
// above the first) into `out`, without its type byte. The loops read only
// the unfiltered rows, so each is a plain pass the compiler vectorises.
void Filter(int type, const unsigned char* row, const unsigned char* prior, size_t size, size_t bpp,
            unsigned char* out) {
  const size_t head = std::min(bpp, size);  // bytes without a left neighbour (taken as 0)
  switch (type) {
    case 0:
      std::memcpy(out, row, size);
      return;
    case 1:
      std::memcpy(out, row, head);
      for (size_t i = bpp; i < size; ++i) {
        out[i] = static_cast<unsigned char>(row[i] - row[i - bpp]);
      }
      return;
    case 2:
      for (size_t i = 0; i < size; ++i) out[i] = static_cast<unsigned char>(row[i] - prior[i]);
      return;
    case 3:
      for (size_t i = 0; i < head; ++i) {
        out[i] = static_cast<unsigned char>(row[i] - (prior[i] >> 1));
      }
      for (size_t i = bpp; i < size; ++i) {
        out[i] = static_cast<unsigned char>(row[i] - ((row[i - bpp] + prior[i]) >> 1));
      }
      return;
    default:
      // Paeth's predictor, with a = 0 and c = 0 left of the first pixel: b.
      for (size_t i = 0; i < head; ++i) out[i] = static_cast<unsigned char>(row[i] - prior[i]);
      for (size_t i = bpp; i < size; ++i) {
        const int16_t a = row[i - bpp];
        const int16_t b = prior[i];
        const int16_t c = prior[i - bpp];
        const int16_t pa = static_cast<int16_t>(std::abs(b - c));
        const int16_t pb = static_cast<int16_t>(std::abs(a - c));
        const int16_t pc = static_cast<int16_t>(std::abs(a + b - 2 * c));
        const int16_t predicted = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
        out[i] = static_cast<unsigned char>(row[i] - predicted);
      }
      return;
  }
}

// Filters each row into its filter type byte and the filtered bytes.
class RowFilter {
 public:
  RowFilter(size_t size, size_t bpp, PngFilter choice)
      : size_(size), bpp_(bpp), choice_(choice), zeros_(size, 0) {
    if (choice_ == PngFilter::kAdaptive) candidate_.resize(size);
  }

  // `prior`: the row above as stored, null for the first row.
  void Run(const unsigned char* row, const unsigned char* prior, unsigned char* out) {
    if (prior == nullptr) prior = zeros_.data();
    static_assert(int(PngFilter::kPaeth) - int(PngFilter::kNone) == 4);
    if (choice_ != PngFilter::kAdaptive) {
      const int type = int(choice_) - int(PngFilter::kNone);
      out[0] = static_cast<unsigned char>(type);
      Filter(type, row, prior, size_, bpp_, out + 1);
      return;
    }
    // The best so far stays in `out`; each other candidate is made beside it.
    out[0] = 0;
    std::memcpy(out + 1, row, size_);
    uint64_t best = Cost(row, size_);
    for (int type = 1; type < 5; ++type) {
      Filter(type, row, prior, size_, bpp_, candidate_.data());
      const uint64_t cost = Cost(candidate_.data(), size_);
      if (cost < best) {
        best = cost;
        out[0] = static_cast<unsigned char>(type);
        std::memcpy(out + 1, candidate_.data(), size_);
      }
    }
  }

 private:
  size_t size_;
  size_t bpp_;  // bytes of a whole pixel: the distance to the byte on the left
  PngFilter choice_;
  std::vector<unsigned char> zeros_;
  std::vector<unsigned char> candidate_;
};

struct CompressorDeleter {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
using Compressor = std::unique_ptr<libdeflate_compressor, CompressorDeleter>;

// A zlib stream of `data`; throws std::bad_alloc when the deflater cannot
// be made.
std::vector<unsigned char> Deflate(const unsigned char* data, size_t size, int level) {
  const Compressor compressor(libdeflate_alloc_compressor(level));
  if (!compressor) throw std::bad_alloc();
  std::vector<unsigned char> out(libdeflate_zlib_compress_bound(compressor.get(), size));
  const size_t written =
      libdeflate_zlib_compress(compressor.get(), data, size, out.data(), out.size());
  // The bound holds any input: nothing written would be the library's fault.
  if (written == 0) throw ToolError("the PNG deflater failed");
  out.resize(written);
  return out;
}

}  // namespace

std::optional<PngHeader> PngHeaderFor(const OIIO::ImageSpec& spec) {
  if (spec.nchannels < 1 || spec.nchannels > 4 || spec.depth > 1 ||
      (spec.format != OIIO::TypeDesc::UINT8 && spec.format != OIIO::TypeDesc::UINT16) ||
      !spec.channelformats.empty()) {
    return std::nullopt;
  }
  // The library unassociates alpha that is not said to be straight.
  if (spec.alpha_channel >= 0 && !spec.get_int_attribute("oiio:UnassociatedAlpha", 0)) {
    return std::nullopt;
  }
  // zlib's strategies (--compression rle, ...) are the library's writer's.
  const std::string compression = spec.get_string_attribute("compression");
  if (!compression.empty() && !Strutil::iequals(compression, "zip")) return std::nullopt;
  // Dither is the library's, applied where it converts to the file's type.
  if (spec.get_int_attribute("oiio:dither", 0) != 0) return std::nullopt;
  PngHeader header;
  header.x = spec.x;
  header.y = spec.y;
  const std::string label = spec.get_string_attribute("oiio:ColorSpace");
  if (Strutil::iequals(label, "sRGB")) {
    header.encoding = PngHeader::Encoding::kSrgb;
  } else if (Strutil::iequals(label, "linear")) {
    header.encoding = PngHeader::Encoding::kLinear;
  } else if (!label.empty()) {
    return std::nullopt;  // a gamma or another space: the library's own rules
  }
  header.resolution = ResolutionFor(spec);
  for (const OIIO::ParamValue& attribute : spec.extra_attribs) {
    const std::string name = attribute.name().string();
    if (Strutil::istarts_with(name, "ICCProfile") && attribute.type() != OIIO::TypeDesc::STRING) {
      return std::nullopt;
    }
    if (attribute.type() != OIIO::TypeDesc::STRING) continue;
    const std::string value = attribute.get_string();
    if (Strutil::iequals(name, "DateTime")) {
      PngHeader::Time t;
      if (Strutil::scan_datetime(value, t.year, t.month, t.day, t.hour, t.minute, t.second)) {
        header.time = t;
      }
      continue;
    }
    const std::string keyword = TextKeyword(name);
    if (keyword.empty()) continue;
    if (!CanonicalKeyword(keyword)) return std::nullopt;  // the library would change it
    header.text.emplace_back(keyword, value);
  }
  return header;
}

void EncodePng(const PngImage& image, const PngHeader& header, int level, PngFilter filter,
               const std::string& what, const PngSink& sink) {
  if (image.width < 1 || image.height < 1 || image.width > kMaxSide || image.height > kMaxSide ||
      image.channels < 1 || image.channels > 4 || (image.bits != 8 && image.bits != 16) ||
      (image.pixels == nullptr && !image.fill_row)) {
    throw ToolError(what +
                    ": PNG holds 1 to 4 channels of 8 or 16 bits, 1 to 2^31-1 pixels a "
                    "side, not " +
                    std::to_string(image.width) + " x " + std::to_string(image.height) + " x " +
                    std::to_string(image.channels) + " of " + std::to_string(image.bits) + " bits");
  }
  if (level < kPngMinLevel || level > kPngMaxLevel) {
    throw ToolError(what + ": the PNG deflate level " + std::to_string(level) + " is not " +
                    std::to_string(kPngMinLevel) + " to " + std::to_string(kPngMaxLevel));
  }
  const size_t bpp = size_t(image.channels) * size_t(image.bits / 8);
  const size_t row_size = bpp * size_t(image.width);
  const size_t height = size_t(image.height);

  // Every row filtered, behind its filter byte, then deflated in one piece.
  std::vector<unsigned char> filtered(height * (row_size + 1));
  RowFilter rows(row_size, bpp, filter);
  std::vector<unsigned char> big_endian[2];  // this row and the one above, for 16 bits
  std::vector<unsigned char> filled[2];      // the same, when the caller fills the rows
  const auto* base = static_cast<const unsigned char*>(image.pixels);
  const unsigned char* prior = nullptr;
  for (size_t y = 0; y < height; ++y) {
    const unsigned char* row = nullptr;
    if (image.fill_row) {
      std::vector<unsigned char>& own = filled[y % 2];
      own.resize(row_size);
      image.fill_row(int64_t(y), own.data());
      row = own.data();
    } else {
      row = base + ptrdiff_t(y) * image.row_bytes;
    }
    if (image.bits == 16) {
      std::vector<unsigned char>& swapped = big_endian[y % 2];
      swapped.resize(row_size);
      for (size_t i = 0; i < row_size; i += 2) {
        uint16_t v;
        std::memcpy(&v, row + i, 2);
        swapped[i] = static_cast<unsigned char>(v >> 8);
        swapped[i + 1] = static_cast<unsigned char>(v);
      }
      row = swapped.data();
    }
    rows.Run(row, prior, filtered.data() + y * (row_size + 1));
    prior = row;
  }
  const std::vector<unsigned char> deflated = Deflate(filtered.data(), filtered.size(), level);
  filtered = {};

  // The chunks before and after the pixels are gathered; the deflated
  // pixels go to the sink from where they lie.
  std::vector<unsigned char> out;
  static constexpr unsigned char kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  out.insert(out.end(), std::begin(kSignature), std::end(kSignature));
  // Colour types: 0 gray, 4 gray and alpha, 2 RGB, 6 RGBA.
  static constexpr unsigned char kColourType[] = {0, 4, 2, 6};
  std::vector<unsigned char> ihdr = Big32s({uint32_t(image.width), uint32_t(image.height)});
  ihdr.insert(ihdr.end(),
              {static_cast<unsigned char>(image.bits), kColourType[image.channels - 1], 0, 0, 0});
  PutChunk(out, "IHDR", ihdr);
  // The chunks in libpng's order.
  if (header.encoding == PngHeader::Encoding::kSrgb) {
    PutChunk(out, "gAMA", Big32s({45455}));
    const unsigned char absolute_intent = 3;
    PutChunk(out, "sRGB", &absolute_intent, 1);
    PutChunk(out, "cHRM", Big32s({31270, 32900, 64000, 33000, 30000, 60000, 15000, 6000}));
  } else if (header.encoding == PngHeader::Encoding::kLinear) {
    PutChunk(out, "gAMA", Big32s({100000}));
  }
  std::vector<unsigned char> offsets = Big32s({uint32_t(header.x), uint32_t(header.y)});
  offsets.push_back(0);  // in pixels
  PutChunk(out, "oFFs", offsets);
  if (header.resolution) {
    std::vector<unsigned char> phys = Big32s({header.resolution->x, header.resolution->y});
    phys.push_back(header.resolution->per_metre ? 1 : 0);
    PutChunk(out, "pHYs", phys);
  }
  if (header.time) {
    const PngHeader::Time& t = *header.time;
    const unsigned char time[] = {
        static_cast<unsigned char>(t.year >> 8), static_cast<unsigned char>(t.year),
        static_cast<unsigned char>(t.month),     static_cast<unsigned char>(t.day),
        static_cast<unsigned char>(t.hour),      static_cast<unsigned char>(t.minute),
        static_cast<unsigned char>(t.second)};
    PutChunk(out, "tIME", time, sizeof time);
  }
  for (const auto& [keyword, value] : header.text) {
    std::vector<unsigned char> text(keyword.begin(), keyword.end());
    text.push_back(0);
    text.insert(text.end(), value.begin(), value.end());
    PutChunk(out, "tEXt", text);
  }
  sink(out.data(), out.size());
  for (size_t at = 0; at < deflated.size(); at += kIdatBytes) {
    const size_t size = std::min(kIdatBytes, deflated.size() - at);
    std::vector<unsigned char> head = Big32s({uint32_t(size)});
    head.insert(head.end(), {'I', 'D', 'A', 'T'});
    sink(head.data(), head.size());
    sink(deflated.data() + at, size);
    const uint32_t crc_of_type = libdeflate_crc32(0, head.data() + 4, 4);
    const std::vector<unsigned char> crc =
        Big32s({libdeflate_crc32(crc_of_type, deflated.data() + at, size)});
    sink(crc.data(), crc.size());
  }
  out.clear();
  PutChunk(out, "IEND", nullptr, 0);
  sink(out.data(), out.size());
}

std::vector<unsigned char> EncodePng(const PngImage& image, const PngHeader& header, int level,
                                     PngFilter filter, const std::string& what) {
  std::vector<unsigned char> file;
  EncodePng(image, header, level, filter, what, [&](const unsigned char* data, size_t size) {
    file.insert(file.end(), data, data + size);
  });
  return file;
}

void WritePngFile(const std::filesystem::path& path, const PngImage& image, const PngHeader& header,
                  int level) {
  AtomicOutput target(path);
  EncodePng(image, header, level, PngFilter::kAdaptive, Quoted(path.string()),
            [&](const unsigned char* data, size_t size) { target.Write(data, size); });
  target.Commit();
}

bool WritePngIfCovered(const std::filesystem::path& path, const OIIO::ImageBuf& buffer,
                       const OIIO::ImageSpec& spec) {
  const std::optional<PngHeader> header = PngHeaderFor(spec);
  const OIIO::ImageSpec& held = buffer.spec();
  if (!header || held.nchannels != spec.nchannels || held.width != spec.width ||
      held.height != spec.height || held.depth > 1) {
    return false;
  }
  const int level = spec.get_int_attribute("png:compressionLevel", kPngDefaultLevel);
  PngImage image{nullptr,
                 spec.width,
                 spec.height,
                 spec.nchannels,
                 spec.format == OIIO::TypeDesc::UINT16 ? 16 : 8,
                 0,
                 {}};
  std::vector<unsigned char> converted;
  if (buffer.localpixels() != nullptr && held.format == spec.format &&
      held.channelformats.empty()) {
    // Already in the file's type: encoded from where it lies.
    image.pixels = buffer.localpixels();
    image.row_bytes = ptrdiff_t(held.scanline_bytes());
  } else {
    // The library's own conversion, as its writer would make it.
    image.row_bytes = ptrdiff_t(spec.scanline_bytes());
    converted.resize(size_t(image.row_bytes) * size_t(spec.height));
    if (!buffer.get_pixels(buffer.roi(), spec.format, converted.data())) {
      throw ToolError(Quoted(path.string()) + " cannot be written: " + buffer.geterror());
    }
    image.pixels = converted.data();
  }
  WritePngFile(path, image, *header, level);
  return true;
}

}  // namespace speckwell::plates
