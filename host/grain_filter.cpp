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
// whatever the split, so the bytes do not depend on the thread count. The
// loops over a row are vector code for the processor's instruction set
// (grain_filter_rows.h), which does not change the bytes either.
#include <algorithm>
#include <barrier>
#include <cmath>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "core/isa.h"
#include "core/rows.h"
#include "core/schedule.h"
#include "host/grain_filter_detail.h"
#include "host/grain_filter_rows.h"
#include "host/plugin_host.h"
#include "host/threads.h"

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

// Float rows are padded to whole vectors of the widest set; the values past
// the image's width are computed like the others and never written out.
ptrdiff_t RoundUpToVectors(ptrdiff_t n) {
  return (n + kGrainRowAlign - 1) / kGrainRowAlign * kGrainRowAlign;
}

// Working memory starts on a cache line: the float rows are whole vectors
// long, so every row then starts on a vector boundary and the row loads of
// the vertical pass never straddle two lines.
constexpr std::align_val_t kRowAlignment{64};
struct AlignedDelete {
  void operator()(float* p) const { ::operator delete[](p, kRowAlignment); }
};

// One band of rows [begin, end) and its working memory. A float row holds the
// three channel planes one after another (red, green, blue), each `plane`
// floats long.
struct Band {
  int32_t begin = 0;
  int32_t end = 0;
  int32_t top = 0;     // halo rows above the band: [begin - top, begin)
  int32_t bottom = 0;  // halo rows below the band: [end, end + bottom)
  int32_t ring_rows = 0;
  bool ready = false;  // working memory allocated and halo read
  // One block, left uninitialised (every value is written before it is read):
  // (top + bottom) halo rows, ring_rows rows of the band itself, one row of
  // sums, and three planes of plane + 2 * radius with replicated edges.
  std::unique_ptr<float[], AlignedDelete> memory;
  float* halo = nullptr;
  float* ring = nullptr;
  float* acc = nullptr;
  float* padded = nullptr;
  std::vector<const float*> lo, hi;
};

class BandBlur {
 public:
  BandBlur(Layer8& layer, const GrainKernel& kernel, const GrainRowFunctions& rows)
      : layer_(layer),
        kernel_(kernel),
        rows_(rows),
        width_(layer.width),
        plane_(RoundUpToVectors(layer.width)),
        row_floats_(3 * plane_) {}

  void Place(Band& band, int32_t begin, int32_t end) const {
    const int32_t r = kernel_.radius;
    band.begin = begin;
    band.end = end;
    band.top = std::min(r, begin);
    band.bottom = std::min(r, layer_.height - end);
    band.ring_rows = std::min(2 * r + 1, end - begin);
  }

  // Allocates the band's memory and blurs horizontally the neighbours' rows it
  // will read. Writes nothing to the layer, and must finish for every band
  // before any band runs. Runs on the band's own thread, so that the memory is
  // first touched there; a band that cannot get its memory stays not ready.
  void Prepare(Band& band) const noexcept {
    try {
      const size_t row = static_cast<size_t>(row_floats_);
      const size_t rows = static_cast<size_t>(band.top) + static_cast<size_t>(band.bottom) +
                          static_cast<size_t>(band.ring_rows) + 1;
      const size_t r = static_cast<size_t>(kernel_.radius);
      band.memory.reset(
          new (kRowAlignment) float[rows * row + 3 * (static_cast<size_t>(plane_) + 2 * r)]);
      band.halo = band.memory.get();
      band.ring = band.halo + static_cast<size_t>(band.top + band.bottom) * row;
      band.acc = band.ring + static_cast<size_t>(band.ring_rows) * row;
      band.padded = band.acc + row;
      band.lo.resize(r + 1);
      band.hi.resize(r + 1);
    } catch (const std::bad_alloc&) {
      return;
    } catch (const std::length_error&) {
      return;
    }
    for (int32_t i = 0; i < band.top; ++i)
      HorizontalRow(band, band.begin - band.top + i, HaloRow(band, i));
    for (int32_t i = 0; i < band.bottom; ++i)
      HorizontalRow(band, band.end + i, HaloRow(band, band.top + i));
    band.ready = true;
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
      rows_.accumulate(band.acc, band.lo[0], band.lo.data(), band.hi.data(), kernel_.weights.data(),
                       r, row_floats_);
      WriteRow(band, y);
    }
  }

 private:
  float* HaloRow(Band& band, int32_t index) const {
    return band.halo + static_cast<ptrdiff_t>(index) * row_floats_;
  }

  // The float row of source row s, which lies within [begin - top, end + bottom).
  float* BandRow(Band& band, int32_t s) const {
    if (s < band.begin) return HaloRow(band, s - (band.begin - band.top));
    if (s >= band.end) return HaloRow(band, band.top + (s - band.end));
    return band.ring + static_cast<ptrdiff_t>((s - band.begin) % band.ring_rows) * row_floats_;
  }

  void HorizontalRow(Band& band, int32_t row, float* dst) const {
    const int32_t r = kernel_.radius;
    const ptrdiff_t w = width_;
    const ptrdiff_t stride = plane_ + 2 * static_cast<ptrdiff_t>(r);
    float* red = band.padded + r;
    float* green = red + stride;
    float* blue = green + stride;
    rows_.read_deviations(LayerRow(layer_, row), w, red, green, blue);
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
      rows_.accumulate(dst + c * plane_, p, band.lo.data(), band.hi.data(), kernel_.weights.data(),
                       r, plane_);
    }
  }

  void WriteRow(Band& band, int32_t row) const {
    const float* red = band.acc;
    const float* green = red + plane_;
    const float* blue = green + plane_;
    rows_.write_levels(LayerRow(layer_, row), width_, red, green, blue, kernel_.gain);
  }

  Layer8& layer_;
  const GrainKernel& kernel_;
  const GrainRowFunctions& rows_;
  int32_t width_;
  ptrdiff_t plane_;
  ptrdiff_t row_floats_;
};

// Runs the bands: every band is prepared, then, if all of them are ready,
// every band runs; no band runs before all are prepared. Band 0 is done on the
// calling thread and every other band on a thread of its own, which does both
// steps. A band whose thread cannot be started is done on the calling thread.
// Returns false when some band could not get its memory; the layer is then
// untouched.
bool RunBands(const BandBlur& blur, std::vector<Band>& work) {
  bool all_ready = false;
  std::barrier prepared(static_cast<ptrdiff_t>(work.size()), [&]() noexcept {
    all_ready = std::all_of(work.begin(), work.end(), [](const Band& b) { return b.ready; });
  });
  std::vector<std::thread> threads;
  std::vector<size_t> mine{0};
  threads.reserve(work.size());
  for (size_t i = 1; i < work.size(); ++i) {
    try {
      threads.emplace_back([&blur, &work, &prepared, &all_ready, i] {
        blur.Prepare(work[i]);
        prepared.arrive_and_wait();
        if (all_ready) blur.Run(work[i]);
      });
    } catch (const std::system_error&) {
      mine.push_back(i);
      prepared.arrive_and_drop();  // stands in for the thread that did not start
    }
  }
  for (size_t i : mine) blur.Prepare(work[i]);
  prepared.arrive_and_wait();
  if (all_ready) {
    for (size_t i : mine) blur.Run(work[i]);
  }
  for (std::thread& t : threads) t.join();
  return all_ready;
}

}  // namespace

SW_DECLARE_ISA_ROWS(GrainRowFunctions, GrainRows)

namespace {

// The blur has no one-lane form: plain runs the baseline loops, whose every
// value goes through the operations of the scalar GrainLevel.
constexpr IsaTable<GrainRowFunctions> kGrainRowTable =
    SW_ISA_TABLE(GrainRowFunctions, base::GrainRows, GrainRows);

SwError Blur(Layer8& layer, double grain, unsigned threads, Isa isa) {
  const GrainKernel kernel = MakeGrainKernel(grain);
  int32_t bands =
      threads == 0
          ? GrainWorkerCount(layer.width, layer.height, kernel.radius,
                             unsigned(host::AllowedThreads()))
          : static_cast<int32_t>(std::min<unsigned>(threads, static_cast<unsigned>(layer.height)));
  bands = std::max(bands, 1);

  BandBlur blur(layer, kernel, kGrainRowTable.For(isa));
  std::vector<Band> work(static_cast<size_t>(bands));
  for (int32_t i = 0; i < bands; ++i) {
    const auto split = [&](int32_t k) {
      return static_cast<int32_t>(static_cast<int64_t>(layer.height) * k / bands);
    };
    blur.Place(work[static_cast<size_t>(i)], split(i), split(i + 1));
  }
  return RunBands(blur, work) ? SW_ERR_NONE : kGrainErrNoMemory;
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
  const int64_t max_bands =
      std::max(height, 0) / std::max<int64_t>(2 * static_cast<int64_t>(radius), 1);
  return WorkersFor(pixels, kGrainMinPixelsPerWorker, max_bands, hardware_threads);
}

SwError GrainFilterWithThreads(const HostInput* in, HostOutput* out, double grain,
                               const int32_t* levels, int32_t depth, Layer8* output,
                               unsigned threads) {
  return GrainFilterTuned(in, out, grain, levels, depth, output, threads, Isa::Auto);
}

SwError GrainFilterTuned(const HostInput* in, HostOutput* out, double grain,
                         const int32_t* /*levels*/, int32_t /*depth*/, Layer8* output,
                         unsigned threads, Isa isa) {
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
    ReportProblem(out,
                  "Grain filter: a layer of %d x %d pixels with %d bytes per row is not usable.",
                  static_cast<int>(layer.width), static_cast<int>(layer.height),
                  static_cast<int>(layer.row_bytes));
    return kGrainErrBadLayer;
  }
  // Zero (either sign) is no grain: the image stays exactly as it is.
  if (grain <= 0.0 || layer.width == 0 || layer.height == 0) return SW_ERR_NONE;

  SwError code = kGrainErrNoMemory;
  try {
    code = Blur(*output, grain, threads, isa);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  if (code == kGrainErrNoMemory) {
    ReportProblem(out, "Grain filter: not enough memory for a grain of %g pixels.", grain);
  }
  return code;
}

}  // namespace detail

SwError GrainFilter(const HostInput* in, HostOutput* out, double grain, const int32_t* levels,
                    int32_t depth, Layer8* output) {
  return detail::GrainFilterWithThreads(in, out, grain, levels, depth, output, 0);
}

}  // namespace speckwell::host
