// How a kernel's rows are walked. Kernels hand their per-row body to RunRows
// and know nothing of the schedule.
#pragma once

#include <cstdint>

namespace speckwell {

// Calls body(row_begin, row_end) over [0, rows) so that every row is covered
// exactly once. Rows are independent, so any split gives the same bytes.
template <typename Body>
void RunRows(int32_t rows, const Body& body) {
  if (rows <= 0) return;
  body(int32_t{0}, rows);
}

}  // namespace speckwell
