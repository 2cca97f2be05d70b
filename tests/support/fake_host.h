// A host for renders driven straight through the plug-in's functions, with
// no library loaded: the records and the two callbacks a render uses.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/rows.h"
#include "interface/host_interface.h"

namespace speckwell::test {

// The host: copies for zero amounts, and a Grain function that changes the
// noise image in a fixed way that reaches every byte value, 255 included.
struct FakeHost {
  HostInput in{};
  HostOutput out{};
  SwUtilityCallbacks utils{};

  FakeHost() {
    utils.copy_layer = Copy;
    utils.get_callback_address = Query;
    in.instance_ref = this;
    in.utils = &utils;
  }
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

  static SwError Copy(void*, const Layer8* src, Layer8* dst, const void*, const void*) {
    const int32_t rows = std::min(src->height, dst->height);
    const int32_t cols = std::min(src->width, dst->width);
    for (int32_t r = 0; r < rows && cols > 0; ++r)
      std::memcpy(LayerRow(*dst, r), LayerRow(*src, r), static_cast<size_t>(cols) * 4);
    return SW_ERR_NONE;
  }
  static SwError Grain(const HostInput*, HostOutput*, double, const int32_t*, int32_t,
                       Layer8* layer) {
    for (int32_t r = 0; r < layer->height; ++r) {
      Pixel8* row = LayerRow(*layer, r);
      for (int32_t c = 0; c < layer->width; ++c) {
        row[c].red = static_cast<uint8_t>(row[c].red * 3 + c);
        row[c].green = static_cast<uint8_t>(row[c].green + 2 * r - 60);
        row[c].blue = static_cast<uint8_t>(255 - row[c].blue);
        row[c].alpha = static_cast<uint8_t>(c * 37);
      }
    }
    return SW_ERR_NONE;
  }
  static SwError Query(void*, int32_t, int32_t, int32_t, SwGrainFunction* slot) {
    *slot = Grain;
    return SW_ERR_NONE;
  }
};

}  // namespace speckwell::test
