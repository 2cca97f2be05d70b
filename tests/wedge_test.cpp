// speckwell wedge through the built tool: every cell of the sheet is
// render's output for that cell's values, the JSON says where each cell is
// and what it holds, and bad values fail in one line with nothing written.
#ifdef SPECKWELL_HAVE_OIIO

#include <OpenImageIO/imagebuf.h>
#include <OpenImageIO/imagebufalgo.h>
#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/tool_run.h"

namespace fs = std::filesystem;

namespace {

using nlohmann::json;
using speckwell::test::Launch;
using speckwell::test::Outcome;
using speckwell::test::Slurp;

const fs::path kConformance = fs::path(SPECKWELL_TEST_DATA) / "conformance";
constexpr std::chrono::seconds kProgramLimit{60};

// Pixels as stored, every channel as float: exact for 8 and 16 bits and half.
struct Pixels {
  int w = 0, h = 0, c = 0;
  std::vector<float> values;
  bool operator==(const Pixels&) const = default;
};

Pixels Read(const fs::path& path) {
  OIIO::ImageSpec config;
  config.attribute("oiio:UnassociatedAlpha", 1);
  auto in = OIIO::ImageInput::open(path.string(), &config);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path << ": " << OIIO::geterror();
    return {};
  }
  const OIIO::ImageSpec& spec = in->spec();
  Pixels p{spec.width, spec.height, spec.nchannels, {}};
  p.values.resize(size_t(p.w) * size_t(p.h) * size_t(p.c));
  EXPECT_TRUE(in->read_image(0, 0, 0, p.c, OIIO::TypeDesc::FLOAT, p.values.data()));
  return p;
}

Pixels Crop(const Pixels& image, int x0, int y0, int w, int h) {
  Pixels out{w, h, image.c, {}};
  for (int y = y0; y < y0 + h; ++y) {
    const auto row = image.values.begin() + (ptrdiff_t(y) * image.w + x0) * image.c;
    out.values.insert(out.values.end(), row, row + ptrdiff_t(w) * image.c);
  }
  return out;
}

// A deeper file made from the 8-bit test plate.
void Convert(const fs::path& from, const fs::path& to, OIIO::TypeDesc type) {
  OIIO::ImageBuf source(from.string());
  ASSERT_TRUE(source.read(0, 0, true, OIIO::TypeDesc::FLOAT)) << source.geterror();
  ASSERT_TRUE(source.write(to.string(), type)) << source.geterror();
}

class WedgeTest : public speckwell::test::ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    input_ = dir_ / "in.png";
    fs::copy_file(kConformance / "in" / "a-64x48.png", input_);
  }

  Outcome Run(const std::string& program, const std::vector<std::string>& args) {
    Launch launch;
    launch.program = program;
    launch.args = args;
    launch.cwd = dir_;
    return speckwell::test::RunBounded(launch, dir_, kProgramLimit);
  }

  // ImageMagick's own reading of a region of `file` (the whole file without
  // a geometry), as 16-bit RGBA; empty, with a failure, when it cannot.
  std::string WithImageMagick(const std::string& file, const std::string& geometry = "") {
    const std::string convert = "/usr/bin/convert";
    if (!fs::exists(convert)) {
      ADD_FAILURE() << "ImageMagick's convert is needed to read the sheet independently";
      return "";
    }
    const std::string raw = file + (geometry.empty() ? "" : "-" + geometry) + ".rgba";
    std::vector<std::string> args = {file};
    if (!geometry.empty()) args.insert(args.end(), {"-crop", geometry, "+repage"});
    args.insert(args.end(), {"-depth", "16", "rgba:" + raw});
    const Outcome run = Run(convert, args);
    EXPECT_EQ(run.status, 0) << run.err;
    return run.status == 0 ? Slurp(dir_ / raw) : "";
  }

  // Runs the wedge with --json and renders every cell with render's own
  // options for it, from the same input: each cell of the sheet (unscaled)
  // must be that render's pixels. `render_args` are what render needs
  // beyond the cell's values (a frame, the phase step).
  json CheckEveryCellIsRender(const std::vector<std::string>& wedge_args,
                              const std::vector<std::string>& render_args,
                              const std::string& render_output, const std::string& sheet,
                              const std::string& rendered_name) {
    std::vector<std::string> args = {"wedge", "-o",     P(sheet),       "--cell-size",
                                     "0",     "--json", P("cells.json")};
    args.insert(args.end(), wedge_args.begin(), wedge_args.end());
    const Outcome run = Cli(args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");
    if (run.status != 0) return {};
    const json doc = json::parse(Slurp(dir_ / "cells.json"));
    EXPECT_GE(doc["cells"].size(), 2u);
    const Pixels whole = Read(P(sheet));
    EXPECT_EQ(whole.w, doc["width"].get<int>());
    EXPECT_EQ(whole.h, doc["height"].get<int>());
    for (const json& cell : doc["cells"]) {
      SCOPED_TRACE(cell.dump());
      std::vector<std::string> render = {"render", "-o", P(render_output)};
      render.insert(render.end(), render_args.begin(), render_args.end());
      for (const json& word : cell["options"]) render.push_back(word.get<std::string>());
      const Outcome rendered = Cli(render);
      EXPECT_EQ(rendered.status, 0) << rendered.err;
      const Pixels expected = Read(P(rendered_name));
      const Pixels got = Crop(whole, cell["x"], cell["y"], cell["width"], cell["height"]);
      EXPECT_EQ(expected.w, got.w);
      EXPECT_EQ(expected.h, got.h);
      EXPECT_TRUE(got == expected) << "the cell differs from render's output";
    }
    return doc;
  }

  fs::path input_;
};

// The main road, with ImageMagick as the second reader: a 3 x 2 grid of hue
// and lightness over the user's plate, each cell render's bytes.
TEST_F(WedgeTest, EveryCellIsRendersOutputForItsValues) {
  const json doc = CheckEveryCellIsRender(
      {"-i", input_.string(), "--noise", "smooth", "--hue", "0,10,20", "--lightness", "0,25"},
      {"-i", input_.string()}, "cell.png", "sheet.png", "cell.png");
  ASSERT_EQ(doc["cells"].size(), 6u);
  for (const json& cell : doc["cells"]) {
    SCOPED_TRACE(cell.dump());
    std::vector<std::string> render = {"render", "-i", input_.string(), "-o", P("cell.png")};
    for (const json& word : cell["options"]) render.push_back(word.get<std::string>());
    ASSERT_EQ(Cli(render).status, 0);
    const std::string geometry =
        std::to_string(cell["width"].get<int>()) + "x" + std::to_string(cell["height"].get<int>()) +
        "+" + std::to_string(cell["x"].get<int>()) + "+" + std::to_string(cell["y"].get<int>());
    const std::string in_sheet = WithImageMagick("sheet.png", geometry);
    EXPECT_FALSE(in_sheet.empty());
    EXPECT_TRUE(in_sheet == WithImageMagick("cell.png")) << "ImageMagick sees another cell";
  }
}

// Kinds and variants (each variant on its own effect instances), a fixed
// Grain Size, several cells at once; a frame of a sequence with the phase
// step; a half-float plate, whose sheet keeps its type.
TEST_F(WedgeTest, EveryCellIsRenderAcrossKindsVariantsFramesAndDepths) {
  CheckEveryCellIsRender(
      {"-i", input_.string(), "--noise", "uniform,grain,cubic", "--variant", "float,fixed", "--hue",
       "30", "--lightness", "20", "--grain-size", "2", "-j", "3"},
      {"-i", input_.string()}, "cell.png", "sheet.png", "cell.png");

  // Frame 2 is another picture than frame 1: the wedge reads the frame asked for.
  fs::copy_file(kConformance / "in" / "c-32x24.png", dir_ / "seq.0001.png");
  fs::copy_file(input_, dir_ / "seq.0002.png");
  const json frame =
      CheckEveryCellIsRender({"-i", P("seq.####.png"), "--frame", "2", "--noise", "linear", "--hue",
                              "40", "--phase", "0,45", "--phase-step", "30", "--phase-frame", "1"},
                             {"-i", P("seq.####.png")}, "cell.png", "frame.png", "cell.png");
  EXPECT_EQ(frame["frame"], 2);

  Convert(input_, dir_ / "in.exr", OIIO::TypeDesc::HALF);
  CheckEveryCellIsRender({"-i", P("in.exr"), "--lightness", "0,40", "--saturation", "30"},
                         {"-i", P("in.exr")}, "cell.exr", "sheet.exr", "cell.exr");
  OIIO::ImageBuf sheet(P("sheet.exr"));
  ASSERT_TRUE(sheet.init_spec(P("sheet.exr"), 0, 0));
  EXPECT_EQ(sheet.spec().format, OIIO::TypeDesc::HALF);
}

// The cells in order, the first list along the rows, each labelled with the
// values that vary; --json - prints the same document on standard output.
TEST_F(WedgeTest, JsonListsTheCellsAndTheirPlaces) {
  const Outcome run = Cli({"wedge", "-i", input_.string(), "-o", P("sheet.png"), "--hue", "5,15",
                           "--lightness", "0,10,20", "--phase", "90", "--json", "-"});
  ASSERT_EQ(run.status, 0) << run.err;
  const json doc = json::parse(run.out);
  EXPECT_EQ(doc["columns"], 2);
  EXPECT_EQ(doc["rows"], 3);
  EXPECT_EQ(doc["varied"], json::parse(R"([{"option": "--hue", "values": [5.0, 15.0]},
                                            {"option": "--lightness", "values": [0.0, 10.0, 20.0]}])"));
  ASSERT_EQ(doc["cells"].size(), 6u);
  for (int i = 0; i < 6; ++i) {
    const json& cell = doc["cells"][size_t(i)];
    SCOPED_TRACE(cell.dump());
    const double hue = i % 2 == 0 ? 5.0 : 15.0;
    const double lightness = 10.0 * (i / 2);
    EXPECT_EQ(cell["column"], i % 2);
    EXPECT_EQ(cell["row"], i / 2);
    EXPECT_EQ(cell["values"]["hue"], hue);
    EXPECT_EQ(cell["values"]["lightness"], lightness);
    EXPECT_EQ(cell["values"]["phase"], 90.0);
    EXPECT_EQ(cell["values"]["noise"], "uniform");
    EXPECT_EQ(cell["label"], json::array({"hue " + std::to_string(int(hue)),
                                          "lightness " + std::to_string(int(lightness))}));
  }
  // Cells of a row share their top, a column its left; they do not overlap.
  const json& first = doc["cells"][0];
  EXPECT_EQ(doc["cells"][1]["y"], first["y"]);
  EXPECT_EQ(doc["cells"][2]["x"], first["x"]);
  EXPECT_GE(doc["cells"][1]["x"].get<int>(), first["x"].get<int>() + first["width"].get<int>());
  EXPECT_GE(doc["cells"][2]["y"].get<int>(), first["y"].get<int>() + first["height"].get<int>());
}

// A plate larger than --cell-size gives cells of that longer side, the
// other in proportion; the sheet ImageMagick reads is the size the JSON
// gives. A smaller plate is never enlarged.
TEST_F(WedgeTest, CellsAreScaledDownToTheCellSize) {
  const Outcome run = Cli({"wedge", "-i", input_.string(), "-o", P("small.png"), "--cell-size",
                           "32", "--hue", "0,50", "--json", "-"});
  ASSERT_EQ(run.status, 0) << run.err;
  const json doc = json::parse(run.out);
  EXPECT_EQ(doc["cells"][0]["width"], 32);
  EXPECT_EQ(doc["cells"][0]["height"], 24);
  const std::string pixels = WithImageMagick("small.png");
  EXPECT_EQ(pixels.size(), size_t(doc["width"].get<int>()) * doc["height"].get<int>() * 4 * 2);

  const Outcome full =
      Cli({"wedge", "-i", input_.string(), "-o", P("full.png"), "--hue", "0,50", "--json", "-"});
  ASSERT_EQ(full.status, 0) << full.err;
  const json unscaled = json::parse(full.out);
  EXPECT_EQ(unscaled["cells"][0]["width"], 64);
  EXPECT_EQ(unscaled["cells"][0]["height"], 48);
}

// Each refusal is one line naming the option, before anything is written.
TEST_F(WedgeTest, BadValuesFailInOneLineAndWriteNothing) {
  const std::string in = input_.string();
  struct Case {
    std::vector<std::string> args;
    std::string error;
    int status = 2;  // a usage error; 1: the run cannot be done
  };
  const std::vector<Case> cases = {
      {{"-i", in, "--noise", "uniform,sparkly"},
       "--noise: unknown kind 'sparkly' (uniform, squared, grain, linear, smooth, cubic, coarse "
       "or 1 to 7)"},
      {{"-i", in, "--hue", "0,1,2,3,4,5,6,7,8,9,10", "--lightness", "0,1,2,3,4,5,6,7,8,9"},
       "--hue, --lightness: 11 x 10 = 110 cells, more than the 100 a wedge holds; give fewer "
       "values"},
      {{"-i", in, "--variant", "float,wide"}, "--variant: unknown variant 'wide' (float or fixed)"},
      {{"-i", in, "--saturation", "10,1001"}, "--saturation: 1001 is out of range 0 to 1000"},
      {{"-i", P("seq.####.png")},
       "-i: '" + P("seq.####.png") +
           "' names a sequence; choose the frame to wedge with --frame N"},
      {{"-i", in, "--json", in}, "--json: '" + in + "' is the input (-i)"},
      {{"-i", in, "--cell-size", "-1"}, "--cell-size: -1 is below 0"},
      // The sample's 192x128 cells kept and the sheet leave no room for a cell rendering.
      {{"--hue", "0,50", "--max-memory", "1M"},
       "-o: a sheet of 2 cells of 192x128 needs 2 MB beside 2 MB for a cell rendering, more than "
       "the memory budget of 1 MB (--max-memory); give a smaller --cell-size or fewer values",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    std::vector<std::string> args = {"wedge", "-o", P("sheet.png")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome run = Cli(args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err, "speckwell: " + c.error + "\n");
    EXPECT_FALSE(fs::exists(P("sheet.png")));
  }
  EXPECT_EQ(Slurp(input_), Slurp(kConformance / "in" / "a-64x48.png")) << "the input was changed";
}

}  // namespace

#endif  // SPECKWELL_HAVE_OIIO
