// How a kernel's rows are walked. Kernels hand their per-row body to RunRows
// and know nothing of the schedule.
#pragma once

#include <cstdint>

#include "render/context.h"

namespace speckwell {

// Calls body(row_begin, row_end) over [0, rows) so that every row is covered
// exactly once; cols is the width of the walk, for sizing the split. Rows are
// independent, so any split gives the same bytes.
template <typename Body>
void RunRows(const RenderTuning& tuning, int32_t rows, int32_t cols, const Body& body) {
  (void)tuning;
  (void)cols;
  if (rows <= 0) return;
  body(int32_t{0}, rows);
}

}  // namespace speckwell
