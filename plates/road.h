// Which road a file takes through the tool. An 8-bit straight, display-encoded
// file that goes to an 8-bit file gets exactly the plug-in's bytes from the
// plate path (its float encoding and the difference it writes back are the
// identity on such bytes), so it is read straight into the plug-in's frame and
// written straight from the rendered one: the 8-bit road. Every other file,
// and every option that changes its values on the way, keeps the plate path.
#pragma once

#include <OpenImageIO/typedesc.h>

#include <string>
#include <string_view>

namespace speckwell::plates {

enum class Road { kFrame8, kPlate };

// What the rule needs of an input, from its header alone.
struct RoadInput {
  std::string format;  // the reader's name, e.g. "png"
  int parts = 1;
  bool eight_bit = false;       // every channel 8-bit unsigned
  bool rgb_names = false;       // R, G, B or R, G, B, A, in that order, nothing else
  bool alpha = false;           // the fourth channel is alpha
  bool straight_alpha = false;  // stored straight: nothing to divide out
  bool tiled = false;
  bool movie = false;  // frames of a movie or an animated GIF
  bool deep = false;
};

// What the rule needs of the output and the options.
struct RoadOutput {
  std::string format;                              // the encoder's name
  OIIO::TypeDesc depth = OIIO::TypeDesc::UNKNOWN;  // --depth; UNKNOWN: the input's
  bool linear = false;                             // --colorspace linear
  bool layer = false;                              // --layer given
  bool proxy = false;                              // --proxy given
};

// The one rule: kFrame8 only when reading, rendering and writing change no
// byte of what the plate path would hand over and write back.
Road RoadFor(const RoadInput& input, const RoadOutput& output);

// Why the plate path ("the input is 16-bit"); empty for the 8-bit road.
std::string PlateReason(const RoadInput& input, const RoadOutput& output);

}  // namespace speckwell::plates
