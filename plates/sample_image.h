// The built-in sample: an image made in code, so the tool can show every kind
// without any file.
#pragma once

#include "host/plugin_host.h"

namespace speckwell::plates {

inline constexpr int32_t kSampleWidth = 192;
inline constexpr int32_t kSampleHeight = 128;

// Bands from top to bottom: a hue ramp running from light to dark, a gray
// ramp, saturated primaries and secondaries, and a colour ramp whose alpha
// rises from 0 (a block of fully transparent pixels) to 255.
host::Image8 MakeSampleImage();

}  // namespace speckwell::plates
