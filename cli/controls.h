// Turning command-line values into what the plug-in's controls hold. The
// mapping itself (kind names, 16.16 values, match names) is the host layer's,
// shared with the other hosts; the tool adds its range checks and messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "host/controls.h"

namespace speckwell::cli {

using host::KindLabel;
using host::KindName;
using host::kFixedMatchName;
using host::kFloatMatchName;
using host::kKindCount;
using host::NearestFixed16;
using host::ParseKind;
using host::PercentToFixed16;

// Throws UsageError "OPTION: VALUE is out of range LO to HI" unless lo <= value <= hi
// (NaN is out of range).
void CheckRange(std::string_view option, double value, double lo, double hi);

// Shortest text that reads back as the same double ("12.5", "0.1").
std::string FormatNumber(double value);

}  // namespace speckwell::cli
