// The kernels of the per-pixel noise kinds (modes 1 to 3).
#pragma once

#include <cstdint>

#include "core/context.h"
#include "core/rows.h"
#include "interface/host_interface.h"

namespace speckwell {

// Modes 1 and 2: per-pixel noise on every pixel that both layers hold.
SwError UniformNoiseKernel(const RenderContext& context, const Layer8& input, Layer8& output);
SwError SquaredNoiseKernel(const RenderContext& context, const Layer8& input, Layer8& output);

// Mode 3: the noise image written over the whole output layer, then the
// host-processed image applied to the input pixels.
SwError GrainNoiseKernel(const RenderContext& context, const Layer8& input, Layer8& output);
SwError GrainCombineKernel(const RenderContext& context, const Layer8& input, Layer8& output);

}  // namespace speckwell
