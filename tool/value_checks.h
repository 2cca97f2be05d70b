// The tool's checks of the values a user gives a shot and their text in
// messages. The mapping onto the plug-in's controls (kind names, 16.16 values,
// match names) is the host layer's, shared with the other hosts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/controls.h"

namespace speckwell::tool {

// Throws UsageError "OPTION: VALUE is out of range LO to HI" unless lo <= value <= hi
// (NaN is out of range).
void CheckRange(std::string_view option, double value, double lo, double hi);

// Shortest text that reads back as the same double ("12.5", "0.1").
std::string FormatNumber(double value);

// "a", "a or b", "a, b or c".
std::string OrList(const std::vector<std::string>& words);

// Of `names`, those nearest to what was typed: a few letters apart, or
// starting with it; the nearest first, at most three; none when none is near.
std::vector<std::string> NearestNames(std::string_view typed,
                                      const std::vector<std::string>& names);

}  // namespace speckwell::tool
