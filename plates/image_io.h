// Image files through OpenImageIO: opening and checking inputs, atomic
// writes. Alpha is read and written as stored, never premultiplied.
//
// Input files may be hostile: only regular files are opened, only the formats
// a compositing pipeline uses are read (decided from the file's contents, not
// its name), and a file's memory is computed from its header and checked
// against a budget before any pixel is allocated.
#pragma once

#include <OpenImageIO/imagebuf.h>
#include <OpenImageIO/imageio.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/plugin_host.h"
#include "plates/errors.h"
#include "plates/messages.h"
#include "plates/road.h"

namespace speckwell::plates {

// The formats read and written: the default list and those a user allowed
// by name (--allow-format).
struct FormatPolicy {
  std::vector<std::string> allowed;
  bool Accepts(std::string_view format) const;
};

// "png, tiff, openexr, ...": the formats accepted without --allow-format.
std::string DefaultFormatList();

// How a format's files hold colour beside alpha, for the tool to hand its
// writer colour in that form itself: the writers that convert do so after
// rounding to the file's type, which loses the colour of faint pixels.
// kUnsaid: the file says which (TIFF), or the format is not known here.
// kAssociated: OpenEXR. kStraight: PNG, Targa, BMP, GIF and DPX (the readers
// of the last three hand it over unflagged). kLinearLight: WebP, whose files
// hold straight colour; its reader hands it over multiplied by alpha
// (unflagged, as associated colour is taken anyway), but its writer always
// divides by alpha in linear light (taking the values as sRGB), so it is
// handed colour multiplied that way.
enum class AlphaForm { kUnsaid, kAssociated, kStraight, kLinearLight };
AlphaForm StoredAlphaForm(std::string_view format);

// Straight float colour multiplied by alpha in linear light, in place, as
// the kLinearLight writers divide it out.
void AssociateInLinearLight(OIIO::ImageBuf& values);

// Throws UsageError naming `option` unless OpenImageIO knows a format `name`.
void CheckFormatName(std::string_view name, std::string_view option);

struct ReadLimits {
  ReadLimits() = default;
  ReadLimits(FormatPolicy accepted, double max_bytes, std::optional<RoadOutput> output = {})
      : formats(std::move(accepted)), max_frame_bytes(max_bytes), road(std::move(output)) {}

  FormatPolicy formats;
  // Bytes one frame may need (FrameBytes); infinite: no budget.
  double max_frame_bytes = std::numeric_limits<double>::infinity();
  // Where the frames go, when the caller reads an input that RoadFor sends
  // down the 8-bit road by that road: it is then held to what the road holds.
  std::optional<RoadOutput> road;
};

// What a file's header says, before any pixel is read.
struct ImageHeader {
  int64_t width = 0;  // of the first part
  int64_t height = 0;
  int channels = 0;
  size_t channel_bytes = 1;  // the first part's widest channel type
  // Every channel of every part read, in its stored type (0: the first part alone).
  double stored_bytes = 0;
  int parts = 1;
  std::string format;  // OpenImageIO's name, e.g. "png"
  RoadInput road;      // the first part, as the road's rule sees it
};

// The bytes of rows the 8-bit road moves between the image library and the
// frame at a time (at least one row).
inline constexpr double kFrame8BandBytes = 1024.0 * 1024.0;

// What the road's rule sees of a file's first part (of `parts`), as read.
RoadInput RoadInputOf(const OIIO::ImageSpec& spec, std::string_view format, int parts);

// Bytes one frame with this header needs from reading to writing.
// The plate path: every part as read, the writer's copy of them and its
// encoded file, the effect part's result in its own type, and per pixel the
// float encoding, its changed copy, the 8-bit frame, the plug-in's input and
// output layers and the rendered frame. The 8-bit road: the frame read, the
// rendered frame and the encoder's file in memory.
double FrameBytes(const ImageHeader& header, Road road = Road::kPlate);

// "12.9 GB", "640 MB".
std::string ByteText(double bytes);

// A descriptor closed on destruction.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept;
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  ~FileDescriptor();
  int get() const { return fd_; }
  // The name through which a library reads this open file and no other.
  std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

 private:
  int fd_ = -1;
};

// An input opened and checked. The reader reads the file through the
// descriptor, so a name swapped after the checks changes nothing; the
// descriptor lives as long as the reader.
struct OpenedImage {
  std::filesystem::path path;
  FileDescriptor file;
  // The name the reader opened: the descriptor's, or a private link to it.
  std::string reader_name;
  std::shared_ptr<const void> alias;  // removes that link
  std::unique_ptr<OIIO::ImageInput> reader;
  ImageHeader header;
  OIIO::ImageInput* operator->() const { return reader.get(); }
  // The reader's pending message, naming the file rather than the descriptor.
  std::string Error() const;
};

// Throws ToolError naming `what` unless a width x height layer has pixels and
// rows the plug-in's 32-bit row bytes can address.
void CheckLayerSize(int64_t width, int64_t height, const std::string& what);

// What OpenImage does with a symbolic link at the file's own name. An input
// may be one; a file the tool would replace (an existing output) is read only
// when it is the file itself.
enum class LinkAtName { kFollow, kRefuse };

// Opens `path` for reading, alpha as stored (never premultiplied on the way
// in): a regular file, in a format `limits` accepts, flat, whose every part
// (but only the first frame of a movie) fits `limits.max_frame_bytes`.
// Throws ToolError naming `option` and the file.
OpenedImage OpenImage(const std::filesystem::path& path, std::string_view option,
                      const ReadLimits& limits = {}, LinkAtName link = LinkAtName::kFollow);

// Decodes every pixel of every part of an opened image (of a GIF, every
// frame), a band of rows at a time, so that a file that ends before its
// header's promise, or whose data is damaged, fails here without an image's
// worth of memory. Throws ToolError naming `option` and the file.
void DecodeEveryPixel(OpenedImage& in, std::string_view option);

// Throws UsageError naming `option` when no accepted image format writes this
// file name.
void CheckWritableFormat(const std::filesystem::path& path, std::string_view option,
                         const FormatPolicy& formats = {});

// Throws ToolError when the format of `path` cannot encode an image this large
// (JPEG: 65,500 pixels a side, GIF and TGA 65,535, WebP 16,383).
void CheckEncoderLimits(const std::filesystem::path& path, int64_t width, int64_t height);

// The encoder for `path`, or a ToolError when no accepted format writes it.
std::unique_ptr<OIIO::ImageOutput> CreateEncoder(const std::filesystem::path& path,
                                                 const FormatPolicy& formats = {});

// Writes `image` with 3 or 4 channels, 8 bits, atomically. A format without
// alpha gets 3 channels, with a notice. Throws ToolError naming the file.
void WriteImage(const std::filesystem::path& path, const host::Image8& image, int channels,
                const FormatPolicy& formats = {});

// Runs write(encoder, name) with `encoder` (created for `path`) writing into a
// temporary file created exclusively next to `path`, closes it and renames
// the file over `path`. `written` are the specs of the parts written: what a
// writer that can only write by name wrote is read back against them before
// the rename. Throws ToolError with the encoder's message when `write`
// returns false.
void WriteAtomically(const std::filesystem::path& path, std::unique_ptr<OIIO::ImageOutput> encoder,
                     const std::vector<OIIO::ImageSpec>& written,
                     const std::function<bool(OIIO::ImageOutput&, const std::string&)>& write);

// A GIF holds each frame's delay in whole hundredths of a second: the delay
// whose rate comes nearest `frames_per_second` (1 to 100). The rate written is
// 100 / delay frames per second.
int GifDelayFor(int frames_per_second);

// Writes the frames as one looping animated GIF (RGB; GIF has no partial
// alpha), atomically, with the delay of GifDelayFor(frames_per_second).
void WriteAnimatedGif(const std::filesystem::path& path, const std::vector<host::Image8>& frames,
                      int frames_per_second);

// Starts the image library's own worker threads now, before the first image
// and the frame workers: on a system short of threads or of address space it
// is ours that fail to start, which the tool handles, and not the library's,
// which would hang or end the process. Throws ToolError when the library's
// own cannot start.
void StartImageLibraryThreads();

// A new image of `layout` whose pixels are there. OpenImageIO answers a failed
// allocation with an image without pixels, on which its own operations then
// fault (a division by zero in a worker thread); here it is std::bad_alloc,
// as for any container. The tool makes every image through these three, so
// that no library operation has to allocate its destination.
OIIO::ImageBuf NewImage(const OIIO::ImageSpec& layout,
                        OIIO::InitializePixels zero = OIIO::InitializePixels::Yes);

// `source` with its header, its pixels converted to `type`.
OIIO::ImageBuf CopyImage(const OIIO::ImageBuf& source, OIIO::TypeDesc type);

// The channels `order` of `source` as an image of `type` named `names`: a
// negative entry c is filled with `fill[c]`. "A" names the alpha channel.
OIIO::ImageBuf PickChannels(const OIIO::ImageBuf& source, std::span<const int> order,
                            std::span<const float> fill, std::span<const std::string> names,
                            OIIO::TypeDesc type);

// What a std::logic_error that the image library threw on a damaged file (a
// vector sized from one of its fields) says: `option`'s file cannot be read.
// OpenImage and ReadPlate catch it around their whole bodies.
ToolError LibraryFailedOn(std::string_view option, const std::filesystem::path& path,
                          const std::logic_error& e);

// Conversions between the plug-in's ARGB pixels and an RGBA (or RGB) buffer.
OIIO::ImageBuf ToImageBuf(const host::Image8& image, int channels = 4);
host::Image8 FromImageBuf(const OIIO::ImageBuf& buffer);

}  // namespace speckwell::plates
