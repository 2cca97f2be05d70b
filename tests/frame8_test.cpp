// The 8-bit road: the rule that sends a file down it, the row conversions
// between the file's channel order and the plug-in's, and the road's output
// against the plate path's for every 8-bit format, with and without alpha,
// reopened by OpenImageIO and by an independent reader.
#ifdef SPECKWELL_HAVE_OIIO

#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "plates/frame8_io.h"
#include "plates/image_io.h"
#include "plates/plate.h"
#include "plates/road.h"
#include "support/child_process.h"
#include "support/loaded_plugin.h"
#include "support/tool_run.h"
#include "tool/render_engine.h"

namespace fs = std::filesystem;

namespace plates = speckwell::plates;
namespace host = speckwell::host;
namespace test = speckwell::test;
using plates::PlateEncoding;
using plates::Road;
using plates::RoadInput;
using plates::RoadOutput;

namespace {

// ---- the rule ----

RoadInput Png8(bool alpha) {
  // Starts from a file that qualifies for the road, so a case has to change only the property it
  // tests. Straight alpha follows alpha: an RGB file claims none, and an RGBA file begins as
  // straight.
  RoadInput in;
  in.format = "png";
  in.eight_bit = true;
  in.rgb_names = true;
  in.alpha = alpha;
  in.straight_alpha = alpha;
  return in;
}

// Sets the format alone; depth, linear, layer and proxy keep their defaults, which the cases then
// change through out_with.
RoadOutput To(const char* format) {
  RoadOutput out;
  out.format = format;
  return out;
}

// Runs a table of input and output pairs through RoadFor and checks the chosen road against the
// stated reason. A new condition in the rule needs a row here that differs from a qualifying pair
// by that condition.
TEST(RoadRule, SendsOnlyBytePreservingFilesDownTheRoad) {
  struct Case {
    const char* what;
    RoadInput in;
    RoadOutput out;
    Road road;
  };
  // Takes the input by value, so a change touches a copy and no row can affect another.
  const auto with = [](RoadInput in, auto change) {
    change(in);
    return in;
  };
  const auto out_with = [](RoadOutput out, auto change) {
    change(out);
    return out;
  };
  // The rows mix both verdicts on purpose: alpha alone is fine for PNG, and WebP alone is fine for
  // RGB, but the two together go to the plate path. The input and output sides are varied
  // separately, so a failing row points at one condition.
  const Case cases[] = {
      {"png rgb to png", Png8(false), To("png"), Road::kFrame8},
      {"png rgba to png", Png8(true), To("png"), Road::kFrame8},
      {"png rgba to jpeg (alpha dropped)", Png8(true), To("jpeg"), Road::kFrame8},
      {"png to tiff", Png8(false), To("tiff"), Road::kFrame8},
      {"png to targa, bmp, gif, dpx", Png8(true), To("dpx"), Road::kFrame8},
      {"png rgb to webp", Png8(false), To("webp"), Road::kFrame8},
      {"png rgba to webp: linear-light alpha", Png8(true), To("webp"), Road::kPlate},
      {"png to openexr: half", Png8(false), To("openexr"), Road::kPlate},
      {"png to hdr", Png8(false), To("hdr"), Road::kPlate},
      {"png to an allowed format", Png8(false), To("sgi"), Road::kPlate},
      {"pnm input", with(Png8(false), [](RoadInput& i) { i.format = "pnm"; }), To("png"),
       Road::kPlate},
      {"16-bit input", with(Png8(false), [](RoadInput& i) { i.eight_bit = false; }), To("png"),
       Road::kPlate},
      {"gray input", with(Png8(false), [](RoadInput& i) { i.rgb_names = false; }), To("png"),
       Road::kPlate},
      {"associated alpha",
       with(Png8(true), [](RoadInput& i) { i.format = "tiff", i.straight_alpha = false; }),
       To("tiff"), Road::kPlate},
      {"straight tiff alpha", with(Png8(true), [](RoadInput& i) { i.format = "tiff"; }), To("png"),
       Road::kFrame8},
      {"several parts", with(Png8(false), [](RoadInput& i) { i.parts = 2; }), To("tiff"),
       Road::kPlate},
      {"tiled", with(Png8(false), [](RoadInput& i) { i.tiled = true; }), To("tiff"), Road::kPlate},
      {"movie", with(Png8(false), [](RoadInput& i) { i.movie = true; }), To("png"), Road::kPlate},
      {"deep", with(Png8(false), [](RoadInput& i) { i.deep = true; }), To("png"), Road::kPlate},
      {"--depth 16", Png8(false),
       out_with(To("png"), [](RoadOutput& o) { o.depth = OIIO::TypeUInt16; }), Road::kPlate},
      {"--depth 8", Png8(false),
       out_with(To("tiff"), [](RoadOutput& o) { o.depth = OIIO::TypeUInt8; }), Road::kFrame8},
      {"--colorspace linear", Png8(false),
       out_with(To("png"), [](RoadOutput& o) { o.linear = true; }), Road::kPlate},
      {"--layer", Png8(false), out_with(To("png"), [](RoadOutput& o) { o.layer = true; }),
       Road::kPlate},
      {"--proxy", Png8(false), out_with(To("png"), [](RoadOutput& o) { o.proxy = true; }),
       Road::kPlate},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // On a mismatch the rule's own reason is printed, which shows the condition that sent the file
    // off the road.
    EXPECT_EQ(plates::RoadFor(c.in, c.out), c.road) << plates::PlateReason(c.in, c.out);
    // Every file off the road says why.
    EXPECT_EQ(plates::PlateReason(c.in, c.out).empty(), c.road == Road::kFrame8);
  }
}

// ---- rows ----

TEST(RoadRows, ChannelOrderChangesBothWaysAndBack) {
  // The fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 random(7);
  for (const int channels : {3, 4}) {
    // Covers an empty row, where data() may be null, a single pixel, and lengths that leave a
    // remainder after blocks of 4, 8, 16 or 32 pixels.
    for (const size_t count : {size_t(0), size_t(1), size_t(7), size_t(33)}) {
      SCOPED_TRACE(std::to_string(channels) + " channels, " + std::to_string(count) + " pixels");
      std::vector<uint8_t> file(count * size_t(channels));
      for (uint8_t& b : file) b = uint8_t(random());
      // The frame is filled with known values first, so a field the conversion forgets to write
      // shows up: with three channels, a leftover alpha of 4 would fail the check for 255.
      std::vector<Pixel8> frame(count, Pixel8{1, 2, 3, 4});
      plates::PixelsToFrame(file.data(), channels, frame.data(), count);
      for (size_t i = 0; i < count; ++i) {
        const uint8_t* p = &file[i * size_t(channels)];
        EXPECT_EQ(frame[i].red, p[0]);
        EXPECT_EQ(frame[i].green, p[1]);
        EXPECT_EQ(frame[i].blue, p[2]);
        // A file without alpha must reach the plug-in as fully opaque.
        EXPECT_EQ(frame[i].alpha, channels == 4 ? p[3] : 255);
      }
      // With 3 channels and 7 pixels the row is 21 bytes, at 0 to 20. A conversion that stored
      // four bytes for the last pixel would write 18 to 21 and change the guard at 21.
      std::vector<uint8_t> back(count * size_t(channels) + 1, 0xA5);  // one guard byte
      plates::PixelsFromFrame(frame.data(), channels, back.data(), count);
      EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.end() - 1), file);
      EXPECT_EQ(back.back(), 0xA5);
    }
  }
}

// ---- the road against the plate path ----

constexpr int kWidth = 37;  // odd sizes: no row is a multiple of a vector
// 37 x 23 makes 851 pixels, enough for the alpha pattern in WriteInput to pass through every byte
// value.
constexpr int kHeight = 23;

// A w x h image with every alpha from 0 to 255 and colour in every channel.
void WriteInput(const fs::path& path, bool alpha, OIIO::TypeDesc type, bool straight) {
  const int channels = alpha ? 4 : 3;
  OIIO::ImageSpec spec(kWidth, kHeight, channels, type);
  // Tells the library that colour is not multiplied by alpha. Without the attribute it takes the
  // pixels as associated, which is the case the road turns down.
  if (alpha && straight) spec.attribute("oiio:UnassociatedAlpha", 1);
  std::vector<uint8_t> pixels;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const int i = y * kWidth + x;
      pixels.push_back(uint8_t(i * 7 + 3));
      pixels.push_back(uint8_t(x * 11 + y * 3));
      pixels.push_back(uint8_t(255 - i * 5));
      // Every ninth pixel is fully transparent and the one after it opaque; the others step by 13
      // and wrap. So i = 9 gives 0, i = 10 gives 255, i = 11 gives 143 and i = 20 gives 4.
      // Transparent pixels still carry colour, so a path that loses colour under zero alpha is
      // caught.
      if (alpha) pixels.push_back(uint8_t(i % 9 == 0 ? 0 : i % 9 == 1 ? 255 : i * 13));
    }
  }
  auto out = OIIO::ImageOutput::create(path.string());
  // The ASSERT macros need a function returning void, so a failure is recorded with the test and
  // not returned to the caller.
  ASSERT_TRUE(out) << OIIO::geterror();
  ASSERT_TRUE(out->open(path.string(), spec)) << out->geterror();
  // TypeUInt8 describes the buffer, not the file: the library converts to the type in the spec, so
  // the 16-bit case is written from these same bytes.
  ASSERT_TRUE(out->write_image(OIIO::TypeUInt8, pixels.data())) << out->geterror();
  ASSERT_TRUE(out->close()) << out->geterror();
}

// Pixels are interleaved and unpadded, image_pixels() times nchannels bytes, so two decoded files
// can be compared as whole vectors.
struct Decoded {
  OIIO::ImageSpec spec;
  std::vector<uint8_t> pixels;
};

// As stored: alpha not multiplied in on the way.
std::optional<Decoded> DecodeWithLibrary(const fs::path& path) {
  OIIO::ImageSpec config;
  config.attribute("oiio:UnassociatedAlpha", 1);
  auto in = OIIO::ImageInput::open(path.string(), &config);
  if (!in) return std::nullopt;
  Decoded d;
  d.spec = in->spec();
  d.pixels.resize(d.spec.image_pixels() * size_t(d.spec.nchannels));
  // Reads the first subimage at its top level with all its channels. A failed read gives an empty
  // optional, not a half-filled buffer.
  if (!in->read_image(0, 0, 0, d.spec.nchannels, OIIO::TypeUInt8, d.pixels.data())) {
    return std::nullopt;
  }
  return d;
}

class RoadFiles : public test::ToolTest {
 protected:
  // The file as raw 8-bit RGBA from a second reader: ffmpeg where ImageMagick
  // misreads the format (DPX rows, top-first Targa), ImageMagick otherwise.
  std::string Independent(const fs::path& file, const std::string& extension) {
    // Appends to the full file name, extension included, so the raw dumps of the road's file and
    // the plate path's file stay apart.
    const fs::path raw = dir_ / (file.filename().string() + ".rgba");
    test::Launch launch;
    // The first argument is the limit in seconds and the second the program that timeout starts,
    // which is why args[1] is the path tested for existence below. The order must hold in both
    // branches.
    launch.program = "/usr/bin/timeout";
    if (extension == "dpx" || extension == "tga") {
      launch.args = {"60", "/usr/bin/ffmpeg", "-v",       "error", "-y",        "-i", file.string(),
                     "-f", "rawvideo",        "-pix_fmt", "rgba",  raw.string()};
    } else {
      launch.args = {"60", "/usr/bin/convert",    file.string(), "-depth",
                     "8",  "RGBA:" + raw.string()};
    }
    // A missing reader fails the test and does not skip it, so the second opinion cannot drop out
    // unnoticed.
    if (!fs::exists(launch.args[1])) {
      ADD_FAILURE() << launch.args[1] << " is needed to read the files independently";
      return "";
    }
    // The outer limit of 90 seconds is longer than the 60 given to timeout, so a hung reader is
    // normally ended by timeout first.
    const test::Outcome run = test::RunBounded(launch, dir_, std::chrono::seconds(90));
    EXPECT_EQ(run.status, 0) << run.err;
    return test::Slurp(raw);
  }
};

// The first four fields are given in every case; the rest default to an 8-bit file with straight
// alpha and a uniform effect.
struct FileCase {
  const char* input;   // extension of the input
  const char* output;  // extension of the outputs
  bool alpha;
  bool road;  // the road is taken
  OIIO::TypeDesc type = OIIO::TypeUInt8;
  bool straight = true;  // for TIFF: alpha flagged unassociated
  PlateEncoding colorspace = PlateEncoding::kAuto;
  int32_t kind = MODE_UNIFORM;
  // Percent for the first amount; the other two are 0.75 and 0.5 of it, so 40 gives 40, 30 and 20.
  // Zero covers an effect with no amount.
  double amount = 40;
};

// The road writes what the plate path writes: the same frame to the plug-in,
// the same notes, header and pixels, in both readers; and for a lossless
// format, exactly the plug-in's bytes.
TEST_F(RoadFiles, GivesThePlatePathsPixelsForEveryEightBitFormat) {
  const FileCase cases[] = {
      {"png", "png", false, true},
      {"png", "png", true, true},
      {"png", "png", true, true, OIIO::TypeUInt8, true, PlateEncoding::kAuto, MODE_GRAIN},
      {"png", "png", true, true, OIIO::TypeUInt8, true, PlateEncoding::kSrgb, MODE_CUBIC},
      {"png", "png", true, true, OIIO::TypeUInt8, true, PlateEncoding::kRaw},
      {"png", "png", true, true, OIIO::TypeUInt8, true, PlateEncoding::kAuto, MODE_UNIFORM, 0},
      {"jpg", "jpg", false, true},
      {"png", "jpg", true, true},  // alpha dropped
      {"tif", "tif", false, true},
      {"tif", "tif", true, true},
      {"tif", "png", true, false, OIIO::TypeUInt8, false},  // associated alpha
      {"tga", "tga", false, true},
      {"tga", "tga", true, true},
      {"bmp", "bmp", false, true},
      {"bmp", "bmp", true, true},
      {"webp", "webp", false, true},
      {"png", "webp", true, false},  // linear-light alpha
      {"gif", "gif", false, false},  // the GIF reader reads every GIF as a movie
      {"png", "gif", false, true},
      {"png", "gif", true, true},
      {"dpx", "dpx", false, true},
      {"dpx", "dpx", true, true},
      {"png", "tif", true, true},
      {"png", "exr", true, false},
      {"png", "png", true, false, OIIO::TypeUInt16},
      {"png", "png", true, false, OIIO::TypeUInt8, true, PlateEncoding::kLinear},
  };
  // One renderer serves both paths and every case, so a difference in output comes from the
  // handling of the file and not from the plug-in's setup.
  speckwell::tool::Renderer renderer(test::Plugin(), test::kFloatVariant);
  int n = 0;
  for (const FileCase& c : cases) {
    const std::string label = std::string(c.input) + (c.alpha ? " rgba" : " rgb") + " " +
                              c.type.c_str() + " to " + c.output + ", case " + std::to_string(n);
    SCOPED_TRACE(label);
    const fs::path in = dir_ / ("in" + std::to_string(n) + "." + c.input);
    const fs::path road_out = dir_ / ("road" + std::to_string(n) + "." + c.output);
    const fs::path plate_out = dir_ / ("plate" + std::to_string(n) + "." + c.output);
    // Advances before any continue, so each case has its own file names and no output is read back
    // by a later case.
    ++n;
    WriteInput(in, c.alpha, c.type, c.straight);
    plates::PlateOptions options;
    options.colorspace = c.colorspace;
    host::ControlValues values;
    values.noise_type = c.kind;
    values.percent_amounts = {c.amount, c.amount * 0.75, c.amount * 0.5};
    values.phase = 30 << 16;

    // The plate path, as the tool took every file before the road.
    std::vector<std::string> plate_notes, road_notes;
    // The reference is built in order: read the plate, encode it to an 8-bit frame, render that,
    // apply the effect to the plate, then write. Cases that leave the road go through this as
    // well, before they are skipped.
    const plates::Plate plate = plates::ReadPlate(in, "-i", options);
    const plates::EncodedPlate encoded = plates::EncodePlate(plate);
    const host::Image8 plate_rendered =
        renderer.Render(values, plates::PlateGeometry(plate), encoded.frame);
    plates::WritePlate(plate_out, plate, plates::ApplyEffect(plate, encoded, plate_rendered),
                       options, {}, [&](const std::string& t) { plate_notes.push_back(t); });

    const RoadOutput output = plates::RoadOutputFor(road_out, options, false);
    const plates::RoadInputFile read = plates::ReadRoadInput(in, "-i", options, output);
    // Having a frame is what marks the road as taken. A wrong choice ends the whole test, as the
    // comparisons below would have no sound basis.
    ASSERT_EQ(read.frame8.has_value(), c.road)
        << plates::PlateReason(plates::OpenImage(in, "-i").header.road, output);
    // Here the case expected the plate path and got it, so there is no second output to compare.
    if (!read.frame8) continue;
    const plates::Frame8& frame8 = *read.frame8;
    // The sizes must agree before std::equal, which walks the second range by the length of the
    // first and would run past a shorter one.
    ASSERT_EQ(frame8.frame.width, encoded.frame.width);
    ASSERT_EQ(frame8.frame.height, encoded.frame.height);
    EXPECT_TRUE(std::equal(
        frame8.frame.pixels.begin(), frame8.frame.pixels.end(), encoded.frame.pixels.begin(),
        [](const Pixel8& a, const Pixel8& b) {
          return a.alpha == b.alpha && a.red == b.red && a.green == b.green && a.blue == b.blue;
        }))
        << "the road hands the plug-in another frame";
    const host::Image8 rendered =
        renderer.Render(values, plates::PlateGeometry(frame8.header.specs[0]), frame8.frame);
    plates::WriteFrame8(road_out, frame8, rendered, options, {},
                        [&](const std::string& t) { road_notes.push_back(t); });
    EXPECT_EQ(road_notes, plate_notes);

    const std::optional<Decoded> road = DecodeWithLibrary(road_out);
    const std::optional<Decoded> reference = DecodeWithLibrary(plate_out);
    // Both files must have decoded before either optional is dereferenced.
    ASSERT_TRUE(road && reference);
    // The serialized text takes in the metadata as well as size and channels, so an attribute that
    // one path drops or adds fails here.
    EXPECT_EQ(road->spec.serialize(OIIO::ImageSpec::SerialText),
              reference->spec.serialize(OIIO::ImageSpec::SerialText));
    EXPECT_EQ(road->pixels, reference->pixels);
    const std::string seen = Independent(road_out, c.output);
    // Two failed reads would give two equal empty strings, so the comparison below means something
    // only if this one holds bytes.
    EXPECT_FALSE(seen.empty());
    EXPECT_EQ(seen, Independent(plate_out, c.output)) << "a second reader sees other pixels";

    // Lossless formats hold the plug-in's bytes themselves.
    const std::string lossy = c.output;
    if (lossy == "jpg" || lossy == "gif" || lossy == "webp") continue;
    // Taken from the written file and not from the case, since the output may hold fewer channels
    // than the input. With 851 pixels, four channels make 3404 bytes and three make 2553.
    const int channels = road->spec.nchannels;
    ASSERT_EQ(road->pixels.size(), rendered.pixels.size() * size_t(channels));
    std::vector<uint8_t> expected(road->pixels.size());
    plates::PixelsFromFrame(rendered.pixels.data(), channels, expected.data(),
                            rendered.pixels.size());
    EXPECT_EQ(road->pixels, expected);
  }
}

// The memory budget counts what the road holds: the same budget holds more
// frames of a PNG sequence going to PNG than going to OpenEXR.
TEST_F(RoadFiles, TheBudgetHoldsMoreFramesOnTheRoad) {
  WriteInput(dir_ / "f.1.png", true, OIIO::TypeUInt8, true);
  // The copies are identical, so each frame of the sequence costs the same memory.
  for (int i = 2; i <= 8; ++i)
    fs::copy_file(dir_ / "f.1.png", dir_ / ("f." + std::to_string(i) + ".png"));
  // 37 x 23: the plate path needs 61 kB a frame, the road 14 kB.
  const auto frames_at_once = [&](const std::string& output) {
    // Eight jobs for eight frames leaves the 70K budget as the limit: at 61 kB one plate fits,
    // while at 14 kB five road frames do.
    const test::Outcome run = Cli({"render", "-i", P("f.#.png"), "-o", P(output), "--frames", "1-8",
                                   "--jobs", "8", "--max-memory", "70K"});
    EXPECT_EQ(run.status, 0) << run.err;
    const size_t at = run.err.find("rendering ");
    // The number follows the ten characters of "rendering ", hence the offset of 10. If the phrase
    // is absent, the run is counted as holding all eight frames at once.
    return at == std::string::npos ? 8 : std::atoi(run.err.c_str() + at + 10);
  };
  // The two runs differ only in the output extension, and that alone decides the road: OpenEXR
  // takes the plate path.
  const int road = frames_at_once("g.#.png");
  const int plate = frames_at_once("g.#.exr");
  EXPECT_EQ(plate, 1);
  // Asks for three and not the five that the sizes suggest, which leaves room for the road's cost
  // per frame to grow a little.
  EXPECT_GE(road, 3);
}

}  // namespace

#endif  // SPECKWELL_HAVE_OIIO
