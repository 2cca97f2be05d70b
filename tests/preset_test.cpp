// Presets through the built tool: --save-preset then --preset renders the
// command line's bytes, options given override the file's values, and a bad
// file is refused in one line naming the file and the key.
#ifdef SPECKWELL_HAVE_OIIO

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/tool_run.h"

namespace fs = std::filesystem;

namespace {

using speckwell::test::Outcome;
using speckwell::test::Slurp;

const fs::path kInput = fs::path(SPECKWELL_TEST_DATA) / "conformance" / "in" / "a-64x48.png";

std::vector<std::string> With(std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

class PresetTest : public speckwell::test::ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    fs::copy_file(kInput, P("in.png"));
  }

  // Pixels differing between two images, as ImageMagick reads them.
  std::string MagickDifference(const std::string& a, const std::string& b) {
    speckwell::test::Launch launch;
    launch.program = "compare";
    launch.args = {"-metric", "AE", a, b, "null:"};
    const Outcome run = speckwell::test::RunBounded(launch, dir_, std::chrono::seconds(60));
    EXPECT_LE(run.status, 1) << "ImageMagick's compare failed: " << run.err;
    return run.err;
  }

  void WritePreset(const std::string& name, const std::string& text) {
    std::ofstream(P(name)) << text;
  }
};

// Each look saved from its command line renders, from the preset alone, the
// command line's bytes: stills of several kinds and variants, and a sequence
// whose phase steps from a later frame.
TEST_F(PresetTest, SavedPresetRendersTheCommandLinesBytes) {
  const std::vector<std::vector<std::string>> looks = {
      {"--noise", "smooth", "--hue", "20", "--lightness", "12.5", "--phase", "33.3"},
      {"--noise", "grain", "--saturation", "40", "--grain-size", "2.5", "--variant", "fixed"},
      {"--noise", "7", "--hue", "0.1", "--lightness", "999.99", "--phase", "-1234.56789"},
      {"--noise", "cubic", "--hue", "30", "--phase-step", "7.25", "--phase-frame", "1001"},
  };
  // What no look renders: every look's frames differ from it.
  Ok({"render", "-i", P("in.png"), "-o", P("plain.png")});
  for (size_t i = 0; i < looks.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string tag = std::to_string(i);
    const std::string preset = P("look" + tag + ".json");
    const std::vector<std::string> frames = {"--frames", "1000-1002"};
    const bool sequence = i == 3;
    const std::string direct = P("direct" + tag + (sequence ? ".####.png" : ".png"));
    const std::string from_preset = P("preset" + tag + (sequence ? ".####.png" : ".png"));
    std::vector<std::string> args = With({"render", "-i", P("in.png"), "-o", direct}, looks[i]);
    if (sequence) args = With(args, frames);
    Ok(With(args, {"--save-preset", preset}));
    const nlohmann::json saved = nlohmann::json::parse(Slurp(preset));
    EXPECT_EQ(saved.at("preset_version"), 1);
    EXPECT_EQ(saved.size(), 10u) << saved.dump();

    args = {"render", "-i", P("in.png"), "-o", from_preset, "--preset", preset};
    if (sequence) args = With(args, frames);
    Ok(args);
    const std::vector<std::string> names =
        sequence ? std::vector<std::string>{"1000", "1001", "1002"} : std::vector<std::string>{""};
    for (const std::string& frame : names) {
      const auto name = [&](std::string pattern) {
        if (sequence) pattern.replace(pattern.find("####"), 4, frame);
        return pattern;
      };
      const std::string bytes = Slurp(name(direct));
      ASSERT_FALSE(bytes.empty()) << name(direct);
      EXPECT_EQ(Slurp(name(from_preset)), bytes) << name(from_preset);
      EXPECT_EQ(MagickDifference(name(direct), name(from_preset)), "0");
      EXPECT_NE(MagickDifference(name(from_preset), P("plain.png")), "0");
    }
  }
}

// An option given overrides the preset's value, also when it gives the
// option's default; the preset fills in everything else.
TEST_F(PresetTest, OptionsGivenOverrideThePreset) {
  WritePreset(
      "look.json",
      R"({"noise": "smooth", "hue": 20, "lightness": 30, "phase": 45, "variant": "fixed"})");
  struct Case {
    std::vector<std::string> overrides;  // beside --preset
    std::vector<std::string> same_as;    // the whole look on the command line
  };
  const std::vector<Case> cases = {
      {{"--hue", "5"},
       {"--noise", "smooth", "--hue", "5", "--lightness", "30", "--phase", "45", "--variant",
        "fixed"}},
      {{"--hue", "0", "--noise", "uniform"},
       {"--noise", "uniform", "--hue", "0", "--lightness", "30", "--phase", "45", "--variant",
        "fixed"}},
      {{"--variant=float", "--phase", "0"},
       {"--noise", "smooth", "--hue", "20", "--lightness", "30"}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string a = P("a" + std::to_string(i) + ".png");
    const std::string b = P("b" + std::to_string(i) + ".png");
    Ok(With({"render", "-i", P("in.png"), "-o", a, "--preset", P("look.json")},
            cases[i].overrides));
    Ok(With({"render", "-i", P("in.png"), "-o", b}, cases[i].same_as));
    ASSERT_FALSE(Slurp(b).empty());
    EXPECT_EQ(Slurp(a), Slurp(b));
  }
  // The overrides made a difference: the preset alone renders other bytes.
  Ok({"render", "-i", P("in.png"), "-o", P("plain.png"), "--preset", P("look.json")});
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_NE(Slurp(P("plain.png")), Slurp(P("a" + std::to_string(i) + ".png"))) << i;
  // Saved again with an override: the file holds the run's values.
  Ok({"render", "-i", P("in.png"), "-o", P("c.png"), "--preset", P("look.json"), "--hue", "7",
      "--save-preset", P("look2.json")});
  const nlohmann::json saved = nlohmann::json::parse(Slurp(P("look2.json")));
  EXPECT_EQ(saved.at("hue"), 7.0);
  EXPECT_EQ(saved.at("lightness"), 30.0);
  EXPECT_EQ(saved.at("noise"), "smooth");
  EXPECT_EQ(saved.at("variant"), "fixed");
}

// A file that is no preset is refused in one line that names the file and
// the key, with the exit status of a bad option (or 1 when the file cannot be
// read), and nothing is written.
TEST_F(PresetTest, BadPresetsAreRefusedInOneLineNamingFileAndKey) {
  fs::create_directory(P("folder.json"));
  std::ofstream(P("big.json")) << "{\"hue\": " << std::string(2 << 20, ' ') << "1}";
  struct Case {
    std::string text;  // the file's text; empty: the file named is used as it is
    std::string file;
    int status;
    std::string message;  // after "speckwell: --preset '<file>'"
  };
  const std::vector<Case> cases = {
      {R"({"hue_amount": 20})", "p.json", 2,
       ": unknown key 'hue_amount' (a preset holds noise, variant, hue,"},
      {R"({"hue": "20"})", "p.json", 2, ": hue: expected a number, not a string"},
      {R"({"lightness": true})", "p.json", 2, ": lightness: expected a number, not true or false"},
      {R"({"saturation": 1000.5})", "p.json", 2, ": saturation: 1000.5 is out of range 0 to 1000"},
      {R"({"grain_size": -1})", "p.json", 2, ": grain_size: -1 is out of range 0 to 10"},
      {R"({"noise": "fuzzy"})", "p.json", 2, ": noise: unknown kind 'fuzzy'"},
      {R"({"noise": 8})", "p.json", 2, ": noise: unknown kind '8'"},
      {R"({"noise": 2.5})", "p.json", 2, ": noise: expected a kind's name or its mode value"},
      {R"({"variant": "double"})", "p.json", 2, ": variant: unknown variant 'double'"},
      {R"({"phase": 40000})", "p.json", 2, ": phase: 40000 degrees is outside what the Noise"},
      {R"({"phase_step": null})", "p.json", 2, ": phase_step: expected a number, not null"},
      {R"({"phase_frame": 1.5})", "p.json", 2, ": phase_frame: expected a whole number, not 1.5"},
      {R"({"phase_frame": 3000000000})", "p.json", 2,
       ": phase_frame: 3000000000 is outside the 32-bit frame numbers"},
      {R"({"phase_frame": "1"})", "p.json", 2,
       ": phase_frame: expected a whole number, not a string"},
      {R"({"preset_version": 2})", "p.json", 2, ": preset_version: 2 is not a version"},
      {R"({"preset_version": [1]})", "p.json", 2, ": preset_version: an array is not a version"},
      {R"([1, 2])", "p.json", 2, ": expected a JSON object of preset values, not an array"},
      {R"({"hue": 20,})", "p.json", 2, " is not JSON: "},
      {"", "big.json", 2, " is larger than a preset can be"},
      {"", "missing.json", 1, " cannot be read: No such file or directory"},
      {"", "folder.json", 1, " is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + c.file);
    if (!c.text.empty()) WritePreset(c.file, c.text);
    const Outcome run =
        Cli({"render", "-i", P("in.png"), "-o", P("out.png"), "--preset", P(c.file)});
    EXPECT_EQ(run.status, c.status);
    const std::string head = "speckwell: --preset '" + P(c.file) + "'";
    EXPECT_EQ(run.err.rfind(head + c.message, 0), 0u) << run.err;
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
    EXPECT_FALSE(fs::exists(P("out.png")));
  }
}

// --save-preset writes only values that render, atomically, and a folder
// that does not exist is a failure, not a silent loss.
TEST_F(PresetTest, SavePresetRefusesWhatCannotBeSaved) {
  const Outcome bad = Cli({"render", "-i", P("in.png"), "-o", P("out.png"), "--hue", "1001",
                           "--save-preset", P("look.json")});
  EXPECT_EQ(bad.status, 2) << bad.err;
  EXPECT_FALSE(fs::exists(P("look.json")));
  const Outcome nowhere = Cli({"render", "-i", P("in.png"), "-o", P("out.png"), "--hue", "10",
                               "--save-preset", P("no/look.json")});
  EXPECT_EQ(nowhere.status, 1) << nowhere.err;
  EXPECT_NE(nowhere.err.find("look.json"), std::string::npos) << nowhere.err;
  EXPECT_FALSE(fs::exists(P("out.png")));
  // Over an existing preset: replaced whole, no temporary file left.
  WritePreset("look.json", R"({"hue": 1})");
  Ok({"render", "-i", P("in.png"), "-o", P("out.png"), "--preset", P("look.json"), "--lightness",
      "5", "--save-preset", P("look.json")});
  const nlohmann::json saved = nlohmann::json::parse(Slurp(P("look.json")));
  EXPECT_EQ(saved.at("hue"), 1.0);
  EXPECT_EQ(saved.at("lightness"), 5.0);
  for (const auto& entry : fs::directory_iterator(dir_))
    EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path();
}

}  // namespace

#endif  // SPECKWELL_HAVE_OIIO
