// The row walk shared by the per-pixel kinds: each row handed to the chosen
// row function with its row hash, over the rows RunRows gives. Baseline code
// only (it includes the schedule), never included by a vector unit.
#pragma once

#include <cstdint>

#include "core/rows.h"
#include "core/schedule.h"
#include "core/streams.h"
#include "render/noise_simd.h"

namespace speckwell {

// rows and cols are the walk, already clipped by the caller to what the
// layers hold; input may be null for a row function that reads no input.
// Static, so that the thread state types made for its lambda stay local to
// each unit and are not exported from the library.
static inline void WalkNoiseRows(NoiseRowFunction row_function, const RenderContext& context,
                                 const Layer8* input, Layer8& output, int32_t rows, int32_t cols) {
  if (rows <= 0 || cols <= 0) return;
  const int32_t origin_y = context.host_input->origin_y;
  RunRows(context.tuning, rows, cols, [&](int32_t row_begin, int32_t row_end) {
    for (int32_t r = row_begin; r < row_end; ++r) {
      row_function(context, input != nullptr ? LayerRow(*input, r) : nullptr, LayerRow(output, r),
                   cols, CoordinateHash(r, origin_y));
    }
  });
}

}  // namespace speckwell
