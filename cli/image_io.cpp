#include "cli/image_io.h"

#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imagebufalgo.h>
#include <OpenImageIO/imageio.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "cli/atomic_write.h"
#include "cli/errors.h"

namespace fs = std::filesystem;

namespace speckwell::cli {

std::string OneLine(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text.empty() ? "unknown error" : text;
}

namespace {

std::string Quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// CRC-32 of PNG chunks (ISO 3309 polynomial, reflected).
struct Crc32Table {
  uint32_t entries[256];
  constexpr Crc32Table() : entries() {
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      entries[n] = c;
    }
  }
};
constexpr Crc32Table kCrc32;

uint32_t Crc32(uint32_t crc, const unsigned char* data, size_t size) {
  for (size_t i = 0; i < size; ++i) crc = kCrc32.entries[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

uint32_t BigEndian32(const unsigned char* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// The PNG library prints its own error text on standard error before
// OpenImageIO hands the error back, so a damaged PNG would be reported twice,
// once in the library's words. The chunks and their checksums are checked
// here first, so that a truncated or altered file is reported in one line.
// Returns what is wrong, or nothing for a sound file or one that is no PNG.
std::optional<std::string> PngDamage(const fs::path& path) {
  static constexpr unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::ifstream file(path, std::ios::binary);
  unsigned char header[8];
  if (!file.read(reinterpret_cast<char*>(header), sizeof header) ||
      std::memcmp(header, kSignature, 4) != 0) {
    return std::nullopt;
  }
  if (std::memcmp(header, kSignature, sizeof header) != 0) {
    return std::string("the PNG file's signature is damaged");
  }
  std::vector<unsigned char> buffer(1 << 16);
  for (bool first = true;; first = false) {
    unsigned char head[8];
    if (!file.read(reinterpret_cast<char*>(head), sizeof head)) {
      return std::string("the PNG file ends before its last chunk");
    }
    const uint32_t length = BigEndian32(head);
    const std::string type(reinterpret_cast<const char*>(head + 4), 4);
    const bool named = std::all_of(type.begin(), type.end(),
                                   [](char c) { return std::isalpha(static_cast<unsigned char>(c)); });
    if (!named || length > 0x7FFFFFFFu || (first && type != "IHDR")) {
      return std::string("the PNG file has a damaged chunk");
    }
    uint32_t crc = Crc32(0xFFFFFFFFu, head + 4, 4);
    for (uint32_t left = length; left > 0;) {
      const size_t n = std::min<size_t>(left, buffer.size());
      if (!file.read(reinterpret_cast<char*>(buffer.data()), std::streamsize(n))) {
        return "the PNG file ends inside its " + type + " chunk";
      }
      crc = Crc32(crc, buffer.data(), n);
      left -= uint32_t(n);
    }
    unsigned char stored[4];
    if (!file.read(reinterpret_cast<char*>(stored), sizeof stored)) {
      return "the PNG file ends inside its " + type + " chunk";
    }
    if ((crc ^ 0xFFFFFFFFu) != BigEndian32(stored)) {
      return "the PNG file's " + type + " chunk is damaged (checksum mismatch)";
    }
    if (type == "IEND") return std::nullopt;
  }
}

// Encodes into memory when the format can, and writes the bytes with
// checked writes: some format libraries ignore a failed write, so that a full
// disk would leave a truncated file behind a success, and some end the process
// on one.
class EncodedFile {
 public:
  EncodedFile(std::unique_ptr<OIIO::ImageOutput> output, AtomicOutput& target)
      : target_(target),
        output_(std::move(output)),
        in_memory_(output_->supports("ioproxy") && output_->set_ioproxy(&memory_)) {}
  OIIO::ImageOutput& output() { return *output_; }
  // Where the encoder is told to write; with the memory proxy it writes nothing there.
  std::string name() const { return target_.temp_path().string(); }
  // After the encoder has closed: the bytes to the temporary file, then the rename.
  void Commit() {
    output_.reset();
    // OpenEXR's multi-part writer ignores the proxy and writes the file by
    // name; then the memory holds nothing and the file is already complete.
    if (in_memory_ && !memory_.buffer().empty()) {
      target_.Write(memory_.buffer().data(), memory_.buffer().size());
    }
    target_.Commit();
  }

 private:
  AtomicOutput& target_;
  OIIO::Filesystem::IOVecOutput memory_;  // outlives the encoder that writes into it
  std::unique_ptr<OIIO::ImageOutput> output_;
  bool in_memory_;
};

}  // namespace

void CheckLayerSize(int64_t width, int64_t height, const std::string& what) {
  if (width < 1 || height < 1) throw ToolError(what + " has no pixels");
  if (width * height * 4 > std::numeric_limits<int32_t>::max()) {
    throw ToolError(what + " is too large (" + std::to_string(width) + "x" +
                    std::to_string(height) + "; at most 2^31 bytes of ARGB per image)");
  }
}

void Notice(std::string_view text) {
  std::string line = "speckwell: note: " + std::string(text) + "\n";
  std::fputs(line.c_str(), stderr);
}

std::unique_ptr<OIIO::ImageInput> OpenImage(const fs::path& path, std::string_view option) {
  const std::string what = std::string(option) + ": " + Quoted(path);
  std::error_code ec;
  if (!fs::exists(path, ec)) throw ToolError(what + " does not exist");
  if (fs::is_directory(path, ec)) throw ToolError(what + " is a folder, not an image");
  if (const auto damage = PngDamage(path)) throw ToolError(what + " cannot be read: " + *damage);

  OIIO::ImageSpec config;
  config.attribute("oiio:UnassociatedAlpha", 1);
  auto input = OIIO::ImageInput::open(path.string(), &config);
  if (!input) throw ToolError(what + " cannot be read: " + OneLine(OIIO::geterror()));
  const OIIO::ImageSpec& image_spec = input->spec();
  CheckLayerSize(image_spec.width, image_spec.height, what);
  if (image_spec.nchannels < 1) throw ToolError(what + " has no channels");
  return input;
}

void CheckWritableFormat(const fs::path& path, std::string_view option) {
  auto output = OIIO::ImageOutput::create(path.string());
  if (!output) {
    OIIO::geterror();  // clear the library's pending message
    throw UsageError(std::string(option) + ": " + Quoted(path) +
                     ": no image format writes files with this name's extension");
  }
}

OIIO::ImageBuf ToImageBuf(const host::Image8& image, int channels) {
  OIIO::ImageSpec image_spec(image.width, image.height, channels, OIIO::TypeDesc::UINT8);
  if (channels == 4) image_spec.attribute("oiio:UnassociatedAlpha", 1);
  OIIO::ImageBuf buffer(image_spec);
  std::vector<uint8_t> data(image.pixels.size() * size_t(channels));
  for (size_t i = 0; i < image.pixels.size(); ++i) {
    const Pixel8& p = image.pixels[i];
    uint8_t* d = &data[i * size_t(channels)];
    d[0] = p.red;
    d[1] = p.green;
    d[2] = p.blue;
    if (channels == 4) d[3] = p.alpha;
  }
  buffer.set_pixels(OIIO::ROI::All(), OIIO::TypeDesc::UINT8, data.data());
  return buffer;
}

host::Image8 FromImageBuf(const OIIO::ImageBuf& buffer) {
  const OIIO::ImageSpec& image_spec = buffer.spec();
  const int nch = image_spec.nchannels;
  std::vector<uint8_t> data(size_t(image_spec.width) * size_t(image_spec.height) * size_t(nch));
  buffer.get_pixels(OIIO::ROI::All(), OIIO::TypeDesc::UINT8, data.data());
  host::Image8 image(image_spec.width, image_spec.height);
  for (size_t i = 0; i < image.pixels.size(); ++i) {
    const uint8_t* s = &data[i * size_t(nch)];
    image.pixels[i] = Pixel8{nch >= 4 ? s[3] : uint8_t(255), s[0], nch >= 3 ? s[1] : s[0],
                             nch >= 3 ? s[2] : s[0]};
  }
  return image;
}

void WriteAtomically(const fs::path& path, std::unique_ptr<OIIO::ImageOutput> encoder,
                     const std::function<bool(OIIO::ImageOutput&, const std::string&)>& write) {
  AtomicOutput target(path);
  EncodedFile file(std::move(encoder), target);
  if (!write(file.output(), file.name()) || !file.output().close()) {
    std::string why = file.output().geterror();
    if (why.empty()) why = OIIO::geterror();
    throw ToolError(Quoted(path) + " cannot be written: " + OneLine(why));
  }
  file.Commit();
}

void WriteImage(const fs::path& path, const host::Image8& image, int channels) {
  auto output = OIIO::ImageOutput::create(path.string());
  if (!output) {
    throw ToolError(Quoted(path) + ": no image format for this name: " + OneLine(OIIO::geterror()));
  }
  if (channels == 4 && !output->supports("alpha")) {
    channels = 3;
    Notice(path.string() + ": this format has no alpha; alpha not written");
  }
  const OIIO::ImageBuf buffer = ToImageBuf(image, channels);
  WriteAtomically(path, std::move(output), [&](OIIO::ImageOutput& encoder, const std::string& name) {
    if (encoder.open(name, buffer.spec()) && buffer.write(&encoder)) return true;
    if (!encoder.has_error()) encoder.errorfmt("{}", buffer.geterror());
    return false;
  });
}

void WriteAnimatedGif(const fs::path& path, const std::vector<host::Image8>& frames,
                      int frames_per_second) {
  if (frames.empty()) throw ToolError(Quoted(path) + ": no frames to write");
  auto output = OIIO::ImageOutput::create(path.string());
  if (!output || !output->supports("multiimage") || !output->supports("appendsubimage")) {
    throw ToolError(Quoted(path) + ": this build of OpenImageIO cannot write animated GIF");
  }
  OIIO::ImageSpec image_spec(frames[0].width, frames[0].height, 3, OIIO::TypeDesc::UINT8);
  const int rate[2] = {frames_per_second, 1};
  image_spec.attribute("FramesPerSecond", OIIO::TypeRational, rate);
  image_spec.attribute("oiio:Movie", 1);
  image_spec.attribute("oiio:LoopCount", 0);
  std::vector<OIIO::ImageSpec> specs(frames.size(), image_spec);
  AtomicOutput target(path);
  EncodedFile file(std::move(output), target);
  OIIO::ImageOutput& encoder = file.output();
  const auto fail = [&](std::string why) {
    if (why.empty()) why = "unknown error";
    return ToolError(Quoted(path) + " cannot be written: " + OneLine(std::move(why)));
  };
  if (!encoder.open(file.name(), int(specs.size()), specs.data())) {
    throw fail(encoder.geterror());
  }
  for (size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].width != image_spec.width || frames[i].height != image_spec.height) {
      throw ToolError(Quoted(path) + ": GIF frames must all have the same size");
    }
    if (i > 0 && !encoder.open(file.name(), image_spec, OIIO::ImageOutput::AppendSubimage)) {
      throw fail(encoder.geterror());
    }
    OIIO::ImageBuf buffer = ToImageBuf(frames[i], 3);
    if (!buffer.write(&encoder)) throw fail(buffer.geterror() + encoder.geterror());
  }
  if (!encoder.close()) throw fail(encoder.geterror());
  file.Commit();
}

}  // namespace speckwell::cli
