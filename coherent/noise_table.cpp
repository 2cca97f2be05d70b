// Generation of the noise table of the coherent kinds.
#include "coherent/coherent.h"

#include "core/streams.h"

namespace speckwell {

void NoiseTableControlSeeds(uint32_t seed, uint32_t step, uint32_t seeds[6]) {
  for (uint32_t k = 0; k < 6; ++k) {
    // Keys of the quarter turns -2 to +3 around the current one (mod 2^32),
    // each mixed once so that neighbouring keys start unrelated streams.
    const uint32_t key = seed + (k - 2u) * step;
    seeds[k] = 3256818826u - key * 740534279u;
  }
}

void BuildNoiseTable(uint32_t seed, uint32_t step, float fraction, NoiseTable& table) {
  // One stream per control value (the quarter turns -2..+3) and one for the
  // cells' phase shifts. The shift stream does not depend on the phase, so a
  // cell keeps its shift at every phase; when the phase enters the next
  // quarter turn, control stream k+1 becomes stream k and every cell goes on
  // along the same curve.
  uint32_t control[6];
  NoiseTableControlSeeds(seed, step, control);
  uint32_t shift = 12356789u;

  for (int32_t n = 0; n < kNoiseTableCells; ++n) {
    // Every cell takes one draw from each of the seven streams, also from the
    // two its segment does not use, so cell n always reads draw n + 1.
    shift = RandomStep(shift);
    float a[6];
    for (int k = 0; k < 6; ++k) {
      control[k] = RandomStep(control[k]);
      a[k] = SignedUnit(control[k]);
    }
    float t = SignedUnit(shift) + fraction;
    const float* p = &a[1];
    if (t < 0.0f) {
      p = &a[0];
      t = static_cast<float>(static_cast<double>(t) + 1.0);
    } else if (t > 1.0f) {
      p = &a[2];
      t = static_cast<float>(static_cast<double>(t) - 1.0);
    }
    table.cells[n] = CubicBlend(p[0], p[1], p[2], p[3], t);
  }
}

void TransposeNoiseTable(const NoiseTable& table, NoiseTable& columns) {
  for (int32_t r = 0; r < kNoiseTableSize; ++r) {
    for (int32_t c = 0; c < kNoiseTableSize; ++c) {
      columns.cells[kNoiseTableSize * c + r] = table.cells[kNoiseTableSize * r + c];
    }
  }
}

}  // namespace speckwell
