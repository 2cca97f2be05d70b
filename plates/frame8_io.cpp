#include "plates/frame8_io.h"

#include <OpenImageIO/imageio.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/rgba_rotation.h"
#include "plates/errors.h"
#include "plates/messages.h"
#include "plates/png_writer.h"

namespace fs = std::filesystem;

namespace speckwell::plates {
namespace {

// Rows go between the file's library and the frame in bands of about 1 MB
// (FrameBytes counts one): small beside the frame, many rows' calls' worth.
int64_t BandRows(int64_t width, int64_t height, int channels) {
  const int64_t rows = int64_t(kFrame8BandBytes) / std::max<int64_t>(1, width * channels);
  return std::clamp<int64_t>(rows, 1, std::max<int64_t>(1, height));
}

// The road's frame from the opened input, whose header RoadFor accepted.
Frame8 ReadFrame8(OpenedImage& input, std::string_view option, const PlateOptions& options) {
  const std::string what = std::string(option) + ": " + Quoted(input.path.string());
  OIIO::ImageSpec spec = input->spec();
  TakePartSpec(spec);
  const int channels = spec.nchannels;
  Frame8 read;
  read.frame = host::Image8(spec.width, spec.height);
  const int64_t rows = BandRows(spec.width, spec.height, channels);
  std::vector<uint8_t> band(size_t(rows * spec.width * channels));
  for (int64_t y = 0; y < spec.height; y += rows) {
    const int64_t end = std::min<int64_t>(y + rows, spec.height);
    if (!input->read_scanlines(0, 0, int(spec.y + y), int(spec.y + end), spec.z, 0, channels,
                               OIIO::TypeUInt8, band.data())) {
      throw ToolError(what + " cannot be read: " + input.Error());
    }
    PixelsToFrame(band.data(), channels, &read.frame.at(0, int32_t(y)),
                  size_t((end - y) * spec.width));
  }
  // As ReadPlate: levels are looked for after the pixels.
  if (input->seek_subimage(0, 1)) {
    throw ToolError(what + " has MIP-map levels, which the tool cannot carry");
  }
  input->geterror();  // the failed look for a second level
  MarkStraightAlpha(spec, input->format_name());
  input->close();
  // The plate MakePlate makes of such a header: R, G, B (, A) in order,
  // straight, display-encoded.
  Plate& header = read.header;
  header.specs.push_back(std::move(spec));
  header.alpha = channels == 4 ? 3 : -1;
  header.raw = options.colorspace == PlateEncoding::kRaw;
  return read;
}

}  // namespace

void PixelsToFrame(const uint8_t* from, int channels, Pixel8* to, size_t count) {
  if (channels == 4) {
    // The host layer's rotation, which the RGBA hosts use too.
    host::RgbaToArgbPixels(from, reinterpret_cast<uint8_t*>(to), count);
    return;
  }
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* p = from + 3 * i;
    to[i] = Pixel8{255, p[0], p[1], p[2]};
  }
}

void PixelsFromFrame(const Pixel8* from, int channels, uint8_t* to, size_t count) {
  if (channels == 4) {
    host::ArgbToRgbaPixels(reinterpret_cast<const uint8_t*>(from), to, count);
    return;
  }
  for (size_t i = 0; i < count; ++i) {
    uint8_t* p = to + 3 * i;
    p[0] = from[i].red;
    p[1] = from[i].green;
    p[2] = from[i].blue;
  }
}

RoadOutput RoadOutputFor(const fs::path& path, const PlateOptions& options, bool proxy) {
  RoadOutput output;
  if (auto encoder = OIIO::ImageOutput::create(path.string())) {
    output.format = encoder->format_name();
  } else {
    OIIO::geterror();  // the writer's checks say it
  }
  output.depth = options.depth;
  output.linear = options.colorspace == PlateEncoding::kLinear;
  output.layer = !options.layer.empty();
  output.proxy = proxy;
  return output;
}

RoadInputFile ReadRoadInput(const fs::path& path, std::string_view option,
                            const PlateOptions& options, const RoadOutput& output, int64_t frame,
                            const ReadLimits& limits) try {
  ReadLimits held = limits;
  held.road = output;  // a file on the road is held to what the road holds
  OpenedImage input = OpenImage(path, option, held);
  RoadInputFile read;
  if (RoadFor(input.header.road, output) == Road::kFrame8) {
    read.frame8 = ReadFrame8(input, option, options);
  } else {
    read.plate = ReadPlate(input, option, options, frame);
  }
  return read;
} catch (const std::logic_error& e) {
  throw LibraryFailedOn(option, path, e);
}

void WriteFrame8(const fs::path& path, const Frame8& input, const host::Image8& rendered,
                 const PlateOptions& options, const FormatPolicy& formats, const WriteNote& note) {
  WritePlan plan = PlanWrite(path, input.header, options, formats);
  const PartWrite& part = plan.parts[0];
  const OIIO::ImageSpec& spec = plan.specs[0];
  // The rule keeps these files off the road; a change to it that let one on
  // would write the wrong colour.
  if (part.multiply || part.divide || part.linear_light || spec.format != OIIO::TypeUInt8 ||
      spec.tile_width > 0) {
    throw std::logic_error("the 8-bit road cannot write " + path.string() +
                           " as the plate path would");
  }
  if (rendered.width != spec.width || rendered.height != spec.height) {
    throw ToolError("the rendered frame is " + std::to_string(rendered.width) + "x" +
                    std::to_string(rendered.height) + ", not the input's " +
                    std::to_string(spec.width) + "x" + std::to_string(spec.height));
  }
  const int channels = spec.nchannels;  // 3 when the format drops alpha
  if (plan.encoder->format_name() == std::string_view("png")) {
    // The tool's own PNG writer, where it covers the file, as the plate path uses it.
    if (const std::optional<PngHeader> header = PngHeaderFor(spec)) {
      // Each row's channel order is changed as the writer filters it.
      PngImage image{nullptr, spec.width, spec.height, channels, 8, 0, {}};
      image.fill_row = [&](int64_t y, unsigned char* row) {
        PixelsFromFrame(&rendered.at(0, int32_t(y)), channels, row, size_t(spec.width));
      };
      WritePngFile(path, image, *header,
                   spec.get_int_attribute("png:compressionLevel", kPngDefaultLevel));
      SayWriteNotes(std::move(plan.notes), note);
      return;
    }
  }
  WriteAtomically(path, std::move(plan.encoder), plan.specs,
                  [&](OIIO::ImageOutput& encoder, const std::string& name) {
                    if (!encoder.open(name, spec)) return false;
                    const int64_t rows = BandRows(spec.width, spec.height, channels);
                    std::vector<uint8_t> band(size_t(rows * spec.width * channels));
                    for (int64_t y = 0; y < spec.height; y += rows) {
                      const int64_t end = std::min<int64_t>(y + rows, spec.height);
                      PixelsFromFrame(&rendered.at(0, int32_t(y)), channels, band.data(),
                                      size_t((end - y) * spec.width));
                      if (!encoder.write_scanlines(int(spec.y + y), int(spec.y + end), spec.z,
                                                   OIIO::TypeUInt8, band.data())) {
                        return false;
                      }
                    }
                    return true;
                  });
  SayWriteNotes(std::move(plan.notes), note);
}

}  // namespace speckwell::plates
