// The values a render takes (kind, variant, amounts, grain size, phase,
// tile, frame size, proxy), checked once and turned into the plug-in's
// controls and the frame a layer belongs to. Shared by the tool and the
// Python module, so that both refuse the same values with the same messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "host/controls.h"
#include "host/plugin_host.h"

namespace speckwell::tool {

// How a message names a value: as the tool's option ("--grain-size") or as a
// keyword argument ("grain_size").
enum class ValueNames { kOptions, kKeywords };

// `keyword` ("grain_size") in the given style; as options, "input" and
// "output" are "-i" and "-o", "allow_formats" is "--allow-format".
std::string ValueName(ValueNames names, std::string_view keyword);

struct RenderValues {
  std::string noise = "uniform";
  double hue = 0.0;
  double lightness = 0.0;
  double saturation = 0.0;
  std::string variant = "float";
  double grain_size = host::kDefaultGrainSize;
  double phase = 0.0;
  std::string tile;        // "X,Y"; empty: none
  std::string frame_size;  // "W,H"; empty: the layer's own
  std::string proxy;       // "N/D"; empty: none
};

using IntPair = std::pair<int32_t, int32_t>;

// "640x360".
std::string SizeText(int64_t w, int64_t h);

struct RenderSettings {
  std::string match_name;
  host::ControlValues controls;  // phase: the still's
  std::optional<IntPair> tile;
  std::optional<IntPair> frame_size;
  std::optional<IntPair> proxy;  // N, D
};

// Throws UsageError naming the value, in the style of `names`.
RenderSettings CheckRenderValues(const RenderValues& values, ValueNames names);

// Where a w x h layer goes: the frame it belongs to (its origin from the
// tile, less `own`'s origin, the plate's data window in its display window)
// and, for a proxy, the reduced layer's size. `own` is the layer's own frame.
// Throws UsageError.
struct LayerPlacement {
  host::FrameGeometry geometry;
  std::optional<IntPair> reduced;  // width, height
};
LayerPlacement PlaceLayer(const RenderSettings& settings, int32_t w, int32_t h,
                          const host::FrameGeometry& own, ValueNames names);

}  // namespace speckwell::tool
