// Colour spaces by name from an OpenColorIO config the test writes itself: an
// ACEScg-like linear space with other primaries, and display spaces for the
// effect. Through the built tool, checked against OpenImageIO's conversions
// with the same config and the tool's own render of the converted 8-bit frame.
#ifdef SPECKWELL_HAVE_OIIO

#include <OpenImageIO/color.h>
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
#include <map>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/tool_run.h"

namespace fs = std::filesystem;
namespace IBA = OIIO::ImageBufAlgo;
using speckwell::test::Outcome;

namespace {

// Reference: linear Rec. 709. "ACEScg" (alias acescg_like) goes to it through
// a matrix; "display22" is a pure 2.2 power and "sRGB" the sRGB curve, both
// mirrored below 0 so that the conversions invert.
constexpr char kConfig[] = R"(ocio_profile_version: 2
roles:
  default: lin_rec709
  scene_linear: lin_rec709
  reference: lin_rec709
file_rules:
  - !<Rule> {name: Default, colorspace: default}
displays:
  screen:
    - !<View> {name: Raw, colorspace: display22}
colorspaces:
  - !<ColorSpace>
    name: lin_rec709
    encoding: scene-linear
  - !<ColorSpace>
    name: ACEScg
    aliases: [acescg_like]
    encoding: scene-linear
    to_scene_reference: !<MatrixTransform>
      matrix: [1.70505, -0.62179, -0.08326, 0, -0.13026, 1.14080, -0.01055, 0,
               -0.02400, -0.12897, 1.15297, 0, 0, 0, 0, 1]
  - !<ColorSpace>
    name: display22
    encoding: sdr-video
    from_scene_reference: !<ExponentTransform>
      {value: [2.2, 2.2, 2.2, 1], style: mirror, direction: inverse}
  - !<ColorSpace>
    name: sRGB
    encoding: sdr-video
    from_scene_reference: !<ExponentWithLinearTransform>
      {gamma: 2.4, offset: 0.055, direction: inverse}
)";

constexpr auto kLimit = std::chrono::seconds(120);

OIIO::ImageBuf Load(const fs::path& path) {
  OIIO::ImageBuf image(path.string());
  EXPECT_TRUE(image.read(0, 0, true, OIIO::TypeFloat)) << path << ": " << image.geterror();
  return image;
}

std::vector<float> Values(const OIIO::ImageBuf& image) {
  std::vector<float> values(size_t(image.spec().image_pixels()) * size_t(image.nchannels()));
  image.get_pixels(image.roi(), OIIO::TypeFloat, values.data());
  return values;
}

class ColourSpaces : public speckwell::test::ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    std::ofstream(P("studio.ocio")) << kConfig;
  }

  // The tool with `env` added to its environment, bounded in time.
  Outcome Tool(const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env = {}) {
    speckwell::test::Launch launch;
    launch.program = SPECKWELL_CLI_PATH;
    launch.args = args;
    launch.env = env;
    return speckwell::test::RunBounded(launch, dir_, kLimit);
  }

  // A 48x32 RGB plate of `type`: smooth colour between 0.02 and `top` in
  // every channel, with one bright pixel at (0, 0) when `top` is above 1.
  void WritePlate(const std::string& name, OIIO::TypeDesc type, float top,
                  const std::string& label = "") {
    OIIO::ImageSpec spec(48, 32, 3, type);
    if (!label.empty()) spec.attribute("oiio:ColorSpace", label);
    OIIO::ImageBuf plate(spec);
    for (int y = 0; y < 32; ++y) {
      for (int x = 0; x < 48; ++x) {
        const float t = float(x) / 47.0f, u = float(y) / 31.0f;
        float pixel[3] = {0.02f + (top - 0.02f) * t, 0.02f + (top - 0.02f) * u,
                          0.02f + (top - 0.02f) * (1.0f - t) * (1.0f - u)};
        if (x == 0 && y == 0 && top > 1.0f) pixel[0] = pixel[1] = pixel[2] = top;
        plate.setpixel(x, y, pixel);
      }
    }
    ASSERT_TRUE(plate.write(P(name))) << plate.geterror();
  }
};

// out = in + (effect(q) - q) in the effect's space, converted back; pixels
// the effect leaves alone keep their exact values, above 1 too; zero amounts
// give the input's values; the output is labelled with the input's space.
TEST_F(ColourSpaces, NamedSpacesKeepTheDifferenceRule) {
  struct Case {
    std::string what;
    std::string input;  // written by WritePlate
    OIIO::TypeDesc type;
    float top;
    std::string label;                       // the input's own oiio:ColorSpace
    std::vector<std::string> options;        // colour options given to the tool
    std::map<std::string, std::string> env;  // "@" stands for the config's path
    std::string space, effect;               // what the tool should convert between
  };
  const std::vector<Case> cases = {
      {"named, the default effect space",
       "acescg.exr",
       OIIO::TypeFloat,
       3.0f,
       "",
       {"--colorspace", "ACEScg", "--ocio-config", "@"},
       {},
       "ACEScg",
       "sRGB"},
      {"an alias, $OCIO, another effect space",
       "acescg.exr",
       OIIO::TypeFloat,
       3.0f,
       "",
       {"--colorspace", "acescg_like", "--effect-space", "display22"},
       {{"OCIO", "@"}},
       "ACEScg",
       "display22"},
      {"auto from the file's label",
       "labelled.png",
       OIIO::TypeDesc::UINT16,
       1.0f,
       "ACEScg",
       {"--ocio-config", "@"},
       {},
       "ACEScg",
       "sRGB"},
  };
  const std::vector<std::string> amounts = {"--noise",     "smooth", "--hue",        "40",
                                            "--lightness", "30",     "--saturation", "25"};
  OIIO::ColorConfig config(P("studio.ocio"));
  ASSERT_FALSE(config.has_error()) << config.geterror();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WritePlate(c.input, c.type, c.top, c.label);
    const std::string ext = fs::path(c.input).extension().string();
    std::vector<std::string> options = c.options;
    for (std::string& o : options) o = o == "@" ? P("studio.ocio") : o;
    std::map<std::string, std::string> env = c.env;
    for (auto& [key, value] : env) value = value == "@" ? P("studio.ocio") : value;
    const auto run = [&](std::vector<std::string> args) {
      args.insert(args.end(), options.begin(), options.end());
      return Tool(args, env);
    };

    // Zero amounts: the input's values, bit for bit.
    const Outcome zero = run({"render", "-i", P(c.input), "-o", P("zero" + ext)});
    ASSERT_EQ(zero.status, 0) << zero.err;
    const std::vector<float> in = Values(Load(P(c.input)));
    const std::vector<float> kept = Values(Load(P("zero" + ext)));
    ASSERT_EQ(kept.size(), in.size());
    EXPECT_EQ(std::memcmp(kept.data(), in.data(), in.size() * sizeof(float)), 0);

    std::vector<std::string> args = {"render", "-i", P(c.input), "-o", P("out" + ext)};
    args.insert(args.end(), amounts.begin(), amounts.end());
    const Outcome rendered = run(args);
    ASSERT_EQ(rendered.status, 0) << rendered.err;
    const OIIO::ImageBuf out = Load(P("out" + ext));
    EXPECT_EQ(out.spec().get_string_attribute("oiio:ColorSpace"),
              ext == ".png" ? c.space : "Linear");  // OpenEXR's reader names its own
    if (ext == ".exr") {
      EXPECT_NE(rendered.err.find("cannot carry that name"), std::string::npos) << rendered.err;
    }

    // The converted frame as the plug-in gets it, rendered by the tool as an
    // 8-bit file, whose bytes are the plug-in's.
    OIIO::ImageBuf converted =
        IBA::colorconvert(Load(P(c.input)), c.space, c.effect, false, "", "", &config);
    ASSERT_FALSE(converted.has_error()) << converted.geterror();
    converted.set_write_format(OIIO::TypeDesc::UINT8);
    ASSERT_TRUE(converted.write(P("q.png")));
    std::vector<std::string> plain = {"render", "-i", P("q.png"), "-o", P("r.png")};
    plain.insert(plain.end(), amounts.begin(), amounts.end());
    const Outcome eight = Tool(plain);
    ASSERT_EQ(eight.status, 0) << eight.err;
    const std::vector<float> q = Values(Load(P("q.png")));
    const std::vector<float> r = Values(Load(P("r.png")));
    const std::vector<float> stored = Values(out);
    // What the rule gives, computed here: the change added in the effect's
    // space and converted back, for the pixels the render changed.
    std::vector<float> moved = Values(converted);
    std::vector<uint8_t> touched(moved.size() / 3, 0);
    for (size_t ch = 0; ch < moved.size(); ++ch) {
      const float step = float(std::lround((r[ch] - q[ch]) * 255.0f));
      if (step != 0) touched[ch / 3] = 1;
      moved[ch] += step / 255.0f;
    }
    OIIO::ImageBuf back(converted.spec());
    back.set_pixels(back.roi(), OIIO::TypeFloat, moved.data());
    const std::vector<float> expected =
        Values(IBA::colorconvert(back, c.effect, c.space, false, "", "", &config));
    ASSERT_EQ(stored.size(), expected.size());
    // A float file holds the result as computed; a 16-bit one within its step.
    const double slack = ext == ".png" ? 0.5 / 65535 + 1e-6 : 0.0;
    size_t wrong = 0, changed = 0, bright_kept = 0;
    for (size_t ch = 0; ch < stored.size(); ++ch) {
      if (!touched[ch / 3]) {
        wrong += stored[ch] != in[ch];
        bright_kept += in[ch] > 1.0f;
        continue;
      }
      changed += ch % 3 == 0;
      // Integers hold 0 to 1 only.
      const double want =
          ext == ".png" ? std::clamp(double(expected[ch]), 0.0, 1.0) : double(expected[ch]);
      if (std::abs(stored[ch] - want) > slack + 1e-6 * std::max(1.0, std::abs(want))) {
        if (++wrong <= 3) ADD_FAILURE() << "value " << ch << ": " << stored[ch] << ", not " << want;
      }
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_GT(changed, touched.size() / 4);  // the effect did reach the plate
    if (c.top > 1.0f) {
      EXPECT_GT(bright_kept, 0u);
      float most = 0;
      for (float v : stored) most = std::max(most, v);
      EXPECT_GT(most, 2.0f);
    }
  }
}

TEST_F(ColourSpaces, NamesAndConfigsAreChecked) {
  WritePlate("in.exr", OIIO::TypeDesc::HALF, 1.5f);
  std::string no_srgb = kConfig;
  no_srgb.erase(no_srgb.find("  - !<ColorSpace>\n    name: sRGB"));
  std::ofstream(P("no-srgb.ocio")) << no_srgb;
  struct Case {
    std::vector<std::string> options;
    std::map<std::string, std::string> env;
    std::string message;
  };
  const std::string config = P("studio.ocio");
  const std::vector<Case> cases = {
      {{"--colorspace", "ACEScg"}, {}, "other colour spaces by name need an OpenColorIO config"},
      {{"--colorspace", "nope", "--ocio-config", config},
       {},
       "--colorspace: the OpenColorIO config '" + config +
           "' has no colour space 'nope' (auto, linear, srgb, raw or one of its: lin_rec709, "
           "ACEScg, display22, sRGB)"},
      {{"--effect-space", "display22"},
       {},
       "--effect-space: 'display22' needs an OpenColorIO config"},
      {{"--effect-space", "nope"}, {{"OCIO", config}}, "has no colour space 'nope'"},
      {{"--colorspace", "ACEScg", "--ocio-config", P("no-srgb.ocio")},
       {},
       "has no colour space 'sRGB'; name the display space the effect works in"},
      {{"--ocio-config", P("missing.ocio")},
       {},
       "--ocio-config: '" + P("missing.ocio") + "' is not an OpenColorIO config"},
      {{}, {{"OCIO", P("missing.ocio")}}, "$OCIO: '" + P("missing.ocio") + "'"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"render", "-i", P("in.exr"), "-o", P("out.exr")};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const Outcome run = Tool(args, c.env);
    EXPECT_EQ(run.status, 2) << c.message;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(P("out.exr"))) << c.message;
  }
  // The tool's own names still work with a config, and an sRGB file read as
  // the config's sRGB goes to JPEG, read as sRGB, without a word.
  const Outcome builtin = Tool({"render", "-i", P("in.exr"), "-o", P("out.exr"), "--colorspace",
                                "srgb", "--hue", "20", "--ocio-config", config});
  EXPECT_EQ(builtin.status, 0) << builtin.err;
  WritePlate("srgb.png", OIIO::TypeDesc::UINT8, 1.0f, "sRGB");
  const Outcome labelled = Tool(
      {"render", "-i", P("srgb.png"), "-o", P("out.jpg"), "--hue", "20", "--ocio-config", config});
  EXPECT_EQ(labelled.status, 0) << labelled.err;
  EXPECT_EQ(labelled.err, "");
}

}  // namespace

#endif  // SPECKWELL_HAVE_OIIO
