// The render driver: the render command, and the per-frame steps that decide
// what the kernels get.
#pragma once

#include <cstdint>

#include "core/context.h"
#include "interface/host_interface.h"

namespace speckwell {

// The render command.
SwError RenderNoise(const HostInput* in, HostOutput* out, ParamList params, SliderKind kind,
                    Layer8* output);
// The same with an explicit implementation and thread count, for tests and
// benchmarks; the bytes do not depend on the tuning.
SwError RenderNoiseTuned(const HostInput* in, HostOutput* out, ParamList params, SliderKind kind,
                         Layer8* output, const RenderTuning& tuning);

// Largest whole number not above x, through a 32-bit truncation: valid for
// |x| < 2^31. Outside that range the result is defined but meaningless.
double FloorDouble(double x);

// The three amounts as the kernels use them.
struct NoiseAmounts {
  float hue;  // degrees
  float lightness;
  float saturation;
};

// Fixed sliders: 16.16 values, 1.0 gives 360 degrees of hue.
NoiseAmounts DecodeFixedAmounts(int32_t hue, int32_t lightness, int32_t saturation);
// Float sliders: percentages, 100 gives 360 degrees of hue.
NoiseAmounts DecodeFloatAmounts(double hue, double lightness, double saturation);

// Grain factor: horizontal downsample ratio times the 16.16 grain size. A zero
// denominator gives an infinite or not-a-number factor (IEEE division), which
// every later step handles without undefined behaviour.
double GrainFactor(SwRatio downsample_x, int32_t grain_size);
// Grain mode multiplies every amount by this: ((g * 0.2) + 1.0) / 127.5.
double GrainModeScale(double grain_factor);
// Each amount times the scale in double, rounded once to float.
NoiseAmounts ScaleAmounts(NoiseAmounts amounts, double scale);
// Coordinate scale of the coherent kinds: 1 / (2g + 1).
float CoherentGrainScale(double grain_factor);

struct PhaseKeys {
  uint32_t seeds[4];  // keys of quarter turns q-1, q, q+1, q+2, each in 0..3641351
  float fraction;     // position within quarter turn q, [0, 1)
};
// From the 16.16 Noise Phase in degrees, in double on the exact value.
PhaseKeys ComputePhaseKeys(int32_t phase);

struct TableSeed {
  uint32_t seed;   // a whole number of quarter turns in the angle's unit, wrapped
  float fraction;  // may be slightly negative just below a quarter turn
};
// The noise-table seed of the coherent kinds, taken in float from the phase.
TableSeed ComputeTableSeed(int32_t phase);

}  // namespace speckwell
