#include "cli/describe_command.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "cli/controls.h"
#include "cli/errors.h"
#include "cli/render_engine.h"
#include "host/plugin_host.h"

namespace speckwell::cli {
namespace {

using nlohmann::ordered_json;

// Index of the Grain Size control, the one whose interface follows the kind.
constexpr int32_t kGrainSizeIndex = 5;

std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", value);
  return text;
}

std::string FourChars(uint32_t code) {
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) text += char((code >> shift) & 0xFF);
  return text;
}

double Fixed(int32_t value) { return double(value) / 65536.0; }

std::string TypeName(int32_t type) {
  switch (type) {
    case SW_PARAM_LAYER: return "layer";
    case SW_PARAM_FIXED_SLIDER: return "fixed slider";
    case SW_PARAM_ANGLE: return "angle";
    case SW_PARAM_POPUP: return "popup";
    case SW_PARAM_FLOAT_SLIDER: return "float slider";
    default: return "type " + std::to_string(type);
  }
}

// A fixed text field of a record, up to its terminating zero.
std::string Field(const char* text, size_t capacity) {
  size_t n = 0;
  while (n < capacity && text[n] != '\0') ++n;
  return std::string(text, n);
}

ordered_json DescribeControl(const ParamDef& def) {
  ordered_json c;
  c["id"] = def.id;
  c["name"] = Field(def.name, sizeof def.name);
  c["type"] = TypeName(def.type);
  c["type_code"] = def.type;
  c["flags"] = def.flags;
  c["ui_flags"] = def.ui_flags;
  switch (def.type) {
    case SW_PARAM_POPUP: {
      const SwPopupValue& p = def.u.popup;
      c["value"] = p.value;
      c["default"] = p.default_value;
      c["choice_count"] = p.choice_count;
      ordered_json choices = ordered_json::array();
      if (p.choices != nullptr) {
        std::stringstream stream(p.choices);
        for (std::string choice; std::getline(stream, choice, '|');) choices.push_back(choice);
      }
      c["choices"] = choices;
      break;
    }
    case SW_PARAM_FIXED_SLIDER: {
      const SwFixedSliderValue& f = def.u.fixed;
      c["value"] = Fixed(f.value);
      c["default"] = Fixed(f.default_value);
      c["valid_min"] = Fixed(f.valid_min);
      c["valid_max"] = Fixed(f.valid_max);
      c["slider_min"] = Fixed(f.slider_min);
      c["slider_max"] = Fixed(f.slider_max);
      c["precision"] = f.precision;
      c["display_flags"] = f.display_flags;
      c["raw_16_16"] = {{"value", f.value},           {"default", f.default_value},
                        {"valid_min", f.valid_min},   {"valid_max", f.valid_max},
                        {"slider_min", f.slider_min}, {"slider_max", f.slider_max}};
      break;
    }
    case SW_PARAM_FLOAT_SLIDER: {
      const SwFloatSliderValue& f = def.u.fslider;
      c["value"] = f.value;
      c["default"] = f.default_value;
      c["valid_min"] = f.valid_min;
      c["valid_max"] = f.valid_max;
      c["slider_min"] = f.slider_min;
      c["slider_max"] = f.slider_max;
      c["precision"] = f.precision;
      c["display_flags"] = f.display_flags;
      break;
    }
    case SW_PARAM_ANGLE:
      c["value"] = Fixed(def.u.angle.value);
      c["raw_16_16"] = {{"value", def.u.angle.value}};
      break;
    default: break;
  }
  return c;
}

ordered_json DescribeVariant(const host::PluginLibrary& library, const host::Registration& reg) {
  ordered_json v;
  v["match_name"] = reg.match_name;
  v["display_name"] = reg.display_name;
  v["category"] = reg.category;
  v["entry_point"] = reg.entry_point_name;
  v["kind"] = FourChars(reg.kind);
  v["numbers"] = {reg.major, reg.minor};

  host::EffectInstance instance(library, reg.match_name);
  v["sliders"] = instance.fixed_sliders() ? "fixed" : "float";
  const host::CommandResult about = instance.About();
  if (about.code != 0) throw ToolError("about command failed: " + DescribeCode(about));
  v["about"] = about.message;

  const host::CommandResult setup = instance.SetupParameters();
  if (setup.code != 0) throw ToolError("parameter setup failed: " + DescribeCode(setup));
  v["parameter_count"] = instance.output_record().num_params;
  ordered_json controls = ordered_json::array();
  for (const ParamDef& def : instance.record().definitions)
    controls.push_back(DescribeControl(def));
  v["controls"] = controls;

  // Which kinds enable Grain Size: what an interface refresh leaves in the
  // control's interface flags, kind by kind.
  ordered_json enabled = ordered_json::object();
  ordered_json enabled_kinds = ordered_json::array();
  for (int32_t kind = 1; kind <= kKindCount; ++kind) {
    const int updates_before = instance.record().ui_updates;
    instance.RefreshInterface(kind);
    const bool updated = instance.record().ui_updates > updates_before &&
                         instance.record().last_ui_index == kGrainSizeIndex;
    if (!updated) {
      throw ToolError("interface refresh for kind " + std::string(KindName(kind)) +
                      " did not update the Grain Size control");
    }
    const bool on = (instance.record().last_ui_flags & SW_PARAM_UI_DISABLED) == 0;
    enabled[std::string(KindName(kind))] = on;
    if (on) enabled_kinds.push_back(KindName(kind));
  }
  v["grain_size_enabled"] = enabled;
  v["grain_size_enabled_kinds"] = enabled_kinds;
  return v;
}

std::string Number(const ordered_json& value) {
  if (value.is_number_float()) return FormatNumber(value.get<double>());
  return value.dump();
}

void PrintText(const ordered_json& doc) {
  std::cout << "Plug-in: " << doc["plugin"].get<std::string>() << "\n";
  for (const ordered_json& v : doc["variants"]) {
    std::cout << "\nVariant \"" << v["match_name"].get<std::string>() << "\" (entry point "
              << v["entry_point"].get<std::string>() << ", " << v["sliders"].get<std::string>()
              << " amount sliders)\n";
    std::cout << "  display name: " << v["display_name"].get<std::string>() << "\n";
    std::cout << "  category:     " << v["category"].get<std::string>() << "\n";
    std::cout << "  kind:         " << v["kind"].get<std::string>() << " " << v["numbers"][0] << " "
              << v["numbers"][1] << "\n";
    std::cout << "  about:        " << v["about"].get<std::string>() << "\n";
    std::cout << "  controls (" << v["parameter_count"] << " parameters with the input layer):\n";
    for (const ordered_json& c : v["controls"]) {
      std::cout << "    " << c["id"] << " " << c["name"].get<std::string>() << ": "
                << c["type"].get<std::string>();
      if (c.contains("choices")) {
        std::cout << " [";
        for (size_t i = 0; i < c["choices"].size(); ++i) {
          std::cout << (i ? "|" : "") << c["choices"][i].get<std::string>();
        }
        std::cout << "]";
      }
      if (c.contains("valid_min")) {
        std::cout << ", valid " << Number(c["valid_min"]) << " to " << Number(c["valid_max"])
                  << ", slider " << Number(c["slider_min"]) << " to " << Number(c["slider_max"])
                  << ", precision " << c["precision"] << ", display flags " << c["display_flags"];
      }
      if (c.contains("value")) std::cout << ", value " << Number(c["value"]);
      if (c.contains("default")) std::cout << ", default " << Number(c["default"]);
      std::cout << ", flags " << Hex(c["flags"].get<uint32_t>()) << ", interface flags "
                << Hex(c["ui_flags"].get<uint32_t>()) << "\n";
    }
    std::cout << "  Grain Size enabled for:";
    for (const ordered_json& kind : v["grain_size_enabled_kinds"])
      std::cout << " " << kind.get<std::string>();
    std::cout << "\n";
  }
}

}  // namespace

CLI::App* AddDescribeCommand(CLI::App& app, DescribeOptions& options) {
  CLI::App* cmd = app.add_subcommand(
      "describe", "Show what a host learns from the plug-in: variants, controls, about text");
  cmd->add_flag("--json", options.json, "Print JSON");
  return cmd;
}

int RunDescribe(const DescribeOptions& options, const std::filesystem::path& plugin) {
  host::PluginLibrary library(plugin);
  ordered_json doc;
  doc["plugin"] = library.path().string();
  ordered_json variants = ordered_json::array();
  for (const host::Registration& reg : library.registrations()) {
    variants.push_back(DescribeVariant(library, reg));
  }
  doc["variants"] = variants;
  if (options.json) {
    std::cout << doc.dump(2, ' ', false, ordered_json::error_handler_t::replace) << "\n";
  } else {
    PrintText(doc);
  }
  return 0;
}

}  // namespace speckwell::cli
