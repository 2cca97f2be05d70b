/*
 * Reads images and movie frames into plates, passes a plate's colour through an 8-bit effect, and
 * writes the result back in the plate's own type and encoding. ReadPlate gathers pixel buffers and
 * their headers as two parallel lists, and MakePlate settles which channels are colour and alpha
 * and which space they are in; the later steps rely on those choices. EncodePlate makes a straight
 * float copy and an 8-bit frame from it, and ApplyEffect needs both to turn the rendered frame's
 * differences into changes of the plate. PlanWrite then settles the header and alpha handling of
 * the parts, and WritePlate carries the plan out.
 */
#include "plates/plate.h"

#include <OpenImageIO/half.h>
#include <OpenImageIO/imagebufalgo.h>
#include <OpenImageIO/imageio.h>
#include <OpenImageIO/strutil.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <utility>

#include "plates/encoders.h"
#include "plates/errors.h"
#include "plates/image_io.h"
#include "plates/movie_reader.h"
#include "plates/png_writer.h"

namespace fs = std::filesystem;
namespace IBA = OIIO::ImageBufAlgo;

namespace speckwell::plates {
namespace {

// OpenImageIO's built-in colour spaces: the scene-linear one and the display
// encoding the plug-in's 8-bit frame holds.
constexpr const char* kLinearSpace = "linear";
constexpr const char* kDisplaySpace = "sRGB";

// The call is qualified because this overload hides the one for strings: unqualified, the string
// would convert back to a path and the function would call itself without end.
std::string Quoted(const fs::path& path) { return plates::Quoted(path.string()); }

std::string Lower(std::string_view text) {
  std::string out(text);
  // The lambda takes unsigned char because tolower is undefined for negative values, which bytes
  // from 0x80 up would be where char is signed.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  return out;
}

bool IsFloatType(OIIO::TypeDesc type) {
  return type.basetype == OIIO::TypeDesc::HALF || type.basetype == OIIO::TypeDesc::FLOAT ||
         type.basetype == OIIO::TypeDesc::DOUBLE;
}

// The file says its colour is display-encoded.
bool NamesDisplayEncoding(const OIIO::ImageSpec& spec) {
  // Compared without regard to case; a file with no label gives an empty string, which matches
  // none of the three.
  const std::string space = Lower(spec.get_string_attribute("oiio:ColorSpace"));
  // The rfind call at position 0 is a prefix test, so a label that goes on with a number, such as
  // GammaCorrected2.2, counts as display-encoded too.
  return space == "srgb" || space == "rec709" || space.rfind("gammacorrected", 0) == 0;
}

// What --colorspace auto takes a part's colour as: half and float data are
// linear unless the file says they are display-encoded.
bool AutoLinear(const OIIO::ImageSpec& spec, int red) {
  // Asks for the red channel's own type, not the part's, because channels of one part can differ
  // in type.
  return IsFloatType(spec.channelformat(red)) && !NamesDisplayEncoding(spec);
}

// Channel `name` of `spec`, or with its last letter in lower case; -1 if neither.
int ChannelIndex(const OIIO::ImageSpec& spec, const std::string& name) {
  // The exact name wins. An empty name returns here too, since back() below needs at least one
  // character. For "diffuse.R" the second try is "diffuse.r"; the prefix keeps its case.
  const int exact = spec.channelindex(name);
  if (exact >= 0 || name.empty()) return exact;
  std::string lower = name;
  lower.back() = char(std::tolower(static_cast<unsigned char>(lower.back())));
  return spec.channelindex(lower);
}

// The layers of a spec: the prefixes of its dotted channel names.
std::string LayerNames(const std::vector<OIIO::ImageSpec>& specs) {
  std::vector<std::string> layers;
  for (const OIIO::ImageSpec& spec : specs) {
    for (const std::string& name : spec.channelnames) {
      // Splits at the last dot, so "a.b.R" belongs to layer "a.b". Names without a dot belong to
      // no layer, and a layer is listed once, in the order first seen.
      const size_t dot = name.rfind('.');
      if (dot == std::string::npos) continue;
      std::string layer = name.substr(0, dot);
      if (std::find(layers.begin(), layers.end(), layer) == layers.end()) layers.push_back(layer);
    }
  }
  if (layers.empty()) return "it has none";
  return "it has " + OIIO::Strutil::join(layers, ", ");
}

// A gray part (with or without alpha) as RGB: the plug-in takes colour.
void GrayToRgb(OIIO::ImageBuf& part, OIIO::ImageSpec& spec) {
  // Expects one or two channels, as MakePlate makes sure. With two, the second is taken as alpha
  // unless the spec says it is the first: gray then alpha gives the order 0, 0, 0, 1, alpha then
  // gray gives 1, 1, 1, 0.
  const int nch = spec.nchannels;
  const int alpha = nch == 2 ? (spec.alpha_channel == 0 ? 0 : 1) : -1;
  const int gray = alpha == 0 ? 1 : 0;
  std::vector<int> order = {gray, gray, gray};
  std::vector<std::string> names = {"R", "G", "B"};
  if (alpha >= 0) {
    order.push_back(alpha);
    names.push_back("A");
  }
  // Taken before the per-channel types are cleared: they describe the old channel list, and the
  // gray channel's type is to stand for the whole new part.
  const OIIO::TypeDesc type = spec.channelformat(gray);
  OIIO::ImageBuf rgb = PickChannels(part, order, {}, names, part.spec().format);
  spec.nchannels = int(order.size());
  spec.channelnames = names;
  spec.channelformats.clear();
  spec.set_format(type);
  spec.alpha_channel = alpha >= 0 ? 3 : -1;
  // The buffer and the header are kept apart, so the new alpha position has to be set in both.
  rgb.specmod().alpha_channel = spec.alpha_channel;
  part = std::move(rgb);
}

// The plate's colour and alpha as float R, G, B, A (alpha 1 when it has none).
OIIO::ImageBuf FloatRgba(const Plate& plate) {
  // A plate without alpha has the index -1 here, which makes PickChannels use the fill value. The
  // fixed R, G, B, A order lets later steps find a pixel's values at i * 4 whatever the plate's
  // own channel order.
  const int order[4] = {plate.red, plate.green, plate.blue, plate.alpha};
  const float fill[4] = {0.0f, 0.0f, 0.0f, 1.0f};
  const std::string names[4] = {"R", "G", "B", "A"};
  return PickChannels(plate.pixels(), order, fill, names, OIIO::TypeFloat);
}

// Straight colour from one space to another, through the plate's config
// (null: OpenImageIO's default, as without a config of the tool's).
void ColourConvert(OIIO::ImageBuf& image, const std::string& from, const std::string& to,
                   OIIO::ColorConfig* config) {
  // Works in place. The false tells the library not to divide by alpha around the conversion:
  // callers hand over colour that is already straight, and ApplyEffect multiplies only afterwards.
  if (!IBA::colorconvert(image, image, from, to, false, "", "", config)) {
    throw ToolError("colour conversion from " + from + " to " + to +
                    " failed: " + OneLine(image.geterror()));
  }
}

// Whether the plate's colour is converted around the 8-bit step.
bool Converts(const Plate& plate) {
  // EncodePlate and ApplyEffect both ask this, so a conversion made on the way in is undone on the
  // way out. Only names are compared, ignoring case; two different names of one space count as
  // different, which is why named spaces are resolved through FindSpace first.
  return !plate.raw && !OIIO::Strutil::iequals(plate.space, plate.effect_space);
}

// The config's own name of a colour space named by itself, an alias or a role.
std::optional<std::string> FindSpace(const OIIO::ColorConfig& config, std::string_view name) {
  // Searches the spaces' own names first, then aliases, then roles, so a space's own name wins
  // over an alias or role spelled the same. An empty name, as from an unlabelled file, finds
  // nothing.
  if (name.empty()) return std::nullopt;
  const std::vector<std::string> spaces = config.getColorSpaceNames();
  for (const std::string& space : spaces) {
    if (OIIO::Strutil::iequals(space, name)) return space;
  }
  for (const std::string& space : spaces) {
    for (const std::string& alias : config.getAliases(space)) {
      if (OIIO::Strutil::iequals(alias, name)) return space;
    }
  }
  for (const std::string& role : config.getRoles()) {
    if (!OIIO::Strutil::iequals(role, name)) continue;
    // A role the config cannot resolve to a space is passed over and the search goes on.
    if (const char* space = config.getColorSpaceNameByRole(role)) return std::string(space);
  }
  return std::nullopt;
}

// The config `option` names; null when there is none.
std::shared_ptr<OIIO::ColorConfig> LoadColourConfig(const std::string& file,
                                                    const std::string& option) {
  if (file.empty()) return nullptr;
  auto config = std::make_shared<OIIO::ColorConfig>(file);
  // The library reports a bad config through its error state, so it is checked here, while the
  // option that named the file is still known for the message.
  if (config->has_error()) {
    throw UsageError(option + ": " + plates::Quoted(file) +
                     " is not an OpenColorIO config: " + OneLine(config->geterror()));
  }
  return config;
}

// "lin_rec709, ACEScg, sRGB".
std::string SpaceList(const OIIO::ColorConfig& config) {
  return OIIO::Strutil::join(config.getColorSpaceNames(), ", ");
}

// The attribute in which `format`'s writer keeps the recorded values when it
// drops kValuesAttribute (empty: none, or it keeps that one).
std::string StandardValuesField(std::string_view format) {
  // RecordProvenance writes to this field and RecordedValues reads from it, so a change here also
  // decides which existing files still give up their record.
  if (format == "jpeg") return "Exif:ImageHistory";
  if (format == "tiff") return "DocumentName";
  return {};
}

// Stores the changed colour (float R, G, B, A per pixel) into the touched
// pixels of `out`, converted to its type T; nothing else is written.
template <typename T>
void StoreColour(OIIO::ImageBuf& out, const std::vector<uint8_t>& touched, const float* values,
                 const int (&channels)[3]) {
  // Pixel i is counted in the iterator's order, row by row, and has to line up with `touched` and
  // `values`: `out` must therefore have the same width and height as the float image they came
  // from.
  size_t i = 0;
  for (OIIO::ImageBuf::Iterator<T> it(out); !it.done(); ++it, ++i) {
    if (!touched[i]) continue;
    // The assignment goes through the iterator's proxy, which converts from float to T: 1.0
    // becomes 255 in an 8-bit plate and 65535 in a 16-bit one. `channels` gives the places of red,
    // green and blue in the plate, which need not be 0, 1 and 2.
    for (int c = 0; c < 3; ++c) it[channels[c]] = values[i * 4 + size_t(c)];
  }
}

}  // namespace

// Turns the command line's texts into options, throwing UsageError for a value it does not know.
// The colour config is loaded first because names given for the plate's space and the effect's
// space are looked up in it. --ocio-config wins over $OCIO, an empty $OCIO counts as unset, and
// with neither the config stays null.
PlateOptions ParsePlateOptions(std::string_view colorspace, std::string_view depth,
                               std::string layer, std::optional<int> quality,
                               std::string compression, std::string_view effect_space,
                               std::string_view ocio_config) {
  PlateOptions options;
  if (!ocio_config.empty()) {
    options.colour_config_name = plates::Quoted(std::string(ocio_config));
    options.colour_config = LoadColourConfig(std::string(ocio_config), "--ocio-config");
  } else if (const char* named = std::getenv("OCIO"); named != nullptr && *named != '\0') {
    options.colour_config_name = "$OCIO (" + plates::Quoted(named) + ")";
    options.colour_config = LoadColourConfig(named, "$OCIO");
  }
  const OIIO::ColorConfig* config = options.colour_config.get();
  // The four built-in words are tried before the config, so a config's space called "raw" or
  // "linear" cannot take their place.
  const std::string space = Lower(colorspace);
  if (space == "auto") {
    options.colorspace = PlateEncoding::kAuto;
  } else if (space == "linear") {
    options.colorspace = PlateEncoding::kLinear;
  } else if (space == "srgb") {
    options.colorspace = PlateEncoding::kSrgb;
  } else if (space == "raw") {
    options.colorspace = PlateEncoding::kRaw;
  } else if (config == nullptr) {
    throw UsageError("--colorspace: unknown encoding '" + std::string(colorspace) +
                     "' (auto, linear, srgb or raw); other colour spaces by name need an "
                     "OpenColorIO config (--ocio-config FILE or $OCIO)");
  } else if (const std::optional<std::string> found = FindSpace(*config, colorspace)) {
    options.colorspace = PlateEncoding::kNamed;
    // Keeps the config's own spelling rather than what was typed, so an alias or role given here
    // still compares equal to the space's name later.
    options.space = *found;
  } else {
    throw UsageError("--colorspace: the OpenColorIO config " + options.colour_config_name +
                     " has no colour space '" + std::string(colorspace) +
                     "' (auto, linear, srgb, raw or one of its: " + SpaceList(*config) + ")");
  }
  // Remembered so that MakePlate can tell a chosen effect space from the default, which it checks
  // only when a plate needs it.
  options.effect_space_given = !effect_space.empty();
  if (config == nullptr) {
    // Without a config there is nothing to look a name up in, so only the default space is
    // accepted, in upper or lower case.
    if (!effect_space.empty() && Lower(effect_space) != Lower(kDefaultEffectSpace)) {
      throw UsageError("--effect-space: '" + std::string(effect_space) +
                       "' needs an OpenColorIO config (--ocio-config FILE or $OCIO); "
                       "without one the effect works in sRGB");
    }
  } else if (options.effect_space_given || options.colorspace == PlateEncoding::kNamed) {
    // The effect space is looked up now only if it was given or the plate's space was named. Under
    // auto with neither, a config that lacks the default space is still accepted here; MakePlate
    // complains only if a labelled plate would really have to be converted.
    const std::string_view wanted = effect_space.empty() ? kDefaultEffectSpace : effect_space;
    const std::optional<std::string> found = FindSpace(*config, wanted);
    if (!found) {
      throw UsageError(
          "--effect-space: the OpenColorIO config " + options.colour_config_name +
          " has no colour space '" + std::string(wanted) +
          "'; name the display space the effect works in (one of: " + SpaceList(*config) + ")");
    }
    options.effect_space = *found;
  }
  const std::string bits = Lower(depth);
  // No depth given is kept as UNKNOWN, which PlanWrite reads as keeping the input's type where the
  // format can hold it.
  if (bits.empty()) {
    options.depth = OIIO::TypeDesc::UNKNOWN;
  } else if (bits == "8") {
    options.depth = OIIO::TypeDesc::UINT8;
  } else if (bits == "16") {
    options.depth = OIIO::TypeDesc::UINT16;
  } else if (bits == "half") {
    options.depth = OIIO::TypeDesc::HALF;
  } else if (bits == "float" || bits == "32") {
    options.depth = OIIO::TypeDesc::FLOAT;
  } else {
    throw UsageError("--depth: '" + std::string(depth) + "' is not a depth (8, 16, half or float)");
  }
  if (quality && (*quality < 1 || *quality > 100)) {
    throw UsageError("--quality: " + std::to_string(*quality) + " is out of range 1 to 100");
  }
  // 0 stands for "not given" and makes SetCompression leave the quality alone; the lower limit of
  // 1 above keeps a given value from being mistaken for it.
  options.quality = quality.value_or(0);
  options.layer = std::move(layer);
  options.compression = std::move(compression);
  return options;
}

// Chooses the part and channels the effect works on and the space their values are in. `specs`
// runs parallel to `parts`; when it is empty the buffers' own specs serve. Throws ToolError if
// there are no parts, if the layer asked for is not found, or if the effect space is missing from
// the config for a labelled plate.
Plate MakePlate(std::vector<OIIO::ImageBuf> parts, const PlateOptions& options,
                std::string_view what, std::vector<OIIO::ImageSpec> specs) {
  Plate plate;
  if (parts.empty()) throw ToolError(std::string(what) + " holds no image");
  if (specs.empty()) {
    for (const OIIO::ImageBuf& part : parts) specs.push_back(part.spec());
  }
  plate.parts = std::move(parts);
  plate.specs = std::move(specs);

  if (!options.layer.empty()) {
    const std::string& layer = options.layer;
    bool found = false;
    // The first part with all of R, G and B for the layer wins. Layer "diffuse" matches channels
    // diffuse.R, diffuse.G and diffuse.B, or plain R, G and B in a part named "diffuse".
    for (size_t p = 0; p < plate.specs.size() && !found; ++p) {
      const OIIO::ImageSpec& spec = plate.specs[p];
      // A layer is named by its channels' prefix, or is a part of that name.
      const bool whole_part = spec.get_string_attribute("name") == layer;
      const std::string prefix = whole_part ? "" : layer + ".";
      const int r = ChannelIndex(spec, prefix + "R");
      const int g = ChannelIndex(spec, prefix + "G");
      const int b = ChannelIndex(spec, prefix + "B");
      if (r < 0 || g < 0 || b < 0) continue;
      found = true;
      plate.part = int(p);
      plate.red = r;
      plate.green = g;
      plate.blue = b;
      // A layer without alpha of its own shares the part's.
      plate.alpha = ChannelIndex(spec, prefix + "A");
      if (plate.alpha < 0) plate.alpha = ChannelIndex(spec, "A");
      if (plate.alpha < 0) plate.alpha = spec.alpha_channel;
    }
    if (!found) {
      throw ToolError(std::string(what) + " has no layer '" + layer + "' with R, G and B (" +
                      LayerNames(plate.specs) + ")");
    }
  } else {
    // Without a layer the effect works on the first part. If R, G and B are not all found by name,
    // the channel numbers a new Plate starts with are kept.
    OIIO::ImageSpec& spec = plate.specs[0];
    // Changes the buffer and its header together, and comes before the name lookups so that they
    // find the new R, G, B and A.
    if (spec.nchannels < 3) GrayToRgb(plate.parts[0], spec);
    const int r = ChannelIndex(spec, "R");
    const int g = ChannelIndex(spec, "G");
    const int b = ChannelIndex(spec, "B");
    if (r >= 0 && g >= 0 && b >= 0) {
      plate.red = r;
      plate.green = g;
      plate.blue = b;
    }
    plate.alpha = ChannelIndex(spec, "A");
    if (plate.alpha < 0) plate.alpha = spec.alpha_channel;
  }
  // An alpha that falls on a colour channel is dropped. Kept, it would make EncodePlate divide
  // colour by one of its own channels and PlanWrite leave that channel out for formats without
  // alpha.
  if (plate.alpha == plate.red || plate.alpha == plate.green || plate.alpha == plate.blue) {
    plate.alpha = -1;
  }

  const OIIO::ImageSpec& spec = plate.specs[size_t(plate.part)];
  // Raw plates count as not associated, so their colour is neither divided by alpha nor converted.
  // For others, a header that does not mark its alpha as straight is taken as premultiplied.
  plate.raw = options.colorspace == PlateEncoding::kRaw;
  plate.associated =
      !plate.raw && plate.alpha >= 0 && spec.get_int_attribute("oiio:UnassociatedAlpha", 0) == 0;
  switch (options.colorspace) {
    case PlateEncoding::kAuto:
      plate.linear = AutoLinear(spec, plate.red);
      break;
    case PlateEncoding::kLinear:
      plate.linear = true;
      break;
    case PlateEncoding::kSrgb:
    case PlateEncoding::kRaw:
      plate.linear = false;
      break;
    // Settled below, where the config says whether the named space is linear.
    case PlateEncoding::kNamed:
      break;
  }
  plate.space = plate.linear ? kLinearSpace : kDisplaySpace;
  plate.effect_space = options.effect_space;
  plate.colour_config = options.colour_config;
  // With a config, the file's own label names its space where the config
  // knows it; otherwise the rule above holds.
  std::optional<std::string> named;
  if (options.colorspace == PlateEncoding::kNamed) {
    named = options.space;
  } else if (options.colorspace == PlateEncoding::kAuto && options.colour_config) {
    // An absent label, or one the config does not know, gives nothing, and the linear or display
    // space chosen above stays in force.
    named = FindSpace(*options.colour_config, spec.get_string_attribute("oiio:ColorSpace"));
  }
  if (named) {
    plate.named = true;
    plate.space = *named;
    plate.linear = options.colour_config->isColorSpaceLinear(*named);
    // The check ParsePlateOptions put off. Converts needs `raw`, `space` and `effect_space`, so
    // they are set before this point; a plate already in the effect space passes even if the
    // config lacks that name.
    if (!options.effect_space_given && options.colorspace == PlateEncoding::kAuto &&
        Converts(plate) && !FindSpace(*options.colour_config, plate.effect_space)) {
      throw ToolError(std::string(what) + " is labelled " + *named +
                      ", and the OpenColorIO config " + options.colour_config_name +
                      " has no colour space '" + plate.effect_space +
                      "' for the effect; name one with --effect-space (" +
                      SpaceList(*options.colour_config) + ")");
    }
  }
  return plate;
}

// Goes through MakePlate with default options and no separate headers, so an image in memory is
// judged by the same rules as a file.
Plate PlateFromImage(const host::Image8& image, int channels) {
  std::vector<OIIO::ImageBuf> parts;
  parts.push_back(ToImageBuf(image, channels));
  return MakePlate(std::move(parts), PlateOptions{}, "the image");
}

void TakePartSpec(OIIO::ImageSpec& spec) {
  // Some readers (GIF) name the channel one past the last as alpha: the
  // one called "A" is it, if any.
  if (spec.alpha_channel >= spec.nchannels) {
    // With the three channels R, G, B, an alpha index of 3 is out of range and ends as -1. Left
    // alone, it would later be used to address a channel that does not exist.
    spec.alpha_channel = -1;
    for (int ch = 0; ch < spec.nchannels && size_t(ch) < spec.channelnames.size(); ++ch) {
      if (spec.channelnames[size_t(ch)] == "A") spec.alpha_channel = ch;
    }
  }
  // A movie's frames are not parts of the output.
  spec.erase_attribute("oiio:Movie");
  spec.erase_attribute("oiio:subimages");
}

// Needs alpha_channel to be settled, so it runs after TakePartSpec. MakePlate reads this mark;
// without it the straight colour of such a format would be taken as premultiplied and divided by
// alpha.
void MarkStraightAlpha(OIIO::ImageSpec& spec, std::string_view format) {
  if (spec.alpha_channel >= 0 && StoredAlphaForm(format) == AlphaForm::kStraight) {
    spec.attribute("oiio:UnassociatedAlpha", 1);
  }
}

// The try covers the whole body, so a logic error thrown by a library while opening the file is
// reported with the option and path.
Plate ReadPlate(const fs::path& path, std::string_view option, const PlateOptions& options,
                int64_t frame, const ReadLimits& limits) try {
  OpenedImage input = OpenImage(path, option, limits);
  return ReadPlate(input, option, options, frame);
} catch (const std::logic_error& e) {
  throw LibraryFailedOn(option, path, e);
}

// Reads in one of three ways: a movie decoded by FFmpeg goes through MovieReader, another movie is
// sought by the image library's reader, and in any other file each subimage becomes a part. A
// movie yields just the one frame asked for as its only part. `frame` is not looked at for files
// that are not movies. The input is closed on success.
Plate ReadPlate(OpenedImage& input, std::string_view option, const PlateOptions& options,
                int64_t frame) try {
  const fs::path& path = input.path;
  const std::string what = std::string(option) + ": " + Quoted(path);
  const bool movie = input->spec().get_int_attribute("oiio:Movie", 0) != 0;
  std::vector<OIIO::ImageBuf> parts;
  std::vector<OIIO::ImageSpec> specs;
  // A movie's frame comes from `decoder` when given, in the header's layout.
  const auto read = [&](int subimage, MovieReader* decoder = nullptr) {
    // The seek comes before the header is copied, because input->spec() describes the subimage the
    // reader stands on. With a decoder, `subimage` is the frame number and the header is the
    // movie's own.
    if (decoder == nullptr && !input->seek_subimage(subimage, 0)) {
      throw ToolError(what + " cannot be read: " + input.Error());
    }
    OIIO::ImageSpec spec = input->spec();
    if (decoder != nullptr) {
      // The buffer is sized from the header while the decoder fills it by its own size through a
      // bare pointer, so the two must agree before anything is written.
      if (decoder->width() != spec.width || decoder->height() != spec.height) {
        throw ToolError(what + " cannot be read: its video stream is " +
                        std::to_string(decoder->width()) + "x" + std::to_string(decoder->height()) +
                        ", its header says " + std::to_string(spec.width) + "x" +
                        std::to_string(spec.height));
      }
      // 8 or 16 bits a channel (the header calls some 16-bit movies float).
      spec.set_format(spec.format.size() > 1 ? OIIO::TypeDesc::UINT16 : OIIO::TypeDesc::UINT8);
    }
    if (spec.deep) throw ToolError(what + " holds deep data, which the tool cannot carry");
    TakePartSpec(spec);
    // The buffer keeps its channels in the one type spec.format, while `spec` keeps the
    // per-channel types, so that a part with mixed types can be written back as it came.
    OIIO::ImageSpec storage = spec;
    storage.channelformats.clear();
    OIIO::ImageBuf buffer = NewImage(storage, OIIO::InitializePixels::No);
    if (decoder != nullptr) {
      // format.size() is the bytes of one channel value, 1 or 2 here, as the format was set to 8
      // or 16 bits above.
      decoder->Read(subimage, spec.nchannels, int(storage.format.size()), buffer.localpixels());
    } else if (!input->read_image(subimage, 0, 0, spec.nchannels, storage.format,
                                  buffer.localpixels())) {
      throw ToolError(what + " cannot be read: " + input.Error());
    }
    // Only after the pixels: seeking again changes what some readers (GIF) decode.
    if (decoder == nullptr && input->seek_subimage(subimage, 1)) {
      throw ToolError(what + " has MIP-map levels, which the tool cannot carry");
    }
    input->geterror();  // the failed look for a second level
    // Marks the header only; the buffer's own spec was made earlier and does not carry the mark.
    // MakePlate therefore has to be given `specs`.
    MarkStraightAlpha(spec, input->format_name());
    parts.push_back(std::move(buffer));
    specs.push_back(std::move(spec));
  };
  int frames = 0;
  if (movie && input.header.format == "ffmpeg") {
    MovieReader decoder(input.reader_name, what);
    frames = decoder.frames();
    // A plate that carries nothing but the count, for CheckMovieFrame. Once that passes, the frame
    // number is below an int and the cast that follows loses nothing.
    Plate counted;
    counted.movie_frames = frames;
    CheckMovieFrame(counted, what, frame);
    read(int(frame), &decoder);
  } else if (movie) {
    // The frame is read before the frames are counted: a reader that has to
    // seek back (GIF) decodes a frame differently.
    frames = input->spec().get_int_attribute("oiio:subimages", 0);
    // The range test comes before the cast: frame 4294967296 would otherwise turn into frame 0 and
    // be read. A count in the header decides without a seek; with none, a seek to the frame tells
    // whether it exists.
    const bool exists = frame >= 0 && frame <= std::numeric_limits<int>::max() &&
                        (frames > 0 ? frame < frames : input->seek_subimage(int(frame), 0));
    if (exists) read(int(frame));
    if (frames <= 0) {
      // If frame 4 was read, 0 to 4 exist and counting goes on from 5. If the frame was not found,
      // counting starts at 0.
      frames = exists ? int(frame) + 1 : 0;
      while (input->seek_subimage(frames, 0)) ++frames;
      input->geterror();
    }
    // Thrown only now so that the message can give the number of frames just counted.
    if (!exists) {
      Plate counted;
      counted.movie_frames = frames;
      CheckMovieFrame(counted, what, frame);
    }
  } else {
    // The first subimage is read without a look for it, so a failure there is an error; for later
    // ones a failed seek just means the parts have ended.
    for (int subimage = 0; subimage == 0 || input->seek_subimage(subimage, 0); ++subimage) {
      read(subimage);
    }
    input->geterror();  // the failed look for one more part
  }
  // Closed before MakePlate, which works only on the buffers and headers already taken.
  input->close();
  Plate plate = MakePlate(std::move(parts), options, what, std::move(specs));
  plate.movie_frames = frames;
  return plate;
} catch (const std::logic_error& e) {
  throw LibraryFailedOn(option, input.path, e);
}

// Returns 0 for a file that is not a movie. FFmpeg movies are counted by MovieReader, as in
// ReadPlate, so that the count and the frames that can be read agree; for other movies the reader
// is asked for one frame after another until a seek fails.
int CountMovieFrames(const fs::path& path, std::string_view option, const ReadLimits& limits) try {
  OpenedImage input = OpenImage(path, option, limits);
  if (input->spec().get_int_attribute("oiio:Movie", 0) == 0) return 0;
  if (input.header.format == "ffmpeg") {
    return MovieReader(input.reader_name, std::string(option) + ": " + Quoted(path)).frames();
  }
  int frames = 0;
  while (input->seek_subimage(frames, 0)) ++frames;
  input->geterror();  // the failed look for one more frame
  return frames;
} catch (const std::logic_error& e) {
  throw LibraryFailedOn(option, path, e);
}

// `frame` stays 64 bits wide in the comparison, so a huge number is refused rather than cut down.
// With 5 frames, 0 to 4 pass; 5 and -1 throw.
void CheckMovieFrame(const Plate& plate, std::string_view what, int64_t frame) {
  if (frame >= 0 && frame < plate.movie_frames) return;
  throw ToolError(std::string(what) + " is a movie of " + std::to_string(plate.movie_frames) +
                  " frames (0 to " + std::to_string(plate.movie_frames - 1) + "); frame " +
                  std::to_string(frame) + " is not one of them");
}

// Resizes only the part the effect works on and leaves the others at their size. The result's data
// and display windows both start at 0 and have the new size, so any offset or overscan the part
// had is not carried over.
Plate ResizePlate(const Plate& plate, int32_t width, int32_t height) {
  Plate resized = plate;
  // Refers to the argument's pixels, not the copy's, because the copy's part is replaced before
  // the resize reads its source.
  const OIIO::ImageBuf& source = plate.pixels();
  OIIO::ImageBuf& part = resized.parts[size_t(plate.part)];
  OIIO::ImageSpec sized = source.spec();
  sized.x = sized.y = sized.full_x = sized.full_y = 0;
  sized.width = sized.full_width = width;
  sized.height = sized.full_height = height;
  part = NewImage(sized, OIIO::InitializePixels::No);
  const OIIO::ROI roi(0, width, 0, height, 0, 1, 0, source.nchannels());
  // The empty filter name and zero width ask the library for its default filter. The region covers
  // the whole new image and all the source's channels, so leaving the pixels uninitialized above
  // is enough.
  if (!IBA::resize(part, source, "", 0.0f, roi)) {
    throw ToolError("resize to " + std::to_string(width) + "x" + std::to_string(height) +
                    " failed: " + OneLine(part.geterror()));
  }
  // The header is changed along with the buffer: PlateGeometry measures the buffer's spec, while
  // PlanWrite writes from this one.
  OIIO::ImageSpec& spec = resized.specs[size_t(plate.part)];
  spec.width = spec.full_width = width;
  spec.height = spec.full_height = height;
  spec.x = spec.y = spec.full_x = spec.full_y = 0;
  part.specmod().full_width = width;
  part.specmod().full_height = height;
  part.specmod().full_x = part.specmod().full_y = 0;
  return resized;
}

// Gives the effect its 8-bit frame and keeps the float image it was rounded from, with values
// outside 0 to 1 intact, for ApplyEffect. Colour is made straight before it is converted, because
// a display curve applied to premultiplied colour gives wrong values: linear 0.25 at alpha 0.5 is
// straight 0.5, about 0.735 in sRGB, and 188 in the frame.
EncodedPlate EncodePlate(const Plate& plate) {
  EncodedPlate result;
  result.encoded = FloatRgba(plate);
  // The plug-in takes straight colour: premultiplied colour is divided by
  // alpha (OpenImageIO leaves pixels with alpha 0 as they are).
  if (plate.associated) IBA::unpremult(result.encoded, result.encoded);
  if (Converts(plate)) {
    ColourConvert(result.encoded, plate.space, plate.effect_space, plate.colour_config.get());
  }
  // OpenImageIO's conversion to 8 bits clamps and rounds to nearest.
  result.frame = FromImageBuf(result.encoded);
  return result;
}

// Adds only what the effect changed, measured in 8-bit steps, to the unrounded float colour, so
// the frame's rounding and clamping do not reach the plate. The steps of EncodePlate are then
// undone in reverse order. `encoded` must come from the same plate; the size check catches only a
// frame of other dimensions.
OIIO::ImageBuf ApplyEffect(const Plate& plate, const EncodedPlate& encoded,
                           const host::Image8& rendered) {
  const host::Image8& q = encoded.frame;
  if (rendered.width != q.width || rendered.height != q.height) {
    throw ToolError("the rendered frame is " + std::to_string(rendered.width) + "x" +
                    std::to_string(rendered.height) + ", not the plate's " +
                    std::to_string(q.width) + "x" + std::to_string(q.height));
  }
  OIIO::ImageBuf changed = CopyImage(encoded.encoded, OIIO::TypeFloat);
  // Used again by StoreColour at the end, after the in-place conversions, so `changed` must not be
  // replaced or reallocated in between.
  float* values = static_cast<float*>(changed.localpixels());
  std::vector<uint8_t> touched(q.pixels.size(), 0);
  bool any = false;
  for (size_t i = 0; i < q.pixels.size(); ++i) {
    const Pixel8& before = q.pixels[i];
    const Pixel8& after = rendered.pixels[i];
    // Compares colour alone; a change the effect made to alpha is ignored. Unchanged pixels are
    // skipped so that they keep their exact stored values.
    if (before.red == after.red && before.green == after.green && before.blue == after.blue) {
      continue;
    }
    // An associated pixel with alpha 0 holds no colour to change (or a glow
    // that must stay as it is).
    if (plate.associated && values[i * 4 + 3] == 0.0f) continue;
    float* v = &values[i * 4];
    // A highlight encoded as 1.8 is 255 in the frame; if the effect renders 250, the value becomes
    // 1.8 - 5/255, about 1.78, instead of dropping to 250/255.
    v[0] = v[0] + float(int(after.red) - int(before.red)) / 255.0f;
    v[1] = v[1] + float(int(after.green) - int(before.green)) / 255.0f;
    v[2] = v[2] + float(int(after.blue) - int(before.blue)) / 255.0f;
    touched[i] = 1;
    any = true;
  }
  // Starts from a copy in the plate's own type, so untouched pixels, alpha and extra channels go
  // through no conversion.
  OIIO::ImageBuf out = CopyImage(plate.pixels(), plate.pixels().spec().format);
  if (!any) return out;
  // First back to the plate's space, then multiplied by alpha: the reverse of EncodePlate's order.
  // Both run over the whole image, but only the touched pixels are stored.
  if (Converts(plate)) {
    ColourConvert(changed, plate.effect_space, plate.space, plate.colour_config.get());
  }
  if (plate.associated) IBA::premult(changed, changed);

  const int channels[3] = {plate.red, plate.green, plate.blue};
  // Chooses the stored type at run time, as the iterator needs it at compile time. Types not
  // listed, such as 64-bit integers, are refused rather than converted.
  switch (out.spec().format.basetype) {
    case OIIO::TypeDesc::UINT8:
      StoreColour<uint8_t>(out, touched, values, channels);
      break;
    case OIIO::TypeDesc::INT8:
      StoreColour<int8_t>(out, touched, values, channels);
      break;
    case OIIO::TypeDesc::UINT16:
      StoreColour<uint16_t>(out, touched, values, channels);
      break;
    case OIIO::TypeDesc::INT16:
      StoreColour<int16_t>(out, touched, values, channels);
      break;
    case OIIO::TypeDesc::UINT32:
      StoreColour<uint32_t>(out, touched, values, channels);
      break;
    case OIIO::TypeDesc::INT32:
      StoreColour<int32_t>(out, touched, values, channels);
      break;
    case OIIO::TypeDesc::HALF:
      StoreColour<half>(out, touched, values, channels);
      break;
    case OIIO::TypeDesc::FLOAT:
      StoreColour<float>(out, touched, values, channels);
      break;
    case OIIO::TypeDesc::DOUBLE:
      StoreColour<double>(out, touched, values, channels);
      break;
    default:
      throw ToolError(std::string("pixels of type ") + out.spec().format.c_str() +
                      " cannot be written back");
  }
  return out;
}

host::FrameGeometry PlateGeometry(const Plate& plate) {
  return PlateGeometry(plate.pixels().spec());
}

// The frame is the display window, and the origin is the frame's corner seen from the data window:
// data starting at x = 100 in a display window at 0 gives origin_x -100, and overscan starting at
// -10 gives 10. Without a display window the frame is the data window itself.
host::FrameGeometry PlateGeometry(const OIIO::ImageSpec& spec) {
  host::FrameGeometry frame;
  const bool has_display = spec.full_width > 0 && spec.full_height > 0;
  frame.width = has_display ? spec.full_width : spec.width;
  frame.height = has_display ? spec.full_height : spec.height;
  if (has_display) {
    // Subtracted in 64 bits, since the difference of two 32-bit positions may not fit in 32. The
    // limits are the same on both sides so that the negated value fits as well.
    const int64_t dx = int64_t(spec.x) - spec.full_x;
    const int64_t dy = int64_t(spec.y) - spec.full_y;
    constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
    if (dx > kMax || dx < -kMax || dy > kMax || dy < -kMax) {
      throw ToolError("the data window lies too far from the display window");
    }
    frame.origin_x = int32_t(-dx);
    frame.origin_y = int32_t(-dy);
  }
  return frame;
}

namespace {

// Cut points [0, ..., size) along one axis of a layer at `position` in a frame
// of `frame_size`: at the frame's edges, then every `frame_size`.
std::vector<int32_t> Cuts(int32_t size, int64_t position, int32_t frame_size) {
  // For size 300 at position -50 in a frame of 100, the frame's edges fall at 50 and 150 in the
  // layer, and the cuts are 0, 50, 150, 250, 300. A layer no larger than the frame stays whole.
  // `frame_size` must be above 0, or the step below would be 0 and the loop would not end.
  std::vector<int32_t> cuts = {0};
  if (size <= frame_size) {
    cuts.push_back(size);
    return cuts;
  }
  std::vector<int32_t> edges = {0, size};
  for (const int64_t edge : {-position, int64_t(frame_size) - position}) {
    // Edges at or beyond the layer's ends are left out; they would give empty pieces. The test
    // also ensures that the value fits in 32 bits.
    if (edge > 0 && edge < size) edges.push_back(int32_t(edge));
  }
  std::sort(edges.begin(), edges.end());
  cuts.clear();
  for (size_t e = 0; e + 1 < edges.size(); ++e) {
    // The step is the smaller of the frame size and what is left before the next edge, so it lands
    // exactly on the edge and cannot run past it.
    for (int32_t at = edges[e]; at < edges[e + 1]; at += std::min(frame_size, edges[e + 1] - at)) {
      cuts.push_back(at);
    }
  }
  cuts.push_back(size);
  return cuts;
}

}  // namespace

// Renders a layer larger than its frame as a grid of pieces, none larger than the frame, and joins
// them. Since cuts fall on the frame's edges, the part of the layer inside the frame is not mixed
// with what lies outside. A layer that fits is handed to `render` unchanged.
host::Image8 RenderInPieces(const host::Image8& layer, const host::FrameGeometry& frame,
                            const RenderPiece& render) {
  if (layer.width <= frame.width && layer.height <= frame.height) return render(layer, frame);
  // The origin is the frame's corner within the layer, so its negative is the layer's position
  // within the frame.
  const int64_t x0 = -int64_t(frame.origin_x);
  const int64_t y0 = -int64_t(frame.origin_y);
  const std::vector<int32_t> xs = Cuts(layer.width, x0, frame.width);
  const std::vector<int32_t> ys = Cuts(layer.height, y0, frame.height);
  host::Image8 out(layer.width, layer.height);
  for (size_t j = 0; j + 1 < ys.size(); ++j) {
    for (size_t i = 0; i + 1 < xs.size(); ++i) {
      host::Image8 piece(xs[i + 1] - xs[i], ys[j + 1] - ys[j]);
      for (int32_t y = 0; y < piece.height; ++y) {
        const Pixel8* row = &layer.at(xs[i], ys[j] + y);
        std::copy(row, row + piece.width, &piece.at(0, y));
      }
      host::FrameGeometry where = frame;
      // Moves the origin along with the piece: with the layer at -50, the piece cut at 50 gets
      // origin 0 and so starts at the frame's corner.
      const int64_t ox = -(x0 + xs[i]);
      const int64_t oy = -(y0 + ys[j]);
      // Only the lower limit needs a test: a cut is never negative, so a piece's origin is at most
      // the layer's own, which already fits.
      if (ox < -std::numeric_limits<int32_t>::max() || oy < -std::numeric_limits<int32_t>::max()) {
        throw ToolError("the layer lies too far outside its frame");
      }
      where.origin_x = int32_t(ox);
      where.origin_y = int32_t(oy);
      // `render` must return an image of at least the piece's size, as that many pixels are copied
      // from it. The pieces do not overlap, so the order they are rendered in does not affect the
      // joined result.
      const host::Image8 done = render(piece, where);
      for (int32_t y = 0; y < piece.height; ++y) {
        const Pixel8* row = &done.at(0, y);
        std::copy(row, row + piece.width, &out.at(xs[i], ys[j] + y));
      }
    }
  }
  return out;
}

// Checks depth and compression from the path's format alone, with no plate needed. PlanWrite and
// SetCompression check again, the latter with the type the part will really have.
void CheckWriteOptions(const fs::path& path, const PlateOptions& options) {
  auto output = OIIO::ImageOutput::create(path.string());
  if (!output) {
    OIIO::geterror();  // CheckWritableFormat and CreateEncoder say it
    return;
  }
  const std::string format = output->format_name();
  CheckEncoderDepth(format, options.depth);
  if (!options.compression.empty()) {
    CheckEncoderCompression(format, options.compression, options.depth);
  }
}

namespace {

// The compression a part is written with: --compression, else the input's
// where this format takes it (another format's name would fall back to the
// writer's default anyway); --quality where the compression takes one.
void SetCompression(OIIO::ImageSpec& spec, const std::string& format, const PlateOptions& options,
                    std::vector<std::string>& notes) {
  // spec.format must already be the type to be written, because it decides whether the compression
  // fits; PlanWrite therefore sets the depth first.
  if (!options.compression.empty()) {
    const EncoderCompression chosen =
        CheckEncoderCompression(format, options.compression, spec.format);
    // Erased first because the choice may have no compression name to set, and the input's would
    // then remain.
    spec.erase_attribute("compression");
    if (!chosen.compression.empty()) spec.attribute("compression", chosen.compression);
    if (chosen.png_level >= 0) spec.attribute("png:compressionLevel", chosen.png_level);
  } else if (!EncoderTakesCompression(format, spec.get_string_attribute("compression"))) {
    spec.erase_attribute("compression");
  }
  if (options.quality == 0) return;
  std::string name = spec.get_string_attribute("compression");
  // Drops a level the name may carry, so "dwaa:45" becomes "dwaa" and can take the new quality.
  // Without a colon the whole name is kept.
  name = name.substr(0, name.find(':'));
  if (!EncoderTakesQuality(format, name)) {
    notes.push_back("--quality: " + FormatTitle(format) + " files" +
                    (name.empty() ? "" : " with " + name + " compression") +
                    " are written losslessly; the quality is not used");
    return;
  }
  // A JPEG part may have no compression name at this point, so it is given one. The quality is
  // then stored twice, for example as CompressionQuality 90 and as "jpeg:90".
  if (format == "jpeg") name = "jpeg";
  spec.attribute("CompressionQuality", options.quality);
  if (!name.empty()) spec.attribute("compression", name + ":" + std::to_string(options.quality));
}

// "8-bit", "16-bit", "float".
std::string TypeWords(OIIO::TypeDesc type) {
  if (type.basetype == OIIO::TypeDesc::UINT8) return "8-bit";
  if (type.basetype == OIIO::TypeDesc::UINT16) return "16-bit";
  return type.c_str();
}

// Labels the effect part's colour with the encoding the tool took it in (the
// values are written unconverted), with a note when the format is read in
// the other encoding. `input` is the part's spec as read.
void LabelColour(OIIO::ImageSpec& spec, const OIIO::ImageSpec& input, const Plate& plate,
                 const PlateOptions& options, const std::string& format,
                 std::vector<std::string>& notes) {
  if (plate.raw) {
    // Handed over as stored: the tool knows no encoding to claim (the
    // input's ICC profile still describes the same values).
    spec.erase_attribute("oiio:ColorSpace");
    spec.erase_attribute("oiio:Gamma");
    return;
  }
  // An input's label, gamma, profile or Exif colour space (with `primaries`,
  // its chromaticities) that the values are no longer in.
  const auto drop_claims = [&spec](bool primaries) {
    // The names are collected first and erased afterwards, because erasing inside the loop would
    // change the list being walked. ICC data is matched by prefix since a profile can bring
    // several attributes.
    std::vector<std::string> claims = {"oiio:Gamma", "Exif:ColorSpace"};
    if (primaries) claims.push_back("chromaticities");
    for (const OIIO::ParamValue& attribute : spec.extra_attribs) {
      if (OIIO::Strutil::istarts_with(attribute.name(), "ICCProfile")) {
        claims.push_back(attribute.name().string());
      }
    }
    for (const std::string& claim : claims) spec.erase_attribute(claim);
  };
  if (plate.named) {
    const std::optional<std::string> label =
        FindSpace(*plate.colour_config, spec.get_string_attribute("oiio:ColorSpace"));
    // The label is resolved through the config, so an alias of the plate's space keeps its profile
    // and chromaticities. A missing or unknown label counts as different and drops them.
    if (label != plate.space) drop_claims(true);
    spec.attribute("oiio:ColorSpace", plate.space);
    if (StoresColourSpaceName(format)) return;
    // The format's readers give its own label instead, which may name the same space.
    const OIIO::TypeDesc stored = StoredType(format, spec.channelformat(plate.red));
    const bool read_linear = ReadAsLinear(format, stored, false);
    const char* reader_label = read_linear ? kLinearSpace : kDisplaySpace;
    // No note is needed if the label readers will give is, in this config, another name of the
    // plate's space.
    if (FindSpace(*plate.colour_config, reader_label) == plate.space) return;
    notes.push_back("the output keeps its " + plate.space + " values, unconverted, in " +
                    TypeWords(stored) + " " + FormatTitle(format) +
                    " files, which cannot carry that name; readers take them as " +
                    (read_linear ? "linear" : "display-encoded") + " (--colorspace " + plate.space +
                    " reads them back)");
    return;
  }
  const bool linear = plate.linear;
  const bool labelled = !spec.get_string_attribute("oiio:ColorSpace").empty();
  // The two tests being equal means label and values disagree: a display label on linear values,
  // or some other label on display-encoded ones. A label that agrees, such as Rec709 on
  // display-encoded values, is left as it is.
  if (!labelled || NamesDisplayEncoding(spec) == linear) {
    // An input's label, gamma, profile or Exif colour space that names the
    // other encoding, or that --colorspace overruled, no longer holds.
    const bool overruled =
        options.colorspace != PlateEncoding::kAuto && linear != AutoLinear(input, plate.red);
    if (labelled || overruled) drop_claims(false);
    spec.attribute("oiio:ColorSpace", linear ? kLinearSpace : kDisplaySpace);
  }
  const OIIO::TypeDesc stored = StoredType(format, spec.channelformat(plate.red));
  // Nothing to say when readers will take the stored type in this format the way the values really
  // are.
  if (ReadAsLinear(format, stored, !linear) == linear) return;
  const std::string title = FormatTitle(format);
  if (linear) {
    notes.push_back(
        std::string("the output keeps its linear values, unconverted") +
        (StoresLinearLabel(format) ? " and labelled linear" : "") + ", in " + TypeWords(stored) +
        " " + title +
        " files, which readers take as display-encoded (--colorspace linear reads them back)");
  } else {
    notes.push_back("the output keeps its sRGB-encoded values, unconverted, in " + title +
                    " files, which readers take as linear (--colorspace srgb reads them back)");
  }
}

// The run's record in a part's header, in place of any the input carried.
void RecordProvenance(OIIO::ImageSpec& spec, const std::string& format,
                      const Provenance& provenance) {
  const std::string field = StandardValuesField(format);
  // A record the input carried, in whichever format's field, describes
  // another render.
  spec.erase_attribute(kValuesAttribute);
  for (const char* other : {"jpeg", "tiff"}) {
    if (!RecordedValues(spec, other).empty()) spec.erase_attribute(StandardValuesField(other));
  }
  if (!provenance.software.empty()) spec.attribute("Software", provenance.software);
  // The old record is gone by now even if there is no new one, so the output does not claim values
  // it was not made with.
  if (provenance.values.empty()) return;
  spec.attribute(kValuesAttribute, provenance.values);
  if (!field.empty()) spec.attribute(field, provenance.values);
}

}  // namespace

// The tool's own attribute wins; only if it is empty is the format's field tried.
std::string RecordedValues(const OIIO::ImageSpec& spec, std::string_view format) {
  std::string values = spec.get_string_attribute(kValuesAttribute);
  if (!values.empty()) return values;
  const std::string field = StandardValuesField(format);
  if (field.empty()) return {};
  // The field is the format's own; only a record of the tool's counts.
  values = spec.get_string_attribute(field);
  // A record starts with an opening brace and a quote. A document name such as "scan 12" does not,
  // and gives an empty string.
  return values.rfind("{\"", 0) == 0 ? values : std::string();
}

// Settles the encoder, headers, pixel steps and notes before any pixel is changed, and throws
// where the format cannot hold the plate. The order inside matters: alpha is dropped or relabelled
// first, then the depth is set, and only then are compression and colour label chosen, as both
// depend on the type to be written.
WritePlan PlanWrite(const fs::path& path, const Plate& plate, const PlateOptions& options,
                    const FormatPolicy& formats) {
  WritePlan plan;
  plan.encoder = CreateEncoder(path, formats);
  OIIO::ImageOutput& output = *plan.encoder;
  const std::string format = output.format_name();
  CheckEncoderDepth(format, options.depth);
  const size_t count = plate.specs.size();
  if (count > 1 && !output.supports("multiimage")) {
    throw ToolError(Quoted(path) + ": the input has " + std::to_string(count) + " parts and " +
                    format + " files hold one; write OpenEXR or TIFF");
  }
  for (size_t p = 0; p < count; ++p) {
    // Alpha handling and the colour label apply only to the part the effect worked on; depth,
    // compression and provenance apply to the others as well.
    const bool own = int(p) == plate.part;
    PartWrite part;
    OIIO::ImageSpec& spec = part.spec;
    spec = plate.specs[p];
    if (own && plate.alpha >= 0 && !output.supports("alpha")) {
      // Today's rule for formats without alpha: colour only, with a notice.
      std::vector<std::string> names;
      std::vector<OIIO::TypeDesc> formats;
      for (int c = 0; c < spec.nchannels; ++c) {
        // For R, G, B, A this keeps 0, 1 and 2. WritePlate picks the same channels from the
        // pixels, so header and buffer stay in step.
        if (c == plate.alpha) continue;
        part.kept.push_back(c);
        names.push_back(spec.channelnames[size_t(c)]);
        formats.push_back(spec.channelformat(c));
      }
      spec.nchannels = int(part.kept.size());
      spec.channelnames = names;
      if (!spec.channelformats.empty()) spec.channelformats = formats;
      // Also turns off the alpha steps below, which ask for an alpha channel.
      spec.alpha_channel = -1;
      Notice(path.string() + ": this format has no alpha; alpha not written");
    }
    // Formats whose writers take colour as it comes get it in their own form.
    const AlphaForm form = StoredAlphaForm(format);
    // Premultiplied colour is divided for a straight format, and straight colour is multiplied for
    // an associated one. For linear light, colour is made straight first if it is not already, and
    // AssociateInLinearLight then does the multiplying in WritePlate.
    const bool straight = spec.get_int_attribute("oiio:UnassociatedAlpha", 0) != 0;
    const bool divide =
        !straight && (form == AlphaForm::kStraight || form == AlphaForm::kLinearLight);
    const bool multiply = straight && form == AlphaForm::kAssociated;
    if (own && spec.alpha_channel >= 0 && (divide || multiply || form == AlphaForm::kLinearLight)) {
      part.multiply = multiply;
      part.divide = divide;
      part.linear_light = form == AlphaForm::kLinearLight;
      // The mark has to describe the pixels as they will be after WritePlate's steps, not as they
      // were read.
      if (form == AlphaForm::kStraight) {
        spec.attribute("oiio:UnassociatedAlpha", 1);
      } else {
        spec.erase_attribute("oiio:UnassociatedAlpha");
      }
    }
    // Three colours, and alpha if it is still there. R, G, B, A, Z has 5 channels against 4, so a
    // format limited to colour and alpha is refused with Z named.
    const int colour_channels = 3 + (spec.alpha_channel >= 0 ? 1 : 0);
    if (spec.nchannels > colour_channels && !output.supports("nchannels")) {
      std::vector<std::string> extra;
      for (int c = 0; c < spec.nchannels; ++c) {
        if (c != plate.red && c != plate.green && c != plate.blue && c != spec.alpha_channel) {
          extra.push_back(spec.channelnames[size_t(c)]);
        }
      }
      throw ToolError(Quoted(path) + ": " + format + " files cannot hold the input's channels " +
                      OIIO::Strutil::join(extra, ", ") + "; write OpenEXR or TIFF");
    }
    // --depth, else the input's type where the format holds it.
    const OIIO::TypeDesc depth =
        options.depth != OIIO::TypeDesc::UNKNOWN ? options.depth : StoredType(format, spec.format);
    // When nothing changes, the per-channel types stay and a part with mixed types keeps them.
    // Otherwise one type holds for all channels, and the input's bit count no longer describes it.
    if (options.depth != OIIO::TypeDesc::UNKNOWN || depth != spec.format) {
      spec.set_format(depth);
      spec.channelformats.clear();
      spec.erase_attribute("oiio:BitsPerSample");
    }
    if (!output.supports("tiles")) spec.tile_width = spec.tile_height = spec.tile_depth = 0;
    // An explicit --compression or --quality wins over what the input had.
    SetCompression(spec, format, options, plan.notes);
    if (own) LabelColour(spec, plate.specs[p], plate, options, format, plan.notes);
    RecordProvenance(spec, format, options.provenance);
    // Per-pixel hue noise does not survive chroma subsampling.
    if (format == "jpeg") spec.attribute("jpeg:subsampling", "4:4:4");
    // `spec` refers into `part`, so it is copied before `part` is moved away.
    plan.specs.push_back(spec);
    plan.parts.push_back(std::move(part));
  }
  for (const OIIO::ImageSpec& spec : plan.specs) CheckEncoderLimits(path, spec.width, spec.height);
  return plan;
}

// Several parts can give the same note; sorting brings equal ones together so that unique leaves
// one of each. They are passed to `given`, or to Notice when no callback was set.
void SayWriteNotes(std::vector<std::string> notes, const WriteNote& given) {
  std::sort(notes.begin(), notes.end());
  notes.erase(std::unique(notes.begin(), notes.end()), notes.end());
  for (const std::string& text : notes) {
    if (given) {
      given(text);
    } else {
      Notice(text);
    }
  }
}

// Carries out PlanWrite's choices on the pixels and writes the file. `rendered` takes the place of
// the effect's part and must have the plate's channel layout, because the kept channels are
// counted in it; other parts come from the plate. The notes are said only once the file has been
// written.
void WritePlate(const fs::path& path, const Plate& plate, const OIIO::ImageBuf& rendered,
                const PlateOptions& options, const FormatPolicy& formats, const WriteNote& given) {
  WritePlan plan = PlanWrite(path, plate, options, formats);
  const size_t count = plan.specs.size();
  std::vector<OIIO::ImageBuf> buffers;
  for (size_t p = 0; p < count; ++p) {
    const PartWrite& part = plan.parts[p];
    OIIO::ImageBuf buffer = int(p) == plate.part ? rendered : plate.parts[p];
    if (!part.kept.empty()) {
      buffer = PickChannels(buffer, part.kept, {}, part.spec.channelnames, buffer.spec().format);
    }
    if (part.multiply || part.divide || part.linear_light) {
      OIIO::ImageBuf changed =
          CopyImage(buffer, OIIO::TypeFloat);  // no rounding to the input's type
      // The library finds alpha through the buffer's spec, so the planned position is set there
      // before multiplying or dividing.
      changed.specmod().alpha_channel = part.spec.alpha_channel;
      if (part.multiply) IBA::premult(changed, changed);
      // Comes before the linear-light step, which expects the straight colour the plan promises
      // it.
      if (part.divide) IBA::unpremult(changed, changed);
      if (part.linear_light) AssociateInLinearLight(changed);
      buffer = std::move(changed);
    }
    buffers.push_back(std::move(buffer));
  }
  std::vector<OIIO::ImageSpec>& specs = plan.specs;
  const std::string format = plan.encoder->format_name();
  // A true result means the PNG has been written and the library's encoder in the plan is not
  // used; otherwise the general path below writes it.
  if (format == "png" && count == 1 && WritePngIfCovered(path, buffers[0], specs[0])) {
    SayWriteNotes(std::move(plan.notes), given);
    return;
  }
  if (format == "png") {
    // The library's writer takes zlib's levels.
    for (OIIO::ImageSpec& spec : specs) {
      const int level = spec.get_int_attribute("png:compressionLevel", -1);
      if (level > kPngLibraryMaxLevel) spec.attribute("png:compressionLevel", kPngLibraryMaxLevel);
    }
  }
  WriteAtomically(path, std::move(plan.encoder), specs,
                  [&](OIIO::ImageOutput& encoder, const std::string& name) {
                    // With several parts the encoder is given every header at the first open, as
                    // formats like OpenEXR need them up front. That open also starts part 0, so
                    // only later parts are opened with AppendSubimage.
                    const bool opened = count == 1 ? encoder.open(name, specs[0])
                                                   : encoder.open(name, int(count), specs.data());
                    if (!opened) return false;
                    for (size_t p = 0; p < count; ++p) {
                      if (p > 0 && !encoder.open(name, specs[p], OIIO::ImageOutput::AppendSubimage))
                        return false;
                      if (!buffers[p].write(&encoder)) {
                        // Moves the buffer's error to the encoder if the encoder has none, so that
                        // the failure is not left without a reason there.
                        if (!encoder.has_error()) encoder.errorfmt("{}", buffers[p].geterror());
                        return false;
                      }
                    }
                    return true;
                  });
  SayWriteNotes(std::move(plan.notes), given);
}

}  // namespace speckwell::plates
