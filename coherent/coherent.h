// The coherent noise kinds (mode values 4 to 7): a 64 x 64 lattice of random
// values that follows the noise phase, read as a smooth fractal field.
#pragma once

#include <cstdint>

#include "coherent/sampling.h"  // CubicBlend, LatticeIndex, samplers, fractal sums
#include "core/context.h"
#include "interface/host_interface.h"

namespace speckwell {

// Distance between the phase keys of neighbouring quarter turns (90 degrees
// in 16.16 fixed point): the step the render driver passes to the two
// functions below. The step stays a parameter so that the table's formulas
// read as they are defined, for any step.
inline constexpr uint32_t kQuarterTurnStep = SW_QUARTER_TURN;

// The six mixed control seeds of the table for phase key `seed`: the keys of
// the quarter turns two before to three after it, each mixed once.
void NoiseTableControlSeeds(uint32_t seed, uint32_t step, uint32_t seeds[6]);

// Fills all 4096 cells for phase key `seed` at `fraction` of its quarter turn.
// Pure: the same arguments give the same table, bit for bit.
void BuildNoiseTable(uint32_t seed, uint32_t step, float fraction, NoiseTable& table);

// The table read by columns: columns.cells[LatticeIndex(j, i)] =
// table.cells[LatticeIndex(i, j)], the transpose of the 64 x 64 cells. The
// cubic kinds' rows load neighbouring lattice columns from it in blocks.
void TransposeNoiseTable(const NoiseTable& table, NoiseTable& columns);

// The kernels of modes 4 to 7. They read the context (amounts, grain_scale,
// noise_table, host_input) and the input layer and write the output layer
// within the walk. Result: 0, or SW_ERR_BAD_DOWNSAMPLE when a downsample
// factor of the HostInput has a zero denominator (nothing is written then).
SwError LinearNoiseKernel(const RenderContext& context, const Layer8& input, Layer8& output);
SwError SmoothNoiseKernel(const RenderContext& context, const Layer8& input, Layer8& output);
SwError CubicNoiseKernel(const RenderContext& context, const Layer8& input, Layer8& output);
SwError CoarseNoiseKernel(const RenderContext& context, const Layer8& input, Layer8& output);

}  // namespace speckwell
