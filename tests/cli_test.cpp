// The speckwell tool, tested through the built executable: files in, files
// out, exit codes and messages, as a user or a render farm sees them.
#ifdef SPECKWELL_HAVE_OIIO

#include <OpenImageIO/imageio.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/tool_run.h"

namespace fs = std::filesystem;

namespace {

// Runs the command-line tool as a separate process on images in a scratch folder and judges it by
// exit status, printed text and the files it leaves. Images go through OpenImageIO into a plain
// 8-bit buffer, so results can be cropped, counted and compared byte for byte. Most tests render
// the same look by two routes, such as whole frame against tile or sequence against still, and
// expect equal pixels; others compare with stored conformance images or fixed messages. The
// fixture puts a fresh copy of a 64x48 input beside the outputs, which lets a test overwrite files
// or compare folder listings freely.
const fs::path kConformance = fs::path(SPECKWELL_TEST_DATA) / "conformance";

using speckwell::test::Finish;
using speckwell::test::Outcome;
using speckwell::test::Slurp;

// What the tool says of a Grain Size that kind 1 (Uniform) or 2 (Squared) ignores.
std::string GrainSizeNote(int kind) {
  return std::string("--grain-size: the ") + (kind == 1 ? "uniform" : "squared") +
         " kind does not use the Grain Size; it changes nothing";
}
// Starts the tool with stdout and stderr going to files in `dir`.
pid_t Start(const std::vector<std::string>& args, const fs::path& dir) {
  return speckwell::test::StartTool(args, dir);
}

// An 8-bit image as stored: channels interleaved, alpha unassociated.
struct Img {
  // The buffer holds w * h * c bytes, row after row with no padding. A default image is 0x0 with
  // no bytes, which is what Read gives back on failure.
  int w = 0, h = 0, c = 0;
  std::vector<uint8_t> px;
  // Compares size and channel count as well as bytes, so an RGB image never equals an RGBA one of
  // the same picture.
  bool operator==(const Img&) const = default;
  const uint8_t* at(int x, int y) const {
    // No bounds check: x and y must lie inside the image. In a 64-wide RGBA image, pixel (1, 2)
    // starts at byte (2 * 64 + 1) * 4 = 516.
    return &px[(size_t(y) * size_t(w) + size_t(x)) * size_t(c)];
  }
};

// Reads one subimage as 8-bit whatever depth the file stores. A failure is recorded without
// stopping the test, and the caller goes on with an empty image.
Img Read(const fs::path& path, int subimage = 0) {
  OIIO::ImageSpec config;
  // Without this hint OpenImageIO multiplies colour by alpha on reading, and the colour bytes of
  // transparent pixels could not be compared.
  config.attribute("oiio:UnassociatedAlpha", 1);
  auto in = OIIO::ImageInput::open(path.string(), &config);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path << ": " << OIIO::geterror();
    return {};
  }
  // A newly opened file already stands at subimage 0, so only later ones need a seek.
  if (subimage > 0 && !in->seek_subimage(subimage, 0)) {
    ADD_FAILURE() << path << " has no subimage " << subimage;
    return {};
  }
  Img img{in->spec().width, in->spec().height, in->spec().nchannels, {}};
  // The buffer must have its full size before the read, which writes straight into it.
  img.px.resize(size_t(img.w) * size_t(img.h) * size_t(img.c));
  EXPECT_TRUE(in->read_image(subimage, 0, 0, img.c, OIIO::TypeDesc::UINT8, img.px.data()));
  return img;
}

// Returns 0 for a file that cannot be opened, so a missing animation fails a count check instead
// of crashing.
int Subimages(const fs::path& path) {
  auto in = OIIO::ImageInput::open(path.string());
  if (!in) return 0;
  // Ends up as the first index that cannot be reached: with six frames, 0 to 5 succeed, 6 fails
  // and the count is 6.
  int n = 0;
  while (in->seek_subimage(n, 0)) ++n;
  return n;
}

// Returns void because the ASSERT macros need it. A failed assertion leaves only this function;
// the calling test goes on. The format is the depth stored in the file, while the pixels handed in
// are 8-bit.
void Write(const fs::path& path, const Img& img, OIIO::TypeDesc format = OIIO::TypeDesc::UINT8) {
  auto out = OIIO::ImageOutput::create(path.string());
  ASSERT_TRUE(out) << path;
  OIIO::ImageSpec image_spec(img.w, img.h, img.c, format);
  // Matches the hint in Read: the buffer holds unassociated colour, and the library must not take
  // it as already multiplied by alpha.
  image_spec.attribute("oiio:UnassociatedAlpha", 1);
  ASSERT_TRUE(out->open(path.string(), image_spec));
  // The type here describes the buffer, and the library converts to the file's depth. For 16 bits
  // a byte v becomes 257 * v, which reads back as exactly v.
  ASSERT_TRUE(out->write_image(OIIO::TypeDesc::UINT8, img.px.data()));
  // Closing is checked too, since a writer may put out its last data only then.
  ASSERT_TRUE(out->close());
}

// The rectangle must lie wholly inside the source. Rows are copied one at a time because those of
// the crop are not adjacent in the source.
Img Crop(const Img& img, int x0, int y0, int w, int h) {
  Img out{w, h, img.c, {}};
  for (int y = 0; y < h; ++y) {
    const uint8_t* row = img.at(x0, y0 + y);
    out.px.insert(out.px.end(), row, row + size_t(w) * size_t(img.c));
  }
  return out;
}

// Number of bytes that differ.
size_t Diff(const Img& a, const Img& b) {
  // Images of different shape count as maximally different. This fails a check for 0, but it
  // satisfies a check that merely wants some difference.
  if (a.w != b.w || a.h != b.h || a.c != b.c) return SIZE_MAX;
  size_t n = 0;
  for (size_t i = 0; i < a.px.size(); ++i) n += a.px[i] != b.px[i];
  return n;
}

class CliTest : public speckwell::test::ToolTest {
 protected:
  void SetUp() override {
    // The base class goes first, because the lines below already need the scratch folder.
    ToolTest::SetUp();
    input_ = dir_ / "in.png";
    // A copy, so that a test which names the input as its own output cannot touch the conformance
    // data.
    fs::copy_file(kConformance / "in" / "a-64x48.png", input_);
  }

  // Names directly inside the scratch folder, without descending into subfolders. Being a sorted
  // set, two listings compare equal whatever order the file system reports.
  std::set<std::string> Files() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_))
      names.insert(entry.path().filename().string());
    return names;
  }

  fs::path input_;
};

// Every conformance case that a command line can express (the frame at the
// layer's full resolution) renders through the tool to exactly the expected
// bytes: the file's bytes pass through unchanged, the amounts reach both
// variants as they should, and --tile/--frame-size set the origin and frame.
TEST_F(CliTest, RendersTheConformanceCasesExactly) {
  std::ifstream cases(kConformance / "cases.tsv");
  std::string line;
  std::getline(cases, line);  // header
  int checked = 0;
  while (std::getline(cases, line)) {
    std::vector<std::string> f;
    std::stringstream fields(line);
    for (std::string field; std::getline(fields, field, '\t');) f.push_back(field);
    ASSERT_EQ(f.size(), 15u) << line;
    if (f[13] != "1/1") continue;
    const bool fixed = f[3] == "fixed";
    std::vector<std::string> args = {"render", "-i",         (kConformance / f[1]).string(),
                                     "-o",     P("out.png"), "--noise",
                                     f[2],     "--variant",  f[3]};
    const char* amounts[3] = {"--hue", "--lightness", "--saturation"};
    for (int i = 0; i < 3; ++i) {
      // The fixed variant takes percent; this percent gives back the raw value.
      std::ostringstream percent;
      percent.precision(17);
      if (fixed) percent << std::stod(f[4 + size_t(i)]) * 100.0 / 65536.0;
      args.insert(args.end(), {amounts[i], fixed ? percent.str() : f[4 + size_t(i)]});
    }
    std::ostringstream grain, phase;
    grain.precision(17);
    phase.precision(17);
    grain << std::stod(f[7]) / 65536.0;
    phase << std::stod(f[8]) / 65536.0;
    args.insert(args.end(), {"--grain-size", grain.str(), "--phase=" + phase.str(),
                             "--tile=" + std::to_string(-std::stoi(f[9])) + "," +
                                 std::to_string(-std::stoi(f[10])),
                             "--frame-size", f[11] + "," + f[12]});
    // Uniform and Squared (kinds 1 and 2) do not use the Grain Size.
    if (std::stoi(f[2]) <= 2 && std::stod(f[7]) != 65536.0) {
      OkWithNotes(args, {GrainSizeNote(std::stoi(f[2]))});
    } else {
      Ok(args);
    }
    EXPECT_EQ(Diff(Read(P("out.png")), Read(kConformance / f[14])), 0u) << f[0];
    ++checked;
  }
  EXPECT_EQ(checked, 28);
}

// With all amounts 0 the plug-in lets the host copy the layer: the output
// holds the input's bytes, transparent pixels included, in the input's
// channel count and bit depth.
TEST_F(CliTest, ZeroAmountsWriteTheInputBytes) {
  const Img rgba = Read(input_);
  Img rgb{rgba.w, rgba.h, 3, {}};
  // Steps over whole RGBA pixels and copies the half-open range of three colour bytes, which drops
  // the alpha. This relies on the input having four channels.
  for (size_t i = 0; i < rgba.px.size(); i += 4)
    rgb.px.insert(rgb.px.end(), &rgba.px[i], &rgba.px[i + 3]);
  Write(P("rgb.tif"), rgb);
  struct Case {
    std::string in, out;
    Img expected;
  };
  // One input with alpha and one without, in two file formats, so a tool that added or dropped a
  // channel would fail the full comparison.
  for (const Case& c :
       {Case{input_.string(), P("copy.png"), rgba}, Case{P("rgb.tif"), P("copy.tif"), rgb}}) {
    // No amount is given, so this also pins the defaults: naming a kind alone must not change the
    // picture.
    Ok({"render", "-i", c.in, "-o", c.out, "--noise", "smooth"});
    EXPECT_EQ(Read(c.out), c.expected) << c.out;
  }

  // Other depths are kept; --depth 8 gives 8 bits.
  Write(P("deep.png"), rgb, OIIO::TypeDesc::UINT16);
  Ok({"render", "-i", P("deep.png"), "-o", P("deep-out.png")});
  // Read reduces both files to 8 bits, so this proves only the values. The stored depth needs the
  // separate look at the file's spec below.
  EXPECT_EQ(Read(P("deep-out.png")), rgb);
  EXPECT_EQ(OIIO::ImageInput::open(P("deep-out.png"))->spec().format, OIIO::TypeDesc::UINT16);
  Ok({"render", "-i", P("deep.png"), "-o", P("deep-8.png"), "--depth", "8"});
  EXPECT_EQ(Read(P("deep-8.png")), rgb);
  EXPECT_EQ(OIIO::ImageInput::open(P("deep-8.png"))->spec().format, OIIO::TypeDesc::UINT8);
}

// Frame k of a sequence gets the phase --phase + k x --phase-step, so frames
// differ, and frame k is the same whether rendered in the whole range, alone,
// in a chunk, in a stepped range or as a still with that phase.
TEST_F(CliTest, SequenceFramesDependOnTheFrameNumberOnly) {
  // clang-format off
  const std::vector<std::string> common = {
      "-i", input_.string(), "--noise", "cubic",        "--hue", "20", "--lightness",
      "30", "--phase",       "10",      "--phase-step", "30"};
  // Puts the command in front and the shared look behind, so the runs differ only in output
  // pattern and frame list.
  const auto render = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "render");
    args.insert(args.end(), common.begin(), common.end());
    Ok(args);
  };
  // clang-format on
  render({"-o", P("all.####.png"), "--frames", "1-5"});
  render({"-o", P("alone.%04d.png"), "--frames", "4"});
  render({"-o", P("chunk.#.png"), "--frames", "3-4"});
  render({"-o", P("odd.%d.png"), "--frames", "1-5x2"});
  // Bypasses the helper because the shared look brings its own --phase and --phase-step.
  Ok({"render", "-i", input_.string(), "--noise", "cubic", "--hue", "20", "--lightness", "30",
      "--phase", "130", "-o", P("still.png")});  // 10 + 4 x 30

  // Frame k sits at index k - 1, so all[3] below is frame 4.
  std::vector<Img> all;
  for (int k = 1; k <= 5; ++k) all.push_back(Read(P("all.000" + std::to_string(k) + ".png")));
  for (size_t i = 0; i < all.size(); ++i) {
    for (size_t j = i + 1; j < all.size(); ++j)
      EXPECT_GT(Diff(all[i], all[j]), 0u) << i << " " << j;
  }
  EXPECT_EQ(Read(P("alone.0004.png")), all[3]);
  EXPECT_EQ(Read(P("chunk.3.png")), all[2]);
  EXPECT_EQ(Read(P("chunk.4.png")), all[3]);
  EXPECT_EQ(Read(P("still.png")), all[3]);
  EXPECT_EQ(Read(P("odd.1.png")), all[0]);
  EXPECT_EQ(Read(P("odd.5.png")), all[4]);
  // The stepped range must skip frame 2, and the plain range must include both its ends and
  // nothing beyond them.
  EXPECT_FALSE(fs::exists(P("odd.2.png")));
  EXPECT_FALSE(fs::exists(P("all.0000.png")));
  EXPECT_FALSE(fs::exists(P("all.0006.png")));
}

// An input pattern reads frame k's own file for frame k.
TEST_F(CliTest, InputPatternReadsEachFramesFile) {
  fs::copy_file(kConformance / "in" / "a-64x48.png", P("src.0007.png"));
  // Frame 8's input is itself a noisy render, so the two source files differ and reading the wrong
  // one for a frame would show.
  Ok({"render", "-o", P("src.0008.png"), "--noise", "linear", "--hue", "50", "-i",
      input_.string()});
  Ok({"render", "-i", P("src.####.png"), "-o", P("dst.####.png"), "--frames", "7-8", "--noise",
      "squared", "--saturation", "40", "--phase-step", "45"});
  for (int k : {7, 8}) {
    // The reference is a still with the phase written out. No --phase was given to the sequence,
    // so it counts from 0: 7 * 45 = 315 and 8 * 45 = 360 degrees.
    Ok({"render", "-i", P("src.000" + std::to_string(k) + ".png"), "-o", P("ref.png"), "--noise",
        "squared", "--saturation", "40", "--phase", std::to_string(45 * k)});
    EXPECT_EQ(Read(P("dst.000" + std::to_string(k) + ".png")), Read(P("ref.png"))) << k;
  }
}

// An output ending in .gif with --frames is one animated GIF, one subimage per
// frame, each close to the frame written as PNG (GIF has a 256-colour palette).
TEST_F(CliTest, WritesAnAnimatedGif) {
  // The built-in sample (no -i): smooth ramps that a palette can hold.
  const std::vector<std::string> common = {"--noise",     "smooth", "--hue",        "10",
                                           "--lightness", "10",     "--phase-step", "40",
                                           "--frames",    "0-5"};
  std::vector<std::string> gif = {"render", "-o", P("anim.gif")};
  std::vector<std::string> png = {"render", "-o", P("f.#.png")};
  gif.insert(gif.end(), common.begin(), common.end());
  png.insert(png.end(), common.begin(), common.end());
  // Run directly rather than through Ok because the message is wanted too: the run must succeed
  // and still say that the alpha is lost.
  const Outcome run = Cli(gif);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("without alpha"), std::string::npos) << run.err;
  Ok(png);
  // Stops the test on a wrong count, as the loop below reads subimages 0 to 5.
  ASSERT_EQ(Subimages(P("anim.gif")), 6);
  // Mean colour error of GIF subimage g against PNG frame p.
  const auto error = [&](const Img& g, const Img& p) {
    // Averages the absolute difference over three colour channels, in 8-bit levels. Each image is
    // indexed with its own channel count, so RGB can be set against RGBA, but the sizes must
    // agree, which is asserted before the first use.
    double sum = 0;
    for (int y = 0; y < p.h; ++y) {
      for (int x = 0; x < p.w; ++x) {
        for (int ch = 0; ch < 3; ++ch) sum += std::abs(int(g.at(x, y)[ch]) - int(p.at(x, y)[ch]));
      }
    }
    return sum / (p.w * p.h * 3);
  };
  std::vector<Img> gifs, pngs;
  for (int k = 0; k < 6; ++k) {
    gifs.push_back(Read(P("anim.gif"), k));
    pngs.push_back(Read(P("f." + std::to_string(k) + ".png")));
    ASSERT_EQ(gifs[k].w, pngs[k].w);
    ASSERT_EQ(gifs[k].h, pngs[k].h);
  }
  // The palette is dithered, so pixels are near, not equal; each subimage is
  // nearest to its own frame.
  for (int k = 0; k < 6; ++k) {
    const double own = error(gifs[k], pngs[k]);
    EXPECT_LT(own, 12.0) << "frame " << k;
    for (int j = 0; j < 6; ++j) {
      if (j != k) {
        // The absolute limit alone would accept frames in the wrong order; being closer to its own
        // PNG than to the other five ties each subimage to its place.
        EXPECT_LT(own, error(gifs[k], pngs[j])) << "frame " << k << " against " << j;
      }
    }
  }
}

// A tile rendered with --tile and --frame-size gets exactly the pixels that
// the same part of the whole frame gets, in every kind. The Grain kind with a
// grain size above 0 is compared away from the blur's radius (3 x grain).
TEST_F(CliTest, TileEqualsTheSamePartOfTheWholeFrame) {
  const Img whole_in = Read(input_);
  // The tile covers columns 17 to 46 and rows 9 to 30, strictly inside the 64x48 frame, so all
  // four of its edges have neighbours in the whole image.
  constexpr int kX = 17, kY = 9, kW = 30, kH = 22;
  Write(P("tile-in.png"), Crop(whole_in, kX, kY, kW, kH));
  struct Case {
    std::string kind, grain;
    int margin;
  };
  // The margin is the border left out of the comparison. Grain size 1.5 gives a radius of 4.5,
  // rounded up to 5; near the tile's edge the blur lacks the pixels that the whole frame has.
  const std::vector<Case> cases = {{"uniform", "1", 0}, {"squared", "1", 0},  {"grain", "0", 0},
                                   {"grain", "1.5", 5}, {"linear", "1.5", 0}, {"smooth", "0.5", 0},
                                   {"cubic", "2", 0},   {"coarse", "1", 0}};
  for (const Case& c : cases) {
    const std::vector<std::string> look = {"--noise",      c.kind, "--grain-size", c.grain,
                                           "--hue",        "40",   "--lightness",  "35",
                                           "--saturation", "60",   "--phase",      "77.5"};
    std::vector<std::string> whole = {"render", "-i", input_.string(), "-o", P("whole.png")};
    std::vector<std::string> tile = {"render",
                                     "-i",
                                     P("tile-in.png"),
                                     "-o",
                                     P("tile.png"),
                                     "--tile",
                                     std::to_string(kX) + "," + std::to_string(kY),
                                     "--frame-size",
                                     "64,48"};
    whole.insert(whole.end(), look.begin(), look.end());
    tile.insert(tile.end(), look.begin(), look.end());
    Ok(whole);
    Ok(tile);
    const int m = c.margin;
    // With margin 5 this compares 20x12 pixels, starting at (22, 14) in the whole frame and at (5,
    // 5) in the tile.
    const Img expected = Crop(Read(P("whole.png")), kX + m, kY + m, kW - 2 * m, kH - 2 * m);
    const Img got = Crop(Read(P("tile.png")), m, m, kW - 2 * m, kH - 2 * m);
    EXPECT_EQ(Diff(got, expected), 0u) << c.kind << " grain " << c.grain;
    // Makes sure noise was applied at all; two plain copies of the input would pass the comparison
    // above.
    EXPECT_GT(Diff(Read(P("tile.png")), Read(P("tile-in.png"))), 0u) << c.kind;
  }
}

// --proxy N/D renders the input resized to N/D and tells the plug-in the full
// frame and the factor: at 1/2 with grain size 2 every kind gives what the
// reduced image gets at full resolution with grain size 1.
TEST_F(CliTest, ProxyRendersTheReducedFrameAsAtFullSize) {
  Ok({"render", "-i", input_.string(), "-o", P("half-in.png"), "--proxy", "1/2"});
  const Img half = Read(P("half-in.png"));
  EXPECT_EQ(half.w, 32);
  EXPECT_EQ(half.h, 24);
  for (int kind = 1; kind <= 7; ++kind) {
    const std::vector<std::string> look = {
        "--noise", std::to_string(kind), "--hue", "25",      "--lightness",
        "40",      "--saturation",       "40",    "--phase", "200"};
    std::vector<std::string> proxy = {"render",  "-i",  input_.string(), "-o", P("proxy.png"),
                                      "--proxy", "1/2", "--grain-size",  "2"};
    std::vector<std::string> full = {"render",       "-i", P("half-in.png"), "-o", P("full.png"),
                                     "--grain-size", "1"};
    std::vector<std::string> other = {"render",       "-i", P("half-in.png"), "-o", P("other.png"),
                                      "--grain-size", "2"};
    for (auto* args : {&proxy, &full, &other}) args->insert(args->end(), look.begin(), look.end());
    if (kind <= 2) {
      OkWithNotes(proxy, {GrainSizeNote(kind)});
    } else {
      Ok(proxy);
    }
    Ok(full);
    EXPECT_EQ(Diff(Read(P("proxy.png")), Read(P("full.png"))), 0u) << "kind " << kind;
    if (kind >= 3) {  // the kinds that use the grain size: the factor matters
      Ok(other);
      EXPECT_GT(Diff(Read(P("proxy.png")), Read(P("other.png"))), 0u) << "kind " << kind;
    }
  }
  // The forms users type: a fraction is the same N/D, and WxH the same W,H.
  for (const char* proxy : {"0.5", ".5", "0.50", "2/4"}) {
    Ok({"render", "-i", input_.string(), "-o", P("typed.png"), "--proxy", proxy, "--noise", "cubic",
        "--hue", "25"});
    Ok({"render", "-i", input_.string(), "-o", P("half.png"), "--proxy", "1/2", "--noise", "cubic",
        "--hue", "25"});
    EXPECT_EQ(Read(P("typed.png")), Read(P("half.png"))) << proxy;
  }
  Ok({"render", "-i", input_.string(), "-o", P("wxh.png"), "--frame-size", "80x60", "--noise",
      "cubic", "--hue", "25"});
  Ok({"render", "-i", input_.string(), "-o", P("comma.png"), "--frame-size", "80,60", "--noise",
      "cubic", "--hue", "25"});
  EXPECT_EQ(Read(P("wxh.png")), Read(P("comma.png")));
  fs::copy_file(kConformance / "in" / "b-37x23.png", P("odd.png"));
  Ok({"render", "-i", P("odd.png"), "-o", P("third.png"), "--proxy", "1/3", "--noise", "coarse",
      "--hue", "10"});
  const Img third = Read(P("third.png"));
  EXPECT_EQ(third.w, 12);
  EXPECT_EQ(third.h, 7);
}

// --skip-existing leaves existing frames alone and renders the missing ones.
TEST_F(CliTest, SkipExistingRendersOnlyMissingFrames) {
  // clang-format off
  const std::vector<std::string> args = {
      "render",  "-i",    input_.string(), "-o", P("s.####.png"), "--frames", "1-3",
      "--noise", "grain", "--hue",         "30", "--phase-step",  "60"};
  Ok(args);
  const Img frame3 = Read(P("s.0003.png"));
  fs::remove(P("s.0003.png"));
  // Replaces frame 2 with the plain input as a marker. A second render would put noise back into
  // it, so an unchanged marker proves the frame was skipped.
  fs::copy_file(input_, P("s.0002.png"), fs::copy_options::overwrite_existing);
  std::vector<std::string> resume = args;
  resume.push_back("--skip-existing");
  Ok(resume);
  EXPECT_EQ(Read(P("s.0002.png")), Read(input_));  // left alone
  EXPECT_EQ(Read(P("s.0003.png")), frame3);        // rendered again, the same
}

// Every error: one line naming the option or file, exit 2 for the command
// line and 1 for the rest, and no output file (nor temporary file) left.
TEST_F(CliTest, ErrorsGiveOneLineAnExitCodeAndNoOutput) {
  std::ofstream(P("garbage.png")) << "not an image";
  const std::string in = input_.string();
  const std::string out = P("out.png");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  // clang-format on
  // clang-format off
  const std::vector<Case> cases = {
      {{"render", "-i", P("missing.png"), "-o", out}, 1, "missing.png' does not exist"},
      {{"render", "-i", P("garbage.png"), "-o", out}, 1, "garbage.png' cannot be read"},
      {{"render", "-i", in, "-o", out, "--noise", "fuzzy"}, 2, "--noise: unknown kind 'fuzzy'"},
      {{"render", "-i", in, "-o", out, "--hue", "1000.5"},
       2,
       "--hue: 1000.5 is out of range 0 to 1000"},
      {{"render", "-i", in, "-o", out, "--lightness=-1"}, 2, "--lightness: -1 is out of range"},
      {{"render", "-i", in, "-o", out, "--saturation", "lots"}, 2, "--saturation"},
      {{"render", "-i", in, "-o", out, "--hue", "nan"}, 2, "--hue: nan is out of range"},
      {{"render", "-i", in, "-o", out, "--grain-size", "10.5"},
       2,
       "--grain-size: 10.5 is out of range 0 to 10"},
      {{"render", "-i", in, "-o", out, "--phase", "32768"}, 2, "--phase: 32768 degrees is outside"},
      {{"render", "-i", in, "-o", P("o.####.png"), "--frames", "1-3", "--phase-step", "16000"},
       2,
       "--phase-step: frame 3 would get the phase 48000 degrees"},
      {{"render", "-i", in, "-o", P("o.####.png"), "--frames", "1-99999999999"},
       2,
       "--frames: '1-99999999999' has 99999999999, too large for a frame number"},
      {{"render", "-i", in, "-o", P("o.####.png"), "--frames", "1,,3"},
       2,
       "--frames: '1,,3' is not a frame list (expected items N, A-B or A-BxS"},
      {{"render", "-i", in, "-o", P("o.####.png"), "--frames", "1001-1100", "--phase-step", "30"},
       2,
       "frame 1100 would get the phase 33000 degrees, outside what the Noise Phase control "
       "holds (-32768 to 32767.99998); --phase-frame 1001 counts the steps from the first frame"},
      {{"render", "-i", in, "-o", P("o.####.png"), "--frames", "1-2000000,5"},
       2,
       "--frames: '1-2000000,5' has items that overlap and 2000001 frames; overlapping items may "
       "hold at most 1048576"},
      {{"render", "-i", in, "-o", out, "--threads=-1"}, 2, "--threads: -1 is below 0"},
      {{"render", "-i", in, "-o", P("o.####.png"), "--frames", "1", "--missing", "hold-on"},
       2,
       "--missing"},
      {{"render", "-i", in, "-o", P("o.####.png"), "--frames", "1-x"},
       2,
       "--frames: '1-x' is not a frame range"},
      {{"render", "-i", in, "-o", P("o.####.png"), "--frames", "1-4x0"},
       2,
       "--frames: '1-4x0' has a step below 1"},
      {{"render", "-i", in, "-o", P("o.%s.png"), "--frames", "1-2"},
       2,
       "-o: '" + P("o.%s.png") + "' has a '%'"},
      {{"render", "-i", in, "-o", P("o.##.#.png"), "--frames", "1-2"},
       2,
       "more than one frame number field"},
      {{"render", "-i", in, "-o", out, "--frames", "1-2"}, 2, "has no frame number field"},
      {{"render", "-i", P("in.####.png"), "-o", out},
       2,
       "-i: '" + P("in.####.png") + "' names a sequence"},
      {{"render", "-i", P("in.####.png"), "-o", P("o.####.png"), "--frames", "1"},
       1,
       "in.0001.png' (frame 1) does not exist"},
      {{"render", "-i", in, "-o", in}, 2, "is the input file; refusing to write onto it"},
      {{"render", "-i", in, "-o", P("no/such/folder/out.png")},
       1,
       "-o: folder '" + P("no/such/folder") + "' does not exist"},
      {{"render", "-i", in, "-o", P("out.xyz")}, 2, "out.xyz': no image format"},
      {{"render", "-i", in, "-o", out, "--tile", "3"}, 2, "--tile: '3' is not X,Y"},
      {{"render", "-i", in, "-o", out, "--tile", "640,0"},
       2,
       "--tile: needs --frame-size, the W,H of the whole frame"},
      {{"render", "-i", in, "-o", out, "--tile", "640,0", "--frame-size", "640,360"},
       2,
       "--tile: the 64x48 input at 640,0 lies outside the 640x360 frame"},
      {{"render", "-i", in, "-o", out, "--tile=-64,-10", "--frame-size", "640,360"},
       2,
       "--tile: the 64x48 input at -64,-10 lies outside"},
      {{"render", "-i", in, "-o", out, "--frame-size", "32,48"},
       2,
       "--frame-size: the 32x48 frame is smaller than the 64x48 input"},
      {{"render", "-i", in, "-o", out, "--proxy", "3/2"}, 2, "--proxy: '3/2' is not a reduction"},
      {{"render", "-i", in, "-o", out, "--proxy", "1.5"}, 2, "--proxy: '1.5' is not a reduction"},
      {{"render", "-i", in, "-o", out, "--proxy", "0"}, 2, "--proxy: '0' is not a reduction"},
      {{"render", "-i", in, "-o", out, "--proxy", "half"},
       2,
       "--proxy: 'half' is not N/D (two whole numbers, e.g. 1/2) or a fraction (0.5)"},
      {{"render", "-i", in, "-o", out, "--proxy", "0.0000000001"}, 2, "is not N/D"},
      {{"render", "-i", in, "-o", out, "--frame-size", "80X60"},
       2,
       "--frame-size: '80X60' is not W,H or WxH (two whole numbers)"},
      {{"render", "-i", in, "-o", out, "--proxy", "1/2", "--tile", "0,0"},
       2,
       "--proxy: cannot be combined with --tile"},
      {{"render", "-i", in, "-o", out, "--proxy", "1/65"},
       2,
       "--proxy: 1/65 of a 64x48 input leaves no pixels"},
      {{"render", "-i", in, "-o", out, "--variant", "double"},
       2,
       "--variant: unknown variant 'double'"},
      {{"render", "-i", in, "-o", out, "--bogus"}, 2, "--bogus"},
      {{"render", "-i", in}, 2, "--output is required"},
      {{"bogus", "-i", in}, 2, "unknown command 'bogus'"},
      {{"--plugin", P("nothing.so"), "render", "-i", in, "-o", out}, 1, "nothing.so"},
      {{"render", "-i", in, "-o", out, "--host-fault", "copy=7"},
       1,
       "render of '" + out + "' failed: plug-in error 7"},
      {{"render", "-i", in, "-o", out, "--host-fault", "grain=9", "--noise", "grain", "--hue", "5"},
       1,
       "plug-in error 9"},
      {{"render", "-i", in, "-o", out, "--host-fault", "strings=5"},
       1,
       "Speckwell could not be initialized."},
  };
  // clang-format on
  const std::set<std::string> before = Files();
  const std::string input_bytes = Slurp(input_);
  for (const Case& c : cases) {
    std::string command;
    for (const std::string& a : c.args) command += a + " ";
    const Outcome run = Cli(c.args);
    EXPECT_EQ(run.status, c.status) << command << "\n" << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << command << "\n" << run.err;
    EXPECT_EQ(run.err.rfind("speckwell: ", 0), 0u) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(Files(), before) << command;
  }
  EXPECT_EQ(Slurp(input_), input_bytes);

  // A failed render does not replace a good existing output.
  Ok({"render", "-i", in, "-o", out, "--hue", "10"});
  const std::string good = Slurp(out);
  const Outcome failed = Cli({"render", "-i", in, "-o", out, "--host-fault", "copy=7"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(Slurp(out), good);
}

// An interrupted sequence leaves only complete frames and no temporary files.
TEST_F(CliTest, InterruptLeavesNoPartialFiles) {
  // A larger picture and 200 frames give the signal time to arrive while rendering is under way.
  // The varying bytes also keep the image from being one flat colour.
  Img big{512, 512, 4, {}};
  for (int i = 0; i < 512 * 512; ++i)
    big.px.insert(big.px.end(), {uint8_t(i), uint8_t(i >> 9), uint8_t(i >> 3), 255});
  Write(P("big.png"), big);
  const pid_t pid = Start({"render", "-i", P("big.png"), "-o", P("b.####.png"), "--frames", "1-200",
                           "--noise", "cubic", "--hue", "20", "--phase-step", "3", "--jobs", "2"},
                          dir_);
  // Wait for the first complete frame, then interrupt mid-sequence.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // With two jobs either of the first two frames may be finished first, so both are watched. The
  // deadline keeps a tool that writes nothing from hanging the test.
  while (!fs::exists(P("b.0001.png")) && !fs::exists(P("b.0002.png")) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(pid, SIGTERM);
  const Outcome run = Finish(pid, dir_);
  // The shell's convention for death by signal: SIGTERM is 15, so the status is 143.
  EXPECT_EQ(run.status, 128 + SIGTERM) << run.err;
  EXPECT_NE(run.err.find("interrupted"), std::string::npos) << run.err;
  int complete = 0;
  for (const std::string& name : Files()) {
    // A leading dot marks a temporary file here; the frames themselves start with "b.", a prefix
    // that big.png does not share.
    EXPECT_NE(name[0], '.') << "left behind: " << name;
    if (name.rfind("b.", 0) != 0) continue;
    // Read records a failure for a file that will not decode, so a cut-off frame is caught here as
    // well as by the width.
    const Img frame = Read(P(name));
    EXPECT_EQ(frame.w, 512) << name;
    ++complete;
  }
  EXPECT_GT(complete, 0);
  // Fewer than 200 frames shows that the signal stopped the sequence midway instead of arriving
  // after the work was done.
  EXPECT_LT(complete, 200);
}

// describe --json gives both variants with their six controls, the about text
// and the kinds that enable Grain Size; the plain form names the same.
TEST_F(CliTest, DescribeJsonParsesBack) {
  const Outcome run = Cli({"describe", "--json"});
  ASSERT_EQ(run.status, 0) << run.err;
  // Malformed output throws here, which fails the test.
  const nlohmann::json doc = nlohmann::json::parse(run.out);
  ASSERT_EQ(doc["variants"].size(), 2u);
  // Looked up by match name, so the order in which the variants are listed does not matter.
  std::map<std::string, nlohmann::json> by_match;
  for (const auto& v : doc["variants"]) by_match[v["match_name"].get<std::string>()] = v;
  // Needed before the lookups below, because operator[] on a map would silently add an empty entry
  // for a missing name.
  ASSERT_TRUE(by_match.count("ZOLT Speckwell") && by_match.count("ZOLT Speckwell2"));
  const auto& fixed = by_match["ZOLT Speckwell"];
  const auto& floating = by_match["ZOLT Speckwell2"];
  EXPECT_EQ(fixed["entry_point"], "FilterMain");
  EXPECT_EQ(floating["entry_point"], "main_new");
  for (const auto* v : {&fixed, &floating}) {
    const auto& controls = (*v)["controls"];
    ASSERT_EQ(controls.size(), 6u);
    std::vector<std::string> names;
    for (const auto& c : controls) names.push_back(c["name"].get<std::string>());
    // The order counts as well as the names: the checks below reach the controls by position, 1
    // being Hue, 4 Grain Size and 5 Noise Phase.
    EXPECT_EQ(names, (std::vector<std::string>{"Noise", "Hue", "Lightness", "Saturation",
                                               "Grain Size", "Noise Phase"}));
    EXPECT_EQ(controls[0]["choices"], (nlohmann::json{"Uniform", "Squared", "Grain"}));
    EXPECT_EQ(controls[4]["type"], "fixed slider");
    EXPECT_EQ(controls[4]["default"], 1.0);
    EXPECT_EQ(controls[4]["valid_max"], 10.0);
    EXPECT_EQ(controls[5]["type"], "angle");
    EXPECT_FALSE((*v)["about"].get<std::string>().empty());
    EXPECT_EQ((*v)["grain_size_enabled_kinds"],
              (nlohmann::json{"grain", "linear", "smooth", "cubic", "coarse"}));
  }
  // The two variants state the same range in different units: 10.0 in the fixed one is 1000
  // percent in the floating one, and the slider ends of 1.0 and 100.0 agree in the same way.
  EXPECT_EQ(fixed["controls"][1]["type"], "fixed slider");
  EXPECT_EQ(fixed["controls"][1]["valid_max"], 10.0);
  EXPECT_EQ(fixed["controls"][1]["slider_max"], 1.0);
  EXPECT_EQ(floating["controls"][1]["type"], "float slider");
  EXPECT_EQ(floating["controls"][1]["valid_max"], 1000.0);
  EXPECT_EQ(floating["controls"][1]["slider_max"], 100.0);

  const Outcome text = Cli({"describe"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("\"ZOLT Speckwell\""), std::string::npos);
  EXPECT_NE(text.out.find("\"ZOLT Speckwell2\""), std::string::npos);
  EXPECT_NE(text.out.find("Grain Size enabled for: grain linear smooth cubic coarse"),
            std::string::npos);
}

// What a command prints must reach standard output: on a full disk each
// command that prints ends in exit 1 with one line, not a silent success.
// The demo's files are written all the same; only their paths were lost.
TEST_F(CliTest, StandardOutputThatCannotBeWrittenIsExitOneWithOneLine) {
  const std::vector<std::vector<std::string>> commands = {
      {"describe"}, {"describe", "--json"}, {"--version"}, {"--help"}, {"demo", "-o", P("demo")}};
  const fs::path err = dir_ / ".full.err";
  fs::create_directory(P("demo"));  // so that the demo has no note to make
  for (const std::vector<std::string>& args : commands) {
    SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
    speckwell::test::Launch launch;
    launch.program = SPECKWELL_CLI_PATH;
    launch.args = args;
    const int status = speckwell::test::WaitBounded(
        speckwell::test::Start(launch, "/dev/full", err), std::chrono::seconds(120));
    const std::string said = Slurp(err);
    EXPECT_EQ(status, 1) << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_EQ(said.rfind("speckwell: standard output cannot be written", 0), 0u) << said;
  }
  EXPECT_TRUE(fs::is_regular_file(P("demo") + "/phase.gif"));
}

// demo writes a contact sheet of all seven kinds and the phase GIF, and
// prints their paths.
TEST_F(CliTest, DemoWritesTheContactSheetAndGif) {
  const Outcome run = Cli({"demo", "-o", P("demo")});
  ASSERT_EQ(run.status, 0) << run.err;
  // The whole of stdout must be these two lines, so a script can take the paths from it directly.
  EXPECT_EQ(run.out, P("demo") + "/contact-sheet.png\n" + P("demo") + "/phase.gif\n");
  const Img sheet = Read(P("demo/contact-sheet.png"));
  // Seven kinds fit a grid of four by two. The strict comparison asks for more than the bare
  // 768x256 pixels of such a grid without fixing the exact layout.
  EXPECT_GT(sheet.w, 4 * 192);
  EXPECT_GT(sheet.h, 2 * 128);
  EXPECT_GT(Subimages(P("demo/phase.gif")), 10);
}

}  // namespace

#endif  // SPECKWELL_HAVE_OIIO
