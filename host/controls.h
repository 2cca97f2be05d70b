// What the plug-in's controls hold, from the values a user types or a host
// passes: kind names, the two variants' match names, 16.16 fixed-point values
// and the amounts in both slider forms. Shared by the tool and every host
// wrapper, so that the same values give the same control values everywhere.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "host/plugin_host.h"

namespace speckwell::host {

inline constexpr int kKindCount = MODE_COARSE;

// "uniform" .. "coarse" or "1" .. "7", case-insensitive; nullopt otherwise.
std::optional<int32_t> ParseKind(std::string_view text);
// Lower-case name of mode value 1..7.
std::string_view KindName(int32_t kind);
// Capitalised name for labels: "Uniform" .. "Coarse".
std::string KindLabel(int32_t kind);

inline constexpr std::string_view kFloatMatchName = SW_MATCH_NAME_FLOAT;
inline constexpr std::string_view kFixedMatchName = SW_MATCH_NAME_FIXED;
// "float" or "fixed", case-insensitive: the variant's match name; nullopt otherwise.
std::optional<std::string_view> ParseVariant(std::string_view text);

// The largest amount in percent and the largest Grain Size the controls take
// when typed (the sliders run to 100 % and 4).
inline constexpr double kMaxPercent = double(SW_AMOUNT_MAXIMUM * SW_PERCENT_OF_ONE);
inline constexpr double kMaxGrainSize = double(SW_GRAIN_SIZE_MAXIMUM) / SW_FIXED_ONE;
// Grain Size when none is given, in the units a user types (1).
inline constexpr double kDefaultGrainSize = double(SW_GRAIN_SIZE_DEFAULT) / SW_FIXED_ONE;

// The Noise Phase control's range in degrees, as every host's messages, help
// and property ranges state it: its signed 32 bits of 16.16, the top written
// to the five decimals a user types (the control holds up to 32767.9999847).
inline constexpr double kMinPhase = -32768.0;
inline constexpr double kMaxPhase = 32767.99998;
inline constexpr std::string_view kPhaseRangeText = "-32768 to 32767.99998";
static_assert(kMinPhase == double(INT32_MIN) / SW_FIXED_ONE);
static_assert(kMaxPhase < double(INT32_MAX) / SW_FIXED_ONE &&
              kMaxPhase + 1e-5 > double(INT32_MAX) / SW_FIXED_ONE);

// The 16.16 value nearest to value x 65536; nullopt when it falls outside the
// signed 32-bit range or value is not finite.
std::optional<int32_t> NearestFixed16(double value);
// The 16.16 value nearest to percent x 65536 / 100 (100 % = 1.0 = 0x10000).
int32_t PercentToFixed16(double percent);
// Both variants' forms of the hue, lightness and saturation amounts, from
// percents within 0..kMaxPercent.
void SetAmounts(ControlValues& values, const std::array<double, 3>& percents);
// The Noise Phase control's value for `degrees`: the nearest 16.16 value, as
// NearestFixed16 gives it within -32768..32767.99998 degrees; beyond that the
// angle wraps around the control's 32 bits (65536 degrees) instead of failing,
// for hosts whose phase grows with time. Not finite: 0.
int32_t WrappedPhase16(double degrees);

}  // namespace speckwell::host
