// Image files through OpenImageIO: opening and checking inputs, atomic
// writes. Alpha is read and written as stored, never premultiplied.
#pragma once

#include <OpenImageIO/imagebuf.h>
#include <OpenImageIO/imageio.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/plugin_host.h"

namespace speckwell::cli {

// Opens `path` for reading, alpha as stored (never premultiplied on the way
// in), once it is known to exist, to be sound and to fit what the plug-in
// addresses. Throws ToolError naming `option` and the file.
std::unique_ptr<OIIO::ImageInput> OpenImage(const std::filesystem::path& path,
                                            std::string_view option);

// Throws ToolError naming `what` unless a width x height layer has pixels and
// fits the plug-in's 32-bit byte offsets of rows.
void CheckLayerSize(int64_t width, int64_t height, const std::string& what);

// Throws UsageError naming `option` when no image format writes this file name.
void CheckWritableFormat(const std::filesystem::path& path, std::string_view option);

// Writes `image` with 3 or 4 channels, 8 bits, atomically. A format without
// alpha gets 3 channels, with a notice. Throws ToolError naming the file.
void WriteImage(const std::filesystem::path& path, const host::Image8& image, int channels);

// Runs write(encoder, name) with `encoder` (created for `path`) writing into a
// temporary file, closes it and renames the file over `path`. Throws
// ToolError with the encoder's message when `write` returns false.
void WriteAtomically(const std::filesystem::path& path, std::unique_ptr<OIIO::ImageOutput> encoder,
                     const std::function<bool(OIIO::ImageOutput&, const std::string&)>& write);

// Writes the frames as one looping animated GIF (RGB; GIF has no partial
// alpha), atomically.
void WriteAnimatedGif(const std::filesystem::path& path, const std::vector<host::Image8>& frames,
                      int frames_per_second);

// Conversions between the plug-in's ARGB pixels and an RGBA (or RGB) buffer.
OIIO::ImageBuf ToImageBuf(const host::Image8& image, int channels = 4);
host::Image8 FromImageBuf(const OIIO::ImageBuf& buffer);

// OpenImageIO's messages can run over several lines; the tool prints one.
std::string OneLine(std::string text);

// Prints "speckwell: note: TEXT" to standard error.
void Notice(std::string_view text);

}  // namespace speckwell::cli
