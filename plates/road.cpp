#include "plates/road.h"

#include <algorithm>
#include <iterator>

#include "plates/encoders.h"

namespace speckwell::plates {
namespace {

// The 8-bit formats whose readers and writers take the frame's bytes as they
// are; any other format keeps the plate path.
constexpr std::string_view kRoadFormats[] = {"png", "jpeg", "tiff", "targa",
                                             "bmp", "webp", "gif",  "dpx"};

bool OnTheRoad(std::string_view format) {
  return std::find(std::begin(kRoadFormats), std::end(kRoadFormats), format) !=
         std::end(kRoadFormats);
}

}  // namespace

std::string PlateReason(const RoadInput& in, const RoadOutput& out) {
  if (!OnTheRoad(in.format)) return "the input is a " + in.format + " file";
  if (!OnTheRoad(out.format)) return "the output is a " + out.format + " file";
  if (in.movie) return "the input is a movie";
  if (in.parts != 1) return "the input has several parts";
  if (in.deep) return "the input holds deep data";
  if (in.tiled) return "the input is tiled";
  if (!in.eight_bit) return "the input is not 8-bit";
  if (!in.rgb_names) return "the input's channels are not R, G, B (and A)";
  // Associated colour is divided by alpha on the way in.
  if (in.alpha && !in.straight_alpha) return "the input's alpha is associated";
  // WebP's writer takes colour multiplied by alpha in linear light.
  if (in.alpha && out.format == "webp") return "WebP with alpha is written from float";
  if (out.linear) return "--colorspace linear encodes the values around the 8-bit step";
  if (out.layer) return "--layer picks the channels";
  if (out.proxy) return "--proxy resizes the input";
  const OIIO::TypeDesc depth =
      out.depth != OIIO::TypeDesc::UNKNOWN ? out.depth : StoredType(out.format, OIIO::TypeUInt8);
  if (depth != OIIO::TypeUInt8) return "the output is not 8-bit";
  return {};
}

Road RoadFor(const RoadInput& input, const RoadOutput& output) {
  return PlateReason(input, output).empty() ? Road::kFrame8 : Road::kPlate;
}

}  // namespace speckwell::plates
