/*
 * Turns one set of render options into written frames, or into a text plan when nothing is to be
 * written. CheckBeforePixels settles the plan, frame list, read limits and worker counts first;
 * Run, CheckRender and DryRun all start there, so they fail on the same conditions. Run then reads
 * a shared input once, picks an output sink, makes sure a plug-in library is at hand and gives
 * each frame index to RenderOneFrame on parallel workers. A frame goes from its input through
 * ThroughPlugin, which puts in that frame's phase, to the sink. Workers share the plan, frame list
 * and still as const data and report back through atomic counters.
 */
#include "tool/render_sequence.h"

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <vector>

#include "core/threads.h"
#include "host/controls.h"
#include "host/threads.h"
#include "plates/atomic_write.h"
#include "plates/errors.h"
#include "plates/messages.h"
#include "plates/sample_image.h"
#include "tool/progress.h"
#include "tool/provenance.h"
#include "tool/sequence.h"
#include "tool/value_checks.h"

namespace fs = std::filesystem;

namespace speckwell::tool {
namespace {

// What the output of `frame` (none: a still) records of how it was made.
std::string FrameValuesOf(const Plan& plan, const RenderOptions& o, std::optional<int32_t> frame) {
  // The one place where the recorded values are put together: FrameProvenance stores this text,
  // and RenderOneFrame and RecordedValuesCheck compare against it. Building it separately for
  // writing and comparing could make finished frames look out of date. PhaseOf may throw from
  // here.
  return FrameValues(plan.settings, o.values, PhaseOf(plan, frame), plan.plate);
}

// Each spec is "name" or "name=code"; a missing code counts as 0. Specs accumulate in one struct,
// so a later spec for the same name replaces the earlier code.
host::HostFaults ParseHostFaults(const std::vector<std::string>& specs) {
  host::HostFaults faults;
  for (const std::string& fault : specs) {
    const size_t eq = fault.find('=');
    // Without an equals sign eq is npos, and substr then takes the whole string as the name.
    const std::string name = fault.substr(0, eq);
    int32_t code = 0;
    if (eq != std::string::npos) {
      const char* begin = fault.data() + eq + 1;
      const char* end = fault.data() + fault.size();
      auto [stop, ec] = std::from_chars(begin, end, code);
      // Both tests are needed: "copy=" and a number too large for int32_t set ec, while "copy=12x"
      // parses 12 and is caught because stop is short of the end.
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
      // This fault and the next are plain switches: a code after the equals sign must still parse,
      // but is not used.
      faults.new_handle_returns_null = true;
    } else if (name == "no-suites") {
      faults.no_suite_services = true;
    } else {
      throw plates::UsageError("--host-fault: unknown fault " + plates::Quoted(name));
    }
  }
  return faults;
}

// ---- frame list and checks: everything before the first pixel ----

// What the checks leave for the per-frame job.
struct Checked {
  Plan plan;
  FrameList frames;
  plates::ReadLimits limits;
  Workers workers;
  // Set only when a GIF is already done. The checks stop there, so workers keeps its defaults of 1
  // and 1 and header stays empty; test this before using either.
  bool nothing_to_do = false;
  std::optional<plates::ImageHeader> header;  // the first input's, when known
};

// `why` is set into the middle of the sentence, after the quoted path, so it has to read as a
// predicate.
void NoteRenderedAgain(ValueNames names, const std::string& output, const std::string& why) {
  plates::Notice(ValueName(names, "skip_existing") + ": " + plates::Quoted(output) + " " + why +
                 "; rendering it again");
}

// The frames of a movie input named without a frame list (0: none, or not a
// movie); an input that is not a file is left to the frame list.
int32_t MovieFramesWithoutList(const RenderOptions& o, const Plan& plan) {
  // The error_code overload keeps a failed file query from throwing; it gives false, and so 0
  // frames.
  std::error_code ec;
  if (!o.frames.empty() || o.input.empty() || !fs::is_regular_file(o.input, ec)) return 0;
  return CountMovieFrames(o.input, ValueName(o.names, "input"),
                          plates::ReadLimits{plan.formats, plan.memory_budget, plan.road});
}

// Works from the cheapest facts to those that open files, and throws at the first check that
// fails. The order matters: the plan supplies the limits for counting movie frames, that count
// goes into the frame list, and the list names the files whose headers size the workers.
Checked CheckBeforePixels(const RenderOptions& o) {
  const std::string input_name = ValueName(o.names, "input");
  Plan checked_plan = MakePlan(o);
  const int32_t movie_frames = MovieFramesWithoutList(o, checked_plan);
  // The plan is moved only after the movie frames were counted from it; from here on the
  // references below, into c, are the ones to use.
  Checked c{std::move(checked_plan),
            FrameList(o.input, o.output, o.frames, ParseMissingFrames(o.missing, o.names),
                      movie_frames, o.names),
            {},
            {},
            false,
            std::nullopt};
  Plan& plan = c.plan;
  FrameList& frames = c.frames;
  // Called for its exceptions only, so that a bad spec fails before any rendering; Run parses the
  // specs again for their values.
  ParseHostFaults(o.host_faults);
  // The first output stands for the whole run in the format and write-option checks.
  const std::string first_output = frames.OutputPath(frames.frame(0));
  CheckWritableFormat(first_output, ValueName(o.names, "output"), plan.formats);
  CheckWriteOptions(first_output, plan.plate);
  if (frames.gif() && plan.plate.quality > 0) {
    plates::Notice("--quality: GIF files are written losslessly; the quality is not used");
  }
  if (frames.frames()) {
    // The phase is linear in the frame number: the ends of the list are its extremes.
    plan.first_frame = frames.frames()->low();
    // Set first_frame before these calls, since the phase's error message draws on it. The
    // returned phases are dropped; only the range check is wanted. For a list from 1 to 100,
    // testing 1 and 100 covers the 98 frames between.
    PhaseOf(plan, frames.frames()->low());
    PhaseOf(plan, frames.frames()->high());
  }
  std::error_code ec;
  // Until the frames in flight are known, the whole budget is one frame's.
  c.limits = plates::ReadLimits{plan.formats, plan.memory_budget, plan.road};
  if (frames.gif() && o.skip_existing) {
    std::string why;
    // A GIF holds all frames in one file, so skip-existing is settled for the whole run here, and
    // RenderOneFrame leaves GIFs out of its own test.
    if (OutputIsDone(o.output, c.limits, &why)) {
      c.nothing_to_do = true;
      return c;
    }
    if (!why.empty()) NoteRenderedAgain(o.names, o.output, why);
  }
  frames.Check(o.skip_existing, c.limits);

  // The first input's header sizes the frames in flight: as many as the
  // budget holds.
  std::optional<plates::ImageHeader> header;
  if (frames.sample()) {
    const host::Image8 sample = plates::MakeSampleImage();
    // The sample has no file to open, so its header is filled in from the generated image.
    header = plates::ImageHeader{sample.width, sample.height, 4, 1, 0, 1, "png", {}};
  } else if (!frames.input_sequence()) {
    header = plates::OpenImage(o.input, input_name, c.limits).header;
  } else if (const std::string in = frames.InputPath(frames.SourceFrame(*frames.frame(0)));
             fs::exists(in, ec)) {
    // A first input that does not exist leaves the header empty instead of failing here;
    // FramesInFlight then has to choose without a frame size. SourceFrame is asked first because
    // the first frame may take another frame's input.
    header = plates::OpenImage(in, input_name, c.limits).header;
  }
  c.workers = FramesInFlight(o, plan, frames, header);
  // Workers share the budget evenly: with 8 GB and 4 frames in flight, a single frame may use 2
  // GB. Reads made after this point use the smaller limit, while the header reads above had the
  // full budget.
  c.limits.max_frame_bytes = plan.memory_budget / c.workers.frames;
  c.header = header;
  return c;
}

// A grain size other than the default that the kind does not use changes
// nothing: said once (the default typed out, as scripts that pass every
// control do, surprises nobody). The plug-in says which kinds use it, as it
// tells a host when the kind changes.
void NoteUnusedGrainSize(const host::PluginLibrary& library, const Plan& plan) {
  const RenderSettings& settings = plan.settings;
  bool enabled = true;
  try {
    // A short-lived instance made just to ask the question; it is gone before any frame renders.
    // Its parameters must be set up before GrainSizeEnabled can look at them, and a non-zero setup
    // code ends the query without a notice.
    host::EffectInstance instance(library, settings.match_name);
    if (instance.SetupParameters().code != 0) return;
    enabled = GrainSizeEnabled(instance, settings.controls.noise_type);
  } catch (const std::exception&) {
    return;  // the render itself reports what failed
  }
  if (!enabled) {
    plates::Notice(ValueName(plan.names, "grain_size") + ": the " +
                   std::string(host::KindName(settings.controls.noise_type)) +
                   " kind does not use the Grain Size; it changes nothing");
  }
}

// A layer through the plug-in with the phase of `frame`; a failed render
// names `output_name`.
host::Image8 ThroughPlugin(Renderer& renderer, const Plan& plan, std::optional<int32_t> frame,
                           const std::string& output_name, const host::Image8& layer,
                           const host::FrameGeometry& geometry) {
  // A copy, because the plan is shared by all workers and the phase differs from frame to frame.
  host::ControlValues values = plan.settings.controls;
  values.phase = PhaseOf(plan, frame);
  try {
    // The layer may reach the plug-in in several pieces. Each call gets the piece's own geometry
    // but the same values, so the phase is one and the same across the frame.
    return plates::RenderInPieces(layer, geometry,
                                  [&](const host::Image8& piece, const host::FrameGeometry& where) {
                                    return renderer.Render(values, where, piece);
                                  });
  } catch (const plates::ToolError& e) {
    // Puts the frame number in front for a sequence, as in: render of frame 12 of "out.gif"
    // failed. That matters for a GIF, where every frame has the same output name. Exceptions of
    // other types pass through unchanged.
    const std::string which = frame ? "frame " + std::to_string(*frame) + " of " : "";
    throw plates::ToolError("render of " + which + plates::Quoted(output_name) +
                            " failed: " + e.what());
  }
}

}  // namespace

PreparedLayer PrepareLayer(const Plan& plan, const plates::Plate& input) {
  PreparedLayer prepared{Prepare(plan, input), {}};
  // Encodes the same plate that RenderLayer later picks as the layer: the proxy when there is one,
  // otherwise the input. The two choices must stay alike, or the sink would get a plate and an
  // encoded frame that do not belong together.
  prepared.encoded = EncodePlate(prepared.prepared.reduced ? *prepared.prepared.reduced : input);
  return prepared;
}

// `input` must be the plate that `prepared_layer` was made from, because without a proxy it is
// used again here as the layer. Nothing in the prepared layer depends on the phase and it is only
// read, so one can serve several frames.
void RenderLayer(Renderer& renderer, const Plan& plan, const plates::Plate& input,
                 const PreparedLayer& prepared_layer, std::optional<int32_t> frame, int64_t index,
                 const std::string& out, const std::string& output_name, OutputSink& sink) {
  const Prepared& prepared = prepared_layer.prepared;
  const plates::Plate& layer = prepared.reduced ? *prepared.reduced : input;
  const plates::EncodedPlate& encoded = prepared_layer.encoded;
  sink.Put(index, out, layer, encoded,
           ThroughPlugin(renderer, plan, frame, output_name, encoded.frame, prepared.geometry));
}

void RenderFrame(Renderer& renderer, const Plan& plan, const plates::Plate& input,
                 std::optional<int32_t> frame, int64_t index, const std::string& out,
                 const std::string& output_name, OutputSink& sink) {
  // The temporary PreparedLayer lives until RenderLayer returns, which covers the render and the
  // hand-over to the sink.
  RenderLayer(renderer, plan, input, PrepareLayer(plan, input), frame, index, out, output_name,
              sink);
}

void RenderFrame(Renderer& renderer, const Plan& plan, const plates::RoadInputFile& input,
                 plates::RoadInputFile* own, std::optional<int32_t> frame, int64_t index,
                 const std::string& out, const std::string& output_name, OutputSink& sink) {
  // An empty frame8 means the file was read as a plate, and the plate overload takes over with its
  // proxy and encoding steps. Otherwise the 8-bit frame goes to the plug-in directly.
  if (!input.frame8) {
    RenderFrame(renderer, plan, input.plate, frame, index, out, output_name, sink);
    return;
  }
  const plates::Frame8& in = *input.frame8;
  const LayerPlacement placed = PlaceLayer(plan.settings, in.frame.width, in.frame.height,
                                           plates::PlateGeometry(in.header.specs[0]), plan.names);
  host::Image8 rendered =
      ThroughPlugin(renderer, plan, frame, output_name, in.frame, placed.geometry);
  // `in` refers to this same frame8 when own is given, so its pixels may go only after
  // ThroughPlugin has returned. The rest of frame8, such as the header, stays for PutFrame8. For a
  // shared still own must be null, since other workers may be reading those pixels.
  if (own != nullptr) own->frame8->frame = host::Image8();
  sink.PutFrame8(index, out, in, std::move(rendered));
}

namespace {

// The run, with the plug-in either given (`library`) or loaded from `plugin`
// when the frames are about to render.
void Run(const RenderOptions& o, const fs::path* plugin, const host::PluginLibrary* given,
         RenderCounts* counts) {
  // The clock starts before the checks, so the time in the summary includes them.
  const auto started = std::chrono::steady_clock::now();
  const auto seconds = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  };
  RenderCounts own_counts;
  // Binding to a local when the caller wants no counts spares the rest of the function a null
  // test.
  RenderCounts& done = counts != nullptr ? *counts : own_counts;
  Checked checked = CheckBeforePixels(o);
  JsonProgress events(o.json_progress, checked.frames.count());
  if (checked.nothing_to_do) {
    // A finished GIF counts as all of its frames: with 24 frames there are 24 skipped events, each
    // naming the same file, and a total of 24. The return comes before the environment is changed
    // or a plug-in is loaded.
    done.skipped_existing = checked.frames.count();
    for (int64_t i = 0; i < checked.frames.count(); ++i) {
      events.Frame("skipped", i, checked.frames.frame(i), o.output, std::nullopt,
                   {{"reason", "done"}});
    }
    events.Done({0, done.skipped_existing, 0}, 0);
    PrintSummary({0, done.skipped_existing, 0}, seconds());
    return;
  }
  const Plan& plan = checked.plan;
  const FrameList& frames = checked.frames;
  const plates::ReadLimits& limits = checked.limits;
  const host::HostFaults faults = ParseHostFaults(o.host_faults);
  if (!frames.found_note().empty()) plates::Notice(frames.found_note());
  if (!frames.missing_note().empty()) plates::Notice(frames.missing_note());
  // These three are filled in before rendering starts, so the caller has them even when a frame
  // fails.
  done.skipped_missing = frames.left_out();
  done.workers = checked.workers.frames;
  done.threads = checked.workers.threads;

  // The plug-in reads its thread count at global setup. Set here, before the
  // plug-in is loaded and before any frame worker starts: the threads alive
  // now (the interrupt watcher, the image library's idle pool) never read the
  // environment, so nothing reads it while it changes. A value the user
  // exported has already capped the count, unless threads are given. A
  // library set up already has read it: its caller's environment is left
  // alone.
  if (plugin != nullptr) {
    ::setenv(kThreadsVariable, std::to_string(checked.workers.threads).c_str(), 1);
  }

  // Temporary files of runs on this machine that were killed.
  if (!frames.folder_per_frame()) {
    // Outputs share one folder here, so the first one's parent is enough. A bare name such as
    // "out.png" has no parent path, and the current folder is searched instead.
    const fs::path out = frames.OutputPath(frames.frame(0));
    const std::vector<std::string> removed = plates::RemoveStaleTemporaryFiles(
        out.has_parent_path() ? out.parent_path() : fs::path("."));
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
  const std::string input_name = ValueName(o.names, "input");
  plates::RoadInputFile still;
  if (frames.sample()) {
    still.plate = plates::PlateFromImage(plates::MakeSampleImage());
  } else if (!frames.input_sequence()) {
    // For a movie this reads frame 0, which also tells how many frames it has; the frames
    // themselves are read later, one per job. A sequence reads nothing here and leaves `still`
    // empty.
    still = plates::ReadRoadInput(o.input, input_name, plan.plate, plan.road, 0, limits);
  }
  // Needs both a frame list to number the frames and an input that has movie frames. A list over a
  // plain image is no movie: each frame then renders the same still and only the phase changes.
  const bool movie = frames.frames() && still.plate.movie_frames > 0;
  if (movie) {
    // If the lowest and highest listed frames are in the movie, those between them are too.
    plates::CheckMovieFrame(still.plate, input_name + ": " + plates::Quoted(o.input),
                            frames.frames()->low());
    plates::CheckMovieFrame(still.plate, input_name + ": " + plates::Quoted(o.input),
                            frames.frames()->high());
  }

  // ---- output sink ----
  std::unique_ptr<OutputSink> sink;
  if (frames.gif()) {
    sink = std::make_unique<GifSink>(o.output, frames.count(), o.fps);
  } else {
    // What each frame's output records, and --skip-existing compares.
    sink = std::make_unique<FileSink>(plan.formats, plan.plate, [&](int64_t index) {
      return FrameProvenance(plan, o, frames.frame(index));
    });
  }

  std::optional<host::PluginLibrary> loaded;
  // Loading must stay after setenv above, or the plug-in's global setup would miss the thread
  // count. One of `plugin` and `given` has to be non-null, as the next line dereferences whichever
  // applies.
  if (plugin != nullptr) loaded.emplace(*plugin);
  const host::PluginLibrary& library = plugin != nullptr ? *loaded : *given;
  if (o.grain_size_given && plan.settings.controls.grain_size != SW_GRAIN_SIZE_DEFAULT) {
    NoteUnusedGrainSize(library, plan);
  }
  // Mostly references to locals of this function, so the job must not be kept beyond the
  // RunParallel call.
  const FrameJob job{o, plan, frames, limits, still, movie};
  // JSON lines and the bar would share standard error: the events replace it.
  Progress progress(o.json_progress ? 0 : frames.count());
  // Workers add to these at the same time; the plain integers in `done` are written only by tally,
  // after RunParallel has returned or thrown.
  std::atomic<int64_t> written{0}, skipped{0}, held{0};
  const auto tally = [&] {
    done.written = written;
    done.skipped_existing = skipped;
    done.held = held;
  };
  try {
    RunParallel(library, plan.settings.match_name, faults, frames.count(), checked.workers.frames,
                [&](Renderer& renderer, int64_t index) {
                  const std::optional<int32_t> frame = frames.frame(index);
                  const std::string out = frames.OutputPath(frame);
                  const double since = events.Now();
                  events.Frame("started", index, frame, out);
                  FrameOutcome outcome;
                  try {
                    outcome = RenderOneFrame(renderer, job, index, *sink);
                  } catch (const std::exception& e) {
                    // Reports which frame failed, then rethrows so that the failure still ends the
                    // run through RunParallel.
                    events.Frame("failed", index, frame, out, since,
                                 {{"error", plates::OneLine(e.what())}});
                    throw;
                  }
                  switch (outcome) {
                    case FrameOutcome::kSkippedExisting:
                      ++skipped;
                      events.Frame("skipped", index, frame, out, since, {{"reason", "done"}});
                      break;
                    case FrameOutcome::kHeld:
                      // A held frame is also a written one. Of 10 frames with 3 skipped and 2
                      // held, written is 7 and held is 2, so the counts do not add up to the
                      // number of frames.
                      ++held;
                      ++written;
                      events.Frame("held", index, frame, out, since,
                                   {{"from", frames.SourceFrame(*frame)}});
                      break;
                    case FrameOutcome::kWritten:
                      ++written;
                      events.Frame("written", index, frame, out, since);
                      break;
                  }
                  progress.Advance();
                });
  } catch (...) {
    // The counts are copied out before rethrowing, so the caller learns how far the run got. The
    // sink's Finish is not called on this path.
    tally();
    progress.Finish();
    throw;
  }
  progress.Finish();
  // The done event and the summary come after this, so neither claims success if finishing the
  // output throws.
  sink->Finish();
  tally();
  events.Done({done.written, done.skipped_existing, done.held}, done.skipped_missing);
  // The summary joins both kinds of skipping while the event keeps them apart: with 3 existing and
  // 2 missing, the event gives 3 and 2, the summary 5.
  PrintSummary({done.written, done.skipped_existing + done.skipped_missing, done.held}, seconds());
}

// The dry run's line for the index-th frame: its input, output and phase, or
// that skip-existing leaves it alone.
std::string PlannedFrame(const RenderOptions& o, const Checked& checked, int64_t index) {
  const FrameList& frames = checked.frames;
  const std::optional<int32_t> frame = frames.frame(index);
  const std::string out = frames.OutputPath(frame);
  std::string line = frame ? "frame " + std::to_string(*frame) + ": " : std::string("still: ");
  if (!frames.gif() && o.skip_existing && OutputIsDone(out, checked.limits)) {
    return line + plates::Quoted(out) + " is done; skipped\n";
  }
  // Changed only for an input sequence, the one case where a frame may take another frame's input;
  // the held note below depends on the difference.
  int32_t from = frame ? *frame : 0;
  if (frames.sample()) {
    line += "the built-in sample";
  } else if (frames.input_sequence()) {
    from = frames.SourceFrame(*frame);
    line += plates::Quoted(frames.InputPath(from));
  } else {
    line += plates::Quoted(o.input);
  }
  line += " -> " + plates::Quoted(out);
  // If frame 7 has no input and holds that of frame 5, the line ends with a note naming frame 5.
  if (frames.input_sequence() && from != *frame) {
    line += " (held: the input of frame " + std::to_string(from) + ")";
  }
  // Turns 16.16 fixed point into degrees: 2949120 / 65536 is 45.
  const double phase = double(PhaseOf(checked.plan, frame)) / SW_FIXED_ONE;
  return line + ", phase " + FormatNumber(phase) + "\n";
}

}  // namespace

bool WritesAnimatedGif(const RenderOptions& o) {
  // Builds a frame list only to ask for its output kind. The missing mode and movie count are
  // placeholders, so a bad `missing` value is not reported here.
  return FrameList(o.input, o.output, o.frames, MissingFrames::kError, 0, o.names).gif();
}

// The result is dropped; returning without an exception is the answer.
void CheckRender(const RenderOptions& o) { CheckBeforePixels(o); }

OutputMatches RecordedValuesCheck(const RenderOptions& o) {
  Plan plan = MakePlan(o);
  // The function owns copies of the plan and the options, so it may outlive the caller's. Option
  // errors surface when it is made, but PhaseOf can still throw when it is called for a frame.
  return [plan = std::move(plan), o](const std::string& path, std::optional<int32_t> frame) {
    return RecordedValuesMatch(path, FrameValuesOf(plan, o, frame),
                               plates::ReadLimits{plan.formats, plan.memory_budget, plan.road});
  };
}

std::string DryRun(const RenderOptions& o, const fs::path& plugin) {
  const Checked checked = CheckBeforePixels(o);
  const Plan& plan = checked.plan;
  const FrameList& frames = checked.frames;
  if (!frames.found_note().empty()) plates::Notice(frames.found_note());
  if (!frames.missing_note().empty()) plates::Notice(frames.missing_note());
  // What render checks of the plug-in: it loads, and has the variant.
  const host::PluginLibrary library(plugin);
  library.find(plan.settings.match_name);
  if (o.grain_size_given && plan.settings.controls.grain_size != SW_GRAIN_SIZE_DEFAULT) {
    NoteUnusedGrainSize(library, plan);
  }

  // Reached only after the checks and the plug-in load have returned without throwing, which is
  // what lets the text say that every check passes.
  std::string text = "dry run: every check passes; nothing is written\n";
  text += "plug-in: " + plates::Quoted(library.path().string()) + ", variant " +
          plates::Quoted(plan.settings.match_name) + "\n";
  // Must return before the lines on workers and memory, whose values were never worked out in this
  // case.
  if (checked.nothing_to_do) {
    text += "nothing to render: " + plates::Quoted(o.output) + " is done (" +
            ValueName(o.names, "skip_existing") + ")\n";
    return text;
  }
  text += frames.frames() ? "frames: " + frames.frames()->ListText() + " (" +
                                std::to_string(frames.count()) + ")\n"
                          : std::string("frames: one still\n");
  for (int64_t i = 0; i < frames.count(); ++i) text += PlannedFrame(o, checked, i);
  if (frames.gif()) {
    text += "output: " + plates::Quoted(o.output) + ", an animated GIF of " +
            std::to_string(frames.count()) + " frames at " + std::to_string(o.fps) +
            " frames per second\n";
  }
  text += "frames in flight: " + std::to_string(checked.workers.frames) +
          ", threads per frame: " + std::to_string(checked.workers.threads) + " (" +
          std::to_string(host::UsableCores()) + " cores)\n";
  text += "memory budget: " + plates::ByteText(plan.memory_budget) +
          (o.max_memory.empty()
               ? " (half of what is available; " + ValueName(o.names, "max_memory") + " sets it)"
               : " (" + ValueName(o.names, "max_memory") + ")");
  if (checked.header) {
    // What one frame takes on the road chosen for this header, then multiplied by the frames in
    // flight: 200 MB each with 4 at once shows 800 MB, to be held against the budget.
    const double need =
        plates::FrameBytes(*checked.header, plates::RoadFor(checked.header->road, plan.road));
    text += "; a " + SizeText(checked.header->width, checked.header->height) + " frame needs " +
            plates::ByteText(need) + ", " + std::to_string(checked.workers.frames) + " at once " +
            plates::ByteText(need * checked.workers.frames);
  } else {
    text += "; the first input is not there yet: frames are sized as they are read";
  }
  text += "\n";
  if (!o.save_preset.empty()) {
    text += "preset: would be saved to " + plates::Quoted(o.save_preset) + "\n";
  }
  return text;
}

plates::Provenance FrameProvenance(const Plan& plan, const RenderOptions& o,
                                   std::optional<int32_t> frame) {
  return plates::Provenance{SoftwareName(), FrameValuesOf(plan, o, frame)};
}

// The result refers either to the job's shared still or to `own`, so the caller must keep `own`
// alive and unchanged while using it.
const plates::Plate& FrameInput(const FrameJob& job, std::optional<int32_t> frame,
                                plates::Plate& own, bool& held) {
  const FrameList& frames = job.frames;
  held = false;
  if (!frames.input_sequence() && !job.movie) {
    // A still read for the 8-bit road has its pixels in frame8, not in the plate, so handing out
    // the plate would be wrong; this is a caller's mistake, not a user's.
    if (job.still.frame8) throw std::logic_error("the still was read for the 8-bit road");
    return job.still.plate;
  }
  const int32_t from = frames.SourceFrame(*frame);
  // Reads with ReadPlate rather than ReadRoadInput, so a plate comes back whatever road the plan
  // would choose. A movie is picked by frame number within the file, a sequence by its path.
  own = ReadPlate(frames.InputPath(from), ValueName(job.options.names, "input"), job.plan.plate,
                  job.movie ? *frame : 0, job.limits);
  held = from != *frame;
  return own;
}

FrameOutcome RenderOneFrame(Renderer& renderer, const FrameJob& job, int64_t index,
                            OutputSink& sink) {
  const RenderOptions& o = job.options;
  const FrameList& frames = job.frames;
  const std::optional<int32_t> frame = frames.frame(index);
  const std::string out = frames.OutputPath(frame);
  if (!frames.gif() && o.skip_existing) {
    std::string why;
    // The recorded values are read only if the output is done at all. Either test can fill in
    // `why`; when both leave it empty the frame is rendered without a notice.
    if (OutputIsDone(out, job.limits, &why) &&
        RecordedValuesMatch(out, FrameValuesOf(job.plan, o, frame), job.limits, &why)) {
      return FrameOutcome::kSkippedExisting;
    }
    if (!why.empty()) NoteRenderedAgain(o.names, out, why);
  }
  // With a folder for each frame, the checks on the first output cannot speak for the others, so
  // each folder is checked as its frame comes up.
  if (frames.folder_per_frame()) plates::CheckOutputFolder(out, ValueName(o.names, "output"));
  plates::RoadInputFile own;
  // Starts at the shared still and moves to `own` only when this frame reads a file of its own.
  const plates::RoadInputFile* source = &job.still;
  bool held = false;
  if (frames.input_sequence() || job.movie) {
    const int32_t from = frames.SourceFrame(*frame);
    own = plates::ReadRoadInput(frames.InputPath(from), ValueName(o.names, "input"), job.plan.plate,
                                job.plan.road, job.movie ? *frame : 0, job.limits);
    source = &own;
    held = from != *frame;
  }
  // `own` is passed on only when it is the source, which permits freeing its pixels early. In a
  // GIF an error names the GIF itself rather than the frame's path.
  RenderFrame(renderer, job.plan, *source, source == &own ? &own : nullptr, frame, index, out,
              frames.gif() ? o.output : out, sink);
  return held ? FrameOutcome::kHeld : FrameOutcome::kWritten;
}

void RenderSequence(const RenderOptions& options, const host::PluginLibrary& library,
                    RenderCounts* counts) {
  // Passing no plug-in path makes Run use this library and leave the thread variable in the
  // environment untouched.
  Run(options, nullptr, &library, counts);
}

void RenderSequence(const RenderOptions& options, const fs::path& plugin, RenderCounts* counts) {
  Run(options, &plugin, nullptr, counts);
}

}  // namespace speckwell::tool
