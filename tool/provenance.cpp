/*
 * Describes a frame's render values as JSON text, and compares such a text with the one stored in
 * a finished output. FrameValues builds the record, and RecordedValuesMatch reads the stored one
 * back through the image's header, parses both and names the fields that differ. Changing a key or
 * the form of a value in FrameValues therefore makes outputs recorded earlier count as different.
 */
#include "tool/provenance.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "host/controls.h"
#include "plates/errors.h"
#include "plates/messages.h"

namespace speckwell::tool {
namespace {

using Json = nlohmann::ordered_json;

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  return text;
}

// An unset pair is written as null and not left out, so the key is there to compare in every
// record.
Json PairOrNull(const std::optional<IntPair>& pair) {
  if (!pair) return nullptr;
  return Json::array({pair->first, pair->second});
}

std::string ColourSpaceName(const plates::PlateOptions& plate) {
  switch (plate.colorspace) {
    case plates::PlateEncoding::kAuto:
      return "auto";
    case plates::PlateEncoding::kLinear:
      return "linear";
    case plates::PlateEncoding::kSrgb:
      return "srgb";
    case plates::PlateEncoding::kRaw:
      return "raw";
    case plates::PlateEncoding::kNamed:
      return plate.space;
  }
  return {};
}

}  // namespace

std::string SoftwareName() { return "speckwell " SPECKWELL_VERSION; }

std::string FrameValues(const RenderSettings& settings, const RenderValues& values, int32_t phase,
                        const plates::PlateOptions& plate) {
  Json record;
  record["noise"] = std::string(host::KindName(settings.controls.noise_type));
  record["hue"] = values.hue;
  record["lightness"] = values.lightness;
  record["saturation"] = values.saturation;
  // Lower case, so that two spellings of a variant that differ only in case compare equal.
  record["variant"] = Lower(values.variant);
  record["grain_size"] = values.grain_size;
  record["phase"] = double(phase) / 65536.0;  // exact: the 16.16 value the plug-in got
  record["tile"] = PairOrNull(settings.tile);
  record["frame_size"] = PairOrNull(settings.frame_size);
  // Stored as text, so the comparison is between the fractions as written: "1/2" and "2/4" differ.
  record["proxy"] = settings.proxy ? Json(std::to_string(settings.proxy->first) + "/" +
                                          std::to_string(settings.proxy->second))
                                   : Json(nullptr);
  record["colorspace"] = ColourSpaceName(plate);
  record["effect_space"] = plate.effect_space;
  record["layer"] = plate.layer;
  return record.dump();
}

bool RecordedValuesMatch(const std::string& path, const std::string& values,
                         const plates::ReadLimits& limits, std::string* why) {
  // Fills in the reason if the caller wants one and returns false, so that each mismatch below is
  // a single return.
  const auto say = [&](std::string text) {
    if (why != nullptr) *why = std::move(text);
    return false;
  };
  std::string recorded;
  try {
    const plates::OpenedImage existing =
        OpenImage(path, "--skip-existing", limits, plates::LinkAtName::kRefuse);
    recorded = plates::RecordedValues(existing->spec(), existing.header.format);
  } catch (const plates::ToolError& e) {
    plates::TakeLibraryMessages();
    // An output that cannot be opened counts as a mismatch with a reason; the error does not reach
    // the caller.
    return say(std::string("cannot be read again: ") + e.what());
  }
  if (recorded.empty()) return true;
  // With exceptions turned off, malformed text gives a discarded value, tested below. The run's
  // own values are parsed with exceptions on, as they are expected to be well formed.
  const Json had = Json::parse(recorded, nullptr, false);
  const Json wanted = Json::parse(values);
  if (had.is_discarded() || !had.is_object()) return say("records values that cannot be read");
  if (had == wanted) return true;
  std::vector<std::string> differences;
  for (const auto& [key, value] : wanted.items()) {
    const auto found = had.find(key);
    if (found == had.end()) {
      differences.push_back(key + " not recorded, now " + value.dump());
    } else if (*found != value) {
      differences.push_back(key + " " + found->dump() + ", now " + value.dump());
    }
  }
  // The loop looks only at the wanted keys, so a record that merely holds further fields arrives
  // here with an empty list.
  if (differences.empty()) differences.push_back("values this version does not record");
  std::string text = "was rendered with other values (";
  // Gives, for example, "hue 10.0, now 20.0; phase not recorded, now 0.5".
  for (size_t i = 0; i < differences.size(); ++i) text += (i ? "; " : "") + differences[i];
  return say(text + ")");
}

}  // namespace speckwell::tool
