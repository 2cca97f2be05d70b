// Every format the tool writes, from every kind of file it reads, at every
// depth the format holds: the output opens in OpenImageIO and in a second,
// independent reader (ImageMagick, or ffmpeg where ImageMagick has no
// decoder or disagrees with the file's own header), with the size, channels
// and depth that the help promises and the pixels of the tool's own render.
// The inputs are made by oiiotool, so that they carry the attributes real
// files carry (software, history, colour space): a writer once lost its
// image to them while every file made by the tests themselves came out whole.
#ifdef SPECKWELL_HAVE_OIIO

#include <OpenImageIO/imagebuf.h>
#include <OpenImageIO/imagebufalgo.h>
#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "support/tool_run.h"

namespace fs = std::filesystem;

namespace {

using speckwell::test::Launch;
using speckwell::test::Outcome;

constexpr int kWidth = 67;  // odd, so that no row is a whole number of words
constexpr int kHeight = 41;
constexpr auto kProgramLimit = std::chrono::seconds(60);

// Colour and alpha that change across the frame, alpha 0 in one corner.
constexpr const char* kPattern =
    "fill:topleft=1,0.2,0,1:topright=0,1,0.3,0.8:bottomleft=0.1,0,1,0.4:bottomright=0.9,0.9,0.9,0";

struct Input {
  std::string name;  // the file's name, its extension says the format
  int channels;      // as made: 1 gray, 3 RGB, 4 RGBA
  std::string type;  // oiiotool's -d
};

// Its name in test names and messages.
void PrintTo(const Input& input, std::ostream* os) { *os << input.name; }

const Input kInputs[] = {
    {"rgba8.png", 4, "uint8"}, {"rgb.jpg", 3, "uint8"},  {"rgb16.tif", 3, "uint16"},
    {"rgbah.exr", 4, "half"},  {"rgbh.exr", 3, "half"},  {"rgbaf.exr", 4, "float"},
    {"rgbf.exr", 3, "float"},  {"gray.png", 1, "uint8"},
};

enum class Loss { kNone, kRgbe, kLossy };

struct Format {
  std::string name;  // OpenImageIO's name for it
  std::string extension;
  bool alpha;                       // holds an alpha channel
  std::vector<std::string> depths;  // the --depth values it holds
  Loss loss;
};

const Format kFormats[] = {
    {"png", "png", true, {"8", "16"}, Loss::kNone},
    {"tiff", "tif", true, {"8", "16", "float"}, Loss::kNone},
    {"openexr", "exr", true, {"half", "float"}, Loss::kNone},
    {"jpeg", "jpg", false, {"8"}, Loss::kLossy},
    // The library's float DPX files and 16-bit PNM files read back wrong in
    // every other reader (its own 16-bit PNM too): the tool does not write them.
    {"dpx", "dpx", true, {"8", "16"}, Loss::kNone},
    {"targa", "tga", true, {"8"}, Loss::kNone},
    {"bmp", "bmp", true, {"8"}, Loss::kNone},
    {"pnm", "ppm", false, {"8"}, Loss::kNone},
    {"hdr", "hdr", false, {"float"}, Loss::kRgbe},
    {"webp", "webp", true, {"8"}, Loss::kLossy},
    // OpenImageIO's GIF reader and writer always take four channels.
    {"gif", "gif", true, {"8"}, Loss::kLossy},
};

const std::vector<std::string> kAllDepths = {"8", "16", "half", "float"};

OIIO::TypeDesc TypeOfDepth(const std::string& depth) {
  if (depth == "8") return OIIO::TypeDesc::UINT8;
  if (depth == "16") return OIIO::TypeDesc::UINT16;
  if (depth == "half") return OIIO::TypeDesc::HALF;
  return OIIO::TypeDesc::FLOAT;
}

// One pixel type's step: what a value may move by when it is stored in it.
double StepOf(OIIO::TypeDesc type) {
  if (type == OIIO::TypeDesc::UINT8) return 1.0 / 255.0;
  if (type == OIIO::TypeDesc::UINT16) return 1.0 / 65535.0;
  if (type == OIIO::TypeDesc::HALF) return 1.0 / 1024.0;  // relative, values up to 1
  return 1e-6;
}

// Runs a program of the machine, bounded in time, in `dir`; its standard
// output and error come back.
Outcome RunProgram(const std::string& program, const std::vector<std::string>& args,
                   const fs::path& dir) {
  Launch launch;
  launch.program = program;
  launch.args = args;
  launch.cwd = dir;
  return speckwell::test::RunBounded(launch, dir, kProgramLimit);
}

// Pixels as floats, 0 to 1, always four channels (alpha 1 when the file has none).
struct Pixels {
  int width = 0, height = 0;
  bool alpha = false;
  std::vector<float> rgba;
};

// The values as stored, as OpenImageIO reads them (no multiplication by
// alpha on the way in); `associated` says whether colour is premultiplied.
std::optional<Pixels> ReadWithLibrary(const fs::path& path, std::string& why,
                                      bool* associated = nullptr) {
  OIIO::ImageSpec config;
  config.attribute("oiio:UnassociatedAlpha", 1);
  auto in = OIIO::ImageInput::open(path.string(), &config);
  if (!in) {
    why = OIIO::geterror();
    return std::nullopt;
  }
  const OIIO::ImageSpec& spec = in->spec();
  std::vector<float> stored(size_t(spec.image_pixels()) * size_t(spec.nchannels));
  if (!in->read_image(0, 0, 0, spec.nchannels, OIIO::TypeFloat, stored.data())) {
    why = in->geterror();
    return std::nullopt;
  }
  if (associated != nullptr) {
    // BMP, GIF and DPX files hold straight colour, which their readers hand
    // over as stored without saying so.
    const std::string format = in->format_name();
    *associated = spec.alpha_channel >= 0 &&
                  spec.get_int_attribute("oiio:UnassociatedAlpha") == 0 && format != "bmp" &&
                  format != "gif" && format != "dpx";
  }
  Pixels p;
  p.width = spec.width;
  p.height = spec.height;
  p.alpha = spec.alpha_channel >= 0;
  p.rgba.assign(size_t(spec.image_pixels()) * 4, 1.0f);
  for (size_t i = 0; i < size_t(spec.image_pixels()); ++i) {
    for (int c = 0; c < std::min(spec.nchannels, 4); ++c) {
      const int from = spec.nchannels < 3 && c < 3 ? 0 : c;  // gray to RGB
      p.rgba[i * 4 + size_t(c)] = stored[i * size_t(spec.nchannels) + size_t(from)];
    }
  }
  return p;
}

// Colour premultiplied by alpha, in float: the one form in which a straight
// and an associated file of the same picture agree.
Pixels Associated(Pixels p, bool associated) {
  if (!associated) {
    for (size_t i = 0; i < p.rgba.size(); i += 4) {
      for (int c = 0; c < 3; ++c) p.rgba[i + size_t(c)] *= p.rgba[i + 3];
    }
  }
  return p;
}

// A 16-bit PAM file (ImageMagick writes these) as pixels.
std::optional<Pixels> ParsePam(const std::string& bytes, std::string& why) {
  std::istringstream header(bytes);
  std::string word, tuple;
  int width = 0, height = 0, depth = 0, maxval = 0;
  if (!(header >> word) || word != "P7") {
    why = "not a PAM file";
    return std::nullopt;
  }
  while (header >> word && word != "ENDHDR") {
    if (word == "WIDTH") header >> width;
    if (word == "HEIGHT") header >> height;
    if (word == "DEPTH") header >> depth;
    if (word == "MAXVAL") header >> maxval;
    if (word == "TUPLTYPE") header >> tuple;
  }
  header.get();  // the line feed after ENDHDR
  const size_t start = size_t(header.tellg());
  const size_t count = size_t(width) * size_t(height) * size_t(depth);
  if (maxval != 65535 || depth < 1 || depth > 4 || bytes.size() < start + 2 * count) {
    why = "unexpected PAM layout: depth " + std::to_string(depth) + ", maxval " +
          std::to_string(maxval);
    return std::nullopt;
  }
  Pixels p;
  p.width = width;
  p.height = height;
  p.alpha = depth == 2 || depth == 4;
  p.rgba.assign(size_t(width) * size_t(height) * 4, 1.0f);
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data() + start);
  for (size_t i = 0; i < size_t(width) * size_t(height); ++i) {
    for (int c = 0; c < depth; ++c) {
      const size_t at = (i * size_t(depth) + size_t(c)) * 2;
      const float v = float((data[at] << 8) | data[at + 1]) / 65535.0f;
      const bool gray = depth <= 2;
      if (gray && c == 0) {
        p.rgba[i * 4] = p.rgba[i * 4 + 1] = p.rgba[i * 4 + 2] = v;
      } else {
        p.rgba[i * 4 + size_t(gray ? 3 : c)] = v;
      }
    }
  }
  return p;
}

// One frame from ffmpeg in the decoder's own sample type, unconverted:
// "rgba" (8 bits), "rgba64le" (16) or "gbrapf32le" (float, planes G, B, R, A).
std::optional<Pixels> ParseRaw(const std::string& bytes, const std::string& layout, int width,
                               int height, bool alpha, std::string& why) {
  const size_t count = size_t(width) * size_t(height);
  const size_t sample = layout == "rgba" ? 1 : layout == "rgba64le" ? 2 : 4;
  if (bytes.size() != count * 4 * sample) {
    why = "ffmpeg gave " + std::to_string(bytes.size()) + " bytes for " + std::to_string(width) +
          "x" + std::to_string(height) + " " + layout;
    return std::nullopt;
  }
  Pixels p;
  p.width = width;
  p.height = height;
  p.alpha = alpha;
  p.rgba.resize(count * 4);
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  for (size_t i = 0; i < count * 4; ++i) {
    if (sample == 1) {
      p.rgba[i] = float(data[i]) / 255.0f;
    } else if (sample == 2) {
      p.rgba[i] = float(data[2 * i] | (data[2 * i + 1] << 8)) / 65535.0f;
    } else {
      constexpr size_t kPlaneOf[4] = {2, 0, 1, 3};  // R, G, B, A in planes G, B, R, A
      float v;
      std::memcpy(&v, data + (kPlaneOf[i % 4] * count + i / 4) * 4, 4);
      p.rgba[i] = v;
    }
  }
  return p;
}

class RoundTrip : public speckwell::test::ToolTest, public ::testing::WithParamInterface<Input> {
 protected:
  // The second reader's view of `file`: its size, whether it has alpha, the
  // bits it stores (0 where the reader cannot tell) and its stored values.
  struct Seen {
    std::string reader;
    std::optional<Pixels> pixels;
    int bits = 0;
    std::string why;
    bool associated = false;  // ImageMagick divides associated colour out
  };

  Seen WithImageMagick(const std::string& file) {
    Seen seen{"ImageMagick", std::nullopt, 0, ""};
    const Outcome id = RunProgram("/usr/bin/identify", {"-format", "%z", file}, dir_);
    if (id.status != 0) {
      seen.why = id.err;
      return seen;
    }
    seen.bits = std::atoi(id.out.c_str());
    // Labelled sRGB so that no conversion is made on the way out: the values
    // are compared as stored.
    const Outcome convert = RunProgram(
        "/usr/bin/convert",
        {file, "-set", "colorspace", "sRGB", "-depth", "16", "pam:" + file + ".pam"}, dir_);
    if (convert.status != 0) {
      seen.why = convert.err;
      return seen;
    }
    seen.pixels = ParsePam(speckwell::test::Slurp(dir_ / (file + ".pam")), seen.why);
    return seen;
  }

  Seen WithFfmpeg(const std::string& file) {
    Seen seen{"ffmpeg", std::nullopt, 0, ""};
    const Outcome probe = RunProgram(
        "/usr/bin/ffprobe",
        {"-v", "error", "-show_entries", "stream=width,height,pix_fmt", "-of", "csv=p=0", file},
        dir_);
    int width = 0, height = 0;
    char pix_fmt[64] = {};
    if (probe.status != 0 ||
        std::sscanf(probe.out.c_str(), "%d,%d,%63s", &width, &height, pix_fmt) != 3) {
      seen.why = probe.err + probe.out;
      return seen;
    }
    const std::string format = pix_fmt;
    std::string layout = "rgba";
    seen.bits = 8;
    if (format.find("48") != std::string::npos || format.find("64") != std::string::npos) {
      layout = "rgba64le";
      seen.bits = 16;
    } else if (format.find("f32") != std::string::npos || format.find("f16") != std::string::npos) {
      layout = "gbrapf32le";
      seen.bits = 0;  // half and float both come as float
    }
    const bool alpha = format.find('a') != std::string::npos && format != "gray";
    const Outcome decode = RunProgram("/usr/bin/ffmpeg",
                                      {"-nostdin", "-v", "error", "-i", file, "-f", "rawvideo",
                                       "-pix_fmt", layout, "-y", file + ".raw"},
                                      dir_);
    if (decode.status != 0) {
      seen.why = decode.err;
      return seen;
    }
    seen.pixels = ParseRaw(speckwell::test::Slurp(dir_ / (file + ".raw")), layout, width, height,
                           alpha, seen.why);
    seen.associated = alpha && file.ends_with(".exr");  // as stored
    return seen;
  }

  // ImageMagick has no OpenEXR decoder here, reads a DPX's pixel rows as
  // padded to whole 32-bit words whatever the header says, and turns a
  // Targa whose header puts the first row at the top upside down; ffmpeg
  // follows the headers.
  Seen SecondReader(const Format& format, const std::string& file) {
    if (format.name == "openexr" || format.name == "dpx" || format.name == "targa")
      return WithFfmpeg(file);
    return WithImageMagick(file);
  }

  // OpenEXR holds colour premultiplied: its inputs are made so.
  void MakeInput(const Input& input) {
    std::vector<std::string> args = {"--pattern", kPattern,
                                     std::to_string(kWidth) + "x" + std::to_string(kHeight),
                                     std::to_string(input.channels)};
    if (input.name.ends_with(".exr") && input.channels == 4) args.push_back("--premult");
    args.insert(args.end(), {"-d", input.type, "-o", input.name});
    const Outcome made = RunProgram("/usr/bin/oiiotool", args, dir_);
    ASSERT_EQ(made.status, 0) << made.err;
  }
};

// Each pair of values within `tolerance(reference value)`; the worst miss
// and where it is, or empty.
template <typename Tolerance>
std::string Compare(const Pixels& got, const Pixels& want, bool with_alpha, Tolerance tolerance,
                    const std::string& what) {
  if (got.width != want.width || got.height != want.height) {
    return what + ": " + std::to_string(got.width) + "x" + std::to_string(got.height) +
           " against " + std::to_string(want.width) + "x" + std::to_string(want.height);
  }
  const int channels = with_alpha ? 4 : 3;
  double worst = 0;
  size_t worst_at = 0, misses = 0;
  for (size_t i = 0; i < got.rgba.size() / 4; ++i) {
    for (int c = 0; c < channels; ++c) {
      const size_t at = i * 4 + size_t(c);
      const double miss = std::abs(double(got.rgba[at]) - double(want.rgba[at]));
      if (miss > tolerance(want.rgba, i)) {
        ++misses;
        if (miss > worst) {
          worst = miss;
          worst_at = at;
        }
      }
    }
  }
  if (misses == 0) return "";
  const size_t pixel = worst_at / 4;
  return what + ": " + std::to_string(misses) + " values off, the worst at (" +
         std::to_string(pixel % size_t(got.width)) + ", " +
         std::to_string(pixel / size_t(got.width)) + ") channel " + std::to_string(worst_at % 4) +
         ": " + std::to_string(got.rgba[worst_at]) + " against " +
         std::to_string(want.rgba[worst_at]);
}

// Values clipped to 0 to 1; with `straight`, premultiplied colour is
// clipped as straight colour and multiplied again.
Pixels Clipped(Pixels p, bool straight) {
  for (size_t i = 0; i < p.rgba.size(); i += 4) {
    const float alpha = std::clamp(p.rgba[i + 3], 0.0f, 1.0f);
    for (int c = 0; c < 3; ++c) {
      float& v = p.rgba[i + size_t(c)];
      if (straight && alpha > 0) {
        v = std::clamp(v / alpha, 0.0f, 1.0f) * alpha;
      } else {
        v = std::clamp(v, 0.0f, 1.0f);
      }
    }
    p.rgba[i + 3] = alpha;
  }
  return p;
}

double MeanMiss(const Pixels& got, const Pixels& want, int channels) {
  double sum = 0;
  size_t n = 0;
  for (size_t i = 0; i < got.rgba.size() / 4 && i < want.rgba.size() / 4; ++i) {
    for (int c = 0; c < channels; ++c, ++n)
      sum += std::abs(double(got.rgba[i * 4 + size_t(c)]) - double(want.rgba[i * 4 + size_t(c)]));
  }
  return n ? sum / double(n) : 1.0;
}

TEST_P(RoundTrip, EveryFormatAndDepthOpensAgainWithTheRendersPixels) {
  const Input& input = GetParam();
  MakeInput(input);
  if (HasFatalFailure()) return;
  const std::vector<std::string> look = {"--noise",     "cubic", "--hue",        "20",
                                         "--lightness", "25",    "--saturation", "30",
                                         "--phase",     "45"};
  const auto render = [&](const std::string& out, const std::string& depth) {
    std::vector<std::string> args = {"render", "-i", P(input.name), "-o", P(out), "-q"};
    args.insert(args.end(), look.begin(), look.end());
    if (!depth.empty()) args.insert(args.end(), {"--depth", depth});
    return Cli(args);
  };
  // The render itself, kept whole: float, every channel, in a format that
  // stores the values as they are.
  const Outcome reference_run = render("reference.tif", "float");
  ASSERT_EQ(reference_run.status, 0) << reference_run.err;
  std::string why;
  bool reference_associated = false;
  const std::optional<Pixels> reference_stored =
      ReadWithLibrary(P("reference.tif"), why, &reference_associated);
  ASSERT_TRUE(reference_stored) << why;
  const Pixels reference = Associated(*reference_stored, reference_associated);
  const bool input_alpha = input.channels == 2 || input.channels == 4;
  const OIIO::TypeDesc input_type = OIIO::TypeDesc(input.type);

  for (const Format& format : kFormats) {
    std::vector<std::string> depths = {""};  // the input's own first
    depths.insert(depths.end(), kAllDepths.begin(), kAllDepths.end());
    for (const std::string& depth : depths) {
      const std::string out = "out-" + (depth.empty() ? "default" : depth) + "." + format.extension;
      SCOPED_TRACE(input.name + " to " + out);
      const Outcome run = render(out, depth);
      const bool held = depth.empty() || std::find(format.depths.begin(), format.depths.end(),
                                                   depth) != format.depths.end();
      if (!held) {
        // A depth the format cannot hold is refused, naming the option.
        EXPECT_NE(run.status, 0) << "--depth " << depth << " was taken";
        EXPECT_NE(run.err.find("--depth"), std::string::npos) << run.err;
        EXPECT_FALSE(fs::exists(P(out)));
        continue;
      }
      ASSERT_EQ(run.status, 0) << run.err;

      // What OpenImageIO sees: the promised size, channels and depth.
      auto file = OIIO::ImageInput::open(P(out));
      ASSERT_TRUE(file) << OIIO::geterror();
      const OIIO::ImageSpec spec = file->spec();
      file.reset();
      EXPECT_EQ(spec.width, kWidth);
      EXPECT_EQ(spec.height, kHeight);
      const bool alpha = format.name == "gif" || (format.alpha && input_alpha);
      EXPECT_EQ(spec.nchannels, alpha ? 4 : 3);
      EXPECT_EQ(spec.alpha_channel >= 0, alpha);
      const OIIO::TypeDesc stored = spec.format;
      if (!depth.empty()) {
        EXPECT_EQ(stored, TypeOfDepth(depth)) << stored;
      } else if (std::find_if(format.depths.begin(), format.depths.end(), [&](const auto& d) {
                   return TypeOfDepth(d) == input_type;
                 }) != format.depths.end()) {
        EXPECT_EQ(stored, input_type) << "the input's own depth is kept where the format holds it";
      } else {
        EXPECT_NE(std::find_if(format.depths.begin(), format.depths.end(),
                               [&](const auto& d) { return TypeOfDepth(d) == stored; }),
                  format.depths.end())
            << stored << " is not a depth of " << format.name;
      }

      // Its pixels are the render's, to within the format's own step.
      bool associated = false;
      const std::optional<Pixels> as_stored = ReadWithLibrary(P(out), why, &associated);
      ASSERT_TRUE(as_stored) << why;
      // With alpha in the file, colour is compared premultiplied; without
      // it, as stored, which is the input's own form.
      const Pixels got = alpha ? Associated(*as_stored, associated) : *as_stored;
      const Pixels& want = alpha ? reference : *reference_stored;
      const bool compare_alpha = alpha && input_alpha;
      const double step = StepOf(stored);
      // An integer type holds 0 to 1: beyond, the render is clipped, in the
      // form the file holds colour in (straight but for OpenEXR and TIFF).
      const bool integer = stored == OIIO::TypeDesc::UINT8 || stored == OIIO::TypeDesc::UINT16;
      const Pixels clipped = integer ? Clipped(want, alpha && !associated) : want;
      if (format.name == "gif") {
        // 256 colours and on-or-off transparency: the colour of the pixels
        // the render leaves opaque, which stay opaque.
        double miss = 0;
        size_t opaque = 0, lost = 0;
        for (size_t i = 0; i < got.rgba.size(); i += 4) {
          if (clipped.rgba[i + 3] < 1.0f) continue;
          ++opaque;
          lost += got.rgba[i + 3] != 1.0f;
          for (int c = 0; c < 3; ++c)
            miss += std::abs(got.rgba[i + size_t(c)] - clipped.rgba[i + size_t(c)]);
        }
        ASSERT_GT(opaque, 0u);
        EXPECT_EQ(lost, 0u);
        EXPECT_LT(miss / double(3 * opaque), 0.05);
      } else if (format.loss == Loss::kLossy) {
        EXPECT_LT(MeanMiss(got, clipped, compare_alpha ? 4 : 3), 0.03);
      } else if (format.loss == Loss::kRgbe) {
        // A shared exponent: each value to within 1/128 of the pixel's largest.
        EXPECT_EQ(Compare(
                      got, clipped, false,
                      [](const std::vector<float>& v, size_t i) {
                        return std::max({v[i * 4], v[i * 4 + 1], v[i * 4 + 2]}) / 128.0 + 1e-6;
                      },
                      "OpenImageIO"),
                  "");
      } else {
        // Half a step of rounding, or a whole one where colour and alpha are
        // both rounded and multiplied.
        const double tolerance =
            (stored == OIIO::TypeDesc::HALF || (integer && alpha) ? step : step / 2) + 1e-6;
        EXPECT_EQ(Compare(
                      got, clipped, compare_alpha,
                      [&](const std::vector<float>&, size_t) { return tolerance; }, "OpenImageIO"),
                  "");
      }

      // The second reader: it opens the file, sees the same size, alpha and
      // depth, and the same stored values.
      const Seen seen = SecondReader(format, out);
      ASSERT_TRUE(seen.pixels) << seen.reader << " cannot read it: " << seen.why;
      EXPECT_EQ(seen.pixels->width, kWidth) << seen.reader;
      EXPECT_EQ(seen.pixels->height, kHeight) << seen.reader;
      EXPECT_EQ(seen.pixels->alpha, alpha) << seen.reader;
      if (seen.bits != 0 && stored != OIIO::TypeDesc::HALF && format.loss != Loss::kRgbe) {
        EXPECT_EQ(seen.bits, int(stored.size()) * 8) << seen.reader;
      }
      // Both views with colour premultiplied, as the readers' forms differ.
      const Pixels second = alpha ? Associated(*seen.pixels, seen.associated) : *seen.pixels;
      const Pixels first = alpha ? Associated(*as_stored, associated) : *as_stored;
      if (format.loss == Loss::kRgbe) {
        EXPECT_EQ(Compare(
                      second, first, false,
                      [](const std::vector<float>& v, size_t i) {
                        return std::max({v[i * 4], v[i * 4 + 1], v[i * 4 + 2]}) / 128.0 + 2e-5;
                      },
                      seen.reader),
                  "");
      } else {
        // Both decoders give the file's values; the second one's 16 bits are
        // the step between them, and where one of them divides by alpha or
        // multiplies by it in the file's own type (ImageMagick on an
        // associated TIFF, the library on WebP), that type's step. ffmpeg
        // reads OpenEXR through a table of 16-bit steps, clipped to 0 to 1.
        double tolerance = 1.5 / 65535.0;
        if (format.name == "webp" || (format.name == "tiff" && associated)) tolerance += step;
        const bool clips = seen.reader == "ImageMagick" || format.name == "openexr";
        if (format.name == "openexr") tolerance = 1e-3;
        // ImageMagick divides an associated TIFF's colour out and clips it.
        const bool divides = seen.reader == "ImageMagick" && associated;
        EXPECT_EQ(Compare(
                      second, clips ? Clipped(first, divides) : first, alpha,
                      [&](const std::vector<float>&, size_t) { return tolerance; }, seen.reader),
                  "");
      }
    }
  }
}

std::string InputName(const ::testing::TestParamInfo<Input>& info) {
  std::string name = info.param.name;
  std::replace(name.begin(), name.end(), '.', '_');
  return name;
}

INSTANTIATE_TEST_SUITE_P(Inputs, RoundTrip, ::testing::ValuesIn(kInputs), InputName);

}  // namespace

#endif  // SPECKWELL_HAVE_OIIO
