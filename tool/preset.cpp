/*
 * Moves a render's look between JSON and RenderOptions in both directions. Reading goes from a
 * size-limited regular file through the JSON parser to a key-by-key type check, then a trial
 * application to default options so that the ordinary render checks judge the values. The
 * resulting Preset still holds just the keys that were present, and ApplyPreset later merges them
 * beneath whatever the caller gave. Saving runs the other way, from checked options to normalised
 * names and indented text.
 */
#include "tool/preset.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <system_error>

#include "host/controls.h"
#include "plates/atomic_write.h"
#include "plates/errors.h"
#include "plates/image_io.h"
#include "plates/messages.h"
#include "tool/value_checks.h"

namespace speckwell::tool {
namespace {

using nlohmann::ordered_json;

// A preset is a few hundred bytes; anything near this is not one.
constexpr off_t kMaxPresetBytes = off_t(1) << 20;

// The version key is appended by hand because kPresetKeys lists render values and leaves it out.
std::string KeyList() {
  std::string list;
  for (const std::string_view key : kPresetKeys)
    list += (list.empty() ? "" : ", ") + std::string(key);
  return list + ", preset_version";
}

std::string JsonTypeName(const ordered_json& value) {
  if (value.is_boolean()) return "true or false";
  if (value.is_number()) return "a number";
  if (value.is_string()) return "a string";
  if (value.is_null()) return "null";
  return std::string("an ") + value.type_name();  // an object, an array
}

// A value for a message: a number as written, anything else by its type, so
// that a message stays one short line.
std::string Shown(const ordered_json& value) {
  return value.is_number() ? value.dump() : JsonTypeName(value);
}

std::string SystemText(int error) { return std::generic_category().message(error); }

}  // namespace

Preset PresetFromJson(const ordered_json& doc, const std::string& where) {
  // Builds the error and leaves the throw to the caller, so a bad key reads as `throw fail(...)`
  // at the place that found it.
  const auto fail = [&](std::string_view key, const std::string& what) {
    return plates::UsageError(where + ": " + std::string(key) + ": " + what);
  };
  if (!doc.is_object()) {
    throw plates::UsageError(where + ": expected a JSON object of preset values, not " +
                             JsonTypeName(doc));
  }
  Preset preset;
  const auto number = [&](const std::string& key, const ordered_json& value) {
    if (!value.is_number()) throw fail(key, "expected a number, not " + JsonTypeName(value));
    const double x = value.get<double>();
    // JSON text has no infinity or NaN, but a document built in memory can carry them.
    if (!std::isfinite(x)) throw fail(key, "expected a finite number");
    return x;
  };
  for (const auto& [key, value] : doc.items()) {
    if (key == "preset_version") {
      // The type test comes first because get<int64_t>() would convert 1.0 to 1; a version written
      // as 1.0 is refused.
      if (!value.is_number_integer() || value.get<int64_t>() != kPresetVersion) {
        throw fail(key, Shown(value) + " is not a version this tool reads (" +
                            std::to_string(kPresetVersion) + ")");
      }
    } else if (key == "noise") {
      // Both spellings end as text, so 3 and "3" give the same preset. The range is not tested
      // here: 9 becomes "9" and is left to the render checks below.
      if (value.is_string()) {
        preset.noise = value.get<std::string>();
      } else if (value.is_number_integer()) {
        preset.noise = std::to_string(value.get<int64_t>());
      } else {
        throw fail(key,
                   "expected a kind's name or its mode value 1 to 7, not " + JsonTypeName(value));
      }
    } else if (key == "variant") {
      if (!value.is_string())
        throw fail(key, "expected \"float\" or \"fixed\", not " + JsonTypeName(value));
      preset.variant = value.get<std::string>();
    } else if (key == "hue") {
      preset.hue = number(key, value);
    } else if (key == "lightness") {
      preset.lightness = number(key, value);
    } else if (key == "saturation") {
      preset.saturation = number(key, value);
    } else if (key == "grain_size") {
      preset.grain_size = number(key, value);
    } else if (key == "phase") {
      preset.phase = number(key, value);
    } else if (key == "phase_step") {
      preset.phase_step = number(key, value);
    } else if (key == "phase_frame") {
      // 12.0 is stored as a floating-point number and is refused even though it is whole.
      if (!value.is_number_integer())
        throw fail(key, "expected a whole number, not " + Shown(value));
      // Unsigned JSON integers above int64 read back as huge: compared as such.
      const bool in_range =
          value.is_number_unsigned()
              ? value.get<uint64_t>() <= uint64_t(std::numeric_limits<int32_t>::max())
              : value.get<int64_t>() >= std::numeric_limits<int32_t>::min() &&
                    value.get<int64_t>() <= std::numeric_limits<int32_t>::max();
      // 2147483648 is one above the largest int32_t and stops here, so the narrowing cast below
      // cannot change the number.
      if (!in_range) throw fail(key, value.dump() + " is outside the 32-bit frame numbers");
      preset.phase_frame = int32_t(value.get<int64_t>());
    } else {
      // An unknown key is an error, so a misspelt one such as "grainsize" is reported and not
      // silently dropped.
      throw plates::UsageError(where + ": unknown key " + plates::Quoted(key) +
                               " (a preset holds " + KeyList() + ")");
    }
  }
  // The values as a render checks them, named by their keys.
  RenderOptions checked;
  // The predicate answers false for every key, so all held values land in the scratch options and
  // absent ones keep their defaults. The scratch copy is discarded; returning its values instead
  // would make defaults look like values the preset had set.
  ApplyPreset(preset, checked, [](std::string_view) { return false; });
  try {
    CheckRenderValues(checked.values, ValueNames::kKeywords);
  } catch (const plates::UsageError& e) {
    // Rethrown with the source in front, since the render checks know the key but not which preset
    // it came from.
    throw plates::UsageError(where + ": " + e.what());
  }
  return preset;
}

Preset ReadPreset(const std::string& path, const std::string& option) {
  const std::string where = option + " " + plates::Quoted(path);
  // Never blocks on a pipe or a device: only a regular file is read.
  const plates::FileDescriptor file(
      ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (file.get() < 0) throw plates::ToolError(where + " cannot be read: " + SystemText(errno));
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) {
    throw plates::ToolError(where + " cannot be read: " + SystemText(errno));
  }
  // The type is taken from the open descriptor, not the path, so it describes the same file that
  // is read below even if the name is replaced meanwhile.
  if (!S_ISREG(st.st_mode)) throw plates::ToolError(where + " is not a regular file");
  // Tested before the buffer is allocated, so a huge file costs no memory. A file of exactly
  // 1048576 bytes still passes.
  if (st.st_size > kMaxPresetBytes) {
    throw plates::UsageError(where + " is larger than a preset can be (" +
                             plates::ByteText(double(kMaxPresetBytes)) + ")");
  }
  std::string text(size_t(st.st_size), '\0');
  size_t got = 0;
  // One read may return fewer bytes than asked, so the loop continues from `got`. An interrupted
  // call is retried, and a zero means that the file ended before the size fstat reported. Bytes
  // added after fstat are not read.
  while (got < text.size()) {
    const ssize_t n = ::read(file.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw plates::ToolError(where + " cannot be read: " + SystemText(errno));
    if (n == 0) break;
    got += size_t(n);
  }
  // Drops the unfilled tail of a file that shrank; its zero bytes would otherwise reach the
  // parser. An empty file leaves empty text, which the parser rejects as not JSON.
  text.resize(got);
  ordered_json doc;
  try {
    doc = ordered_json::parse(text);
  } catch (const ordered_json::parse_error& e) {
    // nlohmann's text, without its "[json.exception.parse_error.101] " tag.
    std::string what = e.what();
    if (const size_t tag = what.find("] "); tag != std::string::npos) what.erase(0, tag + 2);
    throw plates::UsageError(where + " is not JSON: " + what);
  }
  return PresetFromJson(doc, where);
}

// Changes only keys that the preset holds and the caller did not give. If the preset has hue and
// phase and the caller gave hue, phase alone is replaced. The names passed to `given` must match
// the keywords callers use, or their values would be overridden.
void ApplyPreset(const Preset& preset, RenderOptions& o,
                 const std::function<bool(std::string_view keyword)>& given) {
  const auto take = [&](std::string_view key, const auto& value, auto& target) {
    if (value && !given(key)) target = *value;
  };
  take("noise", preset.noise, o.values.noise);
  take("variant", preset.variant, o.values.variant);
  take("hue", preset.hue, o.values.hue);
  take("lightness", preset.lightness, o.values.lightness);
  take("saturation", preset.saturation, o.values.saturation);
  // Written out instead of using `take` because a second field, the given flag, has to change
  // together with the value.
  if (preset.grain_size && !given("grain_size")) {
    o.values.grain_size = *preset.grain_size;
    o.grain_size_given = true;  // the note about an unused grain size holds for a preset too
  }
  take("phase", preset.phase, o.values.phase);
  take("phase_step", preset.phase_step, o.phase_step);
  take("phase_frame", preset.phase_frame, o.phase_frame);
}

ordered_json PresetJson(const RenderOptions& o) {
  const auto kind = host::ParseKind(o.values.noise);
  const auto variant = host::ParseVariant(o.values.variant);
  // Both results are dereferenced below, so unparsable names must stop here.
  if (!kind || !variant) throw plates::ToolError("preset values not checked");
  ordered_json doc;
  // ordered_json keeps insertion order, so these assignments fix the order of keys in the file:
  // the version, then the order of kPresetKeys. A new key needs a line here, in ApplyPreset, in
  // the reader and in that list.
  doc["preset_version"] = kPresetVersion;
  // Noise given as a mode number is saved under the kind's name, so the file does not depend on
  // how the caller spelled it.
  doc["noise"] = std::string(host::KindName(*kind));
  doc["variant"] = *variant == host::kFloatMatchName ? "float" : "fixed";
  doc["hue"] = o.values.hue;
  doc["lightness"] = o.values.lightness;
  doc["saturation"] = o.values.saturation;
  doc["grain_size"] = o.values.grain_size;
  doc["phase"] = o.values.phase;
  doc["phase_step"] = o.phase_step;
  doc["phase_frame"] = o.phase_frame;
  return doc;
}

// The text is complete before the output is opened, so options that PresetJson refuses never touch
// the destination. Commit comes last, once all the bytes are written.
void SavePreset(const RenderOptions& o, const std::string& path) {
  // Doubles are written as the shortest text that reads back to the same
  // bits, so a saved preset renders the same bytes.
  const std::string text = PresetJson(o).dump(2) + "\n";
  plates::AtomicOutput file(path);
  file.Write(text.data(), text.size());
  file.Commit();
}

}  // namespace speckwell::tool
