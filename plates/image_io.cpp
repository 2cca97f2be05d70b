#include "plates/image_io.h"

#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imagebufalgo.h>
#include <OpenImageIO/imagebufalgo_util.h>
#include <OpenImageIO/imageio.h>
#include <OpenImageIO/strutil.h>
#include <OpenImageIO/thread.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "plates/atomic_write.h"
#include "plates/errors.h"
#include "plates/messages.h"
#include "plates/png_writer.h"

namespace fs = std::filesystem;

namespace speckwell::plates {
namespace {

// The formats of a compositing pipeline, read and written without
// --allow-format. The image library reads many more (IFF, DDS, FITS, ...);
// their readers are not hardened against hostile files, so they stay off.
constexpr std::string_view kDefaultFormats[] = {
    "png", "tiff", "openexr", "jpeg", "dpx", "cineon", "targa", "bmp", "pnm", "hdr", "webp", "gif"};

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
    {"heif", 4, "ftyp"sv},                // or a movie: see FormatBySignature
    {"ffmpeg", 0, "\x1A\x45\xDF\xA3"sv},  // Matroska, WebM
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
    if (head.size() >= s.offset + s.bytes.size() &&
        head.substr(s.offset, s.bytes.size()) == s.bytes) {
      // WebP is a RIFF file.
      if (s.format == "webp" && head.substr(0, 4) != "RIFF") continue;
      // An ISO media file is a HEIF image only with an image brand; otherwise
      // it is a movie (MP4, QuickTime), read by the movie reader.
      if (s.format == "heif" && head.size() >= 12) {
        constexpr std::string_view kImageBrands[] = {"heic", "heix", "hevc", "heim", "heis", "hevm",
                                                     "hevs", "mif1", "msf1", "avif", "avis"};
        const std::string_view brand = head.substr(8, 4);
        if (std::find(std::begin(kImageBrands), std::end(kImageBrands), brand) ==
            std::end(kImageBrands)) {
          return "ffmpeg";
        }
      }
      return s.format;
    }
  }
  if (IsPnm(head)) return "pnm";
  if (head.size() >= 12 && head.substr(0, 4) == "RIFF" && head.substr(8, 4) == "AVI ")
    return "ffmpeg";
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

// OpenEXR: a data window that needs more than the budget. The library sizes
// its line buffers by the data window when it opens the file, before the
// budget could look at the header it returns. It reads a box's 16 bytes after
// the size field whatever size the field claims, and a channel list up to its
// empty name whatever its size, so where it finds the window cannot be told
// by walking the sizes: every "dataWindow" box in the front of the file is
// checked where the library would read it.
std::optional<std::string> ExrWindowBeyondBudget(std::string_view front, double max_frame_bytes) {
  static constexpr std::string_view kWindow{"dataWindow\0box2i\0", 17};
  for (size_t found = front.find(kWindow); found != std::string_view::npos;
       found = front.find(kWindow, found + 1)) {
    const size_t at = found + kWindow.size() + 4;  // past the size field
    if (at + 16 > front.size()) break;
    int32_t box[4];
    for (int k = 0; k < 4; ++k) {
      uint32_t v = 0;
      for (int i = 0; i < 4; ++i) {
        v |= uint32_t(static_cast<unsigned char>(front[at + size_t(4 * k + i)])) << (8 * i);
      }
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
  return std::nullopt;
}

// OpenEXR: every attribute's size (name, type, 32-bit size, value) within the
// file, in each header of the front of the file.
std::optional<std::string> ExrAttributeBeyondFile(int fd, int64_t file_size,
                                                  double max_frame_bytes) {
  std::string front(size_t(std::min<int64_t>(file_size, 1 << 20)), '\0');
  const ssize_t got = ::pread(fd, front.data(), front.size(), 0);
  if (got < 8) return std::nullopt;
  front.resize(size_t(got));
  if (auto window = ExrWindowBeyondBudget(front, max_frame_bytes)) return window;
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
    for (int i = 0; i < 4; ++i)
      size |= uint32_t(static_cast<unsigned char>(front[at + size_t(i)])) << (8 * i);
    at += 4;
    if (int64_t(at) + int64_t(size) > file_size) {
      return "its header's attribute " + Quoted(*name) + " claims " + std::to_string(size) +
             " bytes in a file of " + std::to_string(file_size) + " bytes";
    }
    at += size;
  }
}

// The library's GIF reader allocates a canvas of the logical screen, 8-bit
// RGBA, when it opens the file: a screen beyond the budget is refused before.
std::optional<std::string> GifScreenBeyondBudget(std::string_view head, double max_frame_bytes) {
  if (head.size() < 10) return std::nullopt;
  const auto half = [&](size_t at) {
    return uint32_t(static_cast<unsigned char>(head[at])) |
           uint32_t(static_cast<unsigned char>(head[at + 1])) << 8;
  };
  ImageHeader screen;
  screen.width = half(6);
  screen.height = half(8);
  screen.channels = 4;
  screen.channel_bytes = 1;
  if (FrameBytes(screen) > max_frame_bytes) {
    return "its logical screen of " + FormatSize(double(screen.width), double(screen.height)) +
           " pixels needs " + ByteText(FrameBytes(screen)) + " of memory; the budget is " +
           ByteText(max_frame_bytes) + " per frame (--max-memory)";
  }
  return std::nullopt;
}

std::optional<std::string> HeaderBeyondFile(std::string_view format, std::string_view head, int fd,
                                            int64_t file_size, double max_frame_bytes) {
  if (format == "openexr") return ExrAttributeBeyondFile(fd, file_size, max_frame_bytes);
  if (format == "gif") return GifScreenBeyondBudget(head, max_frame_bytes);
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

std::string ErrnoText(int error) {
  return std::error_code(error, std::generic_category()).message();
}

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
    const bool named = std::all_of(type.begin(), type.end(), [](char c) {
      return std::isalpha(static_cast<unsigned char>(c));
    });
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

}  // namespace

FileDescriptor::FileDescriptor(FileDescriptor&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)) {}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

std::string OpenedImage::Error() const {
  return AboutFile(reader ? reader->geterror() : std::string(), reader_name, path);
}

void CheckLayerSize(int64_t width, int64_t height, const std::string& what) {
  if (width < 1 || height < 1) throw ToolError(what + " has no pixels");
  // Rows are addressed with 32-bit byte counts (the layer's row bytes), so a
  // row of ARGB pixels must stay below 2^31 bytes; the rest of the size is
  // the memory budget's concern.
  if (width * 4 > std::numeric_limits<int32_t>::max()) {
    throw ToolError(what + " is too wide (" + std::to_string(width) +
                    " pixels; at most 536870911)");
  }
  if (height > std::numeric_limits<int32_t>::max()) {
    throw ToolError(what + " is too tall (" + std::to_string(height) + " rows)");
  }
}

ToolError LibraryFailedOn(std::string_view option, const fs::path& path,
                          const std::logic_error& e) {
  return ToolError(std::string(option) + ": " + Quoted(path.string()) +
                   " cannot be read: the image library failed on it (" + e.what() + ")");
}

OpenedImage OpenImage(const fs::path& path, std::string_view option, const ReadLimits& limits,
                      LinkAtName link) try {
  const std::string what = std::string(option) + ": " + Quoted(path.string());
  OpenedImage in;
  in.path = path;
  // Non-blocking, so that a FIFO under an image's name cannot hold the open.
  const int no_follow = link == LinkAtName::kRefuse ? O_NOFOLLOW : 0;
  in.file = FileDescriptor(
      ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | no_follow));
  if (in.file.get() < 0) {
    if (errno == ENOENT) throw ToolError(what + " does not exist");
    if (errno == ELOOP && no_follow != 0) {
      throw ToolError(what + " is a symbolic link, which is not followed");
    }
    throw ToolError(what + " cannot be opened: " + ErrnoText(errno));
  }
  struct stat st {};
  if (::fstat(in.file.get(), &st) != 0)
    throw ToolError(what + " cannot be read: " + ErrnoText(errno));
  if (S_ISDIR(st.st_mode)) throw ToolError(what + " is a folder, not an image");
  if (!S_ISREG(st.st_mode)) {
    const char* kind = S_ISFIFO(st.st_mode)                         ? "a pipe"
                       : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "a device"
                       : S_ISSOCK(st.st_mode)                       ? "a socket"
                                                                    : "not a regular file";
    throw ToolError(what + " is " + kind + ", not an image file");
  }
  ::fcntl(in.file.get(), F_SETFL, ::fcntl(in.file.get(), F_GETFL) & ~O_NONBLOCK);

  char head_bytes[512];
  const ssize_t got = ::pread(in.file.get(), head_bytes, sizeof head_bytes, 0);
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
  if (const auto beyond = HeaderBeyondFile(format, head, in.file.get(), int64_t(st.st_size),
                                           limits.max_frame_bytes)) {
    throw ToolError(what + " cannot be read: " + *beyond);
  }
  if (format == "png") {
    if (const auto damage = PngDamage(name)) throw ToolError(what + " cannot be read: " + *damage);
  }

  in.reader_name = name;
  if (format == "ffmpeg") {
    // The movie reader takes only names with a movie's extension: a link with
    // one, in a folder of our own, to the descriptor.
    char folder[] = "/tmp/speckwell-movie-XXXXXX";
    if (::mkdtemp(folder) == nullptr) {
      throw ToolError(what + " cannot be read: no private folder: " + ErrnoText(errno));
    }
    std::string extension = path.extension().string();
    if (extension.empty()) extension = ".mp4";
    const fs::path link = fs::path(folder) / ("input" + extension);
    in.alias = std::shared_ptr<const void>(nullptr, [dir = fs::path(folder)](const void*) {
      std::error_code ignored;
      fs::remove_all(dir, ignored);
    });
    std::error_code link_error;
    fs::create_symlink(name, link, link_error);
    if (link_error) {
      throw ToolError(what + " cannot be read: no private link: " + link_error.message());
    }
    in.reader_name = link.string();
  }

  OIIO::ImageSpec config;
  config.attribute("oiio:UnassociatedAlpha", 1);
  in.reader = OIIO::ImageInput::create(format);
  OIIO::ImageSpec opened;
  if (!in.reader || !in.reader->open(in.reader_name, opened, config)) {
    std::string why = in.reader ? in.reader->geterror() : "";
    if (why.empty()) why = OIIO::geterror();
    throw ToolError(what + " cannot be read: " + AboutFile(why, in.reader_name, path));
  }
  const OIIO::ImageSpec stored = in.reader->spec();
  // A movie's frames are read one at a time, so its first frame sizes every
  // frame; every part of any other file is read at once.
  const bool movie = stored.get_int_attribute("oiio:Movie", 0) != 0;
  in.header.width = stored.width;
  in.header.height = stored.height;
  in.header.channels = stored.nchannels;
  in.header.format = format;
  in.header.channel_bytes = stored.format.size();
  for (const OIIO::TypeDesc& t : stored.channelformats)
    in.header.channel_bytes = std::max(in.header.channel_bytes, t.size());
  in.header.stored_bytes = 0;
  in.header.parts = 0;
  // GIF decodes differently once it has seeked: its parts are frames anyway.
  const bool scan_parts = !movie && format != "gif";
  for (int part = 0; part == 0 || (scan_parts && in.reader->seek_subimage(part, 0)); ++part) {
    const OIIO::ImageSpec& p = in.reader->spec();
    if (p.depth != 1) {
      throw ToolError(what + " is a volume (" + std::to_string(p.depth) +
                      " layers deep); only flat images are read");
    }
    CheckLayerSize(p.width, p.height, what);
    if (p.nchannels < 1) throw ToolError(what + " has no channels");
    // A part is read in its header's pixel type, every channel of it.
    in.header.stored_bytes +=
        double(p.width) * double(p.height) * double(p.nchannels) * double(p.format.size());
    ++in.header.parts;
    const Road road = limits.road && in.header.parts == 1
                          ? RoadFor(RoadInputOf(stored, format, 1), *limits.road)
                          : Road::kPlate;
    const double need = FrameBytes(in.header, road);
    if (need > limits.max_frame_bytes) {
      const std::string parts =
          in.header.parts > 1 ? " with " + std::to_string(in.header.parts) + " parts" : "";
      throw ToolError(what + " needs " + ByteText(need) + " of memory (" +
                      std::to_string(stored.width) + "x" + std::to_string(stored.height) + ", " +
                      std::to_string(stored.nchannels) + " channels of " + stored.format.c_str() +
                      parts + "); the budget is " + ByteText(limits.max_frame_bytes) +
                      " per frame (--max-memory)");
    }
  }
  in.header.road = RoadInputOf(stored, format, in.header.parts);
  if (in.header.parts > 1 && !in.reader->seek_subimage(0, 0)) {
    throw ToolError(what + " cannot be read: " + in.Error());
  }
  in.reader->geterror();  // the failed look for one more part
  return in;
} catch (const std::logic_error& e) {
  throw LibraryFailedOn(option, path, e);
}

void DecodeEveryPixel(OpenedImage& in, std::string_view option) try {
  const std::string what = std::string(option) + ": " + Quoted(in.path.string());
  // `said`: the reader's message, in its words (about the descriptor's name).
  const auto failed = [&](std::string said) {
    if (said.empty()) said = OIIO::geterror();
    return ToolError(what + " cannot be read" +
                     (said.empty() ? "" : ": " + AboutFile(said, in.reader_name, in.path)));
  };
  // A GIF's frames are found by seeking on (see OpenImage); the other
  // formats' parts were counted there.
  const bool gif = in.header.format == "gif";
  for (int part = 0; gif || part < in.header.parts; ++part) {
    if (!in.reader->seek_subimage(part, 0)) {
      // Past the last frame the reader says nothing; a file that ends
      // inside one, or is damaged there, it names.
      const std::string said = in.reader->geterror();
      if (part > 0 && gif && said.empty()) break;
      throw failed(said);
    }
    const OIIO::ImageSpec spec = in.reader->spec();
    // About 16 MB of 8-bit pixels a band; a tiled file's bands are whole
    // rows of tiles.
    const int64_t row_bytes = int64_t(spec.width) * spec.nchannels;
    const int64_t step = spec.tile_height > 0 ? spec.tile_height : 1;
    const int64_t rows =
        std::max<int64_t>(1, (int64_t(1) << 24) / std::max<int64_t>(1, row_bytes * step)) * step;
    std::vector<uint8_t> band(size_t(row_bytes * std::min<int64_t>(rows, spec.height)));
    for (int64_t y = spec.y; y < int64_t(spec.y) + spec.height; y += rows) {
      const int end = int(std::min<int64_t>(y + rows, int64_t(spec.y) + spec.height));
      const bool read =
          spec.tile_width > 0
              ? in.reader->read_tiles(part, 0, spec.x, spec.x + spec.width, int(y), end, spec.z,
                                      spec.z + std::max(1, spec.depth), 0, spec.nchannels,
                                      OIIO::TypeDesc::UINT8, band.data())
              : in.reader->read_scanlines(part, 0, int(y), end, spec.z, 0, spec.nchannels,
                                          OIIO::TypeDesc::UINT8, band.data());
      if (!read) throw failed(in.reader->geterror());
    }
  }
  in.reader->geterror();  // what the readers leave pending after a good read
} catch (const std::logic_error& e) {
  throw LibraryFailedOn(option, in.path, e);
}

namespace {

// Encodes into memory when the format can, and writes the bytes with
// checked writes: some format libraries ignore a failed write, so that a full
// disk would leave a truncated file behind a success, and some end the process
// on one. A format that can only write to a path writes through the temporary
// file's descriptor entry, and what it wrote is read back before the rename.
// TIFF is written that way too: the library's TIFF writer cannot read back
// through a proxy, and a second directory (the Exif one that any input's
// Exif or history attributes make) then replaces the first in the header,
// leaving a file that no reader opens.
class EncodedFile {
 public:
  EncodedFile(std::unique_ptr<OIIO::ImageOutput> output, AtomicOutput& target)
      : target_(target),
        output_(std::move(output)),
        format_(output_->format_name()),
        in_memory_(format_ != "tiff" && output_->supports("ioproxy") &&
                   output_->set_ioproxy(&memory_)) {}
  OIIO::ImageOutput& output() { return *output_; }
  // Room for about the pixels' own bytes, which an encoded file rarely
  // exceeds: the buffer then need not grow by doubling, which holds the old
  // and the new buffer at once and leaves up to twice the file reserved.
  void Reserve(const std::vector<OIIO::ImageSpec>& written) {
    if (!in_memory_) return;
    size_t bytes = 0;
    for (const OIIO::ImageSpec& spec : written) bytes += size_t(spec.image_bytes());
    try {
      memory_.buffer().reserve(bytes + bytes / 64 + 4096);
    } catch (const std::bad_alloc&) {
      // Then it grows as it goes.
    }
  }
  // Where the encoder is told to write; with the memory proxy it writes nothing there.
  std::string name() const { return target_.descriptor_path(); }
  // After the encoder has closed: the bytes to the temporary file, then the rename.
  void Commit(const std::vector<OIIO::ImageSpec>& written) {
    output_.reset();
    // OpenEXR's multi-part writer ignores the proxy and writes the file by
    // name; then the memory holds nothing and the file is checked instead.
    if (in_memory_ && !memory_.buffer().empty()) {
      target_.Write(memory_.buffer().data(), memory_.buffer().size());
    } else {
      Verify(written);
    }
    target_.Commit();
  }

 private:
  // The header and every pixel of every part read back through the
  // descriptor: a writer that ignored a failed write leaves a file that does
  // not read.
  void Verify(const std::vector<OIIO::ImageSpec>& written) {
    const std::string what = Quoted(target_.final_path().string());
    const std::string unreadable =
        what + " cannot be written: the written file does not read back (the disk may be full)";
    if (target_.size() <= 0) throw ToolError(what + " cannot be written: nothing was written");
    auto back = OIIO::ImageInput::create(format_);
    OIIO::ImageSpec read_back;
    if (!back || !back->open(target_.descriptor_path(), read_back)) throw ToolError(unreadable);
    for (size_t part = 0; part < written.size(); ++part) {
      if (part > 0 && !back->seek_subimage(int(part), 0)) {
        back->geterror();
        throw ToolError(unreadable);
      }
      read_back = back->spec();
      std::vector<uint8_t> pixels(size_t(read_back.width) * size_t(read_back.height) *
                                  size_t(read_back.nchannels));
      if (read_back.width != written[part].width || read_back.height != written[part].height ||
          read_back.nchannels != written[part].nchannels ||
          !back->read_image(int(part), 0, 0, read_back.nchannels, OIIO::TypeDesc::UINT8,
                            pixels.data())) {
        back->geterror();
        throw ToolError(unreadable);
      }
    }
  }

  AtomicOutput& target_;
  OIIO::Filesystem::IOVecOutput memory_;  // outlives the encoder that writes into it
  std::unique_ptr<OIIO::ImageOutput> output_;
  std::string format_;
  bool in_memory_;
};

}  // namespace

std::unique_ptr<OIIO::ImageOutput> CreateEncoder(const fs::path& path,
                                                 const FormatPolicy& formats) {
  auto output = OIIO::ImageOutput::create(path.string());
  if (!output) {
    throw ToolError(Quoted(path.string()) +
                    ": no image format for this name: " + OneLine(OIIO::geterror()));
  }
  if (!formats.Accepts(output->format_name())) {
    throw ToolError(Quoted(path.string()) + ": the " + std::string(output->format_name()) +
                    " format is not written (--allow-format " + output->format_name() +
                    " writes it)");
  }
  return output;
}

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

AlphaForm StoredAlphaForm(std::string_view format) {
  if (format == "openexr") return AlphaForm::kAssociated;
  if (format == "png" || format == "targa" || format == "bmp" || format == "gif" || format == "dpx")
    return AlphaForm::kStraight;
  if (format == "webp") return AlphaForm::kLinearLight;
  return AlphaForm::kUnsaid;
}

void AssociateInLinearLight(OIIO::ImageBuf& values) {
  OIIO::ImageBufAlgo::colorconvert(values, values, "sRGB", "linear", false);
  OIIO::ImageBufAlgo::premult(values, values);
  OIIO::ImageBufAlgo::colorconvert(values, values, "linear", "sRGB", false);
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
    throw UsageError(std::string(option) + ": unknown image format " + Quoted(name) +
                     " (one of: " + known + ")");
  }
}

RoadInput RoadInputOf(const OIIO::ImageSpec& spec, std::string_view format, int parts) {
  RoadInput road;
  road.format = std::string(format);
  road.parts = parts;
  road.eight_bit = spec.format == OIIO::TypeUInt8 &&
                   std::all_of(spec.channelformats.begin(), spec.channelformats.end(),
                               [](OIIO::TypeDesc t) { return t == OIIO::TypeUInt8; });
  const auto names = [&](std::initializer_list<std::string_view> wanted) {
    if (spec.nchannels != int(wanted.size()) || spec.channelnames.size() != wanted.size())
      return false;
    return std::equal(wanted.begin(), wanted.end(), spec.channelnames.begin());
  };
  road.alpha = names({"R", "G", "B", "A"});
  road.rgb_names = road.alpha || names({"R", "G", "B"});
  // As ReadPlate takes it: what the reader flags straight, or what the
  // format's files always hold straight.
  road.straight_alpha = spec.get_int_attribute("oiio:UnassociatedAlpha", 0) != 0 ||
                        StoredAlphaForm(format) == AlphaForm::kStraight;
  road.tiled = spec.tile_width > 0;
  road.movie = spec.get_int_attribute("oiio:Movie", 0) != 0;
  road.deep = spec.deep;
  return road;
}

double FrameBytes(const ImageHeader& h, Road road) {
  const double pixels = double(h.width) * double(h.height);
  const double part = pixels * double(h.channels) * double(h.channel_bytes);
  const double stored = std::max(h.stored_bytes, part);
  if (road == Road::kFrame8) {
    // The frame read and the rendered frame (4 bytes a pixel each); the
    // encoder's file in memory, reserved at about the stored bytes; one band
    // of rows between the library and the frame (kFrame8BandBytes, at least
    // a row).
    const double row = double(h.width) * double(h.channels);
    const double band = std::min(part, std::max(row, kFrame8BandBytes));
    return pixels * 8.0 + stored + band;
  }
  // Per pixel of the effect part: float RGBA encoded and its changed copy
  // (16 + 16), the 8-bit frame, the plug-in's input and output layers and
  // the rendered frame (4 each), the 8-bit conversion's buffer (4) and the
  // touched mask (1), rounded up.
  constexpr double kPerPixel = 56.0;
  return 3.0 * stored + part + pixels * kPerPixel;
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

void CheckWritableFormat(const fs::path& path, std::string_view option,
                         const FormatPolicy& formats) {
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

OIIO::ImageBuf NewImage(const OIIO::ImageSpec& layout, OIIO::InitializePixels zero) {
  OIIO::ImageBuf image(layout, OIIO::InitializePixels::No);
  if (image.localpixels() == nullptr && layout.image_bytes() > 0) {
    image.geterror();  // the library's own account of the same failure
    throw std::bad_alloc();
  }
  if (zero == OIIO::InitializePixels::Yes) {
    std::memset(image.localpixels(), 0, size_t(layout.image_bytes()));
  }
  return image;
}

namespace {

// source.get_pixels over `roi` into `data` (laid out by the strides from the
// region's first pixel), in bands on the library's threads.
bool GetPixelsInBands(const OIIO::ImageBuf& source, const OIIO::ROI& roi, OIIO::TypeDesc type,
                      std::byte* data, OIIO::stride_t xstride, OIIO::stride_t ystride,
                      OIIO::stride_t zstride) {
  std::atomic<bool> ok{true};
  OIIO::ImageBufAlgo::parallel_image(roi, [&](OIIO::ROI band) {
    std::byte* at = data + (band.zbegin - roi.zbegin) * zstride +
                    (band.ybegin - roi.ybegin) * ystride + (band.xbegin - roi.xbegin) * xstride;
    if (!source.get_pixels(band, type, at, xstride, ystride, zstride)) ok = false;
  });
  return ok;
}

}  // namespace

OIIO::ImageBuf CopyImage(const OIIO::ImageBuf& source, OIIO::TypeDesc type) {
  OIIO::ImageSpec layout = source.spec();
  layout.set_format(type);
  layout.channelformats.clear();
  OIIO::ImageBuf copy = NewImage(layout, OIIO::InitializePixels::No);
  const OIIO::stride_t xstride = OIIO::stride_t(layout.pixel_bytes());
  const OIIO::stride_t ystride = xstride * layout.width;
  if (!GetPixelsInBands(source, source.roi(), type, static_cast<std::byte*>(copy.localpixels()),
                        xstride, ystride, ystride * layout.height)) {
    throw ToolError("pixels cannot be copied: " + OneLine(source.geterror()));
  }
  return copy;
}

OIIO::ImageBuf PickChannels(const OIIO::ImageBuf& source, std::span<const int> order,
                            std::span<const float> fill, std::span<const std::string> names,
                            OIIO::TypeDesc type) {
  const int n = int(order.size());
  OIIO::ImageSpec layout = source.spec();
  layout.nchannels = n;
  layout.channelnames.assign(names.begin(), names.end());
  layout.channelformats.clear();
  layout.set_format(type);
  layout.alpha_channel = -1;
  layout.z_channel = -1;
  for (int c = 0; c < n; ++c) {
    const std::string& name = layout.channelnames[size_t(c)];
    if (OIIO::Strutil::iequals(name, "A") || OIIO::Strutil::iequals(name, "alpha")) {
      layout.alpha_channel = c;
    }
    if (OIIO::Strutil::iequals(name, "Z")) layout.z_channel = c;
  }
  OIIO::ImageBuf picked = NewImage(layout, OIIO::InitializePixels::No);
  const OIIO::stride_t size = OIIO::stride_t(type.size());
  const OIIO::stride_t xstride = size * n;
  const OIIO::stride_t ystride = xstride * layout.width;
  const OIIO::stride_t zstride = ystride * layout.height;
  auto* base = static_cast<std::byte*>(picked.localpixels());
  std::vector<float> values(size_t(n), 0.0f);
  for (int c = 0; c < n; ++c) {
    const int from = order[size_t(c)];
    if (from < 0) {
      values[size_t(c)] = size_t(c) < fill.size() ? fill[size_t(c)] : 0.0f;
      OIIO::ROI only = picked.roi();
      only.chbegin = c;
      only.chend = c + 1;
      OIIO::ImageBufAlgo::fill(picked, values, only);
      continue;
    }
    OIIO::ROI only = source.roi();
    only.chbegin = from;
    only.chend = from + 1;
    if (!GetPixelsInBands(source, only, type, base + size * c, xstride, ystride, zstride)) {
      throw ToolError("channels cannot be copied: " + OneLine(source.geterror()));
    }
  }
  return picked;
}

OIIO::ImageBuf ToImageBuf(const host::Image8& image, int channels) {
  OIIO::ImageSpec image_spec(image.width, image.height, channels, OIIO::TypeDesc::UINT8);
  if (channels == 4) image_spec.attribute("oiio:UnassociatedAlpha", 1);
  OIIO::ImageBuf buffer = NewImage(image_spec, OIIO::InitializePixels::No);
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
                     const std::vector<OIIO::ImageSpec>& written,
                     const std::function<bool(OIIO::ImageOutput&, const std::string&)>& write) {
  AtomicOutput target(path);
  EncodeGuard guard(Quoted(path.string()));
  EncodedFile file(std::move(encoder), target);
  file.Reserve(written);
  if (!write(file.output(), file.name()) || !file.output().close()) {
    std::string why = file.output().geterror();
    if (why.empty()) why = OIIO::geterror();
    throw ToolError(Quoted(path.string()) +
                    " cannot be written: " + AboutFile(why, file.name(), path));
  }
  file.Commit(written);
}

void WriteImage(const fs::path& path, const host::Image8& image, int channels,
                const FormatPolicy& formats) {
  auto output = CreateEncoder(path, formats);
  CheckEncoderLimits(path, image.width, image.height);
  if (channels == 4 && !output->supports("alpha")) {
    channels = 3;
    Notice(Quoted(path.string()) + ": this format has no alpha; alpha not written");
  }
  const OIIO::ImageBuf buffer = ToImageBuf(image, channels);
  if (output->format_name() == std::string_view("png") &&
      WritePngIfCovered(path, buffer, buffer.spec())) {
    return;
  }
  WriteAtomically(path, std::move(output), {buffer.spec()},
                  [&](OIIO::ImageOutput& encoder, const std::string& name) {
                    if (encoder.open(name, buffer.spec()) && buffer.write(&encoder)) return true;
                    if (!encoder.has_error()) encoder.errorfmt("{}", buffer.geterror());
                    return false;
                  });
}

int GifDelayFor(int frames_per_second) {
  const int fps = std::clamp(frames_per_second, 1, 100);
  const int shorter = 100 / fps;  // at least 1
  const int longer = shorter + 1;
  // Compared without division: |100/d - fps| as |100 - fps*d| / d.
  return std::abs(100 - fps * shorter) * longer <= std::abs(100 - fps * longer) * shorter ? shorter
                                                                                          : longer;
}

void WriteAnimatedGif(const fs::path& path, const std::vector<host::Image8>& frames,
                      int frames_per_second) {
  if (frames.empty()) throw ToolError(Quoted(path.string()) + ": no frames to write");
  auto output = OIIO::ImageOutput::create(path.string());
  if (!output || !output->supports("multiimage") || !output->supports("appendsubimage")) {
    throw ToolError(Quoted(path.string()) +
                    ": this build of OpenImageIO cannot write animated GIF");
  }
  CheckEncoderLimits(path, frames[0].width, frames[0].height);
  OIIO::ImageSpec image_spec(frames[0].width, frames[0].height, 3, OIIO::TypeDesc::UINT8);
  // As a rate of 100/delay the encoder's delay is exactly the one chosen.
  const int rate[2] = {100, GifDelayFor(frames_per_second)};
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
  file.Commit(specs);
}

namespace {

// The file's first word as a whole number, if it is one (a limit of "max"
// is not).
std::optional<int64_t> NumberIn(const fs::path& path) {
  std::ifstream file(path);
  std::string word;
  if (!(file >> word)) return std::nullopt;
  int64_t number = 0;
  const auto read = std::from_chars(word.data(), word.data() + word.size(), number);
  if (read.ec != std::errc() || number < 0) return std::nullopt;
  return number;
}

// The threads the process's control group may still start: v2's pids.max
// beside the group's files, or v1's pids hierarchy. None when unlimited.
std::optional<int64_t> ControlGroupRoom() {
  std::ifstream groups("/proc/self/cgroup");
  for (std::string line; std::getline(groups, line);) {
    fs::path folder;
    if (line.rfind("0::", 0) == 0) {
      folder = "/sys/fs/cgroup" + line.substr(3);
    } else if (const size_t at = line.find(":pids:"); at != std::string::npos) {
      folder = "/sys/fs/cgroup/pids" + line.substr(at + 6);
    } else {
      continue;
    }
    const std::optional<int64_t> max = NumberIn(folder / "pids.max");
    const std::optional<int64_t> current = NumberIn(folder / "pids.current");
    if (max && current) return std::max<int64_t>(0, *max - *current);
  }
  return std::nullopt;
}

// How many threads a probe may start at once. Every thread takes a process
// id, which the machine's other processes need too: the probe takes at most
// half of what the kernel (threads-max, pid_max, less the threads alive now),
// the control group and the user's process limit leave, and never more than
// kMaxProbeThreads, far above any pool a machine's cores can use.
constexpr int64_t kMaxProbeThreads = 8192;

int64_t ProbeThreadRoom() {
  int64_t room = std::numeric_limits<int64_t>::max();
  // /proc/loadavg's fourth field is "running/alive" threads.
  int64_t alive = 0;
  {
    std::ifstream load("/proc/loadavg");
    std::string fields[4];
    if (load >> fields[0] >> fields[1] >> fields[2] >> fields[3]) {
      const std::string& threads = fields[3];
      if (const size_t slash = threads.find('/'); slash != std::string::npos) {
        std::from_chars(threads.data() + slash + 1, threads.data() + threads.size(), alive);
      }
    }
  }
  for (const char* limit : {"/proc/sys/kernel/threads-max", "/proc/sys/kernel/pid_max"}) {
    if (const std::optional<int64_t> most = NumberIn(limit)) {
      room = std::min(room, std::max<int64_t>(0, *most - alive));
    }
  }
  if (const std::optional<int64_t> group = ControlGroupRoom()) room = std::min(room, *group);
  // The user's limit counts all of the user's threads, which a process cannot
  // cheaply count: the whole of it bounds a probe from above.
  rlimit processes{};
  if (::getrlimit(RLIMIT_NPROC, &processes) == 0 && processes.rlim_cur != RLIM_INFINITY) {
    room = int64_t(std::min<rlim_t>(processes.rlim_cur, rlim_t(room)));
  }
  return std::min(room / 2, kMaxProbeThreads);
}

// A pool of `pool` threads is probed with a sixteenth more for room (a pool
// thread was measured to take a few percent more than a probe).
int64_t ProbeSize(int64_t pool) { return pool + 1 + pool / 16; }

// The largest pool whose probe fits in `threads`.
int64_t PoolThatFits(int64_t threads) {
  int64_t pool = std::max<int64_t>(0, (threads - 1) * 16 / 17);
  while (pool > 0 && ProbeSize(pool) > threads) --pool;
  while (ProbeSize(pool + 1) <= threads) ++pool;
  return pool;
}

std::string FewerThreads(int pool, int64_t room, const std::string& why) {
  return "the image library's " + std::to_string(pool) + " threads cannot start (room for " +
         std::to_string(room) + "): " + why + " (OPENIMAGEIO_THREADS=" + std::to_string(room + 1) +
         " asks it for fewer)";
}

}  // namespace

void StartImageLibraryThreads() {
  // The library makes its pool at its first parallel operation, with all of
  // its threads at once (OPENIMAGEIO_THREADS, or one per core), and waits
  // forever or faults when one cannot start. So that many are started here
  // first, and some more for room: each takes a little memory, as the
  // pool's threads do, and all are alive at once. More than the machine's
  // limits leave are refused before any starts.
  int threads = 0;
  if (OIIO::getattribute("threads", threads) && threads > 1) {
    const int pool = threads - 1;
    const int64_t wanted = ProbeSize(pool);
    if (const int64_t room = ProbeThreadRoom(); wanted > room) {
      throw ToolError(FewerThreads(pool, PoolThatFits(room),
                                   "more than the machine's process limits leave to a run"));
    }
    std::atomic<bool> release{false};
    std::vector<std::thread> probes;
    probes.reserve(size_t(wanted));
    try {
      while (int64_t(probes.size()) < wanted) {
        probes.emplace_back([&release] {
          void* touch = std::malloc(64);
          release.wait(false);
          std::free(touch);
        });
      }
    } catch (const std::system_error&) {
      // Fewer than asked; said below, after the others are stopped.
    }
    const int64_t started = int64_t(probes.size());
    release = true;
    release.notify_all();
    for (std::thread& probe : probes) probe.join();
    if (started < wanted) {
      // The margin of the pool asked for, which the memory it ran out of needs.
      const int64_t margin = wanted - pool;
      throw ToolError(FewerThreads(pool, std::max<int64_t>(0, started - margin),
                                   "out of memory or of processes"));
    }
  }
  OIIO::default_thread_pool();
}

}  // namespace speckwell::plates
