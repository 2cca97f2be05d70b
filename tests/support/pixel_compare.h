// Comparing images of the host layer pixel by pixel.
#pragma once

#include <string>

#include "host/plugin_host.h"
#include "interface/host_interface.h"

namespace speckwell::test {

// "(alpha, red, green, blue)".
std::string Describe(const Pixel8& p);

// Empty when equal; otherwise where and how the first pixel differs, and how
// many pixels do.
std::string FirstDifference(const host::Image8& got, const host::Image8& expected);

// The same size and the same bytes.
bool SamePixels(const host::Image8& a, const host::Image8& b);

}  // namespace speckwell::test
