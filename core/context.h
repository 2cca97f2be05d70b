// The per-render block shared read-only by every kernel.
#pragma once

#include <cstdint>

#include "core/isa.h"
#include "interface/host_interface.h"

namespace speckwell {

enum class SliderKind : uint8_t { Float = 0, Fixed = 1 };

inline constexpr int kNoiseTableSize = 64;
inline constexpr int kNoiseTableCells = kNoiseTableSize * kNoiseTableSize;

// 64 rows of 64 lattice values; row r, column c is cells[64 * r + c].
struct NoiseTable {
  float cells[kNoiseTableCells];
};

struct WorkerPool;  // core/workers.h

// Which implementation of the per-pixel math runs (core/isa.h), and on how
// many threads. Every choice gives the same bytes; tests and benchmarks pick
// one explicitly, the plug-in's entry points take the limit and the workers
// from the global data and leave the rest at the defaults.
struct RenderTuning {
  int32_t threads = 0;  // 0: all hardware threads (small frames stay on the calling thread)
  Isa isa = Isa::Auto;
  int32_t thread_limit = 0;       // > 0: at most this many threads when `threads` is 0
  WorkerPool* workers = nullptr;  // threads kept between renders; null: each render starts its own
};

struct RenderContext {
  float hue_amount;  // degrees
  float saturation_amount;
  float lightness_amount;
  uint32_t phase_seeds[4];  // keys of quarter turns q-1, q, q+1, q+2
  uint32_t base_seed;       // key of the phase-shift stream
  float phase_fraction;     // position within quarter turn q, [0, 1)
  float grain_scale;        // coherent kinds only
  const HostInput* host_input;
  NoiseTable noise_table;  // coherent kinds only
  RenderTuning tuning;     // how the kernels run; never changes the bytes
};

// Every kernel: reads the context and the input layer, writes the output layer.
using NoiseKernel = SwError (*)(const RenderContext& context, const Layer8& input, Layer8& output);

}  // namespace speckwell
