// How a frame was made, as its output's header records it (see WritePlate),
// and whether a finished output was made with a run's values.
#pragma once

#include <cstdint>
#include <string>

#include "plates/image_io.h"
#include "plates/plate.h"
#include "tool/render_settings.h"

namespace speckwell::tool {

// "speckwell 1.4.0", as `speckwell --version` says it.
std::string SoftwareName();

// The values a frame is rendered with, as a JSON object: the render values
// with the frame's own phase (`phase`, 16.16 degrees), and the plate's colour
// space, effect space and layer.
std::string FrameValues(const RenderSettings& settings, const RenderValues& values, int32_t phase,
                        const plates::PlateOptions& plate);

// Whether the finished output `path` records `values` (FrameValues). A file
// without a record (a format without metadata, or not written by the tool)
// matches, as before records were kept. Otherwise `why`, when given, says
// what differs ("was rendered with other values (hue 10.0, now 20.0)").
bool RecordedValuesMatch(const std::string& path, const std::string& values,
                         const plates::ReadLimits& limits, std::string* why = nullptr);

}  // namespace speckwell::tool
