#include "cli/image_io.h"

#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imagebufalgo.h>
#include <OpenImageIO/imageio.h>
#include <OpenImageIO/thread.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>

#include "cli/atomic_write.h"
#include "cli/errors.h"
#include "cli/messages.h"

namespace fs = std::filesystem;

namespace speckwell::cli {
namespace {

// The formats of a compositing pipeline, read and written without
// --allow-format. The image library reads many more (IFF, DDS, FITS, ...);
// their readers are not hardened against hostile files, so they stay off.
constexpr std::string_view kDefaultFormats[] = {"png", "tiff",  "openexr", "jpeg",
                                                "dpx", "cineon", "targa",  "bmp",
                                                "pnm", "hdr",   "webp",    "gif"};

// A format recognised by its first bytes.
struct Signature {
  std::string_view format;
  size_t offset;
  std::string_view bytes;
};
using namespace std::string_view_literals;
constexpr Signature kSignatures[] = {
    {"png", 0, "\x89PNG\r\n\x1A\n"sv},
    {"tiff", 0, "II*\0"sv},
    {"tiff", 0, "MM\0*"sv},
    {"tiff", 0, "II+\0"sv},  // BigTIFF
    {"tiff", 0, "MM\0+"sv},
    {"openexr", 0, "\x76\x2F\x31\x01"sv},
    {"jpeg", 0, "\xFF\xD8\xFF"sv},
    {"dpx", 0, "SDPX"sv},
    {"dpx", 0, "XPDS"sv},
    {"cineon", 0, "\x80\x2A\x5F\xD7"sv},
    {"cineon", 0, "\xD7\x5F\x2A\x80"sv},
    {"bmp", 0, "BM"sv},
    {"hdr", 0, "#?"sv},
    {"webp", 8, "WEBP"sv},
    {"gif", 0, "GIF87a"sv},
    {"gif", 0, "GIF89a"sv},
    // Formats refused by default, named so that the message can say which.
    {"dds", 0, "DDS "sv},
    {"iff", 0, "FORM"sv},
    {"iff", 0, "FOR4"sv},
    {"fits", 0, "SIMPLE"sv},
    {"psd", 0, "8BPS"sv},
    {"sgi", 0, "\x01\xDA"sv},
    {"softimage", 0, "\x53\x80\xF6\x34"sv},
    {"heif", 4, "ftyp"sv},
    {"jpeg2000", 0, "\x00\x00\x00\x0CjP  "sv},
    {"jpeg2000", 0, "\xFF\x4F\xFF\x51"sv},
    {"ico", 0, "\x00\x00\x01\x00"sv},
    {"dicom", 128, "DICM"sv},
    {"openvdb", 0, " BDV"sv},
};

// PNM: "P1" to "P6", "Pf" or "PF", then white space.
bool IsPnm(std::string_view head) {
  return head.size() >= 3 && head[0] == 'P' &&
         ((head[1] >= '1' && head[1] <= '6') || head[1] == 'f' || head[1] == 'F') &&
         std::isspace(static_cast<unsigned char>(head[2]));
}

std::string_view FormatBySignature(std::string_view head) {
  for (const Signature& s : kSignatures) {
    if (head.size() >= s.offset + s.bytes.size() && head.substr(s.offset, s.bytes.size()) == s.bytes) {
      // WebP is a RIFF file.
      if (s.format == "webp" && head.substr(0, 4) != "RIFF") continue;
      return s.format;
    }
  }
  if (IsPnm(head)) return "pnm";
  return {};
}

// A header field that a reader allocates by, before the budget can look:
// refused when it claims more than the file holds. DPX: the user data size
// (offset 32) and the image's offset (4), in the byte order of the magic.
std::string FormatSize(double width, double height) {
  char text[64];
  std::snprintf(text, sizeof text, "%.0fx%.0f", width, height);
  return text;
}

// OpenEXR: every attribute's size (name, type, 32-bit size, value) within the
// file, in each header of the front of the file.
std::optional<std::string> ExrAttributeBeyondFile(int fd, int64_t file_size,
                                                  double max_frame_bytes) {
  std::string front(size_t(std::min<int64_t>(file_size, 1 << 20)), '\0');
  const ssize_t got = ::pread(fd, front.data(), front.size(), 0);
  if (got < 8) return std::nullopt;
  front.resize(size_t(got));
  const bool multipart = (static_cast<unsigned char>(front[5]) & 0x10) != 0;
  // Names are read as the library reads them: up to the terminating zero,
  // or 32 bytes (256 with the long-names flag) without one.
  const size_t name_bytes = (static_cast<unsigned char>(front[5]) & 0x04) != 0 ? 256 : 32;
  size_t at = 8;
  const auto take_text = [&]() -> std::optional<std::string> {
    std::string text;
    for (size_t n = 0; n < name_bytes; ++n) {
      if (at >= front.size()) return std::nullopt;
      const char c = front[at++];
      if (c == '\0') break;
      text += c;
    }
    return text;
  };
  for (;;) {
    const auto name = take_text();
    if (!name) return std::nullopt;  // beyond what was read: the library's concern
    if (name->empty()) {
      // The end of a header; a multi-part file ends with an empty one.
      if (!multipart || (at < front.size() && front[at] == '\0')) return std::nullopt;
      continue;
    }
    if (!take_text() || at + 4 > front.size()) return std::nullopt;
    uint32_t size = 0;
    for (int i = 0; i < 4; ++i) size |= uint32_t(static_cast<unsigned char>(front[at + size_t(i)])) << (8 * i);
    at += 4;
    if (int64_t(at) + int64_t(size) > file_size) {
      return "its header's attribute " + Quoted(*name) + " claims " + std::to_string(size) +
             " bytes in a file of " + std::to_string(file_size) + " bytes";
    }
    // The library sizes its line buffers by the data window when it opens the
    // file, before the budget could look at the header it returns.
    if (*name == "dataWindow" && size == 16 && at + 16 <= front.size()) {
      int32_t box[4];
      for (int k = 0; k < 4; ++k) {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= uint32_t(static_cast<unsigned char>(front[at + size_t(4 * k + i)])) << (8 * i);
        box[k] = static_cast<int32_t>(v);
      }
      const double width = double(box[2]) - double(box[0]) + 1;
      const double height = double(box[3]) - double(box[1]) + 1;
      ImageHeader least;  // one half-float channel: the least such a file needs
      least.width = int64_t(std::max(width, 0.0));
      least.height = int64_t(std::max(height, 0.0));
      least.channels = 1;
      least.channel_bytes = 2;
      if (width > 0 && height > 0 && FrameBytes(least) > max_frame_bytes) {
        return "its data window of " + FormatSize(width, height) + " pixels needs at least " +
               ByteText(FrameBytes(least)) + " of memory; the budget is " +
               ByteText(max_frame_bytes) + " per frame (--max-memory)";
      }
    }
    at += size;
  }
}

std::optional<std::string> HeaderBeyondFile(std::string_view format, std::string_view head, int fd,
                                            int64_t file_size, double max_frame_bytes) {
  if (format == "openexr") return ExrAttributeBeyondFile(fd, file_size, max_frame_bytes);
  if (format != "dpx" || head.size() < 36) return std::nullopt;
  const bool big = head.substr(0, 4) == "SDPX";
  const auto word = [&](size_t at) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const uint32_t byte = static_cast<unsigned char>(head[at + size_t(i)]);
      v |= big ? byte << (8 * (3 - i)) : byte << (8 * i);
    }
    return v;
  };
  const uint32_t user_size = word(32);
  // All ones: the field is not set.
  if (user_size != 0xFFFFFFFFu && user_size > file_size) {
    return "its header claims " + std::to_string(user_size) + " bytes of user data in a file of " +
           std::to_string(file_size) + " bytes";
  }
  if (word(4) > file_size) {
    return "its header puts the pixels at byte " + std::to_string(word(4)) + " of a file of " +
           std::to_string(file_size) + " bytes";
  }
  return std::nullopt;
}

std::atomic<bool> g_depth_noted{false};

std::string ErrnoText(int error) { return std::error_code(error, std::generic_category()).message(); }

// A descriptor closed on destruction.
struct FileDescriptor {
  int fd = -1;
  FileDescriptor() = default;
  explicit FileDescriptor(int f) : fd(f) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  FileDescriptor& operator=(FileDescriptor&&) = delete;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
  // The name through which a library reads this open file and no other.
  std::string path() const { return "/proc/self/fd/" + std::to_string(fd); }
};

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
std::optional<std::string> PngDamage(const std::string& path) {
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

// A library's message about the descriptor's name, about the file instead.
std::string AboutFile(std::string why, const std::string& descriptor_name, const fs::path& path) {
  for (size_t at = why.find(descriptor_name); at != std::string::npos;
       at = why.find(descriptor_name, at)) {
    why.replace(at, descriptor_name.size(), path.string());
    at += path.string().size();
  }
  return OneLine(why);
}

// An input opened and checked: a regular file, in an accepted format, with a
// header that fits the budget. The reader reads the file through the
// descriptor, so a name swapped after the checks changes nothing.
struct OpenedInput {
  FileDescriptor file;
  std::unique_ptr<OIIO::ImageInput> reader;
  ImageHeader header;
};

OpenedInput OpenInput(const fs::path& path, std::string_view option, const ReadLimits& limits) {
  const std::string what = std::string(option) + ": " + Quoted(path.string());
  OpenedInput in;
  // Non-blocking, so that a FIFO under an image's name cannot hold the open.
  in.file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (in.file.fd < 0) {
    if (errno == ENOENT) throw ToolError(what + " does not exist");
    throw ToolError(what + " cannot be opened: " + ErrnoText(errno));
  }
  struct stat st {};
  if (::fstat(in.file.fd, &st) != 0) throw ToolError(what + " cannot be read: " + ErrnoText(errno));
  if (S_ISDIR(st.st_mode)) throw ToolError(what + " is a folder, not an image");
  if (!S_ISREG(st.st_mode)) {
    const char* kind = S_ISFIFO(st.st_mode) ? "a pipe"
                       : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "a device"
                       : S_ISSOCK(st.st_mode)                       ? "a socket"
                                                                    : "not a regular file";
    throw ToolError(what + " is " + kind + ", not an image file");
  }
  ::fcntl(in.file.fd, F_SETFL, ::fcntl(in.file.fd, F_GETFL) & ~O_NONBLOCK);

  char head_bytes[512];
  const ssize_t got = ::pread(in.file.fd, head_bytes, sizeof head_bytes, 0);
  if (got < 0) throw ToolError(what + " cannot be read: " + ErrnoText(errno));
  const std::string_view head(head_bytes, size_t(got));
  std::string format(FormatBySignature(head));
  const std::string name = in.file.path();
  // Formats without a signature: Targa, and whatever the user allowed; their
  // readers decide.
  std::vector<std::string> guesses;
  if (format.empty()) {
    guesses.push_back("targa");
    guesses.insert(guesses.end(), limits.formats.allowed.begin(), limits.formats.allowed.end());
  }
  for (const std::string& guess : guesses) {
    if (!limits.formats.Accepts(guess)) continue;
    auto probe = OIIO::ImageInput::create(guess);
    if (probe && probe->valid_file(name)) {
      format = guess;
      break;
    }
  }
  OIIO::geterror();  // the probes' messages
  TakeLibraryMessages();
  if (format.empty()) {
    throw ToolError(what + " cannot be read: it is not an image in a format the tool reads (" +
                    DefaultFormatList() + ")");
  }
  if (!limits.formats.Accepts(format)) {
    throw ToolError(what + " cannot be read: it is a " + format +
                    " file, a format the tool does not read (--allow-format " + format +
                    " reads it)");
  }
  if (const auto beyond = HeaderBeyondFile(format, head, in.file.fd, int64_t(st.st_size),
                                           limits.max_frame_bytes)) {
    throw ToolError(what + " cannot be read: " + *beyond);
  }
  if (format == "png") {
    if (const auto damage = PngDamage(name)) throw ToolError(what + " cannot be read: " + *damage);
  }

  OIIO::ImageSpec config;
  config.attribute("oiio:UnassociatedAlpha", 1);
  in.reader = OIIO::ImageInput::create(format);
  OIIO::ImageSpec opened;
  if (!in.reader || !in.reader->open(name, opened, config)) {
    std::string why = in.reader ? in.reader->geterror() : "";
    if (why.empty()) why = OIIO::geterror();
    throw ToolError(what + " cannot be read: " + AboutFile(why, name, path));
  }
  const OIIO::ImageSpec& spec = in.reader->spec();
  if (spec.depth != 1) {
    throw ToolError(what + " is a volume (" + std::to_string(spec.depth) +
                    " layers deep); only flat images are read");
  }
  if (spec.width < 1 || spec.height < 1) throw ToolError(what + " has no pixels");
  if (spec.nchannels < 1) throw ToolError(what + " has no channels");
  // Rows are addressed with 32-bit byte counts (the layer's row bytes), so a
  // row of ARGB pixels must stay below 2^31 bytes; the rest of the size is
  // the budget's concern.
  if (int64_t(spec.width) * 4 > std::numeric_limits<int32_t>::max()) {
    throw ToolError(what + " is too wide (" + std::to_string(spec.width) +
                    " pixels; at most 536870911)");
  }
  in.header.width = spec.width;
  in.header.height = spec.height;
  in.header.channels = spec.nchannels;
  in.header.format = format;
  in.header.channel_bytes = spec.format.size();
  for (const OIIO::TypeDesc& t : spec.channelformats)
    in.header.channel_bytes = std::max(in.header.channel_bytes, t.size());
  const double need = FrameBytes(in.header);
  if (need > limits.max_frame_bytes) {
    throw ToolError(what + " needs " + ByteText(need) + " of memory (" +
                    std::to_string(spec.width) + "x" + std::to_string(spec.height) + ", " +
                    std::to_string(spec.nchannels) + " channels of " + spec.format.c_str() +
                    "); the budget is " + ByteText(limits.max_frame_bytes) +
                    " per frame (--max-memory)");
  }
  return in;
}

// Encodes into memory when the format can, and writes the bytes with
// checked writes: some format libraries ignore a failed write, so that a full
// disk would leave a truncated file behind a success, and some end the process
// on one. A format that can only write to a path writes through the temporary
// file's descriptor entry, and what it wrote is read back before the rename.
class EncodedFile {
 public:
  EncodedFile(std::unique_ptr<OIIO::ImageOutput> output, AtomicOutput& target)
      : target_(target),
        output_(std::move(output)),
        format_(output_->format_name()),
        in_memory_(output_->supports("ioproxy") && output_->set_ioproxy(&memory_)) {}
  OIIO::ImageOutput& output() { return *output_; }
  // Where the encoder is told to write; with the memory proxy it writes nothing there.
  std::string name() const { return target_.descriptor_path(); }
  // After the encoder has closed: the bytes to the temporary file, then the rename.
  void Commit(const OIIO::ImageSpec& written) {
    output_.reset();
    if (in_memory_) {
      target_.Write(memory_.buffer().data(), memory_.buffer().size());
    } else {
      Verify(written);
    }
    target_.Commit();
  }

 private:
  // The header and every pixel read back through the descriptor: a writer
  // that ignored a failed write leaves a file that does not read.
  void Verify(const OIIO::ImageSpec& written) {
    const std::string what = Quoted(target_.final_path().string());
    if (target_.size() <= 0) throw ToolError(what + " cannot be written: nothing was written");
    auto back = OIIO::ImageInput::create(format_);
    OIIO::ImageSpec spec;
    if (!back || !back->open(target_.descriptor_path(), spec)) {
      throw ToolError(what + " cannot be written: the written file does not read back (the disk may be full)");
    }
    std::vector<uint8_t> pixels(size_t(spec.width) * size_t(spec.height) * size_t(spec.nchannels));
    if (spec.width != written.width || spec.height != written.height ||
        spec.nchannels != written.nchannels ||
        !back->read_image(0, 0, 0, spec.nchannels, OIIO::TypeDesc::UINT8, pixels.data())) {
      back->geterror();
      throw ToolError(what + " cannot be written: the written file does not read back (the disk may be full)");
    }
  }

  AtomicOutput& target_;
  OIIO::Filesystem::IOVecOutput memory_;  // outlives the encoder that writes into it
  std::unique_ptr<OIIO::ImageOutput> output_;
  std::string format_;
  bool in_memory_;
};

// The encoder for `path`, or a ToolError when no accepted format writes it.
std::unique_ptr<OIIO::ImageOutput> CreateEncoder(const fs::path& path, const FormatPolicy& formats) {
  auto output = OIIO::ImageOutput::create(path.string());
  if (!output) {
    throw ToolError(Quoted(path.string()) + ": no image format for this name: " + OneLine(OIIO::geterror()));
  }
  if (!formats.Accepts(output->format_name())) {
    throw ToolError(Quoted(path.string()) + ": the " + std::string(output->format_name()) +
                    " format is not written (--allow-format " + output->format_name() +
                    " writes it)");
  }
  return output;
}

}  // namespace

bool FormatPolicy::Accepts(std::string_view format) const {
  return std::find(std::begin(kDefaultFormats), std::end(kDefaultFormats), format) !=
             std::end(kDefaultFormats) ||
         std::find(allowed.begin(), allowed.end(), format) != allowed.end();
}

std::string DefaultFormatList() {
  std::string list;
  for (std::string_view f : kDefaultFormats) list += (list.empty() ? "" : ", ") + std::string(f);
  return list;
}

void CheckFormatName(std::string_view name, std::string_view option) {
  // "null" makes images out of nothing and "term" writes to the terminal.
  std::stringstream names(OIIO::get_string_attribute("format_list"));
  std::string known;
  bool found = false;
  for (std::string f; std::getline(names, f, ',');) {
    if (f == "null" || f == "term") continue;
    found = found || f == name;
    known += (known.empty() ? "" : ", ") + f;
  }
  if (!found) {
    throw UsageError(std::string(option) + ": unknown image format " + Quoted(name) + " (one of: " +
                     known + ")");
  }
}

double FrameBytes(const ImageHeader& h) {
  const double pixels = double(h.width) * double(h.height);
  const double channels = double(h.channels);
  return pixels * (channels * double(h.channel_bytes) + channels + 4.0 + 4.0 + 8.0);
}

std::string ByteText(double bytes) {
  char text[32];
  if (bytes >= 1e9) {
    std::snprintf(text, sizeof text, "%.1f GB", bytes / 1e9);
  } else if (bytes >= 1e6) {
    std::snprintf(text, sizeof text, "%.0f MB", bytes / 1e6);
  } else {
    std::snprintf(text, sizeof text, "%.0f kB", std::ceil(bytes / 1e3));
  }
  return text;
}

ImageHeader ProbeImage(const fs::path& path, std::string_view option, const ReadLimits& limits) {
  OpenedInput in = OpenInput(path, option, limits);
  in.reader->close();
  return in.header;
}

LoadedImage ReadImage(const fs::path& path, std::string_view option, const ReadLimits& limits) {
  const std::string what = std::string(option) + ": " + Quoted(path.string());
  OpenedInput in = OpenInput(path, option, limits);
  const OIIO::ImageSpec image_spec = in.reader->spec();
  const int nch = image_spec.nchannels;

  bool eight_bit = image_spec.format == OIIO::TypeDesc::UINT8;
  for (const OIIO::TypeDesc& t : image_spec.channelformats)
    eight_bit = eight_bit && t == OIIO::TypeDesc::UINT8;

  std::vector<uint8_t> data(size_t(image_spec.width) * size_t(image_spec.height) * size_t(nch));
  if (!in.reader->read_image(0, 0, 0, nch, OIIO::TypeDesc::UINT8, data.data())) {
    throw ToolError(what + " cannot be read: " +
                    AboutFile(in.reader->geterror(), in.file.path(), path));
  }
  in.reader->close();
  // Only once the pixels are in: a file that fails to read gets its error alone.
  if (!eight_bit && !g_depth_noted.exchange(true)) {
    Notice(Quoted(path.string()) + " has " + std::string(image_spec.format.c_str()) +
           " pixels; converted to 8 bits");
  }

  LoadedImage loaded;
  loaded.image = host::Image8(image_spec.width, image_spec.height);
  // The alpha channel: the one the header names when it is one of the
  // channels (the GIF reader names one past the last), else one called "A".
  int named_alpha = image_spec.alpha_channel < nch ? image_spec.alpha_channel : -1;
  for (int c = 0; named_alpha < 0 && c < nch && size_t(c) < image_spec.channelnames.size(); ++c) {
    if (image_spec.channelnames[size_t(c)] == "A") named_alpha = c;
  }
  // Gray (with or without alpha) becomes RGB; a colour image takes its
  // first three channels as red, green and blue.
  const bool gray = nch < 3;
  int alpha = -1;
  if (nch == 2) alpha = named_alpha == 0 ? 0 : 1;
  if (nch >= 4 && named_alpha >= 3) alpha = named_alpha;
  const int gray_channel = alpha == 0 ? 1 : 0;
  loaded.channels = alpha >= 0 ? 4 : 3;
  for (size_t i = 0; i < loaded.image.pixels.size(); ++i) {
    const uint8_t* s = &data[i * size_t(nch)];
    Pixel8& p = loaded.image.pixels[i];
    p.alpha = alpha >= 0 ? s[alpha] : 255;
    if (gray) {
      p.red = p.green = p.blue = s[gray_channel];
    } else {
      p.red = s[0];
      p.green = s[1];
      p.blue = s[2];
    }
  }
  return loaded;
}

void CheckWritableFormat(const fs::path& path, std::string_view option, const FormatPolicy& formats) {
  auto output = OIIO::ImageOutput::create(path.string());
  if (!output) {
    OIIO::geterror();  // clear the library's pending message
    throw UsageError(std::string(option) + ": " + Quoted(path.string()) +
                     ": no image format writes files with this name's extension");
  }
  if (!formats.Accepts(output->format_name())) {
    throw UsageError(std::string(option) + ": " + Quoted(path.string()) + ": the " +
                     output->format_name() + " format is not written (--allow-format " +
                     output->format_name() + " writes it)");
  }
}

void CheckEncoderLimits(const fs::path& path, int64_t width, int64_t height) {
  auto output = OIIO::ImageOutput::create(path.string());
  if (!output) return;
  const std::string format = output->format_name();
  // The largest side each encoder library takes; beyond it libjpeg ends the
  // process and the others fail or wrap.
  int64_t limit = std::numeric_limits<int32_t>::max();
  if (format == "jpeg") limit = 65500;
  if (format == "gif" || format == "targa" || format == "ico") limit = 65535;
  if (format == "webp") limit = 16383;
  if (width > limit || height > limit) {
    throw ToolError(Quoted(path.string()) + ": a " + std::to_string(width) + "x" +
                    std::to_string(height) + " image is too large for " + format + " (at most " +
                    std::to_string(limit) + " pixels a side)");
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

void WriteImage(const fs::path& path, const host::Image8& image, int channels,
                const FormatPolicy& formats) {
  auto output = CreateEncoder(path, formats);
  CheckEncoderLimits(path, image.width, image.height);
  if (channels == 4 && !output->supports("alpha")) {
    channels = 3;
    Notice(Quoted(path.string()) + ": this format has no alpha; alpha not written");
  }
  OIIO::ImageBuf buffer = ToImageBuf(image, channels);
  OIIO::ImageSpec image_spec = buffer.spec();
  AtomicOutput target(path);
  EncodeGuard guard(Quoted(path.string()));
  EncodedFile file(std::move(output), target);
  OIIO::ImageOutput& encoder = file.output();
  if (!encoder.open(file.name(), image_spec) || !buffer.write(&encoder) || !encoder.close()) {
    std::string why = encoder.geterror();
    if (why.empty()) why = buffer.geterror();
    throw ToolError(Quoted(path.string()) + " cannot be written: " + OneLine(why));
  }
  file.Commit(image_spec);
}

void WriteAnimatedGif(const fs::path& path, const std::vector<host::Image8>& frames,
                      int frames_per_second) {
  if (frames.empty()) throw ToolError(Quoted(path.string()) + ": no frames to write");
  auto output = OIIO::ImageOutput::create(path.string());
  if (!output || !output->supports("multiimage") || !output->supports("appendsubimage")) {
    throw ToolError(Quoted(path.string()) + ": this build of OpenImageIO cannot write animated GIF");
  }
  CheckEncoderLimits(path, frames[0].width, frames[0].height);
  OIIO::ImageSpec image_spec(frames[0].width, frames[0].height, 3, OIIO::TypeDesc::UINT8);
  const int rate[2] = {frames_per_second, 1};
  image_spec.attribute("FramesPerSecond", OIIO::TypeRational, rate);
  image_spec.attribute("oiio:Movie", 1);
  image_spec.attribute("oiio:LoopCount", 0);
  std::vector<OIIO::ImageSpec> specs(frames.size(), image_spec);
  AtomicOutput target(path);
  EncodeGuard guard(Quoted(path.string()));
  EncodedFile file(std::move(output), target);
  OIIO::ImageOutput& encoder = file.output();
  const auto fail = [&](std::string why) {
    if (why.empty()) why = "unknown error";
    return ToolError(Quoted(path.string()) + " cannot be written: " + OneLine(std::move(why)));
  };
  if (!encoder.open(file.name(), int(specs.size()), specs.data())) {
    throw fail(encoder.geterror());
  }
  for (size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].width != image_spec.width || frames[i].height != image_spec.height) {
      throw ToolError(Quoted(path.string()) + ": GIF frames must all have the same size");
    }
    if (i > 0 && !encoder.open(file.name(), image_spec, OIIO::ImageOutput::AppendSubimage)) {
      throw fail(encoder.geterror());
    }
    OIIO::ImageBuf buffer = ToImageBuf(frames[i], 3);
    if (!buffer.write(&encoder)) throw fail(buffer.geterror() + encoder.geterror());
  }
  if (!encoder.close()) throw fail(encoder.geterror());
  file.Commit(image_spec);
}

void StartImageLibraryThreads() { OIIO::default_thread_pool(); }

host::Image8 ResizeImage(const host::Image8& image, int32_t width, int32_t height) {
  const OIIO::ImageBuf source = ToImageBuf(image, 4);
  OIIO::ImageBuf resized;
  if (!OIIO::ImageBufAlgo::resize(resized, source, "", 0.0f,
                                  OIIO::ROI(0, width, 0, height, 0, 1, 0, 4))) {
    throw ToolError("resize to " + std::to_string(width) + "x" + std::to_string(height) +
                    " failed: " + OneLine(resized.geterror()));
  }
  return FromImageBuf(resized);
}

}  // namespace speckwell::cli
