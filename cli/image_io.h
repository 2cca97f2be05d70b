// Image files through OpenImageIO. 8-bit pixels pass through byte for byte:
// alpha is read and written unassociated, never premultiplied.
//
// Input files may be hostile: only regular files are opened, only the formats
// a compositing pipeline uses are read (decided from the file's contents, not
// its name), and a file's memory is computed from its header and checked
// against a budget before any pixel is allocated.
#pragma once

#include <OpenImageIO/imagebuf.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "host/plugin_host.h"

namespace speckwell::cli {

// The formats read and written: the default list and those a user allowed
// by name (--allow-format).
struct FormatPolicy {
  std::vector<std::string> allowed;
  bool Accepts(std::string_view format) const;
};

// "png, tiff, openexr, ...": the formats accepted without --allow-format.
std::string DefaultFormatList();

// Throws UsageError naming `option` unless OpenImageIO knows a format `name`.
void CheckFormatName(std::string_view name, std::string_view option);

struct ReadLimits {
  FormatPolicy formats;
  // Bytes one frame may need (FrameBytes); infinite: no budget.
  double max_frame_bytes = std::numeric_limits<double>::infinity();
};

// What a file's header says, before any pixel is read.
struct ImageHeader {
  int64_t width = 0;
  int64_t height = 0;
  int channels = 0;
  size_t channel_bytes = 1;  // the widest channel's stored type
  std::string format;        // OpenImageIO's name, e.g. "png"
};

// Bytes one frame of this size needs from reading to writing: the decoded
// channels in their stored type, the 8-bit read buffer, the plug-in's input
// and output layers, and the encoder's two copies.
double FrameBytes(const ImageHeader& header);

// "12.9 GB", "640 MB".
std::string ByteText(double bytes);

struct LoadedImage {
  host::Image8 image;
  int channels = 4;  // 3 (no alpha) or 4: what the output keeps
};

// Opens `path` and checks it as ReadImage does, without reading pixels.
ImageHeader ProbeImage(const std::filesystem::path& path, std::string_view option,
                       const ReadLimits& limits);

// Reads the first subimage of `path`. Other bit depths are converted to 8 bits
// with a one-line notice (once per run); gray becomes RGB; no alpha means
// alpha 255. Throws ToolError naming `option` and the file.
LoadedImage ReadImage(const std::filesystem::path& path, std::string_view option,
                      const ReadLimits& limits);

// Throws UsageError naming `option` when no accepted image format writes this
// file name.
void CheckWritableFormat(const std::filesystem::path& path, std::string_view option,
                         const FormatPolicy& formats = {});

// Throws ToolError when the format of `path` cannot encode an image this large
// (JPEG: 65,500 pixels a side, GIF and TGA 65,535, WebP 16,383).
void CheckEncoderLimits(const std::filesystem::path& path, int64_t width, int64_t height);

// Writes `image` with 3 or 4 channels, 8 bits, atomically. A format without
// alpha gets 3 channels, with a notice. Throws ToolError naming the file.
void WriteImage(const std::filesystem::path& path, const host::Image8& image, int channels,
                const FormatPolicy& formats = {});

// Writes the frames as one looping animated GIF (RGB; GIF has no partial
// alpha), atomically.
void WriteAnimatedGif(const std::filesystem::path& path, const std::vector<host::Image8>& frames,
                      int frames_per_second);

// Starts the image library's own worker threads now, before the frame
// workers: on a system short of threads it is ours that fail to start, which
// the tool handles, and not the library's, which would end the process.
void StartImageLibraryThreads();

// Filtered resize (OpenImageIO's default filter) of all four channels.
host::Image8 ResizeImage(const host::Image8& image, int32_t width, int32_t height);

// Conversions between the plug-in's ARGB pixels and an RGBA (or RGB) buffer.
OIIO::ImageBuf ToImageBuf(const host::Image8& image, int channels = 4);
host::Image8 FromImageBuf(const OIIO::ImageBuf& buffer);

}  // namespace speckwell::cli
