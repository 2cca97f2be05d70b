#include "cli/render_command.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <optional>
#include <set>

#include "cli/atomic_write.h"
#include "cli/controls.h"
#include "cli/errors.h"
#include "cli/image_io.h"
#include "cli/plate.h"
#include "cli/progress.h"
#include "cli/render_engine.h"
#include "cli/sample_image.h"
#include "cli/sequence.h"

namespace fs = std::filesystem;

namespace speckwell::cli {
namespace {

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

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
        throw UsageError("--host-fault: bad code in " + Quoted(fault));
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
      throw UsageError("--host-fault: unknown fault " + Quoted(name));
    }
  }
  return faults;
}

// Everything decided once for the whole run.
struct Plan {
  RenderSettings settings;  // controls.phase filled per frame
  double phase = 0.0;
  double phase_step = 0.0;
  PlateOptions plate;
};

Plan MakePlan(const RenderOptions& o) {
  Plan plan;
  plan.settings = CheckRenderValues(o.values, ValueNames::kOptions);
  if (!std::isfinite(o.phase_step))
    throw UsageError("--phase-step: " + FormatNumber(o.phase_step) + " is not a number of degrees");
  plan.phase = o.values.phase;
  plan.phase_step = o.phase_step;
  if (o.fps < 1 || o.fps > 100)
    throw UsageError("--fps: " + std::to_string(o.fps) + " is out of range 1 to 100");
  if (o.jobs < 0) throw UsageError("--jobs: " + std::to_string(o.jobs) + " is below 0");
  plan.plate = ParsePlateOptions(o.colorspace, o.depth, o.layer, o.quality, o.compression);
  return plan;
}

// The phase of frame `frame` (none for a still), in 16.16 degrees.
int32_t PhaseOf(const Plan& plan, std::optional<int32_t> frame) {
  if (!frame) return *NearestFixed16(plan.phase);
  const double degrees = plan.phase + double(*frame) * plan.phase_step;
  const auto value = NearestFixed16(degrees);
  if (!value) {
    throw UsageError(
        "--phase-step: frame " + std::to_string(*frame) + " would get the phase " +
        FormatNumber(degrees) +
        " degrees, outside what the Noise Phase control holds (-32768 to 32767.99998)");
  }
  return *value;
}

// What the plug-in is handed for one input: the frame it belongs to and, for
// a proxy, the reduced plate (otherwise the input itself is the layer).
struct Prepared {
  host::FrameGeometry geometry;
  std::optional<Plate> reduced;
};

Prepared Prepare(const Plan& plan, const Plate& input) {
  const LayerPlacement placed =
      PlaceLayer(plan.settings, input.pixels().spec().width, input.pixels().spec().height,
                 PlateGeometry(input), ValueNames::kOptions);
  Prepared prepared;
  prepared.geometry = placed.geometry;
  if (placed.reduced) {
    prepared.reduced = ResizePlate(input, placed.reduced->first, placed.reduced->second);
  }
  return prepared;
}

bool IsGif(const std::string& path) {
  std::string ext = fs::path(path).extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  return ext == ".gif";
}

}  // namespace

CLI::App* AddRenderCommand(CLI::App& app, RenderOptions& o) {
  CLI::App* cmd =
      app.add_subcommand("render", "Render an image or a frame sequence through the plug-in");
  cmd->add_option("-i,--input", o.input,
                  "Input image, or a sequence pattern (shot.####.exr, shot.%04d.exr); "
                  "omitted: the built-in sample");
  cmd->add_option("-o,--output", o.output,
                  "Output image, sequence pattern, or an animated .gif with --frames")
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
  cmd->add_option("--grain-size", o.values.grain_size, "Grain Size, 0 to 10")
      ->capture_default_str();
  cmd->add_option("--phase", o.values.phase, "Noise Phase in degrees")->capture_default_str();
  cmd->add_option("--phase-step", o.phase_step,
                  "Degrees added per frame number: frame k gets --phase + k x --phase-step")
      ->capture_default_str();
  cmd->add_option("--frames", o.frames, "Frame range: 5, 1-48, or 1-48x2 for every second frame");
  cmd->add_option("--tile", o.values.tile,
                  "The input is a tile whose top-left pixel is column X, row Y of the frame");
  cmd->add_option("--frame-size", o.values.frame_size,
                  "W,H of the whole frame (default: the input's size)");
  cmd->add_option("--proxy", o.values.proxy,
                  "Render a reduced preview at N/D of the size, e.g. 1/2");
  cmd->add_flag("--skip-existing", o.skip_existing, "Leave output frames that already exist");
  cmd->add_option("-j,--jobs", o.jobs, "Frames rendered at once (0 = one per core)")
      ->capture_default_str();
  cmd->add_option("--fps", o.fps, "Frames per second of an animated GIF, 1 to 100")
      ->capture_default_str();
  cmd->add_option("--colorspace", o.colorspace,
                  "Encoding of the input's colour: auto (half and float are linear), linear, "
                  "srgb, or raw (as stored, alpha not divided out)")
      ->capture_default_str();
  cmd->add_option("--depth", o.depth,
                  "Pixel type of the output: 8, 16, half or float (default: the input's)");
  cmd->add_option("--layer", o.layer,
                  "Apply the effect to this layer's R, G, B (e.g. diffuse for diffuse.R); "
                  "default: R, G, B of the first part");
  cmd->add_option("--quality", o.quality,
                  "Quality of a lossy encoder (JPEG, WebP, DWA), 1 to 100 (default: the "
                  "format's)");
  cmd->add_option("--compression", o.compression,
                  "Compression of the output, e.g. zip, piz, dwaa:45, lzw (default: the input's)");
  // Makes our host fail on purpose, to show how the tool reports plug-in errors.
  cmd->add_option("--host-fault", o.host_faults, "")->group("");
  return cmd;
}

namespace {

// With no plug-in, only the checks made before the first pixel.
int RenderOrCheck(const RenderOptions& o, const fs::path* plugin) {
  const Plan plan = MakePlan(o);
  const host::HostFaults faults = ParseHostFaults(o.host_faults);

  std::optional<FrameRange> range;
  if (!o.frames.empty()) range = ParseFrameRange(o.frames);

  const bool sample = o.input.empty();
  std::optional<FramePattern> input_pattern;
  if (!sample) input_pattern.emplace(o.input, "-i");
  const FramePattern output_pattern(o.output, "-o");
  const bool gif = WritesAnimatedGif(o);

  if (!range) {
    if (input_pattern && input_pattern->has_field()) {
      throw UsageError("-i: " + Quoted(o.input) +
                       " names a sequence; give the frames with --frames");
    }
    if (output_pattern.has_field()) {
      throw UsageError("-o: " + Quoted(o.output) +
                       " names a sequence; give the frames with --frames");
    }
  } else if (!output_pattern.has_field() && !gif && range->count() > 1) {
    throw UsageError(
        "-o: " + Quoted(o.output) +
        " has no frame number field (#### or %04d) for a range of frames; or end it in .gif");
  }
  const bool input_sequence = input_pattern && input_pattern->has_field();
  const auto input_path = [&](int32_t frame) {
    return input_sequence ? input_pattern->Format(frame) : o.input;
  };
  // Without --frames the names are used as typed (a '%' in a still's name is
  // just a character).
  const auto output_path = [&](int32_t frame) {
    return range ? output_pattern.Format(frame) : o.output;
  };

  const int32_t first_frame = range ? range->first : 0;
  CheckWritableFormat(output_path(first_frame), "-o");
  if (range) {
    PhaseOf(plan, range->first);
    PhaseOf(plan, range->at(range->count() - 1));
  }

  // Everything that can be checked before any pixel is rendered: missing
  // inputs, output onto the input, output folders.
  const int64_t frame_count = range ? range->count() : 1;
  std::vector<int64_t> todo;
  std::set<std::string> checked_folders;
  if (gif && o.skip_existing && fs::exists(o.output)) return 0;
  for (int64_t i = 0; i < frame_count; ++i) {
    const int32_t frame = range ? range->at(i) : 0;
    const std::string out = output_path(frame);
    if (!gif && o.skip_existing && fs::exists(out)) continue;
    if (!sample) {
      const std::string in = input_path(frame);
      if (input_sequence && !fs::exists(in)) {
        throw ToolError("-i: " + Quoted(in) + " (frame " + std::to_string(frame) +
                        ") does not exist");
      }
      if (SameFile(in, out)) {
        throw UsageError("-o: " + Quoted(out) + " is the input file; refusing to write onto it");
      }
    }
    const fs::path folder = fs::path(out).parent_path();
    if (checked_folders.insert(folder.string()).second) CheckOutputFolder(out, "-o");
    todo.push_back(i);
  }
  if (todo.empty() || !plugin) return 0;

  // A still input is read once and shared by every frame; a movie gives
  // frame N for frame N.
  Plate still;
  if (sample) {
    still = PlateFromImage(MakeSampleImage());
  } else if (!input_sequence) {
    still = ReadPlate(o.input, "-i", plan.plate);
  }
  const bool movie = range && still.movie_frames > 0;
  if (movie) {
    CheckMovieFrame(still, "-i: " + Quoted(o.input), range->first);
    CheckMovieFrame(still, "-i: " + Quoted(o.input), range->at(range->count() - 1));
  }

  std::vector<host::Image8> gif_frames(gif ? todo.size() : 0);
  std::once_flag gif_alpha_note;
  host::PluginLibrary library(*plugin);
  Progress progress(int64_t(todo.size()));
  const int workers = WorkerCount(o.jobs, int64_t(todo.size()));
  try {
    RunParallel(
        library, plan.settings.match_name, faults, int64_t(todo.size()), workers,
        [&](Renderer& renderer, int64_t task) {
          const std::optional<int32_t> frame =
              range ? std::optional<int32_t>(range->at(todo[size_t(task)])) : std::nullopt;
          Plate own;
          const Plate* source = &still;
          if (input_sequence || movie) {
            own = ReadPlate(input_path(*frame), "-i", plan.plate, movie ? *frame : 0);
            source = &own;
          }
          const Prepared prepared = Prepare(plan, *source);
          const Plate& layer = prepared.reduced ? *prepared.reduced : *source;
          const EncodedPlate encoded = EncodePlate(layer);
          host::ControlValues values = plan.settings.controls;
          values.phase = PhaseOf(plan, frame);
          const std::string out = output_path(frame.value_or(0));
          host::Image8 rendered;
          try {
            rendered = RenderInPieces(
                encoded.frame, prepared.geometry,
                [&](const host::Image8& piece, const host::FrameGeometry& where) {
                  return renderer.Render(values, where, piece);
                });
          } catch (const ToolError& e) {
            const std::string which = frame ? "frame " + std::to_string(*frame) + " of " : "";
            throw ToolError("render of " + which + Quoted(gif ? o.output : out) +
                            " failed: " + e.what());
          }
          if (gif) {
            if (source->alpha >= 0) {
              std::call_once(gif_alpha_note,
                             [&] { Notice(o.output + ": GIF frames are written without alpha"); });
            }
            gif_frames[size_t(task)] = std::move(rendered);
          } else {
            WritePlate(out, layer, ApplyEffect(layer, encoded, rendered), plan.plate);
          }
          progress.Advance();
        });
  } catch (...) {
    progress.Finish();
    throw;
  }
  progress.Finish();
  if (gif) WriteAnimatedGif(o.output, gif_frames, o.fps);
  return 0;
}

}  // namespace

bool WritesAnimatedGif(const RenderOptions& o) {
  return !o.frames.empty() && !FramePattern(o.output, "-o").has_field() && IsGif(o.output);
}

int RunRender(const RenderOptions& o, const fs::path& plugin) { return RenderOrCheck(o, &plugin); }

void CheckRender(const RenderOptions& o) { RenderOrCheck(o, nullptr); }

}  // namespace speckwell::cli
