// Which implementation of the per-pixel math a kernel runs, from what the
// tuning asks and what the processor supports.
#pragma once

#include "render/context.h"

namespace speckwell {

// Plain, Baseline or Avx2, never Auto. Auto takes Avx2 when the processor
// (and the operating system) support every x86-64-v3 feature, else Baseline;
// Avx2 asked for on a processor without them falls back to Baseline.
KernelPath ChooseKernelPath(KernelPath requested);

// True when the x86-64-v3 vector kernels may run here.
bool ProcessorHasX86_64V3();

}  // namespace speckwell
