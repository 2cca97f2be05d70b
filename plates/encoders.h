// What each default format's encoder honours, as OpenImageIO 2.4's writers
// do: the pixel types it stores, the compression names it takes and which of
// them take a quality, and how a reader takes its colour. A writer given a
// type or a name it does not know falls back to its default without a word,
// so the tool checks them here first. Formats outside the table (those only
// --allow-format writes) are not checked.
#pragma once

#include <OpenImageIO/typedesc.h>

#include <string>
#include <string_view>

namespace speckwell::plates {

// Throws UsageError ("--depth: png files hold 8 or 16 bits, not float")
// unless the encoder of `format` stores `depth` (UNKNOWN: nothing asked).
void CheckEncoderDepth(std::string_view format, OIIO::TypeDesc depth);

// A --compression value as the encoder of `format` takes it, for a file of
// pixel type `depth`.
struct EncoderCompression {
  std::string compression;  // the "compression" attribute to write; empty: the writer's default
  int png_level = -1;       // PNG's zip level (png:compressionLevel); -1: the default
  bool lossy = false;       // takes a --quality
};

// Throws UsageError naming the names the format takes, or the levels a name
// takes ("zip:12"), or a name the format holds at 8 bits only ("jpeg" in a
// 16-bit TIFF). `name` may not be empty.
EncoderCompression CheckEncoderCompression(std::string_view format, std::string_view name,
                                           OIIO::TypeDesc depth);

// The names the encoder of `format` takes (for a compression carried from
// the input: one it does not take is left to the writer's default). True for
// a format outside the table.
bool EncoderTakesCompression(std::string_view format, std::string_view name);

// Whether a --quality reaches the encoder of `format` writing `compression`
// (empty: the writer's default): JPEG, lossy WebP, TIFF's jpeg, OpenEXR's
// dwaa and dwab. True for a format outside the table.
bool EncoderTakesQuality(std::string_view format, std::string_view compression);

// "png" -> "PNG": the name a message gives a format.
std::string FormatTitle(std::string_view format);

// The pixel type the encoder of `format` stores for `type`: a type it does
// not hold becomes one it does (PNG: 8 bits; TIFF: half as float; DPX: 16
// bits); the tool writes that type, so that no writer picks its own.
OIIO::TypeDesc StoredType(std::string_view format, OIIO::TypeDesc type);

// Whether the encoder of `format` stores a "linear" oiio:ColorSpace so that a
// reader gets it back (PNG, DPX, OpenEXR, HDR). True for a format outside the table.
bool StoresLinearLabel(std::string_view format);

// Whether the encoder of `format` stores any oiio:ColorSpace name so that a
// reader gets it back (PNG). True for a format outside the table.
bool StoresColourSpaceName(std::string_view format);

// Whether a file of `format` and pixel type `type` is read as linear: the
// tool's own rule (half and float data are linear unless the file says
// sRGB) applied to what the format stores. `display_label`: the file is
// labelled sRGB; OpenEXR and HDR cannot carry that label, TIFF can.
bool ReadAsLinear(std::string_view format, OIIO::TypeDesc type, bool display_label);

}  // namespace speckwell::plates
