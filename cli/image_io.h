// Image files through OpenImageIO. 8-bit pixels pass through byte for byte:
// alpha is read and written unassociated, never premultiplied.
#pragma once

#include <OpenImageIO/imagebuf.h>

#include <filesystem>
#include <string_view>
#include <vector>

#include "host/plugin_host.h"

namespace speckwell::cli {

struct LoadedImage {
  host::Image8 image;
  int channels = 4;  // 3 (no alpha) or 4: what the output keeps
};

// Reads the first subimage of `path`. Other bit depths are converted to 8 bits
// with a one-line notice (once per run); gray becomes RGB; no alpha means
// alpha 255. Throws ToolError naming `option` and the file.
LoadedImage ReadImage(const std::filesystem::path& path, std::string_view option);

// Throws UsageError naming `option` when no image format writes this file name.
void CheckWritableFormat(const std::filesystem::path& path, std::string_view option);

// Writes `image` with 3 or 4 channels, 8 bits, atomically. A format without
// alpha gets 3 channels, with a notice. Throws ToolError naming the file.
void WriteImage(const std::filesystem::path& path, const host::Image8& image, int channels);

// Writes the frames as one looping animated GIF (RGB; GIF has no partial
// alpha), atomically.
void WriteAnimatedGif(const std::filesystem::path& path, const std::vector<host::Image8>& frames,
                      int frames_per_second);

// Filtered resize (OpenImageIO's default filter) of all four channels.
host::Image8 ResizeImage(const host::Image8& image, int32_t width, int32_t height);

// Conversions between the plug-in's ARGB pixels and an RGBA (or RGB) buffer.
OIIO::ImageBuf ToImageBuf(const host::Image8& image, int channels = 4);
host::Image8 FromImageBuf(const OIIO::ImageBuf& buffer);

// Prints "speckwell: note: TEXT" to standard error.
void Notice(std::string_view text);

}  // namespace speckwell::cli
