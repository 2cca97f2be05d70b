// A preset: the look of a render (kind, variant, amounts, grain size, phase,
// phase step and phase frame) kept in a small JSON file, read by the tool and
// the Python module and written by `speckwell render --save-preset`. Values
// given on the command line or as keywords override the preset's.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "tool/render_plan.h"

namespace speckwell::tool {

// The version written into every preset; a file without one is read as this.
inline constexpr int kPresetVersion = 1;

// What a preset holds; a key the file leaves out is none.
struct Preset {
  std::optional<std::string> noise;  // a kind's name or "1" .. "7"
  std::optional<std::string> variant;
  std::optional<double> hue, lightness, saturation, grain_size, phase, phase_step;
  std::optional<int32_t> phase_frame;
};

// The keys of a preset in the order a saved one lists them; each is also the
// keyword of the value (the tool's option is its ValueName).
inline constexpr std::string_view kPresetKeys[] = {"noise",     "variant",    "hue",
                                                   "lightness", "saturation", "grain_size",
                                                   "phase",     "phase_step", "phase_frame"};

// Checks `doc` as a preset: an object of known keys, each with a value of its
// type that the render checks accept. Throws UsageError "WHERE: KEY: what is
// wrong".
Preset PresetFromJson(const nlohmann::ordered_json& doc, const std::string& where);

// Reads and checks the preset file `path`: a regular file of at most 1 MiB.
// Throws ToolError when it cannot be read, UsageError when it is not a
// preset; messages start with `option` (e.g. "--preset") and the file's name.
Preset ReadPreset(const std::string& path, const std::string& option);

// Sets in `options` each value the preset holds that `given(keyword)` says
// was not given by the caller.
void ApplyPreset(const Preset& preset, RenderOptions& options,
                 const std::function<bool(std::string_view keyword)>& given);

// Every preset value of `options`, the kind and variant by their names.
// The values must have passed the render checks.
nlohmann::ordered_json PresetJson(const RenderOptions& options);

// Writes PresetJson(options) to `path` atomically. Throws ToolError.
void SavePreset(const RenderOptions& options, const std::string& path);

}  // namespace speckwell::tool
