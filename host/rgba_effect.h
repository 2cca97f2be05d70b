// For hosts whose frames are rows of straight (not premultiplied) R,G,B,A
// bytes: the frei0r filter and the GEGL operation. They find the library from
// their own module and render through one RenderingEffect each, as the
// tool's renderer does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "host/plugin_host.h"

namespace speckwell::host {

// Where a module that hosts the plug-in finds libspeckwell.so: the file named
// by $SPECKWELL_PLUGIN when that is set; otherwise next to the module (the
// build tree), then `installed`, a path relative to the module's folder (the
// installed layout). `address` is any address inside the module. Throws
// HostError naming the places it looked.
std::filesystem::path PluginPathForModule(const void* address,
                                          const std::filesystem::path& installed);

// Rows of RGBA bytes, row_bytes apart.
struct RgbaRows {
  const uint8_t* data = nullptr;
  ptrdiff_t row_bytes = 0;
  int32_t width = 0;
  int32_t height = 0;
};
struct MutableRgbaRows {
  uint8_t* data = nullptr;
  ptrdiff_t row_bytes = 0;
  int32_t width = 0;
  int32_t height = 0;
};

// One effect instance with its parameters set up; use one per thread.
class RgbaEffect {
 public:
  // Throws HostError when global or parameter setup fails.
  RgbaEffect(const PluginLibrary& library, std::string_view match_name);

  // Renders `input` as the plug-in's layer and writes the part of the result
  // whose top-left pixel is (out_x, out_y) of the input into `output`, which
  // must lie within the input. The alpha byte passes through the plug-in.
  // The reordering on either side is host/rgba_rotation.h's, on the host's
  // threads; `output` may be the input's own memory.
  CommandResult Render(const ControlValues& values, const FrameGeometry& frame,
                       const RgbaRows& input, const MutableRgbaRows& output, int32_t out_x = 0,
                       int32_t out_y = 0);

 private:
  RenderingEffect effect_;
  Image8 in_;   // the input in the plug-in's A,R,G,B order
  Image8 out_;  // its result, unless rendered straight into the output
};

}  // namespace speckwell::host
