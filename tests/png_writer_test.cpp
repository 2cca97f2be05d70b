// The tool's own PNG writer against the library's: for every layout it
// covers, the same decoded pixels (read by OpenImageIO and by ImageMagick)
// and the same chunks apart from the deflated data; what it does not cover is
// left to the library's writer.
#ifdef SPECKWELL_HAVE_OIIO

#include "plates/png_writer.h"

#include <OpenImageIO/imagebuf.h>
#include <OpenImageIO/imagebufalgo.h>
#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "plates/errors.h"
#include "support/child_process.h"
#include "support/tool_run.h"

namespace fs = std::filesystem;

namespace {

using speckwell::plates::PngHeaderFor;
using speckwell::plates::WritePngIfCovered;

// A chunk's type and, for all but the deflated pixels, its contents.
using Chunks = std::vector<std::pair<std::string, std::string>>;

// Steps from chunk to chunk by the length each one declares, starting past the 8-byte PNG
// signature. A chunk takes 12 bytes beyond its data: 4 of length, 4 of type and 4 of checksum. The
// checksums are not kept, so comparing two results says nothing about them. A file under 20 bytes
// yields an empty list.
Chunks ChunksOf(const fs::path& path) {
  const std::string bytes = speckwell::test::Slurp(path);
  Chunks chunks;
  size_t at = 8;
  while (at + 12 <= bytes.size()) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data() + at);
    // PNG lengths are big-endian. The casts come before the shifts so that a first byte of 0x80 or
    // more does not shift into the sign of an int. Bytes 0, 0, 0, 13 give 13, the length of the
    // header chunk.
    const size_t size = size_t(b[0]) << 24 | size_t(b[1]) << 16 | size_t(b[2]) << 8 | b[3];
    const std::string type = bytes.substr(at + 4, 4);
    // The loop condition keeps at + 8 inside the string, so substr cannot throw; a length that
    // runs past the end is cut short there.
    if (type != "IDAT") chunks.emplace_back(type, bytes.substr(at + 8, size));
    // Several IDAT chunks in a row are one stream: compared as one entry.
    if (type == "IDAT" && (chunks.empty() || chunks.back().first != "IDAT")) {
      chunks.emplace_back(type, "");
    }
    // After the 13-byte header chunk, at goes from 8 to 8 + 12 + 13 = 33. The step is taken for
    // IDAT as well, whether or not an entry was added.
    at += 12 + size;
  }
  return chunks;
}

// Every sample as stored (alpha not multiplied in), as 16-bit values.
std::vector<uint16_t> StoredSamples(const fs::path& path, OIIO::ImageSpec* spec_out = nullptr) {
  OIIO::ImageSpec config;
  // Without this hint the PNG reader multiplies colour by alpha, and the colour under alpha 0
  // would come back as 0 from both files, hiding any difference there.
  config.attribute("oiio:UnassociatedAlpha", 1);
  auto in = OIIO::ImageInput::open(path.string(), &config);
  // Failing to open or to read gives an empty vector, so two unreadable files compare equal. Tests
  // that need a real comparison assert first that the samples are not empty.
  if (!in) return {};
  const OIIO::ImageSpec& spec = in->spec();
  std::vector<uint16_t> samples(size_t(spec.image_pixels()) * size_t(spec.nchannels));
  // 8-bit samples are scaled up, 255 becoming 65535, so files of different depth can give equal
  // vectors. Depth has to be compared separately, through spec_out.
  if (!in->read_image(0, 0, 0, spec.nchannels, OIIO::TypeDesc::UINT16, samples.data())) return {};
  if (spec_out != nullptr) *spec_out = spec;
  return samples;
}

// Values that change from sample to sample in every bit, alpha 0 in places.
OIIO::ImageBuf Noise(int width, int height, int channels, OIIO::TypeDesc type) {
  OIIO::ImageSpec spec(width, height, channels, type);
  // Two channels are gray with alpha and four are colour with alpha, alpha last in both. FileSpec
  // and the loop below rely on this index to tell whether there is alpha.
  if (channels == 2 || channels == 4) spec.alpha_channel = channels - 1;
  OIIO::ImageBuf buffer(spec);
  std::vector<float> value(static_cast<size_t>(channels));
  // The fixed seed makes equal arguments give equal pixels on each call and each run, so a failure
  // can be repeated.
  uint32_t state = 12345;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < channels; ++c) {
        // Unsigned arithmetic wraps modulo 2^32, which is well defined. The state carries on
        // across channels, pixels and rows.
        state = state * 1664525u + 1013904223u;
        // Dropping the low 8 bits leaves 24, which a float holds exactly. Dividing by 2^24 gives
        // values from 0 up to but not including 1.
        value[size_t(c)] = float(state >> 8) / float(1 << 24);
      }
      // Only alpha is cleared; the colour keeps its noise, so a writer that multiplied alpha in
      // would lose it and be caught. Pixel (0, 0) always qualifies, so even a 1x1 image with alpha
      // has a transparent pixel.
      if (spec.alpha_channel >= 0 && (x + y) % 7 == 0) value[size_t(spec.alpha_channel)] = 0.0f;
      buffer.setpixel(x, y, value.data());
    }
  }
  return buffer;
}

// What the tool hands a PNG writer: straight alpha, a colour label, the
// provenance strings.
OIIO::ImageSpec FileSpec(const OIIO::ImageBuf& buffer, OIIO::TypeDesc type) {
  OIIO::ImageSpec spec = buffer.spec();
  // This sets the type asked of the file, not the buffer's own. Where the two differ, the writer
  // has to convert.
  spec.set_format(type);
  // Marks the colour as not multiplied by alpha, so the library's writer stores it as it is rather
  // than dividing by alpha first.
  if (spec.alpha_channel >= 0) spec.attribute("oiio:UnassociatedAlpha", 1);
  spec.attribute("oiio:ColorSpace", "sRGB");
  spec.attribute("Software", "speckwell test");
  spec.attribute("speckwell:render", R"({"noise":"uniform","hue":40})");
  return spec;
}

// Returns void because ASSERT_TRUE needs it. A failure ends this helper only, and the calling test
// goes on.
void WriteWithLibrary(const fs::path& path, const OIIO::ImageBuf& buffer,
                      const OIIO::ImageSpec& spec) {
  auto out = OIIO::ImageOutput::create("png");
  // Close is part of the chain because the end of the file is written there, and an error can
  // first show at that point. The message comes from the output object if there is one, otherwise
  // from the library's global error.
  ASSERT_TRUE(out && out->open(path.string(), spec) && buffer.write(out.get()) && out->close())
      << (out ? out->geterror() : OIIO::geterror());
}

class PngWriter : public speckwell::test::ToolTest {
 protected:
  // ImageMagick's digest of the decoded pixels and the depth it read, or
  // an empty string (and a skip, outside CI) when it cannot run.
  std::string MagickSays(const fs::path& file) {
    speckwell::test::Launch launch;
    launch.program = "/usr/bin/identify";
    // The digest covers pixel values; depth, width and height are printed beside it so that files
    // differing only in those still give different text.
    launch.args = {"-format", "%# %z %w %h", file.string()};
    const speckwell::test::Outcome seen =
        speckwell::test::RunBounded(launch, dir_, std::chrono::seconds(60));
    // An EXPECT rather than an ASSERT, since this method returns a value. The output goes back to
    // the caller even after a failure.
    EXPECT_EQ(seen.status, 0) << seen.err;
    return seen.out;
  }

  // Tests ask this once and leave out their ImageMagick comparisons when it is false. Under CI a
  // missing program also fails the test; elsewhere only a line is printed, and the remaining
  // checks still run and count.
  bool HaveMagick() {
    if (fs::exists("/usr/bin/identify")) return true;
    if (std::getenv("CI") != nullptr) {
      ADD_FAILURE() << "ImageMagick's identify is missing";
    } else {
      std::cout << "[  SKIPPED ] ImageMagick's identify is missing (imagemagick)\n";
    }
    return false;
  }
};

// When held differs from file, the case exercises sample conversion as well as encoding.
struct Layout {
  int width, height, channels;
  OIIO::TypeDesc file, held;  // the file's type and the type the image holds
};

TEST_F(PngWriter, DecodesToTheLibraryWritersPixelsInEveryLayout) {
  const bool magick = HaveMagick();
  // The small sizes are edge cases: a single pixel, a single column and a single row. At width 67
  // the 8-bit rows are 67, 134, 201 and 268 bytes long for one to four channels.
  const Layout kLayouts[] = {
      {67, 41, 1, OIIO::TypeDesc::UINT8, OIIO::TypeDesc::UINT8},
      {67, 41, 2, OIIO::TypeDesc::UINT8, OIIO::TypeDesc::UINT8},
      {67, 41, 3, OIIO::TypeDesc::UINT8, OIIO::TypeDesc::UINT8},
      {67, 41, 4, OIIO::TypeDesc::UINT8, OIIO::TypeDesc::UINT8},
      {1, 1, 4, OIIO::TypeDesc::UINT8, OIIO::TypeDesc::UINT8},
      {1, 9, 3, OIIO::TypeDesc::UINT8, OIIO::TypeDesc::UINT8},
      {33, 1, 2, OIIO::TypeDesc::UINT16, OIIO::TypeDesc::UINT16},
      {67, 41, 1, OIIO::TypeDesc::UINT16, OIIO::TypeDesc::UINT16},
      {67, 41, 3, OIIO::TypeDesc::UINT16, OIIO::TypeDesc::UINT16},
      {67, 41, 4, OIIO::TypeDesc::UINT16, OIIO::TypeDesc::UINT16},
      // Converted on the way, as the library's writer converts them.
      {67, 41, 4, OIIO::TypeDesc::UINT8, OIIO::TypeDesc::FLOAT},
      {67, 41, 3, OIIO::TypeDesc::UINT16, OIIO::TypeDesc::FLOAT},
      {31, 17, 4, OIIO::TypeDesc::UINT16, OIIO::TypeDesc::UINT8},
  };
  for (const Layout& l : kLayouts) {
    // Names both types, as in 67x41x4-uint8-from-float, because size and channels alone would give
    // two layouts the same file names.
    const std::string name = std::to_string(l.width) + "x" + std::to_string(l.height) + "x" +
                             std::to_string(l.channels) + "-" + l.file.c_str() + "-from-" +
                             l.held.c_str();
    SCOPED_TRACE(name);
    const OIIO::ImageBuf buffer = Noise(l.width, l.height, l.channels, l.held);
    const OIIO::ImageSpec spec = FileSpec(buffer, l.file);
    const fs::path theirs = dir_ / (name + "-library.png");
    const fs::path ours = dir_ / (name + "-ours.png");
    WriteWithLibrary(theirs, buffer, spec);
    // True means the writer took the layout and wrote the file. False would mean it was left to
    // the library, with nothing here to compare.
    ASSERT_TRUE(speckwell::plates::WritePngIfCovered(ours, buffer, spec));
    OIIO::ImageSpec read;
    const std::vector<uint16_t> expected = StoredSamples(theirs);
    // Guards the next comparison, which would pass on two empty vectors if neither file could be
    // read.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(StoredSamples(ours, &read), expected);
    EXPECT_EQ(read.width, l.width);
    EXPECT_EQ(read.nchannels, l.channels);
    // StoredSamples widens samples to 16 bits, so a file written at the wrong depth might pass the
    // pixel check; this one catches it.
    EXPECT_EQ(read.format, l.file);
    EXPECT_EQ(ChunksOf(ours), ChunksOf(theirs));
    if (magick) {
      const std::string seen = MagickSays(ours);
      // Two failed runs could both return empty text and compare equal, so empty output fails on
      // its own.
      EXPECT_FALSE(seen.empty());
      EXPECT_EQ(seen, MagickSays(theirs));
    }
  }
}

TEST_F(PngWriter, WritesTheChunksTheLibraryWrites) {
  // Strings and floats are kept apart because the type of the value passed to attribute decides
  // the type stored.
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> strings;
    std::vector<std::pair<std::string, float>> floats;
    // The origin stays at 0, 0 unless a case gives one, as the last does with -3, 12.
    int x = 0, y = 0;
  };
  const Case kCases[] = {
      {"no label", {}, {}},
      {"sRGB", {{"oiio:ColorSpace", "sRGB"}}, {}},
      {"linear", {{"oiio:ColorSpace", "linear"}}, {}},
      {"PNG's own keywords",
       {{"Artist", "someone"},
        {"ImageDescription", "a frame"},
        {"DocumentName", "shot 12"},
        {"Copyright", "nobody"},
        {"DateTime", "2026:12:31 23:59:58"},
        {"compression", "zip"},
        {"planarconfig", "contig"}},
       {}},
      {"a date that does not parse", {{"DateTime", "yesterday"}}, {}},
      {"other namespaces and non-ASCII",
       {{"Exif:ImageHistory", "oiiotool a.png -o b.png"},
        {"speckwell:render", "{\"hue\": 40, \"note\": \"caf\xc3\xa9\"}"},
        {"tiff:foo", ""}},
       {}},
      {"resolution in inches",
       {{"ResolutionUnit", "in"}},
       {{"XResolution", 72}, {"YResolution", 72}}},
      {"resolution in cm", {{"ResolutionUnit", "cm"}}, {{"XResolution", 30}}},
      {"pixel aspect only", {}, {{"PixelAspectRatio", 2}}},
      {"an origin", {{"oiio:ColorSpace", "sRGB"}}, {}, -3, 12},
  };
  // Three channels mean no alpha, so the cases need no straight-alpha mark to be covered.
  const OIIO::ImageBuf buffer = Noise(9, 5, 3, OIIO::TypeDesc::UINT8);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // A fresh copy for each case, so attributes set for one do not carry over into the next.
    OIIO::ImageSpec spec = buffer.spec();
    for (const auto& [name, value] : c.strings) spec.attribute(name, value);
    for (const auto& [name, value] : c.floats) spec.attribute(name, value);
    // Only the spec for the file gets the origin; the buffer's own spec stays as it was.
    spec.x = c.x;
    spec.y = c.y;
    WriteWithLibrary(dir_ / "library.png", buffer, spec);
    ASSERT_TRUE(speckwell::plates::WritePngIfCovered(dir_ / "ours.png", buffer, spec));
    const Chunks theirs = ChunksOf(dir_ / "library.png");
    EXPECT_EQ(ChunksOf(dir_ / "ours.png"), theirs);
    EXPECT_EQ(StoredSamples(dir_ / "ours.png"), StoredSamples(dir_ / "library.png"));
  }
}

TEST_F(PngWriter, LeavesToTheLibraryWhatItDoesNotCover) {
  const OIIO::ImageBuf rgba = Noise(4, 3, 4, OIIO::TypeDesc::UINT8);
  const OIIO::ImageSpec straight = FileSpec(rgba, OIIO::TypeDesc::UINT8);
  // Shows that the unchanged spec is covered, so each refusal below comes from the one change made
  // to it.
  ASSERT_TRUE(speckwell::plates::PngHeaderFor(straight).has_value());
  struct Case {
    const char* what;
    OIIO::ImageSpec spec;
  };
  std::vector<Case> cases;
  // Copies the covered spec, applies a single change and stores the result, leaving straight
  // itself untouched for the next case.
  auto with = [&](const char* what, auto change) {
    OIIO::ImageSpec spec = straight;
    change(spec);
    cases.push_back({what, spec});
  };
  with("associated alpha", [](OIIO::ImageSpec& s) { s.erase_attribute("oiio:UnassociatedAlpha"); });
  with("a gamma label", [](OIIO::ImageSpec& s) { s.attribute("oiio:ColorSpace", "Gamma2.2"); });
  with("an ICC profile", [](OIIO::ImageSpec& s) {
    const unsigned char profile[4] = {1, 2, 3, 4};
    s.attribute("ICCProfile", OIIO::TypeDesc(OIIO::TypeDesc::UINT8, 4), profile);
  });
  // PNG does not allow consecutive spaces within a keyword.
  with("a keyword libpng changes", [](OIIO::ImageSpec& s) { s.attribute("two  spaces", "x"); });
  // PNG keywords hold at most 79 bytes, so 80 is the first length over the limit.
  with("a keyword too long", [](OIIO::ImageSpec& s) { s.attribute(std::string(80, 'k'), "x"); });
  with("a zlib strategy", [](OIIO::ImageSpec& s) { s.attribute("compression", "rle"); });
  with("dither", [](OIIO::ImageSpec& s) { s.attribute("oiio:dither", 1); });
  with("float pixels", [](OIIO::ImageSpec& s) { s.set_format(OIIO::TypeDesc::FLOAT); });
  with("five channels", [](OIIO::ImageSpec& s) {
    // The channel count and the list of names have to change together for the spec to stay
    // consistent.
    s.nchannels = 5;
    s.channelnames.push_back("Z");
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The header check and the writer must agree, and a refusal must come before any file is
    // created, so the path is still free for the library's writer.
    EXPECT_FALSE(speckwell::plates::PngHeaderFor(c.spec).has_value());
    EXPECT_FALSE(speckwell::plates::WritePngIfCovered(dir_ / "left.png", rgba, c.spec));
    EXPECT_FALSE(fs::exists(dir_ / "left.png"));
  }
}

TEST_F(PngWriter, LevelsKeepThePixelsAndTheHighestMakesTheSmallestFile) {
  // A smooth gradient: deflate's levels differ most on it.
  OIIO::ImageBuf buffer(OIIO::ImageSpec(256, 128, 3, OIIO::TypeDesc::UINT16));
  // One value per channel at each corner; fill blends between the four corners.
  const float top_left[3] = {0, 0.2f, 1}, top_right[3] = {1, 0.5f, 0};
  const float bottom_left[3] = {0.3f, 1, 0}, bottom_right[3] = {0, 0, 0.4f};
  ASSERT_TRUE(OIIO::ImageBufAlgo::fill(buffer, top_left, top_right, bottom_left, bottom_right));
  OIIO::ImageSpec spec = buffer.spec();
  std::vector<uint16_t> first;
  uintmax_t smallest_other = UINTMAX_MAX;
  // The highest level must stay last: its size is compared with the smallest of those before it.
  // Placed first, it would be compared with UINTMAX_MAX and pass whatever its size.
  for (const int level : {speckwell::plates::kPngMinLevel, 1, speckwell::plates::kPngDefaultLevel,
                          9, speckwell::plates::kPngMaxLevel}) {
    SCOPED_TRACE(level);
    spec.attribute("png:compressionLevel", level);
    const fs::path file = dir_ / ("level" + std::to_string(level) + ".png");
    ASSERT_TRUE(speckwell::plates::WritePngIfCovered(file, buffer, spec));
    const std::vector<uint16_t> samples = StoredSamples(file);
    ASSERT_FALSE(samples.empty());
    // The first level's samples become the reference, so that pass compares them with themselves
    // and the later ones do the real check.
    if (first.empty()) first = samples;
    EXPECT_EQ(samples, first);
    if (level == speckwell::plates::kPngMaxLevel) {
      EXPECT_LT(fs::file_size(file), smallest_other);
    } else {
      smallest_other = std::min(smallest_other, uintmax_t(fs::file_size(file)));
    }
  }
  // A level past the top is an error, not an uncovered case: the writer throws instead of
  // returning false, and still leaves no file.
  spec.attribute("png:compressionLevel", speckwell::plates::kPngMaxLevel + 1);
  EXPECT_THROW(speckwell::plates::WritePngIfCovered(dir_ / "too-high.png", buffer, spec),
               speckwell::plates::ToolError);
  EXPECT_FALSE(fs::exists(dir_ / "too-high.png"));
}

// Rows handed over one at a time (the 8-bit road changes their channel order
// as they come) make the very file the whole buffer makes.
TEST_F(PngWriter, RowsFilledByTheCallerMakeTheSameFile) {
  // The first element spells out std::pair so that the element type can be deduced; the plain
  // braces after it convert to that type.
  for (const auto& [channels, bits] : {std::pair{4, 8}, {3, 8}, {1, 8}, {4, 16}, {2, 16}}) {
    SCOPED_TRACE(std::to_string(channels) + " channels of " + std::to_string(bits) + " bits");
    const OIIO::ImageBuf buffer =
        Noise(37, 23, channels, bits == 16 ? OIIO::TypeDesc::UINT16 : OIIO::TypeDesc::UINT8);
    OIIO::ImageSpec spec = buffer.spec();
    if (spec.alpha_channel >= 0) spec.attribute("oiio:UnassociatedAlpha", 1);
    const auto header = speckwell::plates::PngHeaderFor(spec);
    ASSERT_TRUE(header.has_value());
    const auto* pixels = static_cast<const unsigned char*>(buffer.localpixels());
    ASSERT_NE(pixels, nullptr);
    // Width times channels times bytes per sample: 37 x 4 x 1 = 148 for four 8-bit channels, 37 x
    // 4 x 2 = 296 at 16 bits. It serves as both the stride of the whole image and the size of each
    // copied row.
    const ptrdiff_t row_bytes = ptrdiff_t(spec.scanline_bytes());
    speckwell::plates::PngImage whole{pixels, spec.width, spec.height, channels,
                                      bits,   row_bytes,  {}};
    // With a null pixel pointer and a stride of 0, the callback is the only source of pixels.
    speckwell::plates::PngImage by_rows{nullptr, spec.width, spec.height, channels, bits, 0, {}};
    std::vector<int64_t> asked;
    // Captures by reference, so asked, pixels and row_bytes must outlive the encoding. Samples are
    // copied in the buffer's own byte order, just as the whole image presents them.
    by_rows.fill_row = [&](int64_t y, unsigned char* row) {
      asked.push_back(y);
      std::memcpy(row, pixels + y * row_bytes, size_t(row_bytes));
    };
    EXPECT_EQ(speckwell::plates::EncodePng(by_rows, *header),
              speckwell::plates::EncodePng(whole, *header));
    // The encoder must ask for each row exactly once, from the top down: here 23 calls, for rows 0
    // to 22. The count is asserted first so that the loop covers the full height.
    ASSERT_EQ(asked.size(), size_t(spec.height));
    for (size_t y = 0; y < asked.size(); ++y) EXPECT_EQ(asked[y], int64_t(y));
  }
}

TEST_F(PngWriter, FailsWithoutLeavingAFile) {
  const OIIO::ImageBuf buffer = Noise(4, 3, 3, OIIO::TypeDesc::UINT8);
  EXPECT_THROW(speckwell::plates::WritePngIfCovered(dir_ / "no-such-folder" / "out.png", buffer,
                                                    buffer.spec()),
               speckwell::plates::ToolError);
  // Written, no temporary file is left beside it.
  ASSERT_TRUE(speckwell::plates::WritePngIfCovered(dir_ / "out.png", buffer, buffer.spec()));
  int entries = 0;
  // Adds 1 for each regular file and 0 for anything else. The failed write above counts too:
  // anything it left in this folder would raise the total past 1.
  for (const auto& entry : fs::directory_iterator(dir_)) entries += entry.is_regular_file();
  EXPECT_EQ(entries, 1);
}

// End to end: the tool's PNG outputs against the same render written by the
// library's writer (which a zlib strategy still asks for), from inputs that
// carry what real files carry.
TEST_F(PngWriter, TheToolsOutputsMatchTheLibraryWriters) {
  const bool magick = HaveMagick();
  const auto save = [&](const std::string& name, int channels, OIIO::TypeDesc type,
                        const std::vector<std::pair<std::string, std::string>>& strings) {
    // The noise is held as float whatever the type asked for, so the library's writer converts it
    // while saving.
    OIIO::ImageBuf buffer = Noise(45, 23, channels, OIIO::TypeDesc::FLOAT);
    OIIO::ImageSpec spec = buffer.spec();
    spec.set_format(type);
    // The half-float input is an EXR, where colour is by convention multiplied by alpha, so it
    // does not get the straight-alpha mark.
    if (spec.alpha_channel >= 0 && type != OIIO::TypeDesc::HALF) {
      spec.attribute("oiio:UnassociatedAlpha", 1);
    }
    for (const auto& [key, value] : strings) spec.attribute(key, value);
    spec.attribute("XResolution", 300.0f);
    spec.attribute("YResolution", 300.0f);
    WriteWithLibrary(dir_ / name, buffer, spec);
  };
  save("rgba.png", 4, OIIO::TypeDesc::UINT8,
       {{"Software", "a painter 2.0"},
        {"ImageDescription", "a plate"},
        {"DateTime", "2026:11:05 10:20:30"},
        {"Exif:ImageHistory", "made by a test"}});
  save("gray.png", 1, OIIO::TypeDesc::UINT8, {});
  save("rgb16.png", 3, OIIO::TypeDesc::UINT16, {{"Artist", "someone"}});
  save("linear.exr", 4, OIIO::TypeDesc::HALF, {});
  struct Case {
    std::string in;
    std::vector<std::string> extra;
  };
  const Case kCases[] = {
      {"rgba.png", {}},
      {"gray.png", {}},
      {"rgb16.png", {}},
      {"linear.exr", {"--depth", "16"}},
      {"linear.exr", {"--depth", "8"}},
  };
  for (const Case& c : kCases) {
    // The last extra argument keeps the two EXR cases apart, giving linear.exr-16 and linear.exr-8
    // as stems.
    const std::string stem = c.in + (c.extra.empty() ? "" : "-" + c.extra.back());
    SCOPED_TRACE(stem);
    std::vector<std::string> args = {"render", "-i", P(c.in),       "--noise", "uniform",
                                     "--hue",  "40", "--lightness", "30"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    // Both runs start from the same arguments, so they differ only in the output path and the
    // compression option.
    std::vector<std::string> ours = args, theirs = args;
    ours.insert(ours.end(), {"-o", P(stem + "-ours.png")});
    theirs.insert(theirs.end(), {"-o", P(stem + "-library.png"), "--compression", "default"});
    const speckwell::test::Outcome ours_run = Cli(ours);
    ASSERT_EQ(ours_run.status, 0) << ours_run.err;
    const speckwell::test::Outcome theirs_run = Cli(theirs);
    ASSERT_EQ(theirs_run.status, 0) << theirs_run.err;
    EXPECT_EQ(ours_run.err, theirs_run.err);  // the same notes
    // Another deflate: the tool's own writer wrote it.
    EXPECT_NE(speckwell::test::Slurp(dir_ / (stem + "-ours.png")),
              speckwell::test::Slurp(dir_ / (stem + "-library.png")));
    const Chunks chunks = ChunksOf(dir_ / (stem + "-ours.png"));
    EXPECT_EQ(chunks, ChunksOf(dir_ / (stem + "-library.png")));
    // The header, the joined pixel data and the end chunk make three entries, so four or more
    // proves that metadata was written and that the equality above did not hold between bare
    // files.
    EXPECT_GE(chunks.size(), 4u);
    const std::vector<uint16_t> samples = StoredSamples(dir_ / (stem + "-library.png"));
    // As in the layout test, an unreadable file must not pass as equal to another unreadable one.
    ASSERT_FALSE(samples.empty());
    EXPECT_EQ(StoredSamples(dir_ / (stem + "-ours.png")), samples);
    if (magick) {
      EXPECT_EQ(MagickSays(dir_ / (stem + "-ours.png")),
                MagickSays(dir_ / (stem + "-library.png")));
    }
  }
}

}  // namespace

#endif  // SPECKWELL_HAVE_OIIO
