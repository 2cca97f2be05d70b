// The 8-bit road (plates/road.h): a file read straight into the plug-in's
// ARGB frame, the channel order changed as the rows come from the reader, and
// the rendered frame written straight back, the order changed as the rows go
// to the writer. No float copy, no whole-image copy besides the two frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "host/plugin_host.h"
#include "plates/image_io.h"
#include "plates/plate.h"
#include "plates/road.h"

namespace speckwell::plates {

// An input on the 8-bit road: its frame and, for writing, a plate of its
// header alone (its one spec as read, its channels and alpha; no pixels).
struct Frame8 {
  host::Image8 frame;  // the data window's pixels; alpha 255 when the file has none
  Plate header;
};

// An input read by the road its header and the output choose: `frame8`, or
// else `plate`.
struct RoadInputFile {
  std::optional<Frame8> frame8;
  Plate plate;
};

// What the road's rule needs of the output `path` and the options.
RoadOutput RoadOutputFor(const std::filesystem::path& path, const PlateOptions& options,
                         bool proxy);

// Opens `path` as ReadPlate does (with `limits`) and reads it by the 8-bit
// road when RoadFor(its header, `output`) says so, else as ReadPlate reads it
// (of a movie: frame `frame`). Throws ToolError naming `option` and the file.
RoadInputFile ReadRoadInput(const std::filesystem::path& path, std::string_view option,
                            const PlateOptions& options, const RoadOutput& output,
                            int64_t frame = 0, const ReadLimits& limits = {});

// Writes `rendered` (the frame of `input`, rendered) as WritePlate writes the
// plate path's result for the same file: the same header, attributes,
// compression, labels, notes and checks, the bytes of `rendered` as they are.
void WriteFrame8(const std::filesystem::path& path, const Frame8& input,
                 const host::Image8& rendered, const PlateOptions& options,
                 const FormatPolicy& formats = {}, const WriteNote& note = {});

// Rows of `count` pixels between interleaved R, G, B (, A) bytes (`channels`
// 3 or 4) and the plug-in's ARGB pixels; without alpha in the file, alpha is
// 255 in the frame and left out of the file.
void PixelsToFrame(const uint8_t* from, int channels, Pixel8* to, size_t count);
void PixelsFromFrame(const Pixel8* from, int channels, uint8_t* to, size_t count);

}  // namespace speckwell::plates
