// Plates as a compositing pipeline feeds them: associated alpha, linear and
// out-of-range values, deep pixel types, overscan windows, metadata, extra
// channels, layers, parts and movies. First the plate functions on buffers,
// then files through the built tool.
#ifdef SPECKWELL_HAVE_OIIO

#include <OpenImageIO/imagebuf.h>
#include <OpenImageIO/imagebufalgo.h>
#include <OpenImageIO/imageio.h>
#include <OpenImageIO/strutil.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "plates/errors.h"
#include "plates/plate.h"
#include "support/child_process.h"
#include "support/tool_run.h"

namespace fs = std::filesystem;
namespace IBA = OIIO::ImageBufAlgo;

using speckwell::host::FrameGeometry;
using speckwell::host::Image8;
using speckwell::plates::ApplyEffect;
using speckwell::plates::EncodePlate;
using speckwell::plates::MakePlate;
using speckwell::plates::Plate;
using speckwell::plates::PlateEncoding;
using speckwell::plates::PlateOptions;

namespace {

using Fill = std::function<float(int x, int y, int c)>;

// A w x h buffer of `type` whose channel c at (x, y) is fill(x, y, c).
OIIO::ImageBuf Buffer(int w, int h, const std::vector<std::string>& names, OIIO::TypeDesc type,
                      const Fill& fill) {
  OIIO::ImageSpec spec(w, h, int(names.size()), type);
  spec.channelnames = names;
  spec.alpha_channel = -1;
  for (size_t c = 0; c < names.size(); ++c) {
    if (names[c] == "A") spec.alpha_channel = int(c);
    if (names[c] == "Z") spec.z_channel = int(c);
  }
  OIIO::ImageBuf buffer(spec);
  std::vector<float> pixel(names.size());
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      for (size_t c = 0; c < names.size(); ++c) pixel[c] = fill(x, y, int(c));
      buffer.setpixel(x, y, pixel.data());
    }
  }
  return buffer;
}

std::vector<float> Floats(const OIIO::ImageBuf& buffer, int channel) {
  std::vector<float> values(buffer.spec().image_pixels());
  OIIO::ROI roi = buffer.roi();
  roi.chbegin = channel;
  roi.chend = channel + 1;
  buffer.get_pixels(roi, OIIO::TypeFloat, values.data());
  return values;
}

size_t Distinct(const std::vector<float>& values) {
  return std::set<float>(values.begin(), values.end()).size();
}

float Encode(float linear) {
  OIIO::ImageBuf one =
      Buffer(1, 1, {"R", "G", "B"}, OIIO::TypeFloat, [&](int, int, int) { return linear; });
  IBA::colorconvert(one, one, "linear", "sRGB", false);
  return Floats(one, 0)[0];
}

Plate OnePart(OIIO::ImageBuf buffer, const PlateOptions& options = {}) {
  std::vector<OIIO::ImageBuf> parts;
  parts.push_back(std::move(buffer));
  return MakePlate(std::move(parts), options, "plate");
}

// The rendered frame: the plate's own 8-bit frame with `change` applied.
Image8 Changed(const Image8& frame, const std::function<void(Pixel8&, size_t)>& change) {
  Image8 out = frame;
  for (size_t i = 0; i < out.pixels.size(); ++i) change(out.pixels[i], i);
  return out;
}

// The difference is exact where the depth can hold it: 8-bit straight colour
// comes out as the plug-in's bytes for every pair of values, and 16-bit
// colour moves by exactly the 8-bit step (257) and keeps its low bits.
TEST(PlateMath, IntegerDepthsTakeTheDifferenceExactly) {
  OIIO::ImageBuf straight =
      Buffer(256, 256, {"R", "G", "B", "A"}, OIIO::TypeDesc::UINT8, [](int x, int y, int c) {
        const int v[4] = {x, y, x ^ y, (x + y) & 255};
        return float(v[c]) / 255.0f;
      });
  straight.specmod().attribute("oiio:UnassociatedAlpha", 1);
  const Plate bytes = OnePart(straight);
  ASSERT_FALSE(bytes.associated);
  const auto encoded = EncodePlate(bytes);
  const Image8 rendered = Changed(encoded.frame, [](Pixel8& p, size_t i) {
    p.red = uint8_t(i / 256);
    p.green = uint8_t(i % 256);
    p.blue = uint8_t(255 - p.blue);
  });
  const OIIO::ImageBuf out = ApplyEffect(bytes, encoded, rendered);
  ASSERT_EQ(out.spec().format, OIIO::TypeDesc::UINT8);
  std::vector<uint8_t> stored(size_t(256 * 256 * 4));
  out.get_pixels(out.roi(), OIIO::TypeDesc::UINT8, stored.data());
  size_t wrong = 0;
  for (size_t i = 0; i < rendered.pixels.size(); ++i) {
    const Pixel8& r = rendered.pixels[i];
    const uint8_t* s = &stored[i * 4];
    wrong += s[0] != r.red || s[1] != r.green || s[2] != r.blue || s[3] != r.alpha;
  }
  EXPECT_EQ(wrong, 0u);

  const auto word = [](int x, int y) { return (x * 256 + y * 37) % 65536; };
  const Plate words = OnePart(Buffer(256, 256, {"R", "G", "B"}, OIIO::TypeDesc::UINT16,
                                     [&](int x, int y, int) { return word(x, y) / 65535.0f; }));
  const auto encoded16 = EncodePlate(words);
  const Image8 plus = Changed(encoded16.frame, [](Pixel8& p, size_t i) {
    p.red = uint8_t(std::clamp(int(p.red) + int(i % 7) - 3, 0, 255));
  });
  const OIIO::ImageBuf out16 = ApplyEffect(words, encoded16, plus);
  std::vector<uint16_t> red(256 * 256), green(256 * 256);
  OIIO::ROI roi = out16.roi();
  roi.chbegin = 0;
  roi.chend = 1;
  out16.get_pixels(roi, OIIO::TypeDesc::UINT16, red.data());
  roi.chbegin = 1;
  roi.chend = 2;
  out16.get_pixels(roi, OIIO::TypeDesc::UINT16, green.data());
  wrong = 0;
  for (int i = 0; i < 256 * 256; ++i) {
    const int in = word(i % 256, i / 256);
    const int step = int(plus.pixels[size_t(i)].red) - int(encoded16.frame.pixels[size_t(i)].red);
    wrong += red[size_t(i)] != std::clamp(in + step * 257, 0, 65535) || green[size_t(i)] != in;
  }
  EXPECT_EQ(wrong, 0u);
}

// A linear ramp keeps every one of its values when the effect changes
// nothing, and takes the effect's 8-bit change in the encoded domain: no
// banding beyond the noise itself. Values above 1 and below 0 survive.
TEST(PlateMath, LinearValuesKeepTheirLevelsAndRange) {
  constexpr int kW = 2048;
  const Plate ramp = OnePart(Buffer(kW, 1, {"R", "G", "B"}, OIIO::TypeDesc::HALF,
                                    [](int x, int, int) { return 0.05f * float(x) / kW; }));
  ASSERT_TRUE(ramp.linear);
  const auto encoded = EncodePlate(ramp);
  const std::vector<float> in = Floats(ramp.pixels(), 1);
  const OIIO::ImageBuf same = ApplyEffect(ramp, encoded, encoded.frame);
  EXPECT_EQ(Floats(same, 1), in);
  std::set<uint8_t> levels;
  for (const Pixel8& p : encoded.frame.pixels) levels.insert(p.green);
  EXPECT_LT(levels.size(), 70u);  // what an 8-bit copy would keep
  EXPECT_GT(Distinct(in), 500u);

  const Image8 plus3 = Changed(encoded.frame, [](Pixel8& p, size_t) { p.green += 3; });
  const OIIO::ImageBuf noisy = ApplyEffect(ramp, encoded, plus3);
  // Half holds fewer values above 0.0625, where some now lie; still no bands.
  EXPECT_GT(Distinct(Floats(noisy, 1)) * 10, Distinct(in) * 9);
  EXPECT_EQ(Floats(noisy, 0), Floats(ramp.pixels(), 0));
  Plate after = ramp;
  after.parts[0] = noisy;
  const std::vector<float> before_encoded = Floats(encoded.encoded, 1);
  const std::vector<float> after_encoded = Floats(EncodePlate(after).encoded, 1);
  for (size_t i = 0; i < in.size(); i += 97) {
    EXPECT_NEAR(after_encoded[i] - before_encoded[i], 3.0f / 255.0f, 1e-3f) << i;
  }

  const float values[4] = {3.95f, -0.2f, 1.5f, 0.5f};
  const Plate wide = OnePart(
      Buffer(4, 1, {"R", "G", "B"}, OIIO::TypeFloat, [&](int x, int, int) { return values[x]; }));
  const auto wide_encoded = EncodePlate(wide);
  const Image8 moved = Changed(wide_encoded.frame, [](Pixel8& p, size_t i) {
    if (i == 3) return;  // left alone
    p.green = p.green >= 128 ? uint8_t(p.green - 20) : uint8_t(p.green + 20);
  });
  const std::vector<float> out = Floats(ApplyEffect(wide, wide_encoded, moved), 1);
  EXPECT_EQ(out[3], 0.5f);
  EXPECT_GT(out[0], 1.0f);
  EXPECT_LT(out[0], 3.95f);
  EXPECT_LT(out[1], 0.0f);
  EXPECT_GT(out[1], -0.2f);
  EXPECT_GT(out[2], 1.0f);
  EXPECT_NEAR(Encode(out[0]) - Encode(3.95f), -20.0f / 255.0f, 1e-4f);
  EXPECT_NEAR(Encode(out[1]) - Encode(-0.2f), 20.0f / 255.0f, 1e-4f);
}

// Associated colour is divided by alpha for the plug-in and multiplied
// after; pixels with alpha 0 keep their colour (0, or a glow) exactly.
TEST(PlateMath, AssociatedAlphaIsDividedOutAndBack) {
  const float px[3][4] = {{0, 0, 0, 0}, {0.25f, 0.1f, 0.05f, 0.5f}, {0.3f, 0.2f, 0.1f, 0}};
  PlateOptions encoded_options;
  encoded_options.colorspace = PlateEncoding::kSrgb;
  const Plate plate = OnePart(Buffer(3, 1, {"R", "G", "B", "A"}, OIIO::TypeDesc::HALF,
                                     [&](int x, int, int c) { return px[x][c]; }),
                              encoded_options);
  ASSERT_TRUE(plate.associated);
  ASSERT_FALSE(plate.linear);
  const auto encoded = EncodePlate(plate);
  EXPECT_EQ(encoded.frame.pixels[1].red, 128);  // 0.25 / 0.5, not 0.25
  EXPECT_EQ(encoded.frame.pixels[1].green, 51);
  EXPECT_EQ(encoded.frame.pixels[1].alpha, 128);
  const Image8 noisy = Changed(encoded.frame, [](Pixel8& p, size_t) {
    p.red += 10;
    p.green += 10;
    p.blue += 10;
  });
  const OIIO::ImageBuf out = ApplyEffect(plate, encoded, noisy);
  for (int c = 0; c < 4; ++c) {
    EXPECT_EQ(Floats(out, c)[0], 0.0f) << c;
    EXPECT_EQ(Floats(out, c)[2], Floats(plate.pixels(), c)[2]) << c;
  }
  EXPECT_NEAR(Floats(out, 0)[1], (0.5f + 10.0f / 255.0f) * 0.5f, 1e-3f);
  EXPECT_EQ(Floats(out, 3)[1], 0.5f);
}

// Which channels the effect takes, whether alpha is associated and whether
// the data is linear, from what the file says and the options.
TEST(PlateMath, ChannelsAlphaAndEncodingAreDecidedFromTheFile) {
  struct Case {
    const char* what;
    std::vector<std::string> names;
    OIIO::TypeDesc type;
    int unassociated;  // the reader's oiio:UnassociatedAlpha
    const char* colour_space;
    PlateEncoding option;
    std::string layer;
    int red, green, blue, alpha, channels;
    bool associated, linear;
  };
  const auto kAuto = PlateEncoding::kAuto;
  // clang-format off
  const std::vector<Case> cases = {
      {"half EXR RGBA", {"R", "G", "B", "A"}, OIIO::TypeDesc::HALF, 0, "", kAuto, "", 0, 1, 2, 3,
       4, true, true},
      {"8-bit PNG RGBA", {"R", "G", "B", "A"}, OIIO::TypeDesc::UINT8, 1, "sRGB", kAuto, "", 0, 1, 2,
       3, 4, false, false},
      {"16-bit TIFF, associated", {"R", "G", "B", "A"}, OIIO::TypeDesc::UINT16, 0, "", kAuto, "",
       0, 1, 2, 3, 4, true, false},
      {"float marked sRGB", {"R", "G", "B"}, OIIO::TypeFloat, 0, "sRGB", kAuto, "", 0, 1, 2, -1, 3,
       false, false},
      {"16-bit said linear", {"R", "G", "B"}, OIIO::TypeDesc::UINT16, 0, "", PlateEncoding::kLinear,
       "", 0, 1, 2, -1, 3, false, true},
      {"raw half RGBA", {"R", "G", "B", "A"}, OIIO::TypeDesc::HALF, 0, "", PlateEncoding::kRaw, "",
       0, 1, 2, 3, 4, false, false},
      {"channels in another order", {"A", "B", "G", "R", "Z"}, OIIO::TypeDesc::HALF, 0, "", kAuto,
       "", 3, 2, 1, 0, 5, true, true},
      {"a layer sharing the part's alpha", {"R", "G", "B", "A", "diffuse.R", "diffuse.G",
       "diffuse.B"}, OIIO::TypeDesc::HALF, 0, "", kAuto, "diffuse", 4, 5, 6, 3, 7, true, true},
      {"a layer with its own alpha", {"R", "G", "B", "spec.r", "spec.g", "spec.b", "spec.a"},
       OIIO::TypeDesc::HALF, 0, "", kAuto, "spec", 3, 4, 5, 6, 7, true, true},
      {"gray", {"Y"}, OIIO::TypeDesc::UINT8, 0, "", kAuto, "", 0, 1, 2, -1, 3, false, false},
      {"gray and alpha", {"Y", "A"}, OIIO::TypeDesc::UINT8, 1, "", kAuto, "", 0, 1, 2, 3, 4, false,
       false},
  };
  // clang-format on
  for (const Case& c : cases) {
    OIIO::ImageBuf buffer = Buffer(2, 2, c.names, c.type,
                                   [](int x, int y, int ch) { return 0.1f * float(x + y + ch); });
    if (c.unassociated) buffer.specmod().attribute("oiio:UnassociatedAlpha", 1);
    if (*c.colour_space) buffer.specmod().attribute("oiio:ColorSpace", c.colour_space);
    PlateOptions options;
    options.colorspace = c.option;
    options.layer = c.layer;
    const Plate plate = OnePart(buffer, options);
    EXPECT_EQ(plate.red, c.red) << c.what;
    EXPECT_EQ(plate.green, c.green) << c.what;
    EXPECT_EQ(plate.blue, c.blue) << c.what;
    EXPECT_EQ(plate.alpha, c.alpha) << c.what;
    EXPECT_EQ(plate.pixels().nchannels(), c.channels) << c.what;
    EXPECT_EQ(plate.specs[0].nchannels, c.channels) << c.what;
    EXPECT_EQ(plate.associated, c.associated) << c.what;
    EXPECT_EQ(plate.linear, c.linear) << c.what;
  }

  // A layer is looked for in every part, by its channels or the part's name.
  std::vector<OIIO::ImageBuf> parts;
  parts.push_back(
      Buffer(2, 2, {"R", "G", "B", "A"}, OIIO::TypeDesc::HALF, [](int, int, int) { return 0.5f; }));
  parts.push_back(
      Buffer(2, 2, {"R", "G", "B"}, OIIO::TypeDesc::HALF, [](int, int, int) { return 0.5f; }));
  parts[1].specmod().attribute("name", "glow");
  PlateOptions glow;
  glow.layer = "glow";
  const Plate second = MakePlate(parts, glow, "plate");
  EXPECT_EQ(second.part, 1);
  EXPECT_EQ(second.alpha, -1);
  PlateOptions missing;
  missing.layer = "specular";
  parts[0] = Buffer(2, 2, {"R", "G", "B", "diffuse.R", "diffuse.G", "diffuse.B"},
                    OIIO::TypeDesc::HALF, [](int, int, int) { return 0.5f; });
  try {
    MakePlate(parts, missing, "-i: 'shot.exr'");
    ADD_FAILURE() << "no error for a missing layer";
  } catch (const speckwell::plates::ToolError& e) {
    EXPECT_STREQ(e.what(),
                 "-i: 'shot.exr' has no layer 'specular' with R, G and B (it has diffuse)");
  }
}

// A layer larger than its frame is rendered in pieces no larger than the
// frame, cut at the frame's edges, each told where it lies: the part inside
// the frame is one piece, and every pixel gets the noise of its position.
TEST(PlateMath, LargeLayersAreRenderedInPiecesCutAtTheFrameEdges) {
  struct Case {
    int w, h;
    FrameGeometry frame;
    size_t pieces;
  };
  const auto frame = [](int w, int h, int ox, int oy) {
    FrameGeometry g;
    g.width = w;
    g.height = h;
    g.origin_x = ox;
    g.origin_y = oy;
    return g;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {640, 360, frame(600, 340, 20, 10), 9},  // overscan all round
      {50, 30, frame(64, 48, -30, 0), 1},      // fits: one render, as a tile
      {130, 20, frame(40, 48, 5, 0), 5},       // wider than three frames
      {64, 100, frame(64, 48, 0, 0), 3},       // taller only
  };
  // clang-format on
  for (const Case& c : cases) {
    Image8 layer(c.w, c.h);
    std::vector<std::pair<FrameGeometry, std::pair<int, int>>> seen;
    const Image8 out = speckwell::plates::RenderInPieces(
        layer, c.frame, [&](const Image8& piece, const FrameGeometry& where) {
          EXPECT_LE(piece.width, c.frame.width);
          EXPECT_LE(piece.height, c.frame.height);
          EXPECT_EQ(where.width, c.frame.width);
          seen.push_back({where, {piece.width, piece.height}});
          Image8 done(piece.width, piece.height);
          for (int y = 0; y < piece.height; ++y) {
            for (int x = 0; x < piece.width; ++x) {
              done.at(x, y) = Pixel8{uint8_t(seen.size()), uint8_t((x - where.origin_x) & 255),
                                     uint8_t((y - where.origin_y) & 255), 0};
            }
          }
          return done;
        });
    EXPECT_EQ(seen.size(), c.pieces) << c.w << "x" << c.h;
    size_t wrong = 0;
    for (int y = 0; y < c.h; ++y) {
      for (int x = 0; x < c.w; ++x) {
        const Pixel8& p = out.at(x, y);
        wrong += p.red != uint8_t((x - c.frame.origin_x) & 255) ||
                 p.green != uint8_t((y - c.frame.origin_y) & 255);
      }
    }
    EXPECT_EQ(wrong, 0u) << c.w << "x" << c.h;
  }
  // The frame itself, inside the overscan, came as one piece.
  Image8 overscan(640, 360);
  int whole = 0;
  speckwell::plates::RenderInPieces(
      overscan, frame(600, 340, 20, 10), [&](const Image8& piece, const FrameGeometry& where) {
        whole +=
            where.origin_x == 0 && where.origin_y == 0 && piece.width == 600 && piece.height == 340;
        return piece;
      });
  EXPECT_EQ(whole, 1);
}

// Files through the tool.

using speckwell::test::Outcome;

const fs::path kConformance = fs::path(SPECKWELL_TEST_DATA) / "conformance";

void Save(const fs::path& path, const OIIO::ImageBuf& buffer,
          const std::function<void(OIIO::ImageSpec&)>& edit = {}) {
  auto out = OIIO::ImageOutput::create(path.string());
  ASSERT_TRUE(out) << path;
  OIIO::ImageSpec spec = buffer.spec();
  if (edit) edit(spec);
  ASSERT_TRUE(out->open(path.string(), spec)) << out->geterror();
  ASSERT_TRUE(buffer.write(out.get())) << buffer.geterror();
  ASSERT_TRUE(out->close());
}

// A multi-part file: every buffer a part with its own spec.
void SaveParts(const fs::path& path, const std::vector<OIIO::ImageBuf>& parts) {
  auto out = OIIO::ImageOutput::create(path.string());
  ASSERT_TRUE(out) << path;
  std::vector<OIIO::ImageSpec> specs;
  for (const OIIO::ImageBuf& part : parts) specs.push_back(part.spec());
  ASSERT_TRUE(out->open(path.string(), int(specs.size()), specs.data())) << out->geterror();
  for (size_t p = 0; p < parts.size(); ++p) {
    if (p > 0) {
      ASSERT_TRUE(out->open(path.string(), specs[p], OIIO::ImageOutput::AppendSubimage));
    }
    ASSERT_TRUE(parts[p].write(out.get())) << parts[p].geterror();
  }
  ASSERT_TRUE(out->close());
}

// The file opened at part `subimage`, alpha as stored; null (and a failure) if not.
std::unique_ptr<OIIO::ImageInput> OpenAt(const fs::path& path, int subimage) {
  OIIO::ImageSpec config;
  config.attribute("oiio:UnassociatedAlpha", 1);
  auto in = OIIO::ImageInput::open(path.string(), &config);
  if (!in || !in->seek_subimage(subimage, 0)) {
    ADD_FAILURE() << "cannot read " << path << " part " << subimage;
    return nullptr;
  }
  return in;
}

OIIO::ImageSpec SpecOf(const fs::path& path, int subimage = 0) {
  const auto in = OpenAt(path, subimage);
  return in ? in->spec() : OIIO::ImageSpec();
}

// The pixels as stored (alpha as stored), as float.
OIIO::ImageBuf Load(const fs::path& path, int subimage = 0) {
  const auto in = OpenAt(path, subimage);
  if (!in) return {};
  OIIO::ImageSpec spec = in->spec();
  spec.set_format(OIIO::TypeFloat);
  spec.channelformats.clear();
  OIIO::ImageBuf buffer(spec);
  EXPECT_TRUE(
      in->read_image(subimage, 0, 0, spec.nchannels, OIIO::TypeFloat, buffer.localpixels()));
  return buffer;
}

// Channels [begin, end) of two buffers are bit-equal.
bool SameChannels(const OIIO::ImageBuf& a, const OIIO::ImageBuf& b, int begin, int end) {
  for (int c = begin; c < end; ++c) {
    if (Floats(a, c) != Floats(b, c)) return false;
  }
  return true;
}

// A smooth plate with colour in every channel: r, g, b, then a falling ramp.
float Smooth(int x, int y, int c) {
  const float v[4] = {float(x % 97) / 96.0f, float(y % 89) / 88.0f, float((x + y) % 61) / 60.0f,
                      float(255 - (x * 7 + y * 3) % 256) / 255.0f};
  return v[c % 4];
}

const std::vector<std::string> kNoise = {"--noise",     "uniform", "--hue",        "20",
                                         "--lightness", "30",      "--saturation", "40",
                                         "--phase",     "10"};

std::vector<std::string> Render(const fs::path& in, const fs::path& out,
                                std::vector<std::string> extra = kNoise) {
  std::vector<std::string> args = {"render", "-i", in.string(), "-o", out.string()};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

class PlateFiles : public speckwell::test::ToolTest {};

// The notes for values kept in an encoding their format is not read in.
const std::string kSrgbInExr =
    "the output keeps its sRGB-encoded values, unconverted, in OpenEXR files, which readers "
    "take as linear (--colorspace srgb reads them back)";
std::string LinearIn(const std::string& files, bool labelled) {
  return std::string("the output keeps its linear values, unconverted") +
         (labelled ? " and labelled linear" : "") + ", in " + files +
         " files, which readers take as display-encoded (--colorspace linear reads them back)";
}

// Five frames of a moving test pattern, losslessly, made by ffmpeg (bounded
// in time; installed by scripts/install-deps.sh test).
void MakeMovie(const std::string& path) {
  const std::string ffmpeg = "/usr/bin/ffmpeg";
  ASSERT_TRUE(fs::exists(ffmpeg)) << "ffmpeg is needed to make the movie";
  const std::string make = "timeout 60 " + ffmpeg +
                           " -nostdin -v error -f lavfi -i testsrc=size=64x48:rate=5 -frames:v 5"
                           " -pix_fmt yuv444p -c:v libx264 -qp 0 -y '" +
                           path + "'";
  ASSERT_EQ(std::system(make.c_str()), 0) << make;
}

// A premultiplied EXR renders as the same picture, straight, renders: each
// composited over a constant gives the other's pixels to within the 8-bit
// step, and no transparent pixel gets colour. Both as display-encoded and as
// linear data.
TEST_F(PlateFiles, PremultipliedExrComposesLikeTheStraightRender) {
  fs::copy_file(kConformance / "in" / "a-64x48.png", P("straight.png"));
  const OIIO::ImageBuf straight = Load(P("straight.png"));
  const std::vector<float> straight_alpha = Floats(straight, 3);
  ASSERT_GT(std::count(straight_alpha.begin(), straight_alpha.end(), 0.0f), 100);
  Ok(Render(P("straight.png"), P("straight-out.png")));
  const OIIO::ImageBuf expected = Load(P("straight-out.png"));
  // Written as EXR, the straight render is stored premultiplied.
  OkWithNotes(Render(P("straight.png"), P("straight-out.exr")), {kSrgbInExr});
  EXPECT_LT(IBA::compare(Load(P("straight-out.exr")), IBA::premult(expected), 1, 1).maxerror,
            1e-3);  // half's precision
  constexpr float kBackground = 0.5f;
  for (const bool linear : {false, true}) {
    OIIO::ImageBuf colour = straight.copy(OIIO::TypeFloat);
    if (linear) IBA::colorconvert(colour, colour, "sRGB", "linear", false);
    OIIO::ImageBuf premultiplied = IBA::premult(colour);
    premultiplied.specmod().erase_attribute("oiio:UnassociatedAlpha");
    premultiplied.specmod().erase_attribute("oiio:ColorSpace");
    Save(P("plate.exr"), premultiplied.copy(OIIO::TypeDesc::HALF));
    std::vector<std::string> look = kNoise;
    if (!linear) look.insert(look.end(), {"--colorspace", "srgb"});
    if (linear) {
      Ok(Render(P("plate.exr"), P("out.exr"), look));
    } else {
      OkWithNotes(Render(P("plate.exr"), P("out.exr"), look), {kSrgbInExr});
    }
    const OIIO::ImageBuf out = Load(P("out.exr"));
    ASSERT_EQ(SpecOf(P("out.exr")).format, OIIO::TypeDesc::HALF);
    const std::vector<float> alpha = Floats(out, 3);
    EXPECT_EQ(alpha, Floats(Load(P("plate.exr")), 3));
    float worst = 0;
    size_t coloured_clear = 0, above_alpha = 0;
    for (int c = 0; c < 3; ++c) {
      const std::vector<float> got = Floats(out, c);
      const std::vector<float> want = Floats(expected, c);
      for (size_t i = 0; i < got.size(); ++i) {
        coloured_clear += alpha[i] == 0.0f && got[i] != 0.0f;
        above_alpha += got[i] > alpha[i] + 2e-3f;
        // Over the constant, both in the display encoding.
        float comp = got[i] + kBackground * (1 - alpha[i]);
        float want_linear = want[i];
        if (linear) {
          OIIO::ImageBuf px = Buffer(1, 1, {"R", "G", "B"}, OIIO::TypeFloat,
                                     [&](int, int, int) { return want[i]; });
          IBA::colorconvert(px, px, "sRGB", "linear", false);
          want_linear = Floats(px, 0)[0];
          comp = Encode(comp);
        }
        float want_comp = want_linear * alpha[i] + kBackground * (1 - alpha[i]);
        if (linear) want_comp = Encode(want_comp);
        worst = std::max(worst, std::abs(comp - want_comp));
      }
    }
    EXPECT_EQ(coloured_clear, 0u) << (linear ? "linear" : "srgb");
    EXPECT_EQ(above_alpha, 0u) << (linear ? "linear" : "srgb");
    EXPECT_LE(worst, 1.0f / 255.0f) << (linear ? "linear" : "srgb");
  }
}

// A linear half EXR keeps every level of a dark ramp with amounts at 0, and
// with noise moves each value by whole 8-bit steps of the encoded value;
// values above 1 and below 0 stay there.
TEST_F(PlateFiles, LinearExrKeepsItsLevelsAndRange) {
  constexpr int kW = 2048;
  const float wide[4] = {3.95f, -0.2f, 1.5f, -0.01f};
  Save(P("ramp.exr"), Buffer(kW, 4, {"R", "G", "B"}, OIIO::TypeDesc::HALF, [&](int x, int y, int) {
         return y < 2 ? 0.05f * float(x) / kW : wide[x % 4];
       }));
  const OIIO::ImageBuf in = Load(P("ramp.exr"));
  Ok(Render(P("ramp.exr"), P("same.exr"), {"--noise", "smooth"}));
  const OIIO::ImageBuf same = Load(P("same.exr"));
  EXPECT_EQ(SpecOf(P("same.exr")).format, OIIO::TypeDesc::HALF);
  EXPECT_TRUE(SameChannels(same, in, 0, 3));
  EXPECT_GT(Distinct(Floats(same, 1)), 1000u);

  Ok(Render(P("ramp.exr"), P("noisy.exr")));
  const OIIO::ImageBuf noisy = Load(P("noisy.exr"));
  const OIIO::ImageBuf in_encoded = IBA::colorconvert(in, "linear", "sRGB", false);
  const OIIO::ImageBuf out_encoded = IBA::colorconvert(noisy, "linear", "sRGB", false);
  const std::vector<float> before = Floats(in_encoded, 1), after = Floats(out_encoded, 1);
  const std::vector<float> raw_in = Floats(in, 1), raw_out = Floats(noisy, 1);
  size_t moved = 0, off_step = 0, left_range = 0;
  for (size_t i = 0; i < before.size(); ++i) {
    if (i < 2 * kW) {  // the ramp, where half holds the encoded value finely
      const float steps = (after[i] - before[i]) * 255.0f;
      moved += std::abs(steps) > 0.5f;
      off_step += std::abs(steps - std::round(steps)) > 0.1f;
    }
    // The noise moves an encoded value by less than these lie beyond 0 and 1.
    left_range +=
        (raw_in[i] > 3.0f && raw_out[i] <= 1.0f) || (raw_in[i] < -0.1f && raw_out[i] >= 0);
  }
  EXPECT_GT(moved, size_t(kW));
  EXPECT_EQ(off_step, 0u);
  EXPECT_EQ(left_range, 0u);
}

// Every depth comes back in its own type, bit for bit with amounts at 0;
// --depth chooses another.
TEST_F(PlateFiles, DepthsAreKept) {
  struct Case {
    std::string name;
    OIIO::TypeDesc type;
    int bits;  // oiio:BitsPerSample when the format stores fewer than the type
  };
  const std::vector<Case> cases = {
      {"16.tif", OIIO::TypeDesc::UINT16, 0},  {"16.png", OIIO::TypeDesc::UINT16, 0},
      {"10.dpx", OIIO::TypeDesc::UINT16, 10}, {"float.tif", OIIO::TypeFloat, 0},
      {"float.exr", OIIO::TypeFloat, 0},      {"half.exr", OIIO::TypeDesc::HALF, 0}};
  for (const Case& c : cases) {
    const bool ten = c.bits == 10;
    Save(P(c.name),
         Buffer(67, 31, {"R", "G", "B"}, c.type,
                [&](int x, int y, int ch) {
                  const float v = Smooth(x, y, ch) * 0.8f + 0.1f;
                  return ten ? std::round(v * 1023.0f) / 1023.0f : v;
                }),
         [&](OIIO::ImageSpec& spec) {
           if (c.bits) spec.attribute("oiio:BitsPerSample", c.bits);
         });
    const OIIO::ImageSpec in = SpecOf(P(c.name));
    ASSERT_EQ(in.format, c.type) << c.name;
    Ok(Render(P(c.name), P("zero-" + c.name), {"--noise", "cubic"}));
    Ok(Render(P(c.name), P("noisy-" + c.name)));
    for (const std::string& out : {"zero-" + c.name, "noisy-" + c.name}) {
      const OIIO::ImageSpec got = SpecOf(P(out));
      EXPECT_EQ(got.format, c.type) << out;
      EXPECT_EQ(got.get_int_attribute("oiio:BitsPerSample"),
                in.get_int_attribute("oiio:BitsPerSample"))
          << out;
    }
    EXPECT_TRUE(SameChannels(Load(P("zero-" + c.name)), Load(P(c.name)), 0, 3)) << c.name;
    EXPECT_FALSE(SameChannels(Load(P("noisy-" + c.name)), Load(P(c.name)), 0, 3)) << c.name;
  }
  OkWithNotes(Render(P("float.tif"), P("eight.tif"), {"--depth", "8"}),
              {LinearIn("8-bit TIFF", false)});
  EXPECT_EQ(SpecOf(P("eight.tif")).format, OIIO::TypeDesc::UINT8);
  OkWithNotes(Render(P("16.png"), P("half.exr"), {"--depth", "half"}), {kSrgbInExr});
  EXPECT_EQ(SpecOf(P("half.exr")).format, OIIO::TypeDesc::HALF);
}

// An EXR with overscan keeps its windows. The display window is the frame:
// its pixels are exactly those of the plate cropped to it, in every kind
// (Grain included: the frame is rendered as one piece), and the overscan
// carries on the noise of the frame, as a tile there gets it.
TEST_F(PlateFiles, OverscanKeepsItsWindowsAndTheFramesPixels) {
  const auto place = [](OIIO::ImageBuf buffer, int x, int y, int fx, int fy, int fw, int fh) {
    OIIO::ImageSpec& spec = buffer.specmod();
    spec.x = x;
    spec.y = y;
    spec.full_x = fx;
    spec.full_y = fy;
    spec.full_width = fw;
    spec.full_height = fh;
    return buffer;
  };
  const auto fill = [](int dx, int dy) {
    return [=](int x, int y, int c) { return c == 3 ? 1.0f : Smooth(x + dx, y + dy, c); };
  };
  const std::vector<std::string> rgba = {"R", "G", "B", "A"};
  // Data window 640 x 360 at (-20, -10) around a 600 x 340 display window.
  Save(P("over.exr"),
       place(Buffer(640, 360, rgba, OIIO::TypeDesc::HALF, fill(0, 0)), -20, -10, 0, 0, 600, 340));
  Save(P("crop.exr"), Buffer(600, 340, rgba, OIIO::TypeDesc::HALF, fill(20, 10)));
  Save(P("corner.exr"), Buffer(40, 40, rgba, OIIO::TypeDesc::HALF, fill(0, 0)));
  for (const std::string kind : {"uniform", "grain", "cubic"}) {
    std::vector<std::string> look = kNoise;
    look[1] = kind;
    look.insert(look.end(), {"--grain-size", "1.5"});
    std::vector<std::string> notes;
    if (kind == "uniform") {
      notes.push_back(
          "--grain-size: the uniform kind does not use the Grain Size; it changes "
          "nothing");
    }
    OkWithNotes(Render(P("over.exr"), P("over-out.exr"), look), notes);
    OkWithNotes(Render(P("crop.exr"), P("crop-out.exr"), look), notes);
    const OIIO::ImageSpec spec = SpecOf(P("over-out.exr"));
    EXPECT_EQ(std::vector<int>({spec.x, spec.y, spec.width, spec.height}),
              std::vector<int>({-20, -10, 640, 360}));
    EXPECT_EQ(std::vector<int>({spec.full_x, spec.full_y, spec.full_width, spec.full_height}),
              std::vector<int>({0, 0, 600, 340}));
    const OIIO::ImageBuf over = Load(P("over-out.exr"));
    const OIIO::ImageBuf frame = IBA::cut(over, OIIO::ROI(0, 600, 0, 340, 0, 1, 0, 4));
    EXPECT_TRUE(SameChannels(frame, Load(P("crop-out.exr")), 0, 4)) << kind;
    if (kind == "grain") continue;  // the blur does not cross the pieces
    look.insert(look.end(), {"--tile", "-20,-10", "--frame-size", "600,340"});
    OkWithNotes(Render(P("corner.exr"), P("corner-out.exr"), look), notes);
    const OIIO::ImageBuf corner = IBA::cut(over, OIIO::ROI(-20, 20, -10, 30, 0, 1, 0, 4));
    EXPECT_TRUE(SameChannels(corner, Load(P("corner-out.exr")), 0, 4)) << kind;
  }

  // A data window inside the display window (a bounding box) renders as the
  // same pixels given as a tile of that frame, and keeps its windows.
  Save(P("box.exr"),
       place(Buffer(200, 100, rgba, OIIO::TypeDesc::HALF, fill(0, 0)), 50, 40, 0, 0, 600, 340));
  Save(P("box-tile.exr"), Buffer(200, 100, rgba, OIIO::TypeDesc::HALF, fill(0, 0)));
  for (const std::string kind : {"grain", "smooth"}) {
    std::vector<std::string> look = kNoise;
    look[1] = kind;
    Ok(Render(P("box.exr"), P("box-out.exr"), look));
    look.insert(look.end(), {"--tile", "50,40", "--frame-size", "600,340"});
    Ok(Render(P("box-tile.exr"), P("box-tile-out.exr"), look));
    const OIIO::ImageSpec spec = SpecOf(P("box-out.exr"));
    EXPECT_EQ(std::vector<int>({spec.x, spec.y, spec.full_width, spec.full_height}),
              std::vector<int>({50, 40, 600, 340}));
    OIIO::ImageBuf box = Load(P("box-out.exr"));
    box.set_origin(0, 0);
    EXPECT_TRUE(SameChannels(box, Load(P("box-tile-out.exr")), 0, 4)) << kind;
  }
}

// Attributes, compression, tiling, ICC profile and PNG gamma reach the
// output as read; --compression and --quality win; JPEG keeps full chroma.
TEST_F(PlateFiles, MetadataCompressionTilesAndProfilesAreKept) {
  const std::vector<std::string> rgba = {"R", "G", "B", "A"};
  Save(P("shot.exr"), Buffer(130, 70, rgba, OIIO::TypeDesc::HALF, Smooth),
       [](OIIO::ImageSpec& spec) {
         spec.tile_width = spec.tile_height = 64;
         spec.attribute("compression", "dwaa");
         spec.attribute("camera", "unit B");
         const int rate[2] = {24, 1};
         spec.attribute("framesPerSecond", OIIO::TypeRational, rate);
       });
  Ok(Render(P("shot.exr"), P("shot-out.exr")));
  OIIO::ImageSpec got = SpecOf(P("shot-out.exr"));
  EXPECT_EQ(got.tile_width, 64);
  EXPECT_EQ(got.tile_height, 64);
  EXPECT_EQ(got.get_string_attribute("compression"), "dwaa");
  EXPECT_EQ(got.get_string_attribute("camera"), "unit B");
  const OIIO::ParamValue* rate = got.find_attribute("framesPerSecond");
  ASSERT_NE(rate, nullptr);
  EXPECT_EQ(rate->type(), OIIO::TypeRational);
  EXPECT_EQ(static_cast<const int*>(rate->data())[0], 24);
  Ok(Render(P("shot.exr"), P("piz.exr"), {"--compression", "piz", "--hue", "5"}));
  EXPECT_EQ(SpecOf(P("piz.exr")).get_string_attribute("compression"), "piz");

  std::vector<unsigned char> profile(564);
  for (size_t i = 0; i < profile.size(); ++i) profile[i] = uint8_t(i * 31 + 7);
  Save(P("profiled.tif"), Buffer(40, 30, {"R", "G", "B"}, OIIO::TypeDesc::UINT16, Smooth),
       [&](OIIO::ImageSpec& spec) {
         spec.attribute("ICCProfile", OIIO::TypeDesc(OIIO::TypeDesc::UINT8, int(profile.size())),
                        profile.data());
         spec.attribute("compression", "lzw");
       });
  Ok(Render(P("profiled.tif"), P("profiled-out.tif")));
  got = SpecOf(P("profiled-out.tif"));
  const OIIO::ParamValue* icc = got.find_attribute("ICCProfile");
  ASSERT_NE(icc, nullptr);
  ASSERT_EQ(icc->type().basevalues(), profile.size());
  EXPECT_TRUE(
      std::equal(profile.begin(), profile.end(), static_cast<const unsigned char*>(icc->data())));
  EXPECT_EQ(got.get_string_attribute("compression"), "lzw");

  Save(P("gamma.png"), Buffer(40, 30, {"R", "G", "B"}, OIIO::TypeDesc::UINT8, Smooth),
       [](OIIO::ImageSpec& spec) {
         spec.attribute("oiio:ColorSpace", "GammaCorrected1.8");
         spec.attribute("oiio:Gamma", 1.8f);
       });
  ASSERT_FLOAT_EQ(SpecOf(P("gamma.png")).get_float_attribute("oiio:Gamma"), 1.8f);
  Ok(Render(P("gamma.png"), P("gamma-out.png")));
  EXPECT_FLOAT_EQ(SpecOf(P("gamma-out.png")).get_float_attribute("oiio:Gamma"), 1.8f);

  // JPEG: full chroma, so that per-pixel hue survives; the quality reaches
  // the encoder.
  Save(P("photo.jpg"), Buffer(96, 64, {"R", "G", "B"}, OIIO::TypeDesc::UINT8, Smooth));
  Ok(Render(P("photo.jpg"), P("copy.jpg"), {"--noise", "uniform"}));
  EXPECT_EQ(SpecOf(P("copy.jpg")).get_string_attribute("jpeg:subsampling"), "4:4:4");
  const OIIO::ImageBuf in = Load(P("photo.jpg"));
  const OIIO::ImageBuf copy = Load(P("copy.jpg"));
  const auto stats = IBA::compare(in, copy, 1.0f, 1.0f);
  const double psnr = 20.0 * std::log10(1.0 / std::sqrt(stats.meanerror * stats.meanerror + 1e-12));
  EXPECT_GT(psnr, 45.0);
  Ok(Render(P("photo.jpg"), P("q30.jpg"), {"--quality", "30"}));
  Ok(Render(P("photo.jpg"), P("q95.jpg"), {"--quality", "95"}));
  EXPECT_LT(fs::file_size(P("q30.jpg")) * 3 / 2, fs::file_size(P("q95.jpg")));
}

// ImageMagick's account of a file (`identify -verbose`), bounded in time;
// installed by scripts/install-deps.sh test.
std::string Identify(const fs::path& path, const fs::path& logs) {
  const std::string identify = "/usr/bin/identify";
  if (!fs::exists(identify)) {
    ADD_FAILURE() << "ImageMagick's identify is needed to read the files independently";
    return "";
  }
  speckwell::test::Launch launch;
  launch.program = "/usr/bin/timeout";
  launch.args = {"30", identify, "-verbose", path.string()};
  const speckwell::test::Outcome run =
      speckwell::test::Finish(speckwell::test::Start(launch, logs), logs);
  EXPECT_EQ(run.status, 0) << run.err;
  return run.out;
}

// Every compression name a format's writer takes changes what it writes
// (a name it does not know would give its default), and a level reaches it.
TEST_F(PlateFiles, EachCompressionNameReachesTheWriter) {
  Save(P("in.png"), Buffer(120, 80, {"R", "G", "B"}, OIIO::TypeDesc::UINT8, Smooth));
  Save(P("in.exr"), Buffer(120, 80, {"R", "G", "B"}, OIIO::TypeDesc::HALF, Smooth));
  struct Case {
    std::string in, out, compression, read_back;  // read_back: what the reader reports; "" none
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"in.png", "png", "zip:0", ""},         {"in.png", "png", "zip:9", ""},
      {"in.png", "png", "zip:12", ""},
      {"in.png", "png", "fixed", ""},         {"in.png", "png", "huffman", ""},
      {"in.png", "tif", "none", "none"},      {"in.png", "tif", "lzw", "lzw"},
      {"in.png", "tif", "packbits", "packbits"}, {"in.png", "tif", "jpeg", "jpeg"},
      {"in.exr", "exr", "piz", "piz"},        {"in.exr", "exr", "dwab:90", "dwab"},
      {"in.exr", "exr", "zip:9", "zip"},      {"in.exr", "exr", "rle", "rle"},
      {"in.png", "tga", "rle", "rle"},        {"in.png", "webp", "lossless", ""},
  };
  // clang-format on
  const std::vector<std::string> zero = {"--noise", "cubic"};  // amounts 0: the input's values
  for (const Case& c : cases) {
    const std::string plain = "plain." + c.out;
    if (!fs::exists(P(plain))) Ok(Render(P(c.in), P(plain), zero));
    std::vector<std::string> look = zero;
    look.insert(look.end(), {"--compression", c.compression});
    const std::string out = c.compression + "." + c.out;
    Ok(Render(P(c.in), P(out), look));
    EXPECT_NE(speckwell::test::Slurp(P(out)), speckwell::test::Slurp(P(plain))) << out;
    EXPECT_EQ(SpecOf(P(out)).get_string_attribute("compression"), c.read_back) << out;
  }
  // A name carried from a format that has it is left out where it means
  // nothing: the EXR's dwaa gives a TIFF its writer's default, not a guess.
  Save(P("dwaa.exr"), Buffer(40, 30, {"R", "G", "B"}, OIIO::TypeDesc::HALF, Smooth),
       [](OIIO::ImageSpec& spec) { spec.attribute("compression", "dwaa"); });
  OkWithNotes(Render(P("dwaa.exr"), P("from-dwaa.tif"), {"--depth", "16"}),
              {LinearIn("16-bit TIFF", false)});
  EXPECT_EQ(SpecOf(P("from-dwaa.tif")).get_string_attribute("compression"), "zip");
  // --quality where nothing lossy takes it: written losslessly, with a note.
  OkWithNotes(Render(P("in.exr"), P("q.exr"), {"--quality", "80"}),
              {"--quality: OpenEXR files with zip compression are written losslessly; the "
               "quality is not used"});
  EXPECT_EQ(SpecOf(P("q.exr")).get_string_attribute("compression"), "zip");
  OkWithNotes(Render(P("in.png"), P("q.png"), {"--quality", "80"}),
              {"--quality: PNG files are written losslessly; the quality is not used"});
}

// The values are written as they were read, never converted, and labelled
// with the encoding they are in: an independent reader sees the label where
// the format carries it, and a note says when the format is read otherwise.
TEST_F(PlateFiles, ColourLabelsTellTheValuesEncoding) {
  const std::vector<std::string> zero = {"--noise", "cubic"};
  Save(P("srgb.png"), Buffer(40, 30, {"R", "G", "B"}, OIIO::TypeDesc::UINT8, Smooth));
  Save(P("linear.exr"), Buffer(40, 30, {"R", "G", "B"}, OIIO::TypeDesc::HALF, Smooth));

  // sRGB into EXR: the sRGB values as they were, with the note.
  OkWithNotes(Render(P("srgb.png"), P("srgb.exr"), zero), {kSrgbInExr});
  EXPECT_LT(IBA::compare(Load(P("srgb.exr")), Load(P("srgb.png")), 1e-3f, 1e-3f).maxerror, 1e-3);
  // Linear into PNG: the linear values, labelled linear (gAMA 1), with the note.
  OkWithNotes(Render(P("linear.exr"), P("linear.png"), zero), {LinearIn("8-bit PNG", true)});
  EXPECT_LT(
      IBA::compare(Load(P("linear.png")), Load(P("linear.exr")), 0.5f / 255, 0.5f / 255).maxerror,
      0.5 / 255 + 1e-6);
  EXPECT_TRUE(OIIO::Strutil::iequals(
      SpecOf(P("linear.png")).get_string_attribute("oiio:ColorSpace"), "linear"));
  EXPECT_NE(Identify(P("linear.png"), dir_).find("png:gAMA: gamma=1 "), std::string::npos);
  // sRGB in PNG and TIFF: labelled sRGB, no note; ImageMagick sees PNG's chunk.
  Ok(Render(P("srgb.png"), P("srgb-out.png"), zero));
  EXPECT_EQ(SpecOf(P("srgb-out.png")).get_string_attribute("oiio:ColorSpace"), "sRGB");
  EXPECT_NE(Identify(P("srgb-out.png"), dir_).find("png:sRGB"), std::string::npos);
  Save(P("bare.tif"), Buffer(40, 30, {"R", "G", "B"}, OIIO::TypeDesc::UINT16, Smooth));
  ASSERT_EQ(SpecOf(P("bare.tif")).get_string_attribute("oiio:ColorSpace"), "");
  Ok(Render(P("bare.tif"), P("bare-out.tif"), zero));
  EXPECT_EQ(SpecOf(P("bare-out.tif")).get_string_attribute("oiio:ColorSpace"), "sRGB");
  EXPECT_TRUE(SameChannels(Load(P("bare-out.tif")), Load(P("bare.tif")), 0, 3));

  // --colorspace overrules the input's label, and its profile goes with it.
  std::vector<unsigned char> profile(200, 7);
  Save(P("profiled.tif"), Buffer(40, 30, {"R", "G", "B"}, OIIO::TypeDesc::UINT16, Smooth),
       [&](OIIO::ImageSpec& spec) {
         spec.attribute("ICCProfile", OIIO::TypeDesc(OIIO::TypeDesc::UINT8, int(profile.size())),
                        profile.data());
       });
  ASSERT_NE(SpecOf(P("profiled.tif")).find_attribute("ICCProfile"), nullptr);
  std::vector<std::string> as_linear = zero;
  as_linear.insert(as_linear.end(), {"--colorspace", "linear"});
  OkWithNotes(Render(P("profiled.tif"), P("relabelled.tif"), as_linear),
              {LinearIn("16-bit TIFF", false)});
  const OIIO::ImageSpec relabelled = SpecOf(P("relabelled.tif"));
  EXPECT_EQ(relabelled.find_attribute("ICCProfile"), nullptr);
  EXPECT_NE(relabelled.get_string_attribute("oiio:ColorSpace"), "sRGB");
  OkWithNotes(Render(P("profiled.tif"), P("relabelled.png"), as_linear),
              {LinearIn("16-bit PNG", true)});
  EXPECT_EQ(SpecOf(P("relabelled.png")).get_string_attribute("oiio:ColorSpace"), "linear");
  // In the input's own encoding the profile stays.
  Ok(Render(P("profiled.tif"), P("kept.tif"), zero));
  EXPECT_NE(SpecOf(P("kept.tif")).find_attribute("ICCProfile"), nullptr);

  // Raw values get no label of the tool's: the EXR's implied linear is not
  // written into a PNG as gamma 1.
  std::vector<std::string> raw = zero;
  raw.insert(raw.end(), {"--colorspace", "raw"});
  Ok(Render(P("linear.exr"), P("raw.png"), raw));
  EXPECT_NE(SpecOf(P("raw.png")).get_string_attribute("oiio:ColorSpace"), "linear");
  EXPECT_EQ(Identify(P("raw.png"), dir_).find("png:gAMA: gamma=1 "), std::string::npos);

  // A sequence says it once.
  for (int f = 1; f <= 3; ++f) fs::copy_file(P("srgb.png"), P("seq." + std::to_string(f) + ".png"));
  OkWithNotes(Render(P("seq.#.png"), P("seq.#.exr"),
                     {"--noise", "uniform", "--hue", "10", "--frames", "1-3"}),
              {kSrgbInExr});
  EXPECT_TRUE(fs::exists(P("seq.3.exr")));
}

// Channels beyond colour and alpha, other layers and other parts come out
// unchanged under their own names; --layer moves the effect to a layer.
TEST_F(PlateFiles, ExtraChannelsLayersAndPartsAreKept) {
  const std::vector<std::string> names = {"R", "G",         "B",         "A",
                                          "Z", "diffuse.R", "diffuse.G", "diffuse.B"};
  Save(P("aov.exr"),
       Buffer(60, 40, names, OIIO::TypeDesc::HALF,
              [](int x, int y, int c) {
                return c == 4 ? 100.0f + float(x * y) : c == 3 ? 1.0f : Smooth(x, y + c, c);
              }),
       [](OIIO::ImageSpec& spec) {
         // Z in float, as renderers write it.
         spec.channelformats.assign(8, OIIO::TypeDesc::HALF);
         spec.channelformats[4] = OIIO::TypeFloat;
       });
  const OIIO::ImageBuf in = Load(P("aov.exr"));
  Ok(Render(P("aov.exr"), P("beauty.exr")));
  Ok(Render(P("aov.exr"), P("diffuse.exr"), [] {
    std::vector<std::string> look = kNoise;
    look.insert(look.end(), {"--layer", "diffuse"});
    return look;
  }()));
  const OIIO::ImageSpec spec = SpecOf(P("beauty.exr"));
  EXPECT_EQ(spec.channelnames, names);
  ASSERT_EQ(spec.channelformats.size(), 8u);
  EXPECT_EQ(spec.channelformats[4], OIIO::TypeFloat);
  const OIIO::ImageBuf beauty = Load(P("beauty.exr"));
  const OIIO::ImageBuf diffuse = Load(P("diffuse.exr"));
  EXPECT_FALSE(SameChannels(beauty, in, 0, 3));
  EXPECT_TRUE(SameChannels(beauty, in, 3, 8));
  EXPECT_TRUE(SameChannels(diffuse, in, 0, 5));
  EXPECT_FALSE(SameChannels(diffuse, in, 5, 8));
  EXPECT_EQ(SpecOf(P("diffuse.exr")).channelnames, names);

  // Two parts: the second comes through as it was, name and all, unless the
  // layer chosen is in it.
  std::vector<OIIO::ImageBuf> parts = {
      Buffer(50, 30, {"R", "G", "B", "A"}, OIIO::TypeDesc::HALF, Smooth),
      Buffer(50, 30, {"R", "G", "B"}, OIIO::TypeDesc::HALF,
             [](int x, int y, int c) { return Smooth(y, x, c); })};
  parts[0].specmod().attribute("name", "beauty");
  parts[1].specmod().attribute("name", "glow");
  SaveParts(P("parts.exr"), parts);
  Ok(Render(P("parts.exr"), P("parts-out.exr")));
  Ok(Render(P("parts.exr"), P("glow-out.exr"), [] {
    std::vector<std::string> look = kNoise;
    look.insert(look.end(), {"--layer", "glow"});
    return look;
  }()));
  for (const std::string out : {"parts-out.exr", "glow-out.exr"}) {
    ASSERT_EQ(SpecOf(P(out), 1).get_string_attribute("name"), "glow") << out;
    EXPECT_EQ(SpecOf(P(out), 0).get_string_attribute("name"), "beauty") << out;
  }
  EXPECT_FALSE(SameChannels(Load(P("parts-out.exr"), 0), Load(P("parts.exr"), 0), 0, 3));
  EXPECT_TRUE(SameChannels(Load(P("parts-out.exr"), 1), Load(P("parts.exr"), 1), 0, 3));
  EXPECT_TRUE(SameChannels(Load(P("glow-out.exr"), 0), Load(P("parts.exr"), 0), 0, 4));
  EXPECT_FALSE(SameChannels(Load(P("glow-out.exr"), 1), Load(P("parts.exr"), 1), 0, 3));
}

// A movie gives frame N for frame N of the range (counted from 0, as the
// movie reader counts its frames), never its first frame for every frame.
TEST_F(PlateFiles, MovieFramesAreTheFramesAsked) {
  MakeMovie(P("clip.mp4"));
  // The movie reader is not among the formats read by default.
  const Outcome refused =
      Cli({"render", "-i", P("clip.mp4"), "-o", P("f.####.png"), "--frames", "1-3"});
  EXPECT_EQ(refused.status, 1) << refused.err;
  EXPECT_NE(refused.err.find("it is a ffmpeg file, a format the tool does not read "
                             "(--allow-format ffmpeg reads it)"),
            std::string::npos)
      << refused.err;
  EXPECT_FALSE(fs::exists(P("f.0001.png")));
  Ok(Render(P("clip.mp4"), P("f.####.png"), {"--frames", "1-3", "--allow-format", "ffmpeg"}));
  std::vector<OIIO::ImageBuf> frames;
  for (int n = 1; n <= 3; ++n) {
    const std::string name = "f.000" + std::to_string(n) + ".png";
    frames.push_back(Load(P(name)));
    EXPECT_TRUE(SameChannels(frames.back(), Load(P("clip.mp4"), n), 0, 3)) << name;
  }
  EXPECT_FALSE(SameChannels(frames[0], frames[1], 0, 3));
  EXPECT_FALSE(SameChannels(frames[1], frames[2], 0, 3));

  // An animated GIF is a movie too; its reader composes each frame on the
  // ones before it.
  ASSERT_EQ(Cli({"render", "-o", P("turn.gif"), "--frames", "0-3", "--noise", "cubic",
                 "--lightness", "25", "--phase-step", "15"})
                .status,
            0);
  Ok(Render(P("turn.gif"), P("g.#.png"), {"--frames", "0-3"}));
  for (int n = 0; n <= 3; ++n) {
    const std::string name = "g." + std::to_string(n) + ".png";
    EXPECT_TRUE(SameChannels(Load(P(name)), Load(P("turn.gif"), n), 0, 4)) << name;
  }
}

// Runs an ffmpeg program (ffmpeg, ffprobe) from /usr/bin, bounded in time;
// its standard output, or "" when it failed.
std::string RunFfmpeg(const std::string& program, const std::vector<std::string>& args,
                      const fs::path& folder) {
  const std::string path = "/usr/bin/" + program;
  EXPECT_TRUE(fs::exists(path)) << program << " is needed (scripts/install-deps.sh test)";
  if (!fs::exists(path)) return "";
  speckwell::test::Launch launch;
  launch.program = path;
  launch.args = args;
  const fs::path out = folder / (program + ".out"), err = folder / (program + ".err");
  const int status = speckwell::test::WaitBounded(speckwell::test::Start(launch, out, err),
                                                  std::chrono::seconds(120));
  EXPECT_EQ(status, 0) << program << ": " << speckwell::test::Slurp(err);
  return status == 0 ? speckwell::test::Slurp(out) : "";
}

// The frames of a pattern's files f.0000.png ... as one run of RGB bytes,
// decoded by ffmpeg rather than by the library the tool writes with.
std::string RgbBytes(const std::string& pattern, const fs::path& folder) {
  return RunFfmpeg("ffmpeg",
                   {"-nostdin", "-v", "error", "-start_number", "0", "-i", pattern, "-f",
                    "rawvideo", "-pix_fmt", "rgb24", "pipe:1"},
                   folder);
}

// A default libx264 movie holds B-frames, so the decoder gives its last
// frames only when drained at the end. Every frame renders, without
// --frames too, from the frame ffmpeg itself decodes at that number, in any
// order of the frames.
TEST_F(PlateFiles, MovieWithBFramesRendersEveryFrameAsFfmpegDecodesIt) {
  constexpr int kFrames = 50;
  const fs::path dir = P("");
  RunFfmpeg("ffmpeg",
            {"-nostdin", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25",
             "-frames:v", std::to_string(kFrames), "-c:v", "libx264", "-y", P("mv.mp4")},
            dir);
  ASSERT_EQ(RunFfmpeg("ffprobe",
                      {"-v", "error", "-select_streams", "v:0", "-show_entries",
                       "stream=has_b_frames", "-of", "csv=p=0", P("mv.mp4")},
                      dir),
            "2\n")
      << "the movie should hold B-frames";
  const std::vector<std::string> look = {"--noise",        "cubic", "--hue",        "30",
                                         "--lightness",    "20",    "--phase-step", "7",
                                         "--allow-format", "ffmpeg"};
  // Without --frames, every frame of the movie, numbered from 0.
  std::vector<std::string> all = {"render", "-i", P("mv.mp4"), "-o", P("f.####.png")};
  all.insert(all.end(), look.begin(), look.end());
  const Outcome run = Cli(all);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("frames 0-49: every frame of the movie"), std::string::npos) << run.err;
  for (const auto& entry : fs::directory_iterator(dir)) {
    EXPECT_EQ(entry.path().filename().string().find('#'), std::string::npos) << entry.path();
  }
  // The same frames, last first, several at once: each read by its number.
  std::vector<std::string> backwards = {"render",   "-i",   P("mv.mp4"), "-o", P("b.####.png"),
                                        "--frames", "49-0", "-j",        "4"};
  backwards.insert(backwards.end(), look.begin(), look.end());
  Ok(backwards);
  // ffmpeg's own frames, as PNG files, rendered with the same numbers.
  RunFfmpeg("ffmpeg",
            {"-nostdin", "-v", "error", "-i", P("mv.mp4"), "-pix_fmt", "rgb24", "-start_number",
             "0", P("d.%04d.png")},
            dir);
  ASSERT_TRUE(fs::exists(P("d.0049.png")) && !fs::exists(P("d.0050.png")));
  std::vector<std::string> decoded = {"render", "-i", P("d.####.png"), "-o", P("r.####.png")};
  decoded.insert(decoded.end(), look.begin(), look.end() - 2);
  const Outcome from_files = Cli(decoded);
  ASSERT_EQ(from_files.status, 0) << from_files.err;

  const std::string want = RgbBytes(P("r.%04d.png"), dir);
  ASSERT_EQ(want.size(), size_t(kFrames) * 160 * 120 * 3);
  const std::string got = RgbBytes(P("f.%04d.png"), dir);
  ASSERT_EQ(got.size(), want.size());
  const size_t frame_bytes = want.size() / kFrames;
  for (int n = 0; n < kFrames; ++n) {
    EXPECT_EQ(got.compare(size_t(n) * frame_bytes, frame_bytes, want, size_t(n) * frame_bytes,
                          frame_bytes),
              0)
        << "frame " << n;
  }
  EXPECT_EQ(RgbBytes(P("b.%04d.png"), dir), want);
  EXPECT_NE(want.substr(0, frame_bytes), want.substr(frame_bytes, frame_bytes));

  // An animated GIF without --frames gives its frames too.
  ASSERT_EQ(Cli({"render", "-o", P("turn.gif"), "--frames", "0-3", "--noise", "cubic",
                 "--lightness", "25", "--phase-step", "15"})
                .status,
            0);
  const Outcome gif = Cli(Render(P("turn.gif"), P("g.#.png"), {"--hue", "10"}));
  EXPECT_EQ(gif.status, 0) << gif.err;
  EXPECT_NE(gif.err.find("frames 0-3: every frame of the movie"), std::string::npos) << gif.err;
  EXPECT_TRUE(fs::exists(P("g.3.png")) && !fs::exists(P("g.4.png")) && !fs::exists(P("g.#.png")));
}

// Each plate error: one line, the right exit status, no output file.
TEST_F(PlateFiles, PlateErrorsAreOneLine) {
  Save(P("z.exr"), Buffer(20, 10, {"R", "G", "B", "A", "Z"}, OIIO::TypeDesc::HALF, Smooth));
  SaveParts(P("two.exr"), {Buffer(20, 10, {"R", "G", "B"}, OIIO::TypeDesc::HALF, Smooth),
                           Buffer(20, 10, {"R", "G", "B"}, OIIO::TypeDesc::HALF, Smooth)});
  OIIO::ImageBuf over = Buffer(24, 12, {"R", "G", "B"}, OIIO::TypeDesc::HALF, Smooth);
  over.specmod().x = -2;
  over.specmod().full_width = 20;
  over.specmod().full_height = 10;
  Save(P("over.exr"), over);
  MakeMovie(P("clip.mp4"));
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {{"-i", P("z.exr"), "-o", P("out.exr"), "--colorspace", "log"},
       2,
       "--colorspace: unknown encoding 'log' (auto, linear, srgb or raw)"},
      {{"-i", P("z.exr"), "-o", P("out.exr"), "--depth", "12"},
       2,
       "--depth: '12' is not a depth (8, 16, half or float)"},
      {{"-i", P("z.exr"), "-o", P("out.exr"), "--quality", "101"},
       2,
       "--quality: 101 is out of range 1 to 100"},
      {{"-i", P("z.exr"), "-o", P("out.exr"), "--quality", "0"},
       2,
       "--quality: 0 is out of range 1 to 100"},
      // What a writer does not take would fall back to its default unseen.
      {{"-i", P("z.exr"), "-o", P("z.png"), "--compression", "bogus"},
       2,
       "--compression: 'bogus' is not a compression of PNG files (zip[:0-12], default, filtered, "
       "huffman, rle or fixed)"},
      {{"-i", P("z.exr"), "-o", P("out.exr"), "--compression", "lzw"},
       2,
       "--compression: 'lzw' is not a compression of OpenEXR files (none, rle, zip[:1-9], "
       "zips[:1-9], piz, pxr24, b44, b44a, dwaa[:LEVEL] or dwab[:LEVEL])"},
      {{"-i", P("z.exr"), "-o", P("out.exr"), "--compression", "zip:12"},
       2,
       "--compression: 'zip:12': zip takes a level of 1 to 9"},
      {{"-i", P("z.exr"), "-o", P("z.png"), "--compression", "zip:13"},
       2,
       "--compression: 'zip:13': zip takes a level of 0 to 12"},
      {{"-i", P("z.exr"), "-o", P("out.exr"), "--compression", "piz:3"},
       2,
       "--compression: 'piz:3': piz takes no level"},
      {{"-i", P("z.exr"), "-o", P("out.tif"), "--compression", "jpeg", "--depth", "16"},
       2,
       "--compression: jpeg: TIFF files hold it at 8 bits only (--depth 8), not 16"},
      {{"-i", P("z.exr"), "-o", P("out.gif"), "--compression", "lzw"},
       2,
       "--compression: GIF files have no choice of compression; leave --compression out"},
      {{"-i", P("z.exr"), "-o", P("z.png"), "--depth", "float"},
       2,
       "--depth: PNG files hold 8 or 16, not float"},
      {{"-i", P("z.exr"), "-o", P("out.exr"), "--depth", "16"},
       2,
       "--depth: OpenEXR files hold half or float, not 16"},
      {{"-i", P("z.exr"), "-o", P("out.tif"), "--depth", "half"},
       2,
       "--depth: TIFF files hold 8, 16 or float, not half"},
      {{"-i", P("z.exr"), "-o", P("out.jpg"), "--depth", "16"},
       2,
       "--depth: JPEG files hold 8, not 16"},
      {{"-i", P("z.exr"), "-o", P("out.exr"), "--layer", "spec"},
       1,
       "has no layer 'spec' with R, G and B (it has none)"},
      {{"-i", P("z.exr"), "-o", P("z.png")},
       1,
       "png files cannot hold the input's channels Z; write OpenEXR or TIFF"},
      {{"-i", P("two.exr"), "-o", P("two.png")}, 1, "the input has 2 parts and png files hold one"},
      {{"-i", P("over.exr"), "-o", P("out.exr"), "--proxy", "1/2"},
       2,
       "--proxy: cannot be combined with a data window"},
      {{"-i", P("clip.mp4"), "-o", P("f.#.png"), "--frames", "3-5", "--allow-format", "ffmpeg"},
       1,
       "clip.mp4' is a movie of 5 frames (0 to 4); frame 5 is not one of them"},
      {{"-i", P("clip.mp4"), "-o", P("out.exr"), "--allow-format", "ffmpeg"},
       2,
       "-o: '" + P("out.exr") + "' names one file for the 5 frames of the movie '" +
           P("clip.mp4") + "'; give it a frame number field (#### or %04d), end it in .gif, or "
                           "choose a frame with --frames (from 0)"},
  };
  // clang-format on
  for (const Case& c : cases) {
    std::vector<std::string> args = {"render", "--hue", "10"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome run = Cli(args);
    EXPECT_EQ(run.status, c.status) << c.message << "\n" << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_FALSE(fs::exists(P("out.exr")) || fs::exists(P("z.png")) || fs::exists(P("two.png")) ||
                 fs::exists(P("f.3.png")) || fs::exists(P("out.tif")) || fs::exists(P("out.gif")) ||
                 fs::exists(P("out.jpg")))
        << c.message;
  }
}

}  // namespace

#endif  // SPECKWELL_HAVE_OIIO
