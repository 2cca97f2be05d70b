#include "tool/value_checks.h"

#include <array>
#include <charconv>

#include "plates/errors.h"

namespace speckwell::tool {

void CheckRange(std::string_view option, double value, double lo, double hi) {
  if (value >= lo && value <= hi) return;
  throw plates::UsageError(std::string(option) + ": " + FormatNumber(value) + " is out of range " +
                   FormatNumber(lo) + " to " + FormatNumber(hi));
}

std::string FormatNumber(double value) {
  std::array<char, 64> buffer{};
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  if (ec != std::errc()) return "?";
  return std::string(buffer.data(), end);
}

}  // namespace speckwell::tool
