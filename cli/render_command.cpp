#include "cli/render_command.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>

#include "core/threads.h"
#include "host/controls.h"
#include "host/threads.h"
#include "plates/atomic_write.h"
#include "plates/errors.h"
#include "plates/frame8_io.h"
#include "plates/image_io.h"
#include "plates/memory_budget.h"
#include "plates/messages.h"
#include "plates/plate.h"
#include "plates/sample_image.h"
#include "tool/frame_list.h"
#include "tool/output_sink.h"
#include "tool/progress.h"
#include "tool/render_engine.h"
#include "tool/sequence.h"
#include "tool/value_checks.h"

namespace fs = std::filesystem;

namespace speckwell::cli {
namespace {

// What the plug-in reads for its threads per frame.

using host::kMaxGrainSize;
using host::kMaxPercent;

host::HostFaults ParseHostFaults(const std::vector<std::string>& specs) {
  host::HostFaults faults;
  for (const std::string& fault : specs) {
    const size_t eq = fault.find('=');
    const std::string name = fault.substr(0, eq);
    int32_t code = 0;
    if (eq != std::string::npos) {
      const char* begin = fault.data() + eq + 1;
      const char* end = fault.data() + fault.size();
      auto [stop, ec] = std::from_chars(begin, end, code);
      if (ec != std::errc() || stop != end)
        throw plates::UsageError("--host-fault: bad code in " + plates::Quoted(fault));
    }
    if (name == "strings") {
      faults.load_strings_code = code;
    } else if (name == "copy") {
      faults.copy_layer_code = code;
    } else if (name == "query") {
      faults.callback_query_code = code;
    } else if (name == "grain") {
      faults.grain_function_code = code;
    } else if (name == "params") {
      faults.add_param_fail_at = 0;
      faults.add_param_code = code;
    } else if (name == "null-handle") {
      faults.new_handle_returns_null = true;
    } else if (name == "no-suites") {
      faults.no_suite_services = true;
    } else {
      throw plates::UsageError("--host-fault: unknown fault " + plates::Quoted(name));
    }
  }
  return faults;
}

// ---- plan: everything decided once for the whole run ----

struct Plan {
  tool::RenderSettings settings;  // controls.phase filled per frame
  double phase = 0.0;
  double phase_step = 0.0;
  int32_t phase_frame = 0;
  std::optional<int32_t> first_frame;  // of the list, for the phase's message
  plates::PlateOptions plate;
  plates::FormatPolicy formats;
  plates::RoadOutput road;   // which inputs take the 8-bit road
  double memory_budget = 0;  // bytes for all frames in flight
};

Plan MakePlan(const RenderOptions& o) {
  Plan plan;
  plan.settings = tool::CheckRenderValues(o.values, tool::ValueNames::kOptions);
  if (!std::isfinite(o.phase_step))
    throw plates::UsageError("--phase-step: " + tool::FormatNumber(o.phase_step) + " is not a number of degrees");
  // Without the whole frame, a tile's coherent noise would be laid out for a
  // frame of the tile's own size.
  if (plan.settings.tile && !plan.settings.frame_size) {
    throw plates::UsageError("--tile: needs --frame-size, the W,H of the whole frame the tile is part of");
  }
  plan.phase = o.values.phase;
  plan.phase_step = o.phase_step;
  plan.phase_frame = o.phase_frame;
  if (o.fps < 1 || o.fps > 100)
    throw plates::UsageError("--fps: " + std::to_string(o.fps) + " is out of range 1 to 100");
  if (o.jobs < 0) throw plates::UsageError("--jobs: " + std::to_string(o.jobs) + " is below 0");
  if (o.threads < 0) throw plates::UsageError("--threads: " + std::to_string(o.threads) + " is below 0");
  plan.plate = plates::ParsePlateOptions(o.colorspace, o.depth, o.layer, o.quality, o.compression);
  for (const std::string& name : o.allow_formats) plates::CheckFormatName(name, "--allow-format");
  plan.formats.allowed = o.allow_formats;
  plan.road = plates::RoadOutputFor(o.output, plan.plate, plan.settings.proxy.has_value());
  plan.memory_budget =
      o.max_memory.empty() ? plates::DefaultMemoryBudget() : plates::ParseByteSize(o.max_memory, "--max-memory");
  return plan;
}

// The phase of frame `frame` (none for a still), in 16.16 degrees.
int32_t PhaseOf(const Plan& plan, std::optional<int32_t> frame) {
  if (!frame) return *host::NearestFixed16(plan.phase);
  // Only the frame's number counts, never its place in the list: the
  // difference is exact in double, the product and the sum round once each.
  const double degrees =
      plan.phase + double(int64_t(*frame) - plan.phase_frame) * plan.phase_step;
  const auto value = host::NearestFixed16(degrees);
  if (!value) {
    std::string hint;
    if (plan.first_frame && *plan.first_frame != plan.phase_frame) {
      hint = "; --phase-frame " + std::to_string(*plan.first_frame) +
             " counts the steps from the first frame";
    }
    throw plates::UsageError(
        "--phase-step: frame " + std::to_string(*frame) + " would get the phase " +
        tool::FormatNumber(degrees) +
        " degrees, outside what the Noise Phase control holds (" +
        std::string(host::kPhaseRangeText) + ")" + hint);
  }
  return *value;
}

// What the plug-in is handed for one input: the frame it belongs to and, for
// a proxy, the reduced plate (otherwise the input itself is the layer).
struct Prepared {
  host::FrameGeometry geometry;
  std::optional<plates::Plate> reduced;
};

Prepared Prepare(const Plan& plan, const plates::Plate& input) {
  const tool::LayerPlacement placed =
      PlaceLayer(plan.settings, input.pixels().spec().width, input.pixels().spec().height,
                 PlateGeometry(input), tool::ValueNames::kOptions);
  Prepared prepared;
  prepared.geometry = placed.geometry;
  if (placed.reduced) {
    prepared.reduced = plates::ResizePlate(input, placed.reduced->first, placed.reduced->second);
  }
  return prepared;
}

// ---- frames in flight ----

// The size of what is written for an input of this size.
std::pair<int64_t, int64_t> OutputSize(const Plan& plan, int64_t width, int64_t height) {
  if (!plan.settings.proxy) return {width, height};
  return {width * plan.settings.proxy->first / plan.settings.proxy->second,
          height * plan.settings.proxy->first / plan.settings.proxy->second};
}

// Frames in flight and the threads each frame renders with.
struct Workers {
  int frames = 1;
  int threads = 1;
};

// How many frames render at once: --jobs, or as many as there are cores and
// the memory budget holds frames of the first input's size; each frame gets
// --threads, or the cores the frames in flight leave. Also checks, from that
// size, what the output format and a GIF's frames will need. SPECKWELL_THREADS
// caps the threads a frame gets unless --threads is given.
Workers FramesInFlight(const RenderOptions& o, const Plan& plan, const tool::FrameList& frames,
                       const std::optional<plates::ImageHeader>& header) {
  const int cores = host::UsableCores();
  Workers workers;
  workers.frames = tool::WorkerCount(o.jobs > 0 ? o.jobs : cores, frames.count());
  double need = 0;
  bool memory_bound = false;
  if (header) {
    need = plates::FrameBytes(*header, plates::RoadFor(header->road, plan.road));
    const int64_t fit = int64_t(std::min(plan.memory_budget / need, 1e9));
    if (fit < workers.frames) {
      if (o.jobs > 0) {
        plates::Notice("--jobs: " + std::to_string(workers.frames) + " frames of " +
               tool::SizeText(header->width, header->height) + " at once need " +
               plates::ByteText(need * workers.frames) + ", more than the memory budget of " +
               plates::ByteText(plan.memory_budget) + " (--max-memory); rendering " +
               std::to_string(std::max<int64_t>(fit, 1)) + " at a time");
      }
      memory_bound = o.jobs == 0;
      workers.frames = int(std::max<int64_t>(fit, 1));
    }
    const auto [out_w, out_h] = OutputSize(plan, header->width, header->height);
    plates::CheckEncoderLimits(frames.OutputPath(frames.frame(0)), out_w, out_h);
    if (frames.gif()) {
      const double kept = double(frames.count()) * double(out_w) * double(out_h) * 4.0;
      if (kept + need * workers.frames > plan.memory_budget) {
        throw plates::ToolError("-o: " + plates::Quoted(o.output) + ": " + std::to_string(frames.count()) +
                        " GIF frames of " + tool::SizeText(out_w, out_h) + " need " +
                        plates::ByteText(kept + need * workers.frames) +
                        ", more than the memory budget of " + plates::ByteText(plan.memory_budget) +
                        " (--max-memory)");
      }
    }
  }
  if (const auto refused = host::RefusedThreadLimit(); refused && o.threads == 0) {
    plates::Notice(std::string(kThreadsVariable) + "=" + plates::Quoted(*refused) +
           " is not a whole number of threads; ignored");
  }
  const int32_t limit = host::ThreadLimit();
  workers.threads = o.threads > 0 ? o.threads : std::max(1, cores / workers.frames);
  if (o.threads == 0 && limit > 0) workers.threads = std::min(workers.threads, int(limit));
  if (memory_bound) {
    plates::Notice(std::to_string(workers.frames) + (workers.frames == 1 ? " frame" : " frames") +
           " at once, " +
           std::to_string(workers.threads) + " threads each: a " +
           tool::SizeText(header->width, header->height) + " frame needs " + plates::ByteText(need) +
           " and the memory budget is " + plates::ByteText(plan.memory_budget) + " (--max-memory)");
  }
  return workers;
}

}  // namespace

CLI::App* AddRenderCommand(CLI::App& app, RenderOptions& o) {
  CLI::App* cmd =
      app.add_subcommand(kRenderName, "Render an image or a frame sequence through the plug-in");
  cmd->add_option("-i,--input", o.input,
                  "Input image, or a sequence pattern (shot.####.exr, shot.%04d.exr); "
                  "omitted: the built-in sample");
  cmd->add_option("-o,--output", o.output,
                  "Output image, sequence pattern, or an animated .gif with --frames; its folder "
                  "must exist")
      ->required();
  cmd->add_option("--noise", o.values.noise,
                  "Kind: uniform, squared, grain, linear, smooth, cubic, coarse, or 1 to 7")
      ->capture_default_str();
  cmd->add_option("--hue", o.values.hue,
                  "Hue amount in percent, 0 to 1000 (100 = full slider)")
      ->capture_default_str();
  cmd->add_option("--lightness", o.values.lightness, "Lightness amount in percent, 0 to 1000")
      ->capture_default_str();
  cmd->add_option("--saturation", o.values.saturation,
                  "Saturation amount in percent, 0 to 1000")
      ->capture_default_str();
  cmd->add_option("--variant", o.values.variant,
                  "float (\"ZOLT Speckwell2\", percent sliders) or fixed (\"ZOLT Speckwell\", "
                  "16.16 sliders)")
      ->capture_default_str();
  cmd->add_option("--grain-size", o.values.grain_size,
                  "Grain Size, 0 to 10; used by the kinds from grain on (a note says when the "
                  "kind does not use it)")
      ->capture_default_str()
      ->each([&o](const std::string&) { o.grain_size_given = true; });
  cmd->add_option("--phase", o.values.phase, "Noise Phase in degrees")->capture_default_str();
  cmd->add_option("--phase-step", o.phase_step,
                  "Degrees added per frame: frame k gets --phase + (k - --phase-frame) x "
                  "--phase-step")
      ->capture_default_str();
  cmd->add_option("--phase-frame", o.phase_frame,
                  "The frame that gets --phase itself, e.g. a shot's first frame 1001, so that "
                  "any chunk of the shot renders the shot's frames")
      ->capture_default_str();
  cmd->add_option("--frames", o.frames,
                  "Frames, comma-separated items N, A-B or A-BxS (every S-th): 1-48x2, "
                  "1,5,10-20, 10-1 (descending), -5-5; each frame once. Default for an input "
                  "pattern: the frames found on disk; for a movie: all its frames, from 0");
  cmd->add_option("--missing", o.missing,
                  "A frame whose input file does not exist: error, skip (leave it out) or hold "
                  "(render the nearest earlier input frame with this frame's phase)")
      ->capture_default_str()
      ->check(CLI::IsMember({"error", "skip", "hold"}));
  cmd->add_option("--tile", o.values.tile,
                  "The input is a tile whose top-left pixel is column X, row Y of the frame "
                  "(needs --frame-size)");
  cmd->add_option("--frame-size", o.values.frame_size,
                  "W,H of the whole frame (default: the input's size)");
  cmd->add_option("--proxy", o.values.proxy,
                  "Render a reduced preview at N/D of the size, e.g. 1/2");
  cmd->add_flag("--skip-existing", o.skip_existing,
                "Leave output frames that are finished; anything else at an output's name "
                "(empty, damaged, another format, a link, a pipe) is rendered again");
  cmd->add_option("-j,--jobs", o.jobs,
                  "Frames in flight (0 = one per core, as many as the memory budget holds; "
                  "$SPECKWELL_MEMORY_AVAILABLE=BYTES overrides the memory the machine has)")
      ->capture_default_str();
  cmd->add_option("--threads", o.threads,
                  "Threads per frame (0 = the cores the frames in flight leave, at least 1, "
                  "unless $SPECKWELL_THREADS is set)")
      ->capture_default_str();
  cmd->add_option("--fps", o.fps, "Frames per second of an animated GIF, 1 to 100")
      ->capture_default_str();
  cmd->add_option("--colorspace", o.colorspace,
                  "Encoding of the input's colour: auto (half and float are linear), linear, "
                  "srgb, or raw (as stored, alpha not divided out). The output keeps the values "
                  "in this encoding, unconverted, labelled as such; a note says when its format "
                  "is read in the other (EXR and HDR as linear, 8 and 16 bits as sRGB)")
      ->capture_default_str();
  cmd->add_option("--depth", o.depth,
                  "Pixel type of the output: 8, 16, half or float, one the format holds (default: "
                  "the input's, or the nearest the format holds)");
  cmd->add_option("--layer", o.layer,
                  "Apply the effect to this layer's R, G, B (e.g. diffuse for diffuse.R); "
                  "default: R, G, B of the first part");
  cmd->add_option("--quality", o.quality,
                  "Quality of a lossy encoder (JPEG, WebP, TIFF's jpeg, EXR's dwaa and dwab), 1 "
                  "to 100 (default: the format's)");
  cmd->add_option("--compression", o.compression,
                  "Compression of the output, one of its format's, e.g. zip, piz, dwaa:45, lzw "
                  "(default: the input's, if the format has it)");
  cmd->add_option("--max-memory", o.max_memory,
                  "Memory for the frames in flight, e.g. 4G (default: half of what is available)");
  cmd->add_option("--allow-format", o.allow_formats,
                  "Also read and write this image format (e.g. sgi, iff, dds); repeatable");
  // Makes our host fail on purpose, to show how the tool reports plug-in errors.
  cmd->add_option("--host-fault", o.host_faults, "")->group("");
  return cmd;
}

namespace {

// ---- frame list and checks: everything before the first pixel ----

// What the checks leave for the per-frame job.
struct Checked {
  Plan plan;
  tool::FrameList frames;
  plates::ReadLimits limits;
  Workers workers;
  bool nothing_to_do = false;
};

void NoteRenderedAgain(const std::string& output, const std::string& why) {
  plates::Notice("--skip-existing: " + plates::Quoted(output) + " " + why + "; rendering it again");
}

// The frames of a movie input named without --frames (0: none, or not a
// movie); an input that is not a file is left to the frame list.
int32_t MovieFramesWithoutList(const RenderOptions& o, const Plan& plan) {
  std::error_code ec;
  if (!o.frames.empty() || o.input.empty() || !fs::is_regular_file(o.input, ec)) return 0;
  return plates::CountMovieFrames(o.input, "-i",
                                  plates::ReadLimits{plan.formats, plan.memory_budget, plan.road});
}

Checked CheckBeforePixels(const RenderOptions& o) {
  Plan checked_plan = MakePlan(o);
  const int32_t movie_frames = MovieFramesWithoutList(o, checked_plan);
  Checked c{std::move(checked_plan),
            tool::FrameList(o.input, o.output, o.frames, tool::ParseMissingFrames(o.missing), movie_frames),
            {}, {}, false};
  Plan& plan = c.plan;
  tool::FrameList& frames = c.frames;
  ParseHostFaults(o.host_faults);
  const std::string first_output = frames.OutputPath(frames.frame(0));
  plates::CheckWritableFormat(first_output, "-o", plan.formats);
  plates::CheckWriteOptions(first_output, plan.plate);
  if (frames.gif() && plan.plate.quality > 0) {
    plates::Notice("--quality: GIF files are written losslessly; the quality is not used");
  }
  if (frames.frames()) {
    // The phase is linear in the frame number: the ends of the list are its extremes.
    plan.first_frame = frames.frames()->low();
    PhaseOf(plan, frames.frames()->low());
    PhaseOf(plan, frames.frames()->high());
  }
  std::error_code ec;
  // Until the frames in flight are known, the whole budget is one frame's.
  c.limits = plates::ReadLimits{plan.formats, plan.memory_budget, plan.road};
  if (frames.gif() && o.skip_existing) {
    std::string why;
    if (tool::OutputIsDone(o.output, c.limits, &why)) {
      c.nothing_to_do = true;
      return c;
    }
    if (!why.empty()) NoteRenderedAgain(o.output, why);
  }
  frames.Check(o.skip_existing, c.limits);

  // The first input's header sizes the frames in flight: as many as the
  // budget holds.
  std::optional<plates::ImageHeader> header;
  if (frames.sample()) {
    const host::Image8 sample = plates::MakeSampleImage();
    header = plates::ImageHeader{sample.width, sample.height, 4, 1, 0, 1, "png", {}};
  } else if (!frames.input_sequence()) {
    header = plates::OpenImage(o.input, "-i", c.limits).header;
  } else if (const std::string in = frames.InputPath(frames.SourceFrame(*frames.frame(0)));
             fs::exists(in, ec)) {
    header = plates::OpenImage(in, "-i", c.limits).header;
  }
  c.workers = FramesInFlight(o, plan, frames, header);
  c.limits.max_frame_bytes = plan.memory_budget / c.workers.frames;
  return c;
}

// A --grain-size other than the default that the kind does not use changes
// nothing: said once (the default typed out, as scripts that pass every
// control do, surprises nobody). The plug-in says which kinds use it, as it
// tells a host when the kind changes.
void NoteUnusedGrainSize(const host::PluginLibrary& library, const tool::RenderSettings& settings) {
  bool enabled = true;
  try {
    host::EffectInstance instance(library, settings.match_name);
    if (instance.SetupParameters().code != 0) return;
    enabled = tool::GrainSizeEnabled(instance, settings.controls.noise_type);
  } catch (const std::exception&) {
    return;  // the render itself reports what failed
  }
  if (!enabled) {
    plates::Notice("--grain-size: the " + std::string(host::KindName(settings.controls.noise_type)) +
           " kind does not use the Grain Size; it changes nothing");
  }
}

// ---- per-frame job ----

// One input through the plug-in with the phase of its frame number, then
// handed to the sink. `own`: the input is this frame's alone, and its 8-bit
// frame is let go once rendered, before the encoder needs its room.
void RenderFrame(tool::Renderer& renderer, const Plan& plan, const plates::RoadInputFile& input,
                 plates::RoadInputFile* own, std::optional<int32_t> frame, int64_t index,
                 const std::string& out, const std::string& output_name, tool::OutputSink& sink) {
  host::ControlValues values = plan.settings.controls;
  values.phase = PhaseOf(plan, frame);
  const auto render = [&](const host::Image8& layer, const host::FrameGeometry& geometry) {
    try {
      return plates::RenderInPieces(
          layer, geometry, [&](const host::Image8& piece, const host::FrameGeometry& where) {
            return renderer.Render(values, where, piece);
          });
    } catch (const plates::ToolError& e) {
      const std::string which = frame ? "frame " + std::to_string(*frame) + " of " : "";
      throw plates::ToolError("render of " + which + plates::Quoted(output_name) +
                              " failed: " + e.what());
    }
  };
  if (input.frame8) {
    const plates::Frame8& in = *input.frame8;
    const tool::LayerPlacement placed =
        PlaceLayer(plan.settings, in.frame.width, in.frame.height,
                   plates::PlateGeometry(in.header.specs[0]), tool::ValueNames::kOptions);
    host::Image8 rendered = render(in.frame, placed.geometry);
    if (own != nullptr) own->frame8->frame = host::Image8();
    sink.PutFrame8(index, out, in, std::move(rendered));
    return;
  }
  const Prepared prepared = Prepare(plan, input.plate);
  const plates::Plate& layer = prepared.reduced ? *prepared.reduced : input.plate;
  const plates::EncodedPlate encoded = EncodePlate(layer);
  sink.Put(index, out, layer, encoded, render(encoded.frame, prepared.geometry));
}

}  // namespace

bool WritesAnimatedGif(const RenderOptions& o) {
  return tool::FrameList(o.input, o.output, o.frames).gif();
}

void CheckRender(const RenderOptions& o) { CheckBeforePixels(o); }

int RunRenderCommand(const RenderOptions& o, const fs::path& plugin, RenderCounts* counts) {
  const auto started = std::chrono::steady_clock::now();
  const auto seconds = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  };
  RenderCounts own_counts;
  RenderCounts& done = counts != nullptr ? *counts : own_counts;
  Checked checked = CheckBeforePixels(o);
  if (checked.nothing_to_do) {
    done.skipped_existing = checked.frames.count();
    tool::PrintSummary({0, done.skipped_existing, 0}, seconds());
    return 0;
  }
  const Plan& plan = checked.plan;
  const tool::FrameList& frames = checked.frames;
  const plates::ReadLimits& limits = checked.limits;
  const host::HostFaults faults = ParseHostFaults(o.host_faults);
  if (!frames.found_note().empty()) plates::Notice(frames.found_note());
  if (!frames.missing_note().empty()) plates::Notice(frames.missing_note());
  done.skipped_missing = frames.left_out();
  done.workers = checked.workers.frames;
  done.threads = checked.workers.threads;

  // The plug-in reads its thread count at global setup. Set here, before the
  // plug-in is loaded and before any frame worker starts: the threads alive
  // now (the interrupt watcher, the image library's idle pool) never read the
  // environment, so nothing reads it while it changes. A value the user
  // exported has already capped the count, unless --threads is given.
  ::setenv(kThreadsVariable, std::to_string(checked.workers.threads).c_str(), 1);

  // Temporary files of runs on this machine that were killed.
  if (!frames.folder_per_frame()) {
    const fs::path out = frames.OutputPath(frames.frame(0));
    const std::vector<std::string> removed =
        plates::RemoveStaleTemporaryFiles(out.has_parent_path() ? out.parent_path() : fs::path("."));
    if (!removed.empty()) {
      plates::Notice("removed " + std::to_string(removed.size()) +
             " temporary file(s) left by runs that no longer run, e.g. " +
             plates::Quoted(removed.front()));
    }
  }

  // Before the first image is read: the library starts its threads with its
  // first operation on pixels, and starts them best while the address space
  // is still free.
  plates::StartImageLibraryThreads();

  // A still input is read once and shared by every frame; a movie gives
  // frame N for frame N.
  plates::RoadInputFile still;
  if (frames.sample()) {
    still.plate = plates::PlateFromImage(plates::MakeSampleImage());
  } else if (!frames.input_sequence()) {
    still = plates::ReadRoadInput(o.input, "-i", plan.plate, plan.road, 0, limits);
  }
  const bool movie = frames.frames() && still.plate.movie_frames > 0;
  if (movie) {
    plates::CheckMovieFrame(still.plate, "-i: " + plates::Quoted(o.input), frames.frames()->low());
    CheckMovieFrame(still.plate, "-i: " + plates::Quoted(o.input), frames.frames()->high());
  }

  // ---- output sink ----
  std::unique_ptr<tool::OutputSink> sink;
  if (frames.gif()) {
    sink = std::make_unique<tool::GifSink>(o.output, frames.count(), o.fps);
  } else {
    sink = std::make_unique<tool::FileSink>(plan.formats, plan.plate);
  }

  host::PluginLibrary library(plugin);
  if (o.grain_size_given && plan.settings.controls.grain_size != SW_GRAIN_SIZE_DEFAULT) {
    NoteUnusedGrainSize(library, plan.settings);
  }
  tool::Progress progress(frames.count());
  std::atomic<int64_t> written{0}, skipped{0}, held{0};
  const auto tally = [&] {
    done.written = written;
    done.skipped_existing = skipped;
    done.held = held;
  };
  try {
    tool::RunParallel(library, plan.settings.match_name, faults, frames.count(), checked.workers.frames,
                [&](tool::Renderer& renderer, int64_t index) {
                  const std::optional<int32_t> frame = frames.frame(index);
                  const std::string out = frames.OutputPath(frame);
                  if (!frames.gif() && o.skip_existing) {
                    std::string why;
                    if (tool::OutputIsDone(out, limits, &why)) {
                      ++skipped;
                      progress.Advance();
                      return;
                    }
                    if (!why.empty()) NoteRenderedAgain(out, why);
                  }
                  if (frames.folder_per_frame()) plates::CheckOutputFolder(out, "-o");
                  plates::RoadInputFile own;
                  const plates::RoadInputFile* source = &still;
                  if (frames.input_sequence() || movie) {
                    const int32_t from = frames.SourceFrame(*frame);
                    own = plates::ReadRoadInput(frames.InputPath(from), "-i", plan.plate, plan.road,
                                                movie ? *frame : 0, limits);
                    source = &own;
                    if (from != *frame) ++held;
                  }
                  RenderFrame(renderer, plan, *source, source == &own ? &own : nullptr, frame,
                              index, out, frames.gif() ? o.output : out, *sink);
                  ++written;
                  progress.Advance();
                });
  } catch (...) {
    tally();
    progress.Finish();
    throw;
  }
  progress.Finish();
  sink->Finish();
  tally();
  tool::PrintSummary({done.written, done.skipped_existing + done.skipped_missing, done.held}, seconds());
  return 0;
}

}  // namespace speckwell::cli
