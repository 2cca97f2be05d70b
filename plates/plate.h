// Plates: image files as a compositing pipeline hands them over (associated
// or straight alpha, linear or display-encoded, any bit depth, data and
// display windows, extra channels, several parts) brought to the plug-in's
// 8-bit straight display-encoded frame and back without damage. The effect
// comes back as a difference, so what the plug-in leaves alone keeps its
// exact value, and 8-bit straight files keep exactly the plug-in's bytes.
#pragma once

#include <OpenImageIO/color.h>
#include <OpenImageIO/imagebuf.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/plugin_host.h"
#include "plates/image_io.h"

namespace speckwell::plates {

// How the colour values are encoded (--colorspace).
enum class PlateEncoding {
  kAuto,    // half and float data are linear, everything else display-encoded
  kLinear,  // linear: the sRGB curve is applied around the 8-bit step
  kSrgb,    // already display-encoded
  kRaw,     // values go to 8 bits as stored: no curve, no division by alpha
  kNamed,   // a colour space of the OpenColorIO config, by name
};

// How a frame was made, as its file records it: OpenImageIO attributes that
// every writer reads (see WritePlate).
struct Provenance {
  std::string software;  // "speckwell 1.4.0"
  std::string values;    // the render values, a JSON object; empty: none recorded
};

// The attribute holding Provenance::values, which writers of files with
// free-form metadata (OpenEXR, PNG) carry as it is.
inline constexpr char kValuesAttribute[] = "speckwell:values";

// The values recorded in a file's header (empty: none), from kValuesAttribute
// or, for formats whose writers drop it, their standard text field.
std::string RecordedValues(const OIIO::ImageSpec& spec, std::string_view format);

// The display space the effect works in unless --effect-space names another.
inline constexpr char kDefaultEffectSpace[] = "sRGB";

struct PlateOptions {
  PlateEncoding colorspace = PlateEncoding::kAuto;
  std::string space;                               // kNamed: the config's name of the input's space
  std::string effect_space = kDefaultEffectSpace;  // the space of the plug-in's 8-bit frame
  bool effect_space_given = false;                 // --effect-space was typed
  // The OpenColorIO config (--ocio-config, else $OCIO); null: OpenImageIO's
  // built-in "linear" and "sRGB" only.
  std::shared_ptr<OIIO::ColorConfig> colour_config;
  std::string colour_config_name;                  // how messages name it
  OIIO::TypeDesc depth = OIIO::TypeDesc::UNKNOWN;  // UNKNOWN: the input's own
  std::string layer;                               // empty: R, G, B (and A) of the first part
  int quality = 0;                                 // 1 to 100; 0: the writer's default
  std::string compression;  // empty: the input's, if the format takes it, else the writer's default
  Provenance provenance;    // written into every part's header
};

// The options as typed; throws UsageError naming the option. `ocio_config`
// empty: the config $OCIO names, if any. With a config, `colorspace` and
// `effect_space` may be any of its colour spaces (by name, alias or role);
// without one, `effect_space` (empty: sRGB) can only be sRGB.
PlateOptions ParsePlateOptions(std::string_view colorspace, std::string_view depth,
                               std::string layer, std::optional<int> quality,
                               std::string compression, std::string_view effect_space = {},
                               std::string_view ocio_config = {});

// Throws UsageError unless the encoder that writes `path` honours the
// options' --depth and --compression (a format only --allow-format writes is
// not checked). A --quality that nothing lossy takes is a note, at writing.
void CheckWriteOptions(const std::filesystem::path& path, const PlateOptions& options);

struct Plate {
  // Every part (subimage) as stored, in its own pixel type and windows; the
  // specs keep the attributes, channel formats and tiling of each part.
  std::vector<OIIO::ImageBuf> parts;
  std::vector<OIIO::ImageSpec> specs;
  int part = 0;                      // the part the effect applies to
  int red = 0, green = 1, blue = 2;  // its colour channels
  int alpha = -1;                    // its alpha channel; -1: opaque
  bool associated = false;           // colour is premultiplied by alpha
  bool linear = false;               // linear data, encoded around the 8-bit step
  bool raw = false;                  // no division by alpha, no curve
  // The colour spaces the effect goes from and to (the built-in "linear" or
  // "sRGB", or the config's), and the config that converts between them
  // (null: OpenImageIO's default). `named`: the space is one of the config's.
  std::string space = kDefaultEffectSpace;
  std::string effect_space = kDefaultEffectSpace;
  std::shared_ptr<OIIO::ColorConfig> colour_config;
  bool named = false;
  int movie_frames = 0;  // frames of a movie file; 0 for an image

  const OIIO::ImageBuf& pixels() const { return parts[size_t(part)]; }
};

// Decides the channels, alpha and encoding of `parts` (at least one) as read;
// `specs` are the parts' specs as stored (empty: the buffers' own). A gray
// first part becomes RGB (with its alpha). `what` names the file in errors;
// throws ToolError (a --layer that no part holds).
Plate MakePlate(std::vector<OIIO::ImageBuf> parts, const PlateOptions& options,
                std::string_view what, std::vector<OIIO::ImageSpec> specs = {});

// An 8-bit straight plate holding `image` (RGBA, or RGB when channels is 3).
Plate PlateFromImage(const host::Image8& image, int channels = 4);

// Reads every part of `path` (of a movie: its frame `frame`, counted from 0).
// Throws ToolError naming `option` and the file.
// The file is opened and checked as OpenImage does with `limits`.
Plate ReadPlate(const std::filesystem::path& path, std::string_view option,
                const PlateOptions& options, int64_t frame = 0, const ReadLimits& limits = {});

// The frames of the movie `path` (0: an image, not a movie), counted as
// ReadPlate counts them. Throws ToolError as ReadPlate does.
int CountMovieFrames(const std::filesystem::path& path, std::string_view option,
                     const ReadLimits& limits = {});

// The same from an input OpenImage opened (with its limits); `option` names
// it in errors.
Plate ReadPlate(OpenedImage& input, std::string_view option, const PlateOptions& options,
                int64_t frame = 0);

// A part's spec as the tool takes it from the reader, before its pixels: the
// alpha channel it names (some readers name one past the last), without the
// movie's attributes.
void TakePartSpec(OIIO::ImageSpec& spec);
// After the pixels: alpha that the format always stores straight is flagged so.
void MarkStraightAlpha(OIIO::ImageSpec& spec, std::string_view format);

// Throws ToolError naming `what` unless the movie `plate` has frame `frame`.
void CheckMovieFrame(const Plate& plate, std::string_view what, int64_t frame);

// The plate's part resized to width x height (OpenImageIO's default filter).
Plate ResizePlate(const Plate& plate, int32_t width, int32_t height);

// The plate's colour as the plug-in takes it: straight, in the effect's
// space, before and after the 8-bit step; the data window's pixels.
struct EncodedPlate {
  OIIO::ImageBuf encoded;  // float R, G, B, A
  host::Image8 frame;      // the 8-bit frame handed to the plug-in
};
EncodedPlate EncodePlate(const Plate& plate);

// The plate's part with the effect's change applied: out = in + (rendered - q)
// in the effect's space, converted back and premultiplied again, in the
// part's own type. Pixels the effect left alone, alpha, other channels, associated
// pixels with alpha 0 and the windows keep their exact values.
OIIO::ImageBuf ApplyEffect(const Plate& plate, const EncodedPlate& encoded,
                           const host::Image8& rendered);

// Where the layer lies in the plug-in's frame: the frame is the display
// window; the data window sits at its offset in it. The spec's form serves
// pixels that come with their windows but no file (the Python module).
host::FrameGeometry PlateGeometry(const Plate& plate);
host::FrameGeometry PlateGeometry(const OIIO::ImageSpec& spec);

// Renders `layer` with `render`, in pieces when it is larger than the frame
// (the plug-in walks at most the frame's columns and rows). Pieces are cut at
// the frame's edges, so the part inside the frame is rendered as one piece.
using RenderPiece =
    std::function<host::Image8(const host::Image8& piece, const host::FrameGeometry& frame)>;
host::Image8 RenderInPieces(const host::Image8& layer, const host::FrameGeometry& frame,
                            const RenderPiece& render);

// Writes the plate with `rendered` in place of its part: every other part,
// the attributes, compression, tiling and ICC profile as read, unless the
// options say otherwise. A format that cannot hold the channels or parts is
// an error; one without alpha drops alpha with a notice. Atomic. Throws
// ToolError naming the file (UsageError for options CheckWriteOptions refuses).
// Only formats `formats` accepts are written, within their encoders' limits.
//
// The colour values are written as they are, never converted, and labelled
// (oiio:ColorSpace) with the encoding the tool took them in: "sRGB" or
// "linear", the input's own label where it names the same encoding; a raw
// plate gets no label of the tool's. A colour space of the config is its
// label, by the config's name. The input's gamma, ICC profile and Exif colour
// space (and for a named space, its chromaticities) go only where its label
// still holds. When the output's format
// is read in the other encoding (OpenEXR and HDR as linear, 8- and 16-bit
// files as display-encoded), `note` gets one line saying so once the file
// is written; it gets the same line for every frame of a run. Empty: Notice.
//
// Every part's header gets options.provenance: "Software" and
// kValuesAttribute, and the values also where the format's writer keeps only
// standard fields (JPEG: Exif ImageHistory; TIFF: DocumentName). A record the
// input carried is never passed on.
using WriteNote = std::function<void(const std::string&)>;

// How WritePlate writes each part: what is written of it and what its pixels
// need on the way. Only `specs` of the plate are read (the 8-bit road has no
// pixels in it).
struct PartWrite {
  OIIO::ImageSpec spec;       // as written
  std::vector<int> kept;      // the channels written when alpha is dropped; empty: all
  bool multiply = false;      // colour multiplied by alpha (straight into an associated format)
  bool divide = false;        // colour divided by alpha
  bool linear_light = false;  // multiplied in linear light (AssociateInLinearLight)
};
struct WritePlan {
  std::unique_ptr<OIIO::ImageOutput> encoder;
  std::vector<PartWrite> parts;
  std::vector<OIIO::ImageSpec> specs;  // each part's spec as written, for the encoder
  std::vector<std::string> notes;      // about the file: said once it is written
};
// Throws as WritePlate does before it writes anything.
WritePlan PlanWrite(const std::filesystem::path& path, const Plate& plate,
                    const PlateOptions& options, const FormatPolicy& formats = {});
// The plan's notes, each once, to `note` (empty: Notice).
void SayWriteNotes(std::vector<std::string> notes, const WriteNote& note);

void WritePlate(const std::filesystem::path& path, const Plate& plate,
                const OIIO::ImageBuf& rendered, const PlateOptions& options,
                const FormatPolicy& formats = {}, const WriteNote& note = {});

}  // namespace speckwell::plates
