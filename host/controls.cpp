#include "host/controls.h"

#include <cctype>
#include <cmath>
#include <limits>

namespace speckwell::host {
namespace {

constexpr std::array<std::string_view, kKindCount> kKindNames = {
    "uniform", "squared", "grain", "linear", "smooth", "cubic", "coarse"};

std::string Lower(std::string_view text) {
  std::string lower;
  for (char c : text) lower += char(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

}  // namespace

std::optional<int32_t> ParseKind(std::string_view text) {
  const std::string lower = Lower(text);
  for (int i = 0; i < kKindCount; ++i) {
    if (lower == kKindNames[i] || lower == std::to_string(i + 1)) return i + 1;
  }
  return std::nullopt;
}

std::string_view KindName(int32_t kind) {
  if (kind < 1 || kind > kKindCount) return "unknown";
  return kKindNames[kind - 1];
}

std::string KindLabel(int32_t kind) {
  std::string label(KindName(kind));
  if (!label.empty()) label[0] = char(std::toupper(static_cast<unsigned char>(label[0])));
  return label;
}

std::optional<std::string_view> ParseVariant(std::string_view text) {
  const std::string lower = Lower(text);
  if (lower == "float") return kFloatMatchName;
  if (lower == "fixed") return kFixedMatchName;
  return std::nullopt;
}

std::optional<int32_t> NearestFixed16(double value) {
  // value x 65536 is exact in double (a power-of-two scaling), so rounding it
  // once gives the nearest 16.16 value; halves round away from zero.
  const double scaled = value * 65536.0;
  if (!std::isfinite(scaled)) return std::nullopt;
  const double rounded = std::round(scaled);
  if (rounded < double(std::numeric_limits<int32_t>::min()) ||
      rounded > double(std::numeric_limits<int32_t>::max())) {
    return std::nullopt;
  }
  return int32_t(rounded);
}

int32_t PercentToFixed16(double percent) {
  // Callers check the range (0..1000 %) first, so this always fits.
  return int32_t(std::round(percent * 65536.0 / 100.0));
}

void SetAmounts(ControlValues& values, const std::array<double, 3>& percents) {
  for (size_t i = 0; i < 3; ++i) {
    values.percent_amounts[i] = percents[i];
    values.fixed_amounts[i] = PercentToFixed16(percents[i]);
  }
}

int32_t WrappedPhase16(double degrees) {
  if (const auto value = NearestFixed16(degrees)) return *value;
  if (!std::isfinite(degrees)) return 0;
  // fmod is exact, and so is the scaling of its result; the rounded value
  // then lies within +-2^32 and wraps like the control's 32 bits.
  const double rounded = std::round(std::fmod(degrees, 65536.0) * 65536.0);
  return int32_t(uint32_t(int64_t(rounded)));
}

}  // namespace speckwell::host
