/*
 * Builds a JSON description by questioning live plug-in instances. DescribePlugin walks the
 * library's registrations; for each, DescribeVariant makes an instance, runs its about and
 * parameter setup commands, and passes the definitions it then holds to DescribeControl.
 * ordered_json keeps insertion order, so the order of the assignments is the order of the keys in
 * the document. A failed command throws, so the caller gets a whole document or none.
 */
#include "tool/describe_json.h"

#include <chrono>
#include <sstream>
#include <string>

#include "plates/errors.h"
#include "tool/render_engine.h"
#include "tool/value_checks.h"

namespace speckwell::tool {
namespace {

using nlohmann::ordered_json;

// Takes the highest byte first, whatever the machine's byte order: 0x41424344 gives "ABCD".
std::string FourChars(uint32_t code) {
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) text += char((code >> shift) & 0xFF);
  return text;
}

// The year a host puts in for the about text's copyright year.
int CurrentYear() {
  // system_clock counts in UTC, so around New Year this can differ from the local year.
  const std::chrono::year_month_day today{
      std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now())};
  return int(today.year());
}

// 16.16 fixed point to double: 98304 gives 1.5. A double holds any such value exactly.
double Fixed(int32_t value) { return double(value) / 65536.0; }

std::string TypeName(int32_t type) {
  switch (type) {
    case SW_PARAM_LAYER:
      return "layer";
    case SW_PARAM_FIXED_SLIDER:
      return "fixed slider";
    case SW_PARAM_ANGLE:
      return "angle";
    case SW_PARAM_POPUP:
      return "popup";
    case SW_PARAM_FLOAT_SLIDER:
      return "float slider";
    default:
      // An unknown type still gets a name, such as "type 99", so one new kind of control does not
      // stop the description.
      return "type " + std::to_string(type);
  }
}

// A fixed text field of a record, up to its terminating zero.
std::string Field(const char* text, size_t capacity) {
  // The capacity bounds the scan, so a field filled to its last byte needs no terminating zero.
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
  // The type says which member of the union `u` holds the values, so no member may be read outside
  // its own case. Types without a case here, layers among them, keep just the common keys above.
  switch (def.type) {
    case SW_PARAM_POPUP: {
      const SwPopupValue& p = def.u.popup;
      c["value"] = p.value;
      c["default"] = p.default_value;
      c["choice_count"] = p.choice_count;
      ordered_json choices = ordered_json::array();
      if (p.choices != nullptr) {
        std::stringstream stream(p.choices);
        // "A|B|C" gives three choices. An empty piece between two bars is kept, but nothing is
        // added after a final bar, so the list can differ in length from the plug-in's own
        // choice_count.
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
      // The stored integers go beside the converted values, so a reader can compare them without
      // going through floating point. A braced list of pairs that start with a string becomes a
      // JSON object.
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
    default:
      break;
  }
  return c;
}

// The instance lives for this call only, so its commands and the later Grain Size queries all act
// on the same instance, and one variant's state does not reach the next.
ordered_json DescribeVariant(const host::PluginLibrary& library, const host::Registration& reg) {
  ordered_json v;
  v["match_name"] = reg.match_name;
  // Shown as a host shows them: the default text (we hold no translations),
  // with the look-up keys beside them.
  const host::LocalizedText name = host::SplitLocalized(reg.display_name);
  const host::LocalizedText category = host::SplitLocalized(reg.category);
  v["display_name"] = name.text;
  v["display_name_key"] = name.key;
  v["category"] = category.text;
  v["category_key"] = category.key;
  v["entry_point"] = reg.entry_point_name;
  v["kind"] = FourChars(reg.kind);
  // Two plain numbers in braces become a JSON array, not an object.
  v["numbers"] = {reg.major, reg.minor};

  host::EffectInstance instance(library, reg.match_name);
  v["sliders"] = instance.fixed_sliders() ? "fixed" : "float";
  const host::CommandResult about = instance.About();
  if (about.code != 0)
    throw plates::PluginError(about.code, "about command failed: " + host::DescribeResult(about));
  v["about"] = host::ShownText(about.message, CurrentYear());
  v["about_raw"] = about.message;  // as the plug-in wrote it, markers and all

  const host::CommandResult setup = instance.SetupParameters();
  if (setup.code != 0)
    throw plates::PluginError(setup.code, "parameter setup failed: " + host::DescribeResult(setup));
  // The count the plug-in reported in its output record, kept apart from the `controls` list,
  // which is built from the definitions the instance holds.
  v["parameter_count"] = instance.output_record().num_params;
  ordered_json controls = ordered_json::array();
  for (const ParamDef& def : instance.record().definitions)
    controls.push_back(DescribeControl(def));
  v["controls"] = controls;

  // Which kinds enable Grain Size: what an interface refresh leaves in the
  // control's interface flags, kind by kind.
  ordered_json enabled = ordered_json::object();
  ordered_json enabled_kinds = ordered_json::array();
  // Kinds are numbered from 1. The same answer is stored twice: as a name-to-boolean object for
  // look-up and as a list of the enabled names. Setup must have run first, since the control being
  // asked about is defined there.
  for (int32_t kind = 1; kind <= host::kKindCount; ++kind) {
    const bool on = GrainSizeEnabled(instance, kind);
    enabled[std::string(host::KindName(kind))] = on;
    if (on) enabled_kinds.push_back(host::KindName(kind));
  }
  v["grain_size_enabled"] = enabled;
  v["grain_size_enabled_kinds"] = enabled_kinds;
  return v;
}

}  // namespace

ordered_json DescribePlugin(const host::PluginLibrary& library) {
  ordered_json doc;
  doc["plugin"] = library.path().string();
  ordered_json variants = ordered_json::array();
  for (const host::Registration& reg : library.registrations()) {
    variants.push_back(DescribeVariant(library, reg));
  }
  doc["variants"] = variants;
  return doc;
}

}  // namespace speckwell::tool
