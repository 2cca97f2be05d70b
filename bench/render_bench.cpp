// The render's speed against its limit and a peer, in one run on one machine.
//
// Every kind renders a 3840 x 2160 frame of random pixels with all three
// amounts nonzero, through the internal library and a small host of our own:
// the plain path on one thread, the vector path on baseline instructions on
// one thread, and the fast path (the best the processor has) on one thread and
// on all threads. The limit is a copy of the same frame; the peer is OpenCV's
// 8-bit RGB -> HLS -> RGB round trip, which adds no noise at all. A 64 x 64
// render shows whether small frames stay off the threads, a 1920 x 1080 render
// how well a viewer's frame keeps the threads busy, and N threads that each
// run the same fixed loop of pure arithmetic, with no schedule at all, show
// how far the machine itself scales this run.
//
// Renders on several threads use one set of workers kept for the whole run,
// as an effect keeps its workers between renders. SPECKWELL_THREADS limits
// them as it limits the plug-in.
//
// Rows are named render/<kind>/<path>/threads:<n>, copy/threads:<n>,
// opencv_hls/threads:<n>, render_64x64/<kind>/fast/threads:<n>,
// render_1920x1080/<kind>/fast/threads:<n>, grain_blur/threads:<n> (the
// host's blur alone) and compute/threads:<n>, and report pixels per second as
// items per second; one-thread fast renders also report TSC ticks per pixel.
// After the run a table gives the megapixels per second of every row (the
// median over repetitions), the ratios of the fast path to the plain path, to
// the copy and to OpenCV at equal thread counts, and the targets met or
// missed. It goes to standard output under the console format, and to
// standard error under any other, which leaves the JSON readable.
//
// Every row runs three times, the rows shuffled (each repetition of a row at
// another moment), unless --benchmark_repetitions or
// --benchmark_enable_random_interleaving say otherwise.
//
// --sweep adds rows that time one render of growing size on 1 and 2 (or
// more) threads; they are how the schedule's minimum of pixels per worker was
// chosen, and appear in the table's list of rows only.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

#if SPECKWELL_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#endif

#include "core/schedule.h"
#include "core/workers.h"
#include "frame/effect.h"
#include "host/controls.h"
#include "host/grain_filter_detail.h"
#include "host/plugin_host.h"
#include "host/threads.h"
#include "interface/host_interface.h"
#include "render/driver.h"

namespace speckwell::bench {
namespace {

constexpr int32_t kWidth = 3840;
constexpr int32_t kHeight = 2160;
constexpr int32_t kSmallSide = 64;
constexpr int32_t kHdWidth = 1920;
constexpr int32_t kHdHeight = 1080;

// Every kind, with the name the tool and every host spell it.
struct Kind {
  std::string name;
  int32_t mode;
};
std::vector<Kind> EveryKind() {
  std::vector<Kind> kinds;
  for (int32_t mode = MODE_UNIFORM; mode <= host::kKindCount; ++mode)
    kinds.push_back({std::string(host::KindName(mode)), mode});
  return kinds;
}
const std::vector<Kind> kKinds = EveryKind();

struct Path {
  const char* name;
  Isa isa;
};
constexpr Path kPlain{"plain", Isa::Plain};
constexpr Path kBaseline{"baseline", Isa::Baseline};
constexpr Path kFast{"fast", Isa::Auto};

// The host layer's rule: the cores this run may use, at most SPECKWELL_THREADS.
int32_t ThreadLimit() { return host::ThreadLimit(); }
int32_t AllThreads() { return static_cast<int32_t>(host::AllowedThreads()); }

// The workers every render of the run shares, as an effect's renders do.
WorkerPool* Workers() {
  static WorkerPool* const pool = CreateWorkerPool(AllThreads() - 1);
  return pool;
}

// Ticks of the processor's time-stamp counter, which runs at a constant rate
// (its nominal clock), not the core's cycles; 0 where there is none.
uint64_t Ticks() {
#if defined(__x86_64__)
  return __rdtsc();
#else
  return 0;
#endif
}

// A frame of random pixels, every byte drawn (alpha included), and a separate
// output layer of the same size.
struct Frame {
  int32_t width;
  int32_t height;
  std::vector<Pixel8> input;
  std::vector<Pixel8> output;

  Frame(int32_t w, int32_t h, uint32_t seed)
      : width(w), height(h), input(static_cast<size_t>(w) * h), output(input.size()) {
    std::mt19937 random(seed);
    for (Pixel8& p : input) {
      const uint32_t bits = static_cast<uint32_t>(random());
      std::memcpy(&p, &bits, sizeof p);
    }
  }
  int64_t pixels() const { return static_cast<int64_t>(width) * height; }
  size_t bytes() const { return input.size() * sizeof(Pixel8); }
  Layer8 InputLayer() { return Layer8{input.data(), width * 4, width, height}; }
  Layer8 OutputLayer() { return Layer8{output.data(), width * 4, width, height}; }
};

Frame& LargeFrame() {
  static Frame frame(kWidth, kHeight, 20240611u);
  return frame;
}

Frame& SmallFrame() {
  static Frame frame(kSmallSide, kSmallSide, 7u);
  return frame;
}

Frame& HdFrame() {
  static Frame frame(kHdWidth, kHdHeight, 1080u);
  return frame;
}

// ---------------------------------------------------------------------------
// The host: what a render calls back into. Copying and the Grain function's
// lookup; on one thread the Grain function's blur stays on one thread too.

SwError CopyLayer(void*, const Layer8* src, Layer8* dst, const void*, const void*) {
  const int32_t rows = std::min(src->height, dst->height);
  const size_t row = static_cast<size_t>(std::min(src->width, dst->width)) * sizeof(Pixel8);
  for (int32_t r = 0; r < rows; ++r) {
    std::memcpy(
        reinterpret_cast<char*>(dst->data) + static_cast<ptrdiff_t>(r) * dst->row_bytes,
        reinterpret_cast<const char*>(src->data) + static_cast<ptrdiff_t>(r) * src->row_bytes, row);
  }
  return SW_ERR_NONE;
}

SwError GrainFilterOneThread(const HostInput* in, HostOutput* out, double grain,
                             const int32_t* levels, int32_t depth, Layer8* output) {
  return host::detail::GrainFilterWithThreads(in, out, grain, levels, depth, output, 1);
}

struct BenchHost {
  HostInput in{};
  HostOutput out{};
  SwUtilityCallbacks utils{};
  ParamDef params[PARAM_COUNT]{};
  ParamDef* list[PARAM_COUNT]{};
  bool one_thread = false;

  static SwError Query(void* ref, int32_t, int32_t, int32_t selector, SwGrainFunction* slot) {
    if (selector != SW_GRAIN_FUNCTION_SELECTOR) return host::kHostErrUnknownSelector;
    *slot = static_cast<BenchHost*>(ref)->one_thread ? GrainFilterOneThread : host::GrainFilter;
    return SW_ERR_NONE;
  }

  BenchHost(Frame& frame, int32_t mode, bool single_thread) : one_thread(single_thread) {
    utils.copy_layer = CopyLayer;
    utils.get_callback_address = Query;
    in.instance_ref = this;
    in.utils = &utils;
    in.width = frame.width;
    in.height = frame.height;
    in.downsample_x = SwRatio{1, 1};
    in.downsample_y = SwRatio{1, 1};
    for (int i = 0; i < PARAM_COUNT; ++i) {
      params[i].id = i;
      list[i] = &params[i];
    }
    params[PARAM_INPUT].u.layer = frame.InputLayer();
    params[PARAM_NOISE_TYPE].u.popup.value = mode;
    params[PARAM_HUE].u.fslider.value = 10.0;
    params[PARAM_LIGHTNESS].u.fslider.value = 20.0;
    params[PARAM_SATURATION].u.fslider.value = 30.0;
    params[PARAM_GRAIN_SIZE].u.fixed.value = SW_GRAIN_SIZE_DEFAULT;
    params[PARAM_NOISE_PHASE].u.angle.value = 45 * 65536;
  }
};

void RenderRow(benchmark::State& state, Frame& frame, int32_t mode, Isa isa, int32_t threads) {
  BenchHost host(frame, mode, threads == 1);
  Layer8 output = frame.OutputLayer();
  RenderTuning tuning;
  tuning.threads = threads;
  tuning.isa = isa;
  tuning.thread_limit = AllThreads();
  tuning.workers = Workers();
  const uint64_t start = Ticks();
  for (auto _ : state) {
    const SwError err =
        RenderNoiseTuned(&host.in, &host.out, host.list, SliderKind::Float, &output, tuning);
    if (err != SW_ERR_NONE) {
      state.SkipWithError(("render returned " + std::to_string(err)).c_str());
      break;
    }
    benchmark::ClobberMemory();
  }
  const uint64_t ticks = Ticks() - start;
  state.SetItemsProcessed(state.iterations() * frame.pixels());
  if (threads == 1 && ticks > 0 && state.iterations() > 0) {
    state.counters["tsc_per_pixel"] =
        static_cast<double>(ticks) / (static_cast<double>(state.iterations()) * frame.pixels());
  }
}

// threads 0 splits over the hardware threads through the render's own schedule.
void CopyRow(benchmark::State& state, int32_t threads) {
  Frame& frame = LargeFrame();
  const char* src = reinterpret_cast<const char*>(frame.input.data());
  char* dst = reinterpret_cast<char*>(frame.output.data());
  const size_t row = static_cast<size_t>(frame.width) * sizeof(Pixel8);
  RenderTuning tuning;
  tuning.threads = threads;
  tuning.thread_limit = AllThreads();
  tuning.workers = Workers();
  for (auto _ : state) {
    if (threads == 1) {
      std::memcpy(dst, src, frame.bytes());
    } else {
      RunRows(tuning, frame.height, frame.width, [&](int32_t begin, int32_t end) {
        std::memcpy(dst + begin * row, src + begin * row, static_cast<size_t>(end - begin) * row);
      });
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * frame.pixels());
}

// The host's Grain blur alone, at Grain Size 1, on the render's own noise
// image; part of every Grain row, timed here to tell its share.
void GrainBlurRow(benchmark::State& state, unsigned threads) {
  Frame& frame = LargeFrame();
  BenchHost host(frame, MODE_GRAIN, true);
  Layer8 output = frame.OutputLayer();
  // The noise image the blur gets in a render: render once with a host that
  // refuses the Grain function, which ends the render with the noise image
  // in the output.
  SwUtilityCallbacks refuse{};
  refuse.get_callback_address = [](void*, int32_t, int32_t, int32_t, SwGrainFunction*) -> SwError {
    return host::kHostErrUnknownSelector;
  };
  host.in.utils = &refuse;
  RenderNoiseTuned(&host.in, &host.out, host.list, SliderKind::Float, &output, RenderTuning{});
  const std::vector<Pixel8> noise = frame.output;
  const int32_t levels[3] = SW_GRAIN_LEVELS;
  for (auto _ : state) {
    state.PauseTiming();
    frame.output = noise;
    state.ResumeTiming();
    const SwError err = host::detail::GrainFilterWithThreads(&host.in, &host.out, 1.0, levels,
                                                             SW_GRAIN_DEPTH, &output, threads);
    if (err != SW_ERR_NONE) {
      state.SkipWithError(("grain filter returned " + std::to_string(err)).c_str());
      break;
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * frame.pixels());
}

// Work that touches no memory and needs no schedule: `threads` threads, the
// calling one among them, each run the same fixed loop from start to end. How
// far the machine itself scales this run; a shared machine gives less than N
// times one.
void ComputeLoop() {
  uint32_t x = 1;
  for (int64_t i = 0; i < int64_t{kWidth} * 256; ++i) {
    for (int step = 0; step < 16; ++step) x = x * 1664525u + 1013904223u;
  }
  benchmark::DoNotOptimize(x);
}

void ComputeRow(benchmark::State& state, int32_t threads) {
  for (auto _ : state) {
    std::vector<std::thread> others;
    for (int32_t t = 1; t < threads; ++t) others.emplace_back(ComputeLoop);
    ComputeLoop();
    for (std::thread& t : others) t.join();
  }
  state.SetItemsProcessed(state.iterations() * threads * int64_t{kWidth} * 256);
}

#if SPECKWELL_HAVE_OPENCV
void OpenCvRow(benchmark::State& state, int threads) {
  Frame& frame = LargeFrame();
  cv::Mat rgb(frame.height, frame.width, CV_8UC3);
  for (int32_t r = 0; r < frame.height; ++r) {
    uint8_t* p = rgb.ptr<uint8_t>(r);
    for (int32_t c = 0; c < frame.width; ++c) {
      const Pixel8& px = frame.input[static_cast<size_t>(r) * frame.width + c];
      p[3 * c] = px.red;
      p[3 * c + 1] = px.green;
      p[3 * c + 2] = px.blue;
    }
  }
  cv::Mat hls(rgb.size(), CV_8UC3), back(rgb.size(), CV_8UC3);
  cv::setNumThreads(threads);
  for (auto _ : state) {
    cv::cvtColor(rgb, hls, cv::COLOR_RGB2HLS);
    cv::cvtColor(hls, back, cv::COLOR_HLS2RGB);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * frame.pixels());
}
#endif

std::string Threads(int32_t n) { return "threads:" + std::to_string(n); }

// Names in the order they were registered: the order of the table.
std::vector<std::string>& RowNames() {
  static std::vector<std::string> names;
  return names;
}

template <typename Fn>
benchmark::internal::Benchmark* Row(const std::string& name, Fn&& fn) {
  RowNames().push_back(name);
  // Wall time: the work is spread over threads the library does not see.
  return benchmark::RegisterBenchmark(name.c_str(), std::forward<Fn>(fn))
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
}

void RegisterRows(bool sweep) {
  const int32_t n = AllThreads();
  for (const Kind& kind : kKinds) {
    const std::string base = std::string("render/") + kind.name + "/";
    const int32_t mode = kind.mode;
    auto row = [&](const Path& path, int32_t threads, int32_t named) {
      Row(base + path.name + "/" + Threads(named), [mode, path, threads](benchmark::State& s) {
        RenderRow(s, LargeFrame(), mode, path.isa, threads);
      });
    };
    row(kPlain, 1, 1);
    row(kBaseline, 1, 1);
    row(kFast, 1, 1);
    row(kFast, 0, n);
    Row(std::string("render_1920x1080/") + kind.name + "/fast/" + Threads(n),
        [mode](benchmark::State& s) { RenderRow(s, HdFrame(), mode, Isa::Auto, 0); });
  }
  Row("copy/threads:1", [](benchmark::State& s) { CopyRow(s, 1); });
  Row("copy/" + Threads(n), [](benchmark::State& s) { CopyRow(s, 0); });
  Row("grain_blur/threads:1", [](benchmark::State& s) { GrainBlurRow(s, 1); });
  Row("grain_blur/" + Threads(n), [](benchmark::State& s) { GrainBlurRow(s, 0); });
  Row("compute/threads:1", [](benchmark::State& s) { ComputeRow(s, 1); });
  Row("compute/" + Threads(n), [n](benchmark::State& s) { ComputeRow(s, n); });
#if SPECKWELL_HAVE_OPENCV
  Row("opencv_hls/threads:1", [](benchmark::State& s) { OpenCvRow(s, 1); });
  Row("opencv_hls/" + Threads(n), [n](benchmark::State& s) { OpenCvRow(s, n); });
#endif
  for (const Kind& kind : kKinds) {
    const std::string base = std::string("render_64x64/") + kind.name + "/fast/";
    const int32_t mode = kind.mode;
    for (int32_t threads : {1, 0}) {
      Row(base + Threads(threads == 0 ? n : threads), [mode, threads](benchmark::State& s) {
        RenderRow(s, SmallFrame(), mode, Isa::Auto, threads);
      })->Unit(benchmark::kMicrosecond);
    }
  }
  if (!sweep) return;
  // Square-ish frames from 4K to 512K pixels, on exactly 1, 2 and 4 threads.
  static std::map<int64_t, std::unique_ptr<Frame>> frames;
  for (int32_t side : {64, 96, 128, 181, 256, 362, 512, 724}) {
    auto& frame = frames[side];
    frame = std::make_unique<Frame>(side, side, static_cast<uint32_t>(side));
    Frame* f = frame.get();
    for (const Kind& kind : kKinds) {
      if (kind.mode != MODE_UNIFORM && kind.mode != MODE_SQUARED && kind.mode != MODE_LINEAR)
        continue;
      const int32_t mode = kind.mode;
      for (int32_t threads : {1, 2, 4}) {
        Row(std::string("sweep/") + kind.name + "/pixels:" + std::to_string(f->pixels()) + "/" +
                Threads(threads),
            [f, mode, threads](benchmark::State& s) { RenderRow(s, *f, mode, Isa::Auto, threads); })
            ->Unit(benchmark::kMicrosecond);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Reporting: the library's reporters see the rows under their own names (the
// library would append "/real_time"), and every finished row is kept for the
// table.

class Results {
 public:
  void Add(const std::string& name, double items_per_second) {
    rates_[name].push_back(items_per_second);
  }
  void AddTicks(const std::string& name, double per_pixel) { ticks_[name].push_back(per_pixel); }

  // Median megapixels per second of a row; 0 when the row did not run.
  double Mpix(const std::string& name) const { return Median(rates_, name) / 1e6; }
  // Median TSC ticks per pixel of a one-thread row; 0 when there are none.
  double TicksPerPixel(const std::string& name) const { return Median(ticks_, name); }
  size_t Repetitions(const std::string& name) const {
    const auto it = rates_.find(name);
    return it == rates_.end() ? 0 : it->second.size();
  }

 private:
  using Samples = std::map<std::string, std::vector<double>>;
  static double Median(const Samples& samples, const std::string& name) {
    const auto it = samples.find(name);
    if (it == samples.end() || it->second.empty()) return 0.0;
    std::vector<double> v = it->second;
    std::sort(v.begin(), v.end());
    const size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : 0.5 * (v[m - 1] + v[m]);
  }
  Samples rates_;
  Samples ticks_;
};

class RenamingReporter : public benchmark::BenchmarkReporter {
 public:
  RenamingReporter(benchmark::BenchmarkReporter* inner, Results* results)
      : inner_(inner), results_(results) {}

  bool ReportContext(const Context& context) override {
    // The library points this reporter's streams at the output; the inner one
    // writes there.
    inner_->SetOutputStream(&GetOutputStream());
    inner_->SetErrorStream(&GetErrorStream());
    return inner_->ReportContext(context);
  }

  void ReportRuns(const std::vector<Run>& runs) override {
    std::vector<Run> renamed = runs;
    for (Run& run : renamed) {
      run.run_name.time_type.clear();
      if (results_ == nullptr || run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      const auto it = run.counters.find("items_per_second");
      if (it == run.counters.end()) continue;
      const std::string name = run.benchmark_name();
      results_->Add(name, it->second.value);
      const auto ticks = run.counters.find("tsc_per_pixel");
      if (ticks != run.counters.end()) results_->AddTicks(name, ticks->second.value);
    }
    inner_->ReportRuns(renamed);
  }

  void Finalize() override { inner_->Finalize(); }

 private:
  benchmark::BenchmarkReporter* inner_;
  Results* results_;
};

// The value of --name=value among the arguments, or fallback.
std::string FlagValue(int argc, char** argv, std::string_view name, std::string fallback) {
  const std::string prefix = "--" + std::string(name) + "=";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg.substr(0, prefix.size()) == prefix) fallback = std::string(arg.substr(prefix.size()));
  }
  return fallback;
}

// For --benchmark_out; null for the (deprecated) CSV format, which the library
// then writes itself, with its own names.
std::unique_ptr<benchmark::BenchmarkReporter> MakeFileReporter(const std::string& format) {
  if (format == "console") {
    return std::make_unique<benchmark::ConsoleReporter>(benchmark::ConsoleReporter::OO_None);
  }
  if (format == "json") return std::make_unique<benchmark::JSONReporter>();
  return nullptr;
}

std::string Cell(double value, int precision) {
  if (!(value > 0.0)) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", precision, value);
  return text;
}

double Ratio(double a, double b) { return a > 0.0 && b > 0.0 ? a / b : 0.0; }

void PrintTable(std::ostream& os, const Results& results) {
  const int32_t n = AllThreads();
  const std::string all = Threads(n);
  char line[512];
  os << "\nSpeckwell render, " << kWidth << " x " << kHeight
     << " random pixels, all amounts nonzero, "
     << "Grain Size 1; " << n << " hardware threads; median of each row over its repetitions.\n";
#if SPECKWELL_HAVE_OPENCV
  os << "Peer: OpenCV " << CV_VERSION << " 8-bit RGB -> HLS -> RGB.\n";
#else
  os << "Peer: OpenCV was not found at build time; there are no opencv_hls rows.\n";
#endif
  os << "Fast path: " << IsaName(ActiveIsa()) << " on this processor.\n";
  os << "\nMegapixels per second\n";
  for (const std::string& name : RowNames()) {
    if (results.Repetitions(name) == 0) continue;
    std::snprintf(line, sizeof line, "  %-40s %10s  (%zu runs)\n", name.c_str(),
                  Cell(results.Mpix(name), 1).c_str(), results.Repetitions(name));
    os << line;
  }

  const double copyn = results.Mpix("copy/" + all);
  const double cvn = results.Mpix("opencv_hls/" + all);
  const double compute = Ratio(results.Mpix("compute/" + all), results.Mpix("compute/threads:1"));
  const double uniformn = results.Mpix("render/uniform/fast/" + all);
  os << "\nPer kind (t1 = one thread, tN = " << n
     << " threads; scaling = (fast tN / fast t1) / (compute tN / t1);\n"
     << "ticks/px = time-stamp counter ticks per pixel on one thread: the counter runs at the "
        "nominal clock,\n"
     << "not the core's, and stands in for cycles where perf cannot count)\n";
  std::snprintf(line, sizeof line, "  %-8s %8s %8s %10s %8s %9s %9s %9s %9s %9s\n", "kind",
                "fast t1", "fast tN", "fast/plain", "scaling", "/ocv tN", "/copy tN", "ticks/px",
                "64px tN", "HD tN/4K");
  os << line;
  std::snprintf(line, sizeof line, "  %-8s %8s %8s %10s %8s %9s %9s %9s %9s %9s\n", "", "Mpx/s",
                "Mpx/s", "t1", "", "", "", "t1", "/t1", "per px");
  os << line;
  struct Target {
    std::string what;
    double value;
    double bound;  // met when value >= bound
  };
  std::vector<Target> targets;
  for (const Kind& kind : kKinds) {
    const std::string base = std::string("render/") + kind.name + "/";
    const double plain = results.Mpix(base + "plain/threads:1");
    const double fast1 = results.Mpix(base + "fast/threads:1");
    const double fastn = results.Mpix(base + "fast/" + all);
    const double hd = results.Mpix(std::string("render_1920x1080/") + kind.name + "/fast/" + all);
    const std::string small = std::string("render_64x64/") + kind.name + "/fast/";
    const double small_ratio = Ratio(results.Mpix(small + all), results.Mpix(small + "threads:1"));
    const double speedup = Ratio(fast1, plain);
    const double scaling = Ratio(Ratio(fastn, fast1), compute);
    const double of_ocv = Ratio(fastn, cvn);
    const double of_copy = Ratio(fastn, copyn);
    const double hd_ratio = Ratio(hd, fastn);
    std::snprintf(line, sizeof line, "  %-8s %8s %8s %10s %8s %9s %9s %9s %9s %9s\n",
                  kind.name.c_str(), Cell(fast1, 1).c_str(), Cell(fastn, 1).c_str(),
                  Cell(speedup, 2).c_str(), Cell(scaling, 2).c_str(), Cell(of_ocv, 2).c_str(),
                  Cell(of_copy, 3).c_str(),
                  Cell(results.TicksPerPixel(base + "fast/threads:1"), 1).c_str(),
                  Cell(small_ratio, 2).c_str(), Cell(hd_ratio, 2).c_str());
    os << line;
    const std::string k = kind.name;
    targets.push_back({k + " tN/t1 against the machine's scaling", scaling, 0.9});
    if (kind.mode == MODE_UNIFORM || kind.mode == MODE_SQUARED) {
      targets.push_back({k + " tN against OpenCV's round trip tN", of_ocv, 1.0});
      targets.push_back({k + " tN against the parallel copy", of_copy, 0.25});
    } else {
      targets.push_back({k + " fast/plain t1", speedup, 6.0});
    }
    if (kind.mode == MODE_GRAIN)
      targets.push_back({k + " tN against uniform tN", Ratio(fastn, uniformn), 0.5});
    if (kind.mode == MODE_CUBIC)
      targets.push_back({k + " tN against OpenCV's round trip tN", of_ocv, 0.25});
    // "No slower": within the few percent two runs of the same one-thread
    // render differ by on a shared machine.
    targets.push_back({k + " 64x64 tN/t1 (no slower, 5% noise allowed)", small_ratio, 0.95});
    targets.push_back({k + " 1920x1080 tN per pixel against 4K", hd_ratio, 0.8});
  }
  os << "  copy tN/t1: " << Cell(Ratio(copyn, results.Mpix("copy/threads:1")), 2)
     << "; opencv tN/t1: " << Cell(Ratio(cvn, results.Mpix("opencv_hls/threads:1")), 2)
     << "; compute tN/t1: " << Cell(compute, 2) << " of " << n << " (" << n
     << " threads each running one fixed arithmetic loop, no schedule)\n";
  os << "  worker pool: " << PoolThreads(Workers()) << " threads started"
     << (ThreadLimit() > 0 ? " (SPECKWELL_THREADS=" + std::to_string(ThreadLimit()) + ")"
                           : std::string())
     << "\n";

  os << "\nTargets\n";
  for (const Target& t : targets) {
    std::snprintf(line, sizeof line, "  %-56s %7s  at least %-5s %s\n", t.what.c_str(),
                  Cell(t.value, 2).c_str(), Cell(t.bound, 2).c_str(),
                  t.value <= 0.0       ? "not measured"
                  : t.value >= t.bound ? "met"
                                       : "MISSED");
    os << line;
  }
}

}  // namespace
}  // namespace speckwell::bench

int main(int argc, char** argv) {
  using namespace speckwell::bench;
  // Our own flag first; the library rejects what it does not know.
  bool sweep = false;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (i > 0 && std::string_view(argv[i]) == "--sweep") {
      sweep = true;
    } else {
      args.push_back(argv[i]);
    }
  }
  // Unless told otherwise: three repetitions of every row, run in a shuffled
  // order, so that a busy spell of a shared machine falls on rows of every
  // kind alike instead of on the few that happened to run during it. The
  // table's ratios then compare like with like.
  static char kRepetitions[] = "--benchmark_repetitions=3";
  static char kShuffled[] = "--benchmark_enable_random_interleaving=true";
  const auto given = [&](std::string_view name) {
    return FlagValue(static_cast<int>(args.size()), args.data(), name, "") != "";
  };
  if (!given("benchmark_repetitions")) args.push_back(kRepetitions);
  if (!given("benchmark_enable_random_interleaving")) args.push_back(kShuffled);
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  const std::string format = FlagValue(count, args.data(), "benchmark_format", "console");
  const std::string out_file = FlagValue(count, args.data(), "benchmark_out", "");
  const std::string out_format = FlagValue(count, args.data(), "benchmark_out_format", "json");

  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  // The filter is matched against the library's names, which end in
  // "/real_time" (as --benchmark_list_tests shows them); an end anchor is
  // moved past that so that the names the reports show can be used as they are.
  constexpr std::string_view kTimeSuffix = "(/real_time)?";
  std::string filter = benchmark::GetBenchmarkFilter();
  for (size_t at = filter.find('$'); at != std::string::npos; at = filter.find('$', at)) {
    if (at == 0 || filter[at - 1] != '\\') {
      filter.insert(at, kTimeSuffix);
      at += kTimeSuffix.size();
    }
    ++at;  // past the '$'
  }
  benchmark::SetBenchmarkFilter(filter);
  RegisterRows(sweep);

  Results results;
  RenamingReporter display(benchmark::CreateDefaultDisplayReporter(), &results);
  std::unique_ptr<benchmark::BenchmarkReporter> file_inner;
  std::unique_ptr<RenamingReporter> file;
  if (!out_file.empty()) {
    file_inner = MakeFileReporter(out_format);
    if (file_inner) file = std::make_unique<RenamingReporter>(file_inner.get(), nullptr);
  }
  benchmark::RunSpecifiedBenchmarks(&display, file.get());
  PrintTable(format == "console" ? std::cout : std::cerr, results);
  benchmark::Shutdown();
  return 0;
}
