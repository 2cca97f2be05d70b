// Internals of the host's grain function (GrainFilter in plugin_host.h),
// exposed so that tests can pin the kernel, the per-value rounding and the
// thread split.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/isa.h"
#include "interface/host_interface.h"

namespace speckwell::host {

// Codes GrainFilter returns for what it cannot use. Negative, so they can
// never be mistaken for the plug-in's own codes (4, 516 and up), which a
// render hands back to the host unchanged.
inline constexpr SwError kGrainErrNoInput = -1;  // the HostInput pointer is null
inline constexpr SwError kGrainErrNoLayer = -2;  // the layer pointer or its pixel pointer is null
inline constexpr SwError kGrainErrBadGrain =
    -3;  // grain negative, not a number, infinite or above kMaxGrain
inline constexpr SwError kGrainErrBadLayer =
    -4;  // negative width or height, or rows shorter than width pixels
inline constexpr SwError kGrainErrNoMemory = -5;  // the working rows could not be allocated

// Largest grain (standard deviation in pixels) the filter takes. The plug-in
// passes at most 10 at full resolution; the bound keeps the kernel and the
// working rows of a worker to a few hundred rows.
inline constexpr double kMaxGrain = 100.0;

namespace detail {

// The normalised 1-D Gaussian of standard deviation `grain`, half of it:
// weights[k] is the weight of the taps at -k and +k, for k = 0..radius.
// gain is 1 / sqrt(sum of the squared 2-D weights); since the 2-D weights are
// products of 1-D weights, that sum is (sum of squared 1-D weights)^2.
struct GrainKernel {
  int32_t radius = 0;
  std::vector<float> weights;
  float gain = 1.0f;
};

// For 0 < grain <= kMaxGrain.
GrainKernel MakeGrainKernel(double grain);

// One output value from a blurred deviation (around the level 127): scale
// by the gain, round to nearest (ties to even), add 127, clamp to 0..255. The
// clamp comes first, at the integer bounds -127 and 128, which gives the same
// result as clamping after rounding and keeps the rounding trick in range.
// The result is a whole number 0..255 held in the lane type. A template over
// the lane type (float, or a SIMD vector of floats) so that the scalar form
// and the vector loop of the filter are the same code.
template <typename Lanes>
Lanes GrainLevel(Lanes blurred, float gain) {
  using std::max;
  using std::min;
  // Adding and removing 1.5 * 2^23 rounds to an integer in the current
  // (nearest-even) mode for every |d| < 2^22.
  const Lanes round_bias(12582912.0f);
  Lanes d = blurred * gain;
  d = max(d, Lanes(-127.0f));
  d = min(d, Lanes(128.0f));
  d = (d + round_bias) - round_bias;
  return d + 127.0f;
}

inline uint8_t GrainByte(float blurred, float gain) {
  return static_cast<uint8_t>(static_cast<int32_t>(GrainLevel(blurred, gain)));
}

// How many workers the filter uses when it chooses by itself: the kernels'
// rule (WorkersFor, core/schedule.h) with kGrainMinPixelsPerWorker pixels
// each and bands of at least 2 * radius rows (so the rows a band reads beyond
// its edges stay below its own work and memory). Measured: below about 64K
// pixels a second thread costs more than it saves; the blur does less per
// pixel than a kernel.
inline constexpr int64_t kGrainMinPixelsPerWorker = 65536;
int32_t GrainWorkerCount(int32_t width, int32_t height, int32_t radius, unsigned hardware_threads);

// GrainFilter with an explicit number of row bands, each on its own thread
// (0 = choose with GrainWorkerCount from host::AllowedThreads: the cores the
// process may run on, at most SPECKWELL_THREADS of them).
// The bytes are the same for every count.
SwError GrainFilterWithThreads(const HostInput* in, HostOutput* out, double grain,
                               const int32_t* levels, int32_t depth, Layer8* output,
                               unsigned threads);

// GrainFilterWithThreads with an explicit instruction set (core/isa.h; Plain
// runs the baseline loops); the bytes are the same for every set.
SwError GrainFilterTuned(const HostInput* in, HostOutput* out, double grain, const int32_t* levels,
                         int32_t depth, Layer8* output, unsigned threads, Isa isa);

}  // namespace detail
}  // namespace speckwell::host
