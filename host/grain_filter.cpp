// The host's grain function: turns the plug-in's noise image into grain of a
// given size. A separable Gaussian blur of the red, green and blue deviations
// from 127, rescaled so that independent noise keeps its standard deviation.
//
// Work is split into bands of rows, one per thread. Each band blurs its rows
// horizontally into a small ring of float rows as the vertical window reaches
// them, then blurs vertically and writes its rows back in place. The rows a
// band reads beyond its own edges belong to its neighbours, who overwrite them,
// so they are blurred horizontally into a private halo first, before any band
// writes. Every value goes through the same operations in the same order
// whatever the split, so the bytes do not depend on the thread count.
#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <experimental/simd>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "host/grain_filter_detail.h"
#include "host/plugin_host.h"

namespace speckwell::host {
namespace detail {
namespace {

[[gnu::format(printf, 2, 3)]] void ReportProblem(HostOutput* out, const char* format, ...) {
  if (out == nullptr) return;
  va_list args;
  va_start(args, format);
  std::vsnprintf(out->message, sizeof out->message, format, args);
  va_end(args);
  out->out_flags |= SW_OUT_FLAG_SHOW_MESSAGE;
}

Pixel8* RowPointer(const Layer8& layer, int32_t row) {
  return reinterpret_cast<Pixel8*>(reinterpret_cast<char*>(layer.data) +
                                   static_cast<ptrdiff_t>(row) * layer.row_bytes);
}

namespace stdx = std::experimental;
using FloatLanes = stdx::native_simd<float>;
using IntLanes = stdx::rebind_simd_t<int32_t, FloatLanes>;
constexpr ptrdiff_t kLanes = static_cast<ptrdiff_t>(FloatLanes::size());

// Float rows are padded to whole vectors; the values past the image's width
// are computed like the others and never written out.
ptrdiff_t RoundUpToLanes(ptrdiff_t n) { return (n + kLanes - 1) / kLanes * kLanes; }

// acc[i] = w[0] * center[i] + w[1] * (lo[1][i] + hi[1][i]) + ... + w[r] * (lo[r][i] + hi[r][i]),
// summed left to right, for i in [0, count), count a whole number of vectors.
// The one blur step of both passes: horizontally the taps are shifted views of
// one padded row, vertically they are whole rows. Each lane sees exactly this
// order of operations, so a value does not depend on where it falls in a vector.
void AccumulateTaps(float* acc, const float* center, const float* const* lo,
                    const float* const* hi, const float* weights, int32_t radius,
                    ptrdiff_t count) {
  const FloatLanes w0(weights[0]);
  for (ptrdiff_t i = 0; i < count; i += kLanes) {
    FloatLanes sum = w0 * FloatLanes(center + i, stdx::element_aligned);
    for (int32_t k = 1; k <= radius; ++k) {
      const FloatLanes a(lo[k] + i, stdx::element_aligned);
      const FloatLanes b(hi[k] + i, stdx::element_aligned);
      sum = sum + FloatLanes(weights[k]) * (a + b);
    }
    sum.copy_to(acc + i, stdx::element_aligned);
  }
}

// One band of rows [begin, end) and its working memory. A float row holds the
// three channel planes one after another (red, green, blue), each `plane`
// floats long.
struct Band {
  int32_t begin = 0;
  int32_t end = 0;
  int32_t top = 0;     // halo rows above the band: [begin - top, begin)
  int32_t bottom = 0;  // halo rows below the band: [end, end + bottom)
  int32_t ring_rows = 0;
  std::vector<float> halo;     // (top + bottom) float rows
  std::vector<float> ring;     // ring_rows float rows of the band itself
  std::vector<float> padded;   // three planes of plane + 2 * radius, edges replicated
  std::vector<float> acc;      // one float row
  std::vector<uint8_t> bytes;  // one row of finished bytes, planar
  std::vector<const float*> lo, hi;
};

class BandBlur {
 public:
  BandBlur(const Layer8& layer, const GrainKernel& kernel)
      : layer_(layer),
        kernel_(kernel),
        width_(layer.width),
        plane_(RoundUpToLanes(layer.width)),
        row_floats_(3 * plane_) {}

  // Allocates everything before any thread starts; throws std::bad_alloc or
  // std::length_error.
  void Prepare(Band& band, int32_t begin, int32_t end) const {
    const int32_t r = kernel_.radius;
    const size_t row = static_cast<size_t>(row_floats_);
    band.begin = begin;
    band.end = end;
    band.top = std::min(r, begin);
    band.bottom = std::min(r, layer_.height - end);
    band.ring_rows = std::min(2 * r + 1, end - begin);
    band.halo.resize(static_cast<size_t>(band.top + band.bottom) * row);
    band.ring.resize(static_cast<size_t>(band.ring_rows) * row);
    band.padded.resize(3 * (static_cast<size_t>(plane_) + 2 * static_cast<size_t>(r)));
    band.acc.resize(row);
    band.bytes.resize(row);
    band.lo.resize(static_cast<size_t>(r) + 1);
    band.hi.resize(static_cast<size_t>(r) + 1);
  }

  // Blurs horizontally the neighbours' rows the band will read; must finish
  // for every band before any band writes.
  void ReadHalo(Band& band) const {
    for (int32_t i = 0; i < band.top; ++i) HorizontalRow(band, band.begin - band.top + i, HaloRow(band, i));
    for (int32_t i = 0; i < band.bottom; ++i) HorizontalRow(band, band.end + i, HaloRow(band, band.top + i));
  }

  void Run(Band& band) const {
    const int32_t r = kernel_.radius;
    const int32_t last = layer_.height - 1;
    int32_t next = band.begin;  // next row of the band to blur horizontally
    for (int32_t y = band.begin; y < band.end; ++y) {
      // A row is read before the band writes it: row s enters the ring at
      // output row max(begin, s - r), and only rows above that are written.
      const int32_t needed = std::min(y + r, band.end - 1);
      for (; next <= needed; ++next) HorizontalRow(band, next, BandRow(band, next));
      for (int32_t k = 0; k <= r; ++k) {
        band.lo[static_cast<size_t>(k)] = BandRow(band, std::max(y - k, 0));
        band.hi[static_cast<size_t>(k)] = BandRow(band, std::min(y + k, last));
      }
      AccumulateTaps(band.acc.data(), band.lo[0], band.lo.data(), band.hi.data(),
                     kernel_.weights.data(), r, row_floats_);
      WriteRow(band, y);
    }
  }

 private:
  float* HaloRow(Band& band, int32_t index) const {
    return band.halo.data() + static_cast<ptrdiff_t>(index) * row_floats_;
  }

  // The float row of source row s, which lies within [begin - top, end + bottom).
  float* BandRow(Band& band, int32_t s) const {
    if (s < band.begin) return HaloRow(band, s - (band.begin - band.top));
    if (s >= band.end) return HaloRow(band, band.top + (s - band.end));
    return band.ring.data() + static_cast<ptrdiff_t>((s - band.begin) % band.ring_rows) * row_floats_;
  }

  void HorizontalRow(Band& band, int32_t row, float* dst) const {
    const int32_t r = kernel_.radius;
    const ptrdiff_t w = width_;
    const ptrdiff_t stride = plane_ + 2 * static_cast<ptrdiff_t>(r);
    const Pixel8* src = RowPointer(layer_, row);
    float* red = band.padded.data() + r;
    float* green = red + stride;
    float* blue = green + stride;
    for (ptrdiff_t x = 0; x < w; ++x) {
      red[x] = static_cast<float>(src[x].red) - 127.0f;
      green[x] = static_cast<float>(src[x].green) - 127.0f;
      blue[x] = static_cast<float>(src[x].blue) - 127.0f;
    }
    float* planes[3] = {red, green, blue};
    for (int c = 0; c < 3; ++c) {
      float* p = planes[c];
      // Replicate the edges: r values before the row, and after it up to the
      // last value a padded vector reads.
      for (int32_t i = 1; i <= r; ++i) p[-i] = p[0];
      for (ptrdiff_t x = w; x < plane_ + r; ++x) p[x] = p[w - 1];
      for (int32_t k = 0; k <= r; ++k) {
        band.lo[static_cast<size_t>(k)] = p - k;
        band.hi[static_cast<size_t>(k)] = p + k;
      }
      AccumulateTaps(dst + c * plane_, p, band.lo.data(), band.hi.data(), kernel_.weights.data(),
                     r, plane_);
    }
  }

  void WriteRow(Band& band, int32_t row) const {
    const float gain = kernel_.gain;
    const float* acc = band.acc.data();
    uint8_t* bytes = band.bytes.data();
    for (ptrdiff_t i = 0; i < row_floats_; i += kLanes) {
      const FloatLanes level = GrainLevel(FloatLanes(acc + i, stdx::element_aligned), gain);
      stdx::static_simd_cast<IntLanes>(level).copy_to(bytes + i, stdx::element_aligned);
    }
    const ptrdiff_t w = width_;
    const uint8_t* red = bytes;
    const uint8_t* green = bytes + plane_;
    const uint8_t* blue = bytes + 2 * plane_;
    Pixel8* dst = RowPointer(layer_, row);
    for (ptrdiff_t x = 0; x < w; ++x) {  // alpha stays as it is
      dst[x].red = red[x];
      dst[x].green = green[x];
      dst[x].blue = blue[x];
    }
  }

  const Layer8& layer_;
  const GrainKernel& kernel_;
  int32_t width_;
  ptrdiff_t plane_;
  ptrdiff_t row_floats_;
};

// Runs job(0) .. job(count - 1), job(0) on the calling thread and the others
// on threads of their own; a job whose thread cannot be started runs on the
// calling thread. Jobs must not throw.
template <typename Job>
void RunJobs(size_t count, const Job& job) {
  std::vector<std::thread> threads;
  std::vector<size_t> inline_jobs;
  threads.reserve(count);
  for (size_t i = 1; i < count; ++i) {
    try {
      threads.emplace_back([&job, i] { job(i); });
    } catch (const std::system_error&) {
      inline_jobs.push_back(i);
    }
  }
  job(0);
  for (size_t i : inline_jobs) job(i);
  for (std::thread& t : threads) t.join();
}

SwError Blur(Layer8& layer, double grain, unsigned threads) {
  const GrainKernel kernel = MakeGrainKernel(grain);
  int32_t bands = threads == 0
                      ? GrainWorkerCount(layer.width, layer.height, kernel.radius,
                                         std::thread::hardware_concurrency())
                      : static_cast<int32_t>(std::min<unsigned>(threads, static_cast<unsigned>(layer.height)));
  bands = std::max(bands, 1);

  BandBlur blur(layer, kernel);
  std::vector<Band> work(static_cast<size_t>(bands));
  for (int32_t i = 0; i < bands; ++i) {
    const auto split = [&](int32_t k) {
      return static_cast<int32_t>(static_cast<int64_t>(layer.height) * k / bands);
    };
    blur.Prepare(work[static_cast<size_t>(i)], split(i), split(i + 1));
  }
  if (bands > 1) RunJobs(work.size(), [&](size_t i) { blur.ReadHalo(work[i]); });
  RunJobs(work.size(), [&](size_t i) { blur.Run(work[i]); });
  return SW_ERR_NONE;
}

}  // namespace

GrainKernel MakeGrainKernel(double grain) {
  GrainKernel kernel;
  kernel.radius = static_cast<int32_t>(std::ceil(3.0 * grain));
  const size_t taps = static_cast<size_t>(kernel.radius) + 1;
  std::vector<double> e(taps);
  double sum = 0.0;
  for (size_t k = 0; k < taps; ++k) {
    // k / grain rather than k^2 / grain^2: stays defined for the tiniest grain.
    const double t = static_cast<double>(k) / grain;
    e[k] = std::exp(-0.5 * t * t);
    sum += k == 0 ? e[k] : 2.0 * e[k];
  }
  kernel.weights.resize(taps);
  double squares = 0.0;
  for (size_t k = 0; k < taps; ++k) {
    const float w = static_cast<float>(e[k] / sum);
    kernel.weights[k] = w;
    const double w2 = static_cast<double>(w) * static_cast<double>(w);
    squares += k == 0 ? w2 : 2.0 * w2;
  }
  // 1 / sqrt(squares^2) is 1 / squares.
  kernel.gain = static_cast<float>(1.0 / squares);
  return kernel;
}

int32_t GrainWorkerCount(int32_t width, int32_t height, int32_t radius, unsigned hardware_threads) {
  const int64_t pixels = static_cast<int64_t>(std::max(width, 0)) * std::max(height, 0);
  int64_t workers = std::max<int64_t>(hardware_threads, 1);
  workers = std::min(workers, pixels / kMinPixelsPerWorker);
  workers = std::min<int64_t>(workers, height / std::max<int64_t>(2 * static_cast<int64_t>(radius), 1));
  return static_cast<int32_t>(std::max<int64_t>(workers, 1));
}

SwError GrainFilterWithThreads(const HostInput* in, HostOutput* out, double grain,
                               const int32_t* /*levels*/, int32_t /*depth*/, Layer8* output,
                               unsigned threads) {
  // The three levels and the depth value describe the noise image's encoding
  // to hosts that need it; this filter works on the bytes around 127 and
  // reads neither.
  if (in == nullptr) {
    ReportProblem(out, "Grain filter: no host input record.");
    return kGrainErrNoInput;
  }
  if (output == nullptr) {
    ReportProblem(out, "Grain filter: no output layer.");
    return kGrainErrNoLayer;
  }
  if (output->data == nullptr) {
    ReportProblem(out, "Grain filter: the output layer has no pixels.");
    return kGrainErrNoLayer;
  }
  if (!std::isfinite(grain) || grain < 0.0 || grain > kMaxGrain) {
    ReportProblem(out, "Grain filter: grain %g is not usable (0 to %g pixels).", grain, kMaxGrain);
    return kGrainErrBadGrain;
  }
  const Layer8& layer = *output;
  if (layer.width < 0 || layer.height < 0 ||
      std::abs(static_cast<int64_t>(layer.row_bytes)) <
          static_cast<int64_t>(layer.width) * static_cast<int64_t>(sizeof(Pixel8))) {
    ReportProblem(out, "Grain filter: a layer of %d x %d pixels with %d bytes per row is not usable.",
                  static_cast<int>(layer.width), static_cast<int>(layer.height),
                  static_cast<int>(layer.row_bytes));
    return kGrainErrBadLayer;
  }
  // Zero (either sign) is no grain: the image stays exactly as it is.
  if (grain <= 0.0 || layer.width == 0 || layer.height == 0) return SW_ERR_NONE;

  try {
    return Blur(*output, grain, threads);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  ReportProblem(out, "Grain filter: not enough memory for a grain of %g pixels.", grain);
  return kGrainErrNoMemory;
}

}  // namespace detail

SwError GrainFilter(const HostInput* in, HostOutput* out, double grain, const int32_t* levels,
                    int32_t depth, Layer8* output) {
  return detail::GrainFilterWithThreads(in, out, grain, levels, depth, output, 0);
}

}  // namespace speckwell::host
