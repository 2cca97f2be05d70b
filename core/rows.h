// Row addressing shared by every kernel.
#pragma once

#include <cstddef>
#include <cstdint>

#include "interface/host_interface.h"

namespace speckwell {

// First pixel of row `row` of a layer. row * row_bytes passes the 32-bit range
// on large layers (and row_bytes is negative for bottom-up storage), so the
// byte offset is formed in ptrdiff_t, where it is exact for any layer that fits
// in memory.
inline const Pixel8* LayerRow(const Layer8& layer, int32_t row) {
  return reinterpret_cast<const Pixel8*>(reinterpret_cast<const unsigned char*>(layer.data) +
                                         static_cast<ptrdiff_t>(row) * layer.row_bytes);
}
inline Pixel8* LayerRow(Layer8& layer, int32_t row) {
  return reinterpret_cast<Pixel8*>(reinterpret_cast<unsigned char*>(layer.data) +
                                   static_cast<ptrdiff_t>(row) * layer.row_bytes);
}

}  // namespace speckwell
