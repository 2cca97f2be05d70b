// The whole render path through the loaded library: the golden images of
// tests/data/conformance, and the 2 x 2 frames of the worked examples.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "frame/effect.h"
#include "host/plugin_host.h"
#include "interface/host_interface.h"
#include "render/driver.h"
#include "support/loaded_plugin.h"
#include "support/pixel_compare.h"

#ifdef SPECKWELL_HAVE_OIIO
#include <OpenImageIO/imageio.h>
#endif

namespace speckwell::test {
namespace {

using host::EffectInstance;
using host::Image8;

// ---- golden images ----

struct ConformanceCase {
  // Keyed by the column names of the table's header row.
  std::map<std::string, std::string> fields;
  // at() throws for a column the row lacks, so a misspelt name or a short row fails the test
  // instead of reading as an empty value.
  const std::string& operator[](const std::string& column) const { return fields.at(column); }
};

// The first line names the columns and each later line that isn't empty becomes one case. A
// missing or empty file gives an empty list, which TableHoldsEveryCase then reports.
std::vector<ConformanceCase> LoadCases() {
  std::vector<ConformanceCase> cases;
  std::ifstream file(std::string(SPECKWELL_TEST_DATA) + "/conformance/cases.tsv");
  std::string line;
  std::vector<std::string> columns;
  // getline yields no part after a final tab: "a\tb\t" splits into two parts, not three. A row
  // whose last column is empty thus comes out one field short.
  auto split = [](const std::string& text) {
    std::vector<std::string> parts;
    std::istringstream s(text);
    std::string part;
    while (std::getline(s, part, '\t')) parts.push_back(part);
    return parts;
  };
  if (!std::getline(file, line)) return cases;
  columns = split(line);
  while (std::getline(file, line)) {
    if (line.empty()) continue;
    const std::vector<std::string> values = split(line);
    ConformanceCase c;
    // Pairs values with columns up to the shorter of the two. Surplus values are dropped and
    // absent ones get no entry, so the field count shows a short row.
    for (size_t i = 0; i < columns.size() && i < values.size(); ++i)
      c.fields[columns[i]] = values[i];
    cases.push_back(std::move(c));
  }
  return cases;
}

// The table is parsed on the first call, whichever caller that is; the parameter generator below
// needs it before any test runs. The static also keeps references to its cases valid until the
// program ends.
const std::vector<ConformanceCase>& Cases() {
  static const std::vector<ConformanceCase> cases = LoadCases();
  return cases;
}

TEST(Conformance, TableHoldsEveryCase) {
  ASSERT_EQ(Cases().size(), 32u);
  // The map holds one entry per distinct column, so a short row or a repeated header name gives
  // fewer than 15.
  for (const ConformanceCase& c : Cases()) EXPECT_EQ(c.fields.size(), 15u) << c["case"];
}

#ifdef SPECKWELL_HAVE_OIIO

// An 8-bit RGBA file as the ARGB layer the plug-in sees, colour bytes as
// stored: with unassociated alpha, a transparent pixel keeps its colour.
std::optional<Image8> ReadImage(const std::string& path, std::string& error) {
  OIIO::ImageSpec config;
  config.attribute("oiio:UnassociatedAlpha", 1);
  auto in = OIIO::ImageInput::open(path, &config);
  if (!in) {
    error = "cannot open " + path + ": " + OIIO::geterror();
    return std::nullopt;
  }
  const OIIO::ImageSpec& image_spec = in->spec();
  // The loop below relies on this layout: four bytes per pixel with alpha at offset 3.
  if (image_spec.nchannels != 4 || image_spec.format != OIIO::TypeDesc::UINT8 ||
      image_spec.alpha_channel != 3) {
    error = path + " is not 8-bit RGBA";
    return std::nullopt;
  }
  // Widened to size_t before multiplying, so the byte count is not computed in int.
  std::vector<uint8_t> rgba(size_t(image_spec.width) * size_t(image_spec.height) * 4);
  if (!in->read_image(0, 0, 0, 4, OIIO::TypeDesc::UINT8, rgba.data())) {
    error = "cannot read " + path + ": " + in->geterror();
    return std::nullopt;
  }
  Image8 image(image_spec.width, image_spec.height);
  // These two flags detect premultiplied colours. Multiplying by alpha 0 turns colour to black, so
  // if the image has transparent pixels and none of them has any colour, it is refused. A test
  // image with transparency therefore needs at least one transparent pixel that isn't black; an
  // image without transparent pixels passes.
  bool transparent = false;
  bool transparent_with_colour = false;
  for (size_t i = 0; i < image.pixels.size(); ++i) {
    const uint8_t* p = &rgba[4 * i];
    // File bytes 200, 100, 50, 255 become Pixel8{255, 200, 100, 50}.
    image.pixels[i] = Pixel8{p[3], p[0], p[1], p[2]};
    if (p[3] == 0) {
      transparent = true;
      transparent_with_colour |= (p[0] | p[1] | p[2]) != 0;
    }
  }
  if (transparent && !transparent_with_colour) {
    error = path + " was read with its colours multiplied by alpha";
    return std::nullopt;
  }
  return image;
}

// Expects "numerator/denominator": "1/2" gives {1, 2}. Text that doesn't start with a number makes
// stoi throw.
SwRatio ParseRatio(const std::string& text) {
  const size_t slash = text.find('/');
  return SwRatio{std::stoi(text.substr(0, slash)),
                 static_cast<uint32_t>(std::stoul(text.substr(slash + 1)))};
}

class Golden : public ::testing::TestWithParam<size_t> {};

TEST_P(Golden, RendersTheExpectedImage) {
  // The test parameter is a row index into the table, not the case itself.
  const ConformanceCase& c = Cases()[GetParam()];
  const std::string data = std::string(SPECKWELL_TEST_DATA) + "/conformance/";
  std::string error;
  std::optional<Image8> input = ReadImage(data + c["input"], error);
  ASSERT_TRUE(input) << error;
  const std::optional<Image8> expected = ReadImage(data + c["expected"], error);
  ASSERT_TRUE(expected) << error;

  const bool fixed = c["slider_kind"] == "fixed";
  // Without this check, an unknown kind would be rendered as float.
  ASSERT_TRUE(fixed || c["slider_kind"] == "float") << c["slider_kind"];
  host::ControlValues values;
  values.noise_type = std::stoi(c["mode"]);
  // The order matters: a name's position here is its index in both amount arrays.
  const char* sliders[3] = {"hue", "lightness", "saturation"};
  for (size_t i = 0; i < 3; ++i) {
    if (fixed) {
      // The columns hold raw 16.16 integers for the fixed variant, where 65536 stands for 100 %,
      // but percentages for the float variant.
      values.fixed_amounts[i] = std::stoi(c[sliders[i]]);
    } else {
      values.percent_amounts[i] = std::strtod(c[sliders[i]].c_str(), nullptr);
    }
  }
  values.grain_size = std::stoi(c["grain_size"]);
  values.phase = std::stoi(c["phase"]);
  host::FrameGeometry frame;
  frame.width = std::stoi(c["frame_width"]);
  frame.height = std::stoi(c["frame_height"]);
  frame.origin_x = std::stoi(c["origin_x"]);
  frame.origin_y = std::stoi(c["origin_y"]);
  frame.downsample_x = frame.downsample_y = ParseRatio(c["downsample"]);

  EffectInstance fx(Plugin(), fixed ? kFixedVariant : kFloatVariant);
  // The output takes the input layer's size, while the frame's own size and origin come from
  // separate columns.
  Image8 output(input->width, input->height);
  // This layer refers to the pixels of output, so output holds the result once Render returns.
  Layer8 output_layer = output.layer();
  const host::CommandResult r = fx.Render(values, frame, input->layer(), output_layer);
  ASSERT_EQ(r.code, 0) << r.message;
  // FirstDifference returns an empty string when the images match; otherwise its text shows up in
  // the failure message.
  EXPECT_EQ(FirstDifference(output, *expected), "") << c["case"];
}

// GoogleTest accepts only letters, digits and underscores in parameter names, so dashes are
// replaced. Two case names that differ only in dash against underscore would collide, and names
// must be unique.
INSTANTIATE_TEST_SUITE_P(Conformance, Golden, ::testing::Range(size_t{0}, Cases().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           std::string name = Cases()[info.param]["case"];
                           for (char& ch : name) {
                             if (ch == '-') ch = '_';
                           }
                           return name;
                         });

#endif  // SPECKWELL_HAVE_OIIO

// ---- the worked 2 x 2 frames ----

Image8 Flat2x2(Pixel8 pixel) {
  Image8 image(2, 2);
  for (Pixel8& p : image.pixels) p = pixel;
  return image;
}

// The parameter is a reference to an array of exactly four pixels, so an array of another length
// does not compile. Pixels are listed row by row.
Image8 From(const Pixel8 (&pixels)[4]) {
  Image8 image(2, 2);
  for (size_t i = 0; i < 4; ++i) image.pixels[i] = pixels[i];
  return image;
}

// Creates a new instance for each call and renders with a default FrameGeometry. The status goes
// out through result, so callers must check it before they trust the returned pixels.
Image8 RenderThroughLibrary(const char* variant, const host::ControlValues& values, Image8& input,
                            host::CommandResult& result) {
  EffectInstance fx(Plugin(), variant);
  Image8 output(input.width, input.height);
  Layer8 layer = output.layer();
  result = fx.Render(values, {}, input.layer(), layer);
  return output;
}

// Every input pixel (255, 200, 100, 50), phase 0, sliders Hue 10 %,
// Lightness 25 %, Saturation 50 %; positions (0,0), (1,0), (0,1), (1,1).
TEST(WorkedFrames, FloatSlidersGiveTheListedPixels) {
  const struct {
    int32_t mode;
    Pixel8 pixels[4];
  } cases[] = {
      {1, {{255, 157, 90, 32}, {255, 215, 89, 86}, {255, 205, 61, 0}, {255, 109, 62, 30}}},
      {2, {{255, 219, 88, 38}, {255, 210, 84, 52}, {255, 120, 72, 54}, {255, 199, 79, 35}}},
  };
  for (const auto& c : cases) {
    Image8 input = Flat2x2({255, 200, 100, 50});
    host::ControlValues values;
    values.noise_type = c.mode;
    values.percent_amounts = {10, 25, 50};
    host::CommandResult r;
    const Image8 output = RenderThroughLibrary(kFloatVariant, values, input, r);
    ASSERT_EQ(r.code, 0) << r.message;
    EXPECT_EQ(FirstDifference(output, From(c.pixels)), "") << "mode " << c.mode;
  }
}

// The fixed variant decodes 6554 to a hue amount of 36.0021973, not 36, so
// its frame is checked against the plug-in's own render of the fixed sliders
// (on this frame the bytes happen to match the float variant's).
TEST(WorkedFrames, FixedSlidersRenderThroughFilterMain) {
  for (int32_t mode : {1, 2}) {
    Image8 input = Flat2x2({255, 200, 100, 50});
    host::ControlValues values;
    values.noise_type = mode;
    // 10 % of 65536 is 6553.6, rounded to 6554, whereas 16384 and 32768 are exactly 25 % and 50 %.
    // Only the hue differs from the float sliders.
    values.fixed_amounts = {6554, 16384, 32768};
    host::CommandResult r;
    const Image8 output = RenderThroughLibrary(kFixedVariant, values, input, r);
    ASSERT_EQ(r.code, 0) << r.message;
    // If both renders merely copied the input, the comparison at the end would still pass; this
    // check rules that out.
    EXPECT_NE(FirstDifference(output, input), "") << "mode " << mode << " left the input as it was";

    // The same settings again, now filled into the parameter records by hand and passed straight
    // to RenderNoise, without the library or EffectInstance. A change to the values above must be
    // repeated here.
    TestParams params;
    params.records[PARAM_INPUT].u.layer = input.layer();
    params.records[PARAM_NOISE_TYPE].u.popup.value = mode;
    params.records[PARAM_HUE].u.fixed.value = 6554;
    params.records[PARAM_LIGHTNESS].u.fixed.value = 16384;
    params.records[PARAM_SATURATION].u.fixed.value = 32768;
    // 0x10000 is 1.0 in 16.16.
    params.records[PARAM_GRAIN_SIZE].u.fixed.value = 0x10000;
    HostInput in{};
    in.width = 2;
    in.height = 2;
    in.downsample_x = in.downsample_y = SwRatio{1, 1};
    HostOutput out{};
    Image8 expected(2, 2);
    Layer8 expected_layer = expected.layer();
    ASSERT_EQ(RenderNoise(&in, &out, params.list(), SliderKind::Fixed, &expected_layer), 0);
    EXPECT_EQ(FirstDifference(output, expected), "") << "mode " << mode;
  }
}

}  // namespace
}  // namespace speckwell::test
