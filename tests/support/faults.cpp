/*
 * Helpers that make image files, read them back, check a program's messages and file names, and
 * set up an environment with a preloaded library. Write and WriteTwoParts go through OpenImageIO,
 * whereas Png joins chunks by hand with PutBe32 and Crc32, so a test decides on their content and
 * order. Everything here is compiled only when SPECKWELL_HAVE_OIIO is defined.
 */
#ifdef SPECKWELL_HAVE_OIIO

#include "support/faults.h"

#include <OpenImageIO/imageio.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace speckwell::test {

void Spit(const fs::path& path, const std::string& bytes) {
  // The temporary stream closes at the end of the statement, so the file is complete on return.
  std::ofstream(path, std::ios::binary) << bytes;
}

Img Pattern(int w, int h) {
  Img img{w, h, 4, {}};
  for (int i = 0; i < w * h; ++i) {
    // The casts wrap modulo 256: pixel 20 gets 140, 2, 265 - 256 = 9 and alpha 0. Every fifth
    // pixel is transparent yet keeps its colour, which shows whether colour under zero alpha
    // survives.
    img.px.insert(img.px.end(), {uint8_t(i * 7), uint8_t(i >> 3), uint8_t(i * 13 + 5),
                                 uint8_t(i % 5 == 0 ? 0 : 255)});
  }
  return img;
}

// A failed ASSERT_TRUE leaves this helper but not the test that called it.
void Write(const fs::path& path, const Img& img) {
  auto out = OIIO::ImageOutput::create(path.string());
  ASSERT_TRUE(out) << path;
  OIIO::ImageSpec image_spec(img.w, img.h, img.c, OIIO::TypeDesc::UINT8);
  // Declares the colours as not multiplied by alpha; otherwise they could be converted on the way
  // and come back changed.
  image_spec.attribute("oiio:UnassociatedAlpha", 1);
  ASSERT_TRUE(out->open(path.string(), image_spec)) << out->geterror();
  ASSERT_TRUE(out->write_image(OIIO::TypeDesc::UINT8, img.px.data())) << out->geterror();
  ASSERT_TRUE(out->close());
}

std::optional<Img> Decode(const fs::path& path) {
  OIIO::ImageSpec config;
  config.attribute("oiio:UnassociatedAlpha", 1);
  auto in = OIIO::ImageInput::open(path.string(), &config);
  if (!in) {
    // Fetching the message clears it, so it does not linger for a later call.
    OIIO::geterror();
    return std::nullopt;
  }
  Img img{in->spec().width, in->spec().height, in->spec().nchannels, {}};
  img.px.resize(size_t(img.w) * size_t(img.h) * size_t(img.c));
  const bool ok = in->read_image(0, 0, 0, img.c, OIIO::TypeDesc::UINT8, img.px.data());
  in->geterror();
  if (!ok) return std::nullopt;
  return img;
}

bool OneLine(const std::string& text) {
  // Empty text fails at the prefix, so back() is not reached for it.
  return text.rfind("speckwell: ", 0) == 0 && std::count(text.begin(), text.end(), '\n') == 1 &&
         text.back() == '\n';
}

bool OneErrorLine(const std::string& text) {
  std::string errors;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // Notes are dropped and the rest must be one line; text made of notes alone gives false.
    if (line.rfind("speckwell: note: ", 0) != 0) errors += line + "\n";
  }
  return OneLine(errors);
}

bool NoTemporaryFiles(const std::set<std::string>& names) {
  return std::none_of(names.begin(), names.end(),
                      [](const std::string& n) { return n.find(".tmp-") != std::string::npos; });
}

std::map<std::string, std::string> ShimEnvironment(bool failing) {
  std::map<std::string, std::string> env{{"LD_PRELOAD", SPECKWELL_FAILING_MALLOC_PATH}};
  if (failing) env["SPECKWELL_FAIL_MALLOC_IN"] = "libspeckwell.so";
  // AddressSanitizer stops a program in which another library is loaded ahead of its runtime, as a
  // preloaded one is. The existing options are kept in front, because setting the variable
  // replaces them.
  if (kAddressSanitizer) {
    const char* existing = std::getenv("ASAN_OPTIONS");
    env["ASAN_OPTIONS"] =
        std::string(existing != nullptr ? existing : "") + ":verify_asan_link_order=0";
  }
  return env;
}

// Lowest byte first: 0x01020304 becomes 04 03 02 01. PutBe32 gives 01 02 03 04, the order PNG
// uses.
void PutLe32(std::string& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b += char(uint8_t(v >> (8 * i)));
}
void PutBe32(std::string& b, uint32_t v) {
  for (int i = 3; i >= 0; --i) b += char(uint8_t(v >> (8 * i)));
}

uint32_t Crc32(const std::string& bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  // Unsigned, because a negative char would spread its sign over the upper bits of crc.
  for (unsigned char c : bytes) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc & 1) != 0 ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
  }
  return crc ^ 0xFFFFFFFFu;
}

std::string Png(const std::vector<std::pair<std::string, std::string>>& chunks) {
  std::string b = "\x89PNG\r\n\x1A\n";
  for (const auto& [type, data] : chunks) {
    // The length counts the data alone, while the checksum covers type and data. No IEND is added;
    // the caller passes it.
    PutBe32(b, uint32_t(data.size()));
    b += type + data;
    PutBe32(b, Crc32(type + data));
  }
  return b;
}

std::string Ihdr(uint32_t w, uint32_t h, uint8_t colour_type) {
  std::string d;
  PutBe32(d, w);
  PutBe32(d, h);
  // Built from a list, since a string literal would end at the first zero byte. With both sizes
  // this makes 13 bytes.
  d += std::string{char(8), char(colour_type), 0, 0, 0};
  return d;
}

void WriteTwoParts(const std::string& path) {
  auto writer = OIIO::ImageOutput::create(path);
  ASSERT_TRUE(writer);
  OIIO::ImageSpec specs[2] = {OIIO::ImageSpec(96, 64, 4, OIIO::TypeDesc::HALF),
                              OIIO::ImageSpec(96, 64, 3, OIIO::TypeDesc::HALF)};
  specs[0].attribute("name", "beauty");
  specs[1].attribute("name", "glow");
  std::vector<float> pixels(96 * 64 * 4);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = float(i % 97) / 97.0f;
  // Both parts are declared before any pixels are written; the second open then moves on to part
  // two. That part has three channels and reads the first 18432 of the 24576 floats.
  ASSERT_TRUE(writer->open(path, 2, specs));
  ASSERT_TRUE(writer->write_image(OIIO::TypeDesc::FLOAT, pixels.data()));
  ASSERT_TRUE(writer->open(path, specs[1], OIIO::ImageOutput::AppendSubimage));
  ASSERT_TRUE(writer->write_image(OIIO::TypeDesc::FLOAT, pixels.data()));
  ASSERT_TRUE(writer->close());
}

}  // namespace speckwell::test

#endif  // SPECKWELL_HAVE_OIIO
