// Turning command-line values into what the plug-in's controls hold: kind
// names, 16.16 fixed-point values, the variants' match names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace speckwell::cli {

inline constexpr int kKindCount = 7;

// "uniform" .. "coarse" or "1" .. "7", case-insensitive; nullopt otherwise.
std::optional<int32_t> ParseKind(std::string_view text);
// Lower-case name of mode value 1..7.
std::string_view KindName(int32_t kind);
// Capitalised name for labels: "Uniform" .. "Coarse".
std::string KindLabel(int32_t kind);

inline constexpr std::string_view kFloatMatchName = "ZOLT Speckwell2";
inline constexpr std::string_view kFixedMatchName = "ZOLT Speckwell";

// The 16.16 value nearest to value x 65536; nullopt when it falls outside the
// signed 32-bit range or value is not finite.
std::optional<int32_t> NearestFixed16(double value);
// The 16.16 value nearest to percent x 65536 / 100 (100 % = 1.0 = 0x10000).
int32_t PercentToFixed16(double percent);

// Throws UsageError "OPTION: VALUE is out of range LO to HI" unless lo <= value <= hi
// (NaN is out of range).
void CheckRange(std::string_view option, double value, double lo, double hi);

// Shortest text that reads back as the same double ("12.5", "0.1").
std::string FormatNumber(double value);

}  // namespace speckwell::cli
