#include "plates/encoders.h"

#include <OpenImageIO/strutil.h>

#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <limits>
#include <vector>

#include "plates/errors.h"
#include "plates/messages.h"
#include "plates/png_writer.h"

namespace speckwell::plates {
namespace {

using Base = OIIO::TypeDesc::BASETYPE;

// One compression name and the level a writer takes after a colon
// ("zip:9", "dwaa:45"); max_level 0: none.
struct CompressionName {
  std::string_view name;
  int min_level = 0;
  int max_level = 0;
  bool lossy = false;      // takes a --quality
  bool eight_bit = false;  // the writer holds it at 8 bits only
};

struct EncoderFacts {
  std::string_view format;
  std::string_view title;
  std::vector<Base> depths;  // of the tool's 8, 16, half and float; the first
                             // stores a type the format does not hold
  std::vector<CompressionName> compressions;
  bool lossy_default = false;  // the writer's default takes a --quality
  bool linear = false;         // its files are read as linear, whatever their label
  bool linear_label = false;   // it stores a "linear" label (PNG: gAMA 1; DPX: its transfer)
};

constexpr int kAnyLevel = std::numeric_limits<int>::max();

// Each name was written and compared with the writer's default output: every
// one listed changes the file (PNG's "zip" is its only method; its level goes
// to png:compressionLevel, the deflate level of the tool's own PNG writer;
// the strategies are zlib's, for the library's writer). DPX, BMP and PNM are
// always uncompressed; HDR and GIF have one method each.
const std::vector<EncoderFacts>& Encoders() {
  static const std::vector<EncoderFacts> kEncoders = {
      {"png",
       "PNG",
       {Base::UINT8, Base::UINT16},
       {{"zip", kPngMinLevel, kPngMaxLevel},
        {"default"},
        {"filtered"},
        {"huffman"},
        {"rle"},
        {"fixed"}},
       false,
       false,
       true},
      {"tiff",
       "TIFF",
       {Base::UINT8, Base::UINT16, Base::FLOAT},
       {{"none"}, {"lzw"}, {"zip", 1, 9}, {"packbits"}, {"jpeg", 1, 100, true, true}}},
      {"openexr",
       "OpenEXR",
       {Base::HALF, Base::FLOAT},
       {{"none"},
        {"rle"},
        {"zip", 1, 9},
        {"zips", 1, 9},
        {"piz"},
        {"pxr24"},
        {"b44"},
        {"b44a"},
        {"dwaa", 1, kAnyLevel, true},
        {"dwab", 1, kAnyLevel, true}},
       false,
       true,
       true},
      {"jpeg", "JPEG", {Base::UINT8}, {{"jpeg", 1, 100, true}}, true},
      // The library's float DPX files read back wrong in every other reader,
      // and so do its 16-bit PNM files (in its own reader too): neither is
      // written. A float plate goes to 16-bit DPX.
      {"dpx", "DPX", {Base::UINT16, Base::UINT8}, {{"none"}}, false, false, true},
      {"targa", "Targa", {Base::UINT8}, {{"none"}, {"rle"}}},
      {"bmp", "BMP", {Base::UINT8}, {{"none"}}},
      {"pnm", "PNM", {Base::UINT8}, {{"none"}}},
      {"hdr", "HDR", {Base::FLOAT}, {}, false, true, true},
      {"webp", "WebP", {Base::UINT8}, {{"webp", 1, 100, true}, {"lossless"}}, true},
      {"gif", "GIF", {Base::UINT8}, {}},
  };
  return kEncoders;
}

const EncoderFacts* Find(std::string_view format) {
  for (const EncoderFacts& facts : Encoders()) {
    if (facts.format == format) return &facts;
  }
  return nullptr;
}

bool IsFloat(OIIO::TypeDesc type) {
  return type.basetype == Base::HALF || type.basetype == Base::FLOAT ||
         type.basetype == Base::DOUBLE;
}

std::string DepthName(Base base) {
  switch (base) {
    case Base::UINT8:
      return "8";
    case Base::UINT16:
      return "16";
    case Base::HALF:
      return "half";
    case Base::FLOAT:
      return "float";
    default:
      return OIIO::TypeDesc(base).c_str();
  }
}

// "a, b or c".
std::string Alternatives(const std::vector<std::string>& items) {
  std::string text;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += i + 1 == items.size() ? " or " : ", ";
    text += items[i];
  }
  return text;
}

std::string NamesOf(const EncoderFacts& facts) {
  std::vector<std::string> names;
  for (const CompressionName& c : facts.compressions) {
    std::string name(c.name);
    if (c.max_level == kAnyLevel) {
      name += "[:LEVEL]";
    } else if (c.max_level > 0) {
      name += "[:" + std::to_string(c.min_level) + "-" + std::to_string(c.max_level) + "]";
    }
    names.push_back(name);
  }
  return Alternatives(names);
}

const CompressionName* FindName(const EncoderFacts& facts, std::string_view name) {
  for (const CompressionName& c : facts.compressions) {
    if (OIIO::Strutil::iequals(c.name, name)) return &c;
  }
  return nullptr;
}

std::string_view Stem(std::string_view compression) {
  return compression.substr(0, compression.find(':'));
}

}  // namespace

void CheckEncoderDepth(std::string_view format, OIIO::TypeDesc depth) {
  const EncoderFacts* facts = Find(format);
  if (facts == nullptr || depth == OIIO::TypeDesc::UNKNOWN) return;
  const auto& held = facts->depths;
  if (std::find(held.begin(), held.end(), Base(depth.basetype)) != held.end()) return;
  std::vector<std::string> names;
  for (Base base : held) names.push_back(DepthName(base));
  throw UsageError("--depth: " + std::string(facts->title) + " files hold " + Alternatives(names) +
                   ", not " + DepthName(Base(depth.basetype)));
}

EncoderCompression CheckEncoderCompression(std::string_view format, std::string_view name,
                                           OIIO::TypeDesc depth) {
  EncoderCompression result;
  result.compression = std::string(name);
  const EncoderFacts* facts = Find(format);
  if (facts == nullptr) return result;
  const std::string option = "--compression: ";
  const std::string_view stem = Stem(name);
  const CompressionName* known = FindName(*facts, stem);
  if (known == nullptr) {
    if (facts->compressions.empty()) {
      throw UsageError(option + std::string(facts->title) +
                       " files have no choice of compression; leave --compression out");
    }
    throw UsageError(option + Quoted(name) + " is not a compression of " +
                     std::string(facts->title) + " files (" + NamesOf(*facts) + ")");
  }
  std::string canonical(known->name);
  int level = -1;
  if (stem.size() < name.size()) {
    const std::string_view digits = name.substr(stem.size() + 1);
    const auto [stop, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), level);
    if (known->max_level == 0 || digits.empty() || ec != std::errc() ||
        stop != digits.data() + digits.size() || level < known->min_level ||
        level > known->max_level) {
      const std::string levels =
          known->max_level == 0 ? " takes no level"
          : known->max_level == kAnyLevel
              ? " takes a level of " + std::to_string(known->min_level) + " or more"
              : " takes a level of " + std::to_string(known->min_level) + " to " +
                    std::to_string(known->max_level);
      throw UsageError(option + Quoted(name) + ": " + canonical + levels);
    }
  }
  if (known->eight_bit && depth != OIIO::TypeDesc::UNKNOWN && depth.basetype != Base::UINT8) {
    throw UsageError(option + canonical + ": " + std::string(facts->title) +
                     " files hold it at 8 bits only (--depth 8), not " +
                     DepthName(Base(depth.basetype)));
  }
  result.lossy = known->lossy;
  if (format == "png" && canonical == "zip") {
    // PNG always deflates; the writer takes the level as its own attribute.
    result.compression.clear();
    result.png_level = level;
  } else {
    result.compression = level >= 0 ? canonical + ":" + std::to_string(level) : canonical;
  }
  return result;
}

bool EncoderTakesCompression(std::string_view format, std::string_view name) {
  const EncoderFacts* facts = Find(format);
  return facts == nullptr || FindName(*facts, Stem(name)) != nullptr;
}

bool EncoderTakesQuality(std::string_view format, std::string_view compression) {
  const EncoderFacts* facts = Find(format);
  if (facts == nullptr) return true;
  if (compression.empty()) return facts->lossy_default;
  const CompressionName* known = FindName(*facts, Stem(compression));
  return known != nullptr ? known->lossy : facts->lossy_default;
}

std::string FormatTitle(std::string_view format) {
  const EncoderFacts* facts = Find(format);
  return facts != nullptr ? std::string(facts->title) : std::string(format);
}

OIIO::TypeDesc StoredType(std::string_view format, OIIO::TypeDesc type) {
  const EncoderFacts* facts = Find(format);
  if (facts == nullptr) return type;
  const auto& held = facts->depths;
  if (std::find(held.begin(), held.end(), Base(type.basetype)) != held.end()) return type;
  const bool float_held = std::find(held.begin(), held.end(), Base::FLOAT) != held.end();
  return IsFloat(type) && float_held ? OIIO::TypeFloat : OIIO::TypeDesc(held[0]);
}

bool StoresLinearLabel(std::string_view format) {
  const EncoderFacts* facts = Find(format);
  return facts == nullptr || facts->linear_label;
}

bool StoresColourSpaceName(std::string_view format) {
  return Find(format) == nullptr || format == "png";
}

bool ReadAsLinear(std::string_view format, OIIO::TypeDesc type, bool display_label) {
  const EncoderFacts* facts = Find(format);
  if (facts != nullptr) {
    if (facts->linear) return true;
    // Of these only TIFF stores an sRGB label with float data.
    if (format != "tiff") display_label = false;
  }
  return IsFloat(StoredType(format, type)) && !display_label;
}

}  // namespace speckwell::plates
