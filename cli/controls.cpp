/*
 * Converts command-line text and numbers into the values the controls hold: kinds counted from 1
 * and amounts in 16.16 fixed point. A conversion that can fail returns an empty optional, while
 * CheckRange throws UsageError, its numbers written by FormatNumber.
 */
#include "cli/controls.h"

#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

#include "cli/errors.h"

namespace speckwell::cli {
namespace {

constexpr std::array<std::string_view, kKindCount> kKindNames = {
    "uniform", "squared", "grain", "linear", "smooth", "cubic", "coarse"};

}  // namespace

std::optional<int32_t> ParseKind(std::string_view text) {
  std::string lower;
  for (char c : text) lower += char(std::tolower(static_cast<unsigned char>(c)));
  for (int i = 0; i < kKindCount; ++i) {
    // Takes a name in any case or the number as exact text: "Grain" and "3" both give 3, but "03"
    // matches nothing.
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

std::optional<int32_t> NearestFixed16(double value) {
  // value x 65536 is exact in double (a power-of-two scaling), so rounding it
  // once gives the nearest 16.16 value; halves round away from zero.
  const double scaled = value * 65536.0;
  // NaN must stop here: it would pass both comparisons below and reach the cast.
  if (!std::isfinite(scaled)) return std::nullopt;
  const double rounded = std::round(scaled);
  // Tested after rounding, which can itself step over the end: 32767.999995 scales to about
  // 2147483647.67 and rounds to 2147483648, one too many.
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

void CheckRange(std::string_view option, double value, double lo, double hi) {
  if (value >= lo && value <= hi) return;
  throw UsageError(std::string(option) + ": " + FormatNumber(value) + " is out of range " +
                   FormatNumber(lo) + " to " + FormatNumber(hi));
}

std::string FormatNumber(double value) {
  std::array<char, 64> buffer{};
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  if (ec != std::errc()) return "?";
  // to_chars writes no terminating zero, so `end` gives the length.
  return std::string(buffer.data(), end);
}

}  // namespace speckwell::cli
