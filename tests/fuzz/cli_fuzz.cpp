// The tool's parsers under fuzzed text: frame ranges, file-name patterns,
// kind names and numbers, and whole command lines through the real option
// definitions of the three subcommands. The input is split at newlines into
// arguments. Each parser either accepts and gives a result that holds up, or
// refuses with UsageError; a command line either parses or fails with one of
// the parse errors that main() reports. Anything else is a finding.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command_line.h"
#include "plates/errors.h"
#include "tool/sequence.h"
#include "tool/value_checks.h"

namespace {

using namespace speckwell::cli;
using namespace speckwell::plates;
using namespace speckwell::tool;
namespace host = speckwell::host;

[[noreturn]] void Finding(const std::string& what) {
  std::fprintf(stderr, "cli fuzz: %s\n", what.c_str());
  std::abort();
}

void CheckFrameRange(const std::string& text) {
  FrameSet set;
  try {
    set = FrameSet::Parse(text);
  } catch (const UsageError&) {
    return;
  }
  if (set.count() < 1 || set.count() > int64_t(set.high()) - set.low() + 1) {
    Finding("frame list count of '" + text + "'");
  }
  // The first and last frames of the walk: inside the list's bounds, listed,
  // and none repeated among them.
  std::vector<int32_t> seen;
  for (int64_t i = 0; i < std::min<int64_t>(set.count(), 64); ++i) seen.push_back(set.at(i));
  for (int64_t i = std::max<int64_t>(64, set.count() - 64); i < set.count(); ++i)
    seen.push_back(set.at(i));
  for (const int32_t frame : seen) {
    if (frame < set.low() || frame > set.high() || !set.Contains(frame))
      Finding("list '" + text + "' walks outside itself at " + std::to_string(frame));
  }
  // Its text (what a cluster's task is given) reads back as the same walk.
  const FrameSet again = FrameSet::Parse(set.ListText());
  if (again.count() != set.count() || again.at(0) != set.at(0) ||
      again.at(set.count() - 1) != set.at(set.count() - 1)) {
    Finding("list '" + text + "' does not read back from '" + set.ListText() + "'");
  }
  std::sort(seen.begin(), seen.end());
  if (std::adjacent_find(seen.begin(), seen.end()) != seen.end())
    Finding("list '" + text + "' repeats a frame");
  if (const auto range = set.single()) {
    // The walk stops at the last frame that the range reaches.
    const int64_t next = int64_t(range->at(range->count() - 1)) + range->step;
    if (range->step == 0 || range->at(0) != range->first ||
        (range->step > 0 ? next <= range->last : next >= range->last)) {
      Finding("range '" + text + "' walks outside itself");
    }
  }
}

void CheckPattern(const std::string& text) {
  std::optional<FramePattern> pattern;
  try {
    pattern.emplace(text, "-o");
  } catch (const UsageError&) {
    return;
  }
  for (int32_t frame : {0, 7, 1234, 2147483647, -1, -2147483647 - 1}) {
    const std::string name = pattern->Format(frame);
    if (!pattern->has_field()) {
      if (name.size() > text.size()) Finding("pattern without a field grew: '" + text + "'");
      continue;
    }
    // The name reads back as its frame, padded to at most the field's width (<= 64).
    const std::string digits = std::to_string(frame);
    if (pattern->FrameOf(name) != frame) Finding("frame number missing in '" + name + "'");
    if (name.size() > text.size() + 64 + digits.size())
      Finding("pattern '" + text + "' grew too much");
  }
}

void CheckKind(const std::string& text) {
  const std::optional<int32_t> kind = host::ParseKind(text);
  if (!kind) return;
  if (*kind < 1 || *kind > host::kKindCount)
    Finding("kind '" + text + "' gave " + std::to_string(*kind));
  if (host::ParseKind(host::KindName(*kind)) != kind)
    Finding("kind name of " + std::to_string(*kind));
}

void CheckNumber(double value) {
  if (const std::optional<int32_t> fixed = host::NearestFixed16(value)) {
    const double back = double(*fixed) / 65536.0;
    if (!(std::fabs(back - value) <= 0.5 / 65536.0))
      Finding("NearestFixed16 of " + FormatNumber(value));
  } else if (std::isfinite(value) && std::fabs(value) < 32767.0) {
    Finding("NearestFixed16 refused " + FormatNumber(value));
  }
  // The text the tool prints for a number reads back as the same number.
  const std::string text = FormatNumber(value);
  double back = 0.0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), back);
  if (std::isnan(value)) return;
  if (ec != std::errc() || end != text.data() + text.size() || back != value) {
    Finding("FormatNumber does not read back: " + text);
  }
  try {
    CheckRange("--hue", value, 0.0, 1000.0);
    if (!(value >= 0.0 && value <= 1000.0)) Finding("CheckRange let " + text + " through");
    const int32_t fixed = host::PercentToFixed16(value);
    if (fixed < 0 || fixed > 655360) Finding("PercentToFixed16 of " + text);
  } catch (const UsageError&) {
    if (value >= 0.0 && value <= 1000.0) Finding("CheckRange refused " + text);
  }
}

// The command line as main() sets it up; parsing must end in a result or in
// one of the exceptions main() turns into a message.
void CheckCommandLine(const std::vector<std::string>& args) {
  CommandLine line;
  if (ParseCommandWords(args, line) != "render") return;
  const RenderOptions& render = line.render;
  // What RunRenderCommand checks of the parsed values before it touches a file.
  CheckKind(render.values.noise);
  for (double amount : {render.values.hue, render.values.lightness, render.values.saturation,
                        render.values.grain_size, render.values.phase, render.phase_step}) {
    CheckNumber(amount);
  }
  if (!render.frames.empty()) CheckFrameRange(render.frames);
  CheckPattern(render.input);
  CheckPattern(render.output);
  // An empty value never gets through the options.
  if (render.output.empty()) Finding("empty -o accepted");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  size_t start = 0;
  while (start <= text.size() && args.size() < 32) {
    const size_t end = std::min(text.find('\n', start), text.size());
    args.push_back(text.substr(start, std::min<size_t>(end - start, 512)));
    start = end + 1;
  }
  for (const std::string& arg : args) {
    CheckFrameRange(arg);
    CheckPattern(arg);
    CheckKind(arg);
    if (arg.size() >= sizeof(double)) {
      double value;
      std::memcpy(&value, arg.data(), sizeof value);
      CheckNumber(value);
    }
  }
  CheckCommandLine(args);
  return 0;
}
