// The render of a still or a frame sequence through the plug-in: the checks
// before the first pixel, then every frame through the per-frame job, with
// skip-existing, the missing-frame modes, the output sinks and progress.
// `speckwell render` and the Python module both run it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "host/plugin_host.h"
#include "plates/frame8_io.h"
#include "plates/image_io.h"
#include "plates/plate.h"
#include "tool/frame_list.h"
#include "tool/output_sink.h"
#include "tool/render_engine.h"
#include "tool/render_plan.h"

namespace speckwell::tool {

// What a run did, frame by frame, for a summary.
struct RenderCounts {
  int64_t written = 0;           // frames rendered and handed to the output
  int64_t skipped_existing = 0;  // left alone by skip-existing
  int64_t skipped_missing = 0;   // left out by missing skip
  int64_t held = 0;              // rendered from an earlier input by missing hold
  int workers = 0;               // frames in flight
  int threads = 0;               // threads per frame
};

// Every check RenderSequence makes before it renders (options, frame range
// and patterns, missing inputs, output onto an input, output folders, the
// first input's header against the formats, the memory budget and the
// encoder's limits), without loading the plug-in or reading a pixel. Throws
// as RenderSequence does.
void CheckRender(const RenderOptions& options);

// --dry-run: every check RenderSequence makes, the plug-in at `plugin`
// loaded, and what the run would do: the frames, each one's input, output
// and phase, the frames in flight, the threads and the memory plan. Writes
// nothing. Throws as RenderSequence does.
std::string DryRun(const RenderOptions& options, const std::filesystem::path& plugin);

// True when the options make one animated GIF of all the frames.
bool WritesAnimatedGif(const RenderOptions& options);

// Whether the finished output `path` of `frame` (none: a still) was made with
// the values a render with these options gives it (RecordedValuesMatch).
// Made once for the options: throws as CheckRender does.
using OutputMatches = std::function<bool(const std::string& path, std::optional<int32_t> frame)>;
OutputMatches RecordedValuesCheck(const RenderOptions& options);

// Everything the per-frame job needs of the run, settled before the first
// frame.
struct FrameJob {
  const RenderOptions& options;
  const Plan& plan;
  const FrameList& frames;
  const plates::ReadLimits& limits;
  // the input of every frame, unless it is a sequence or a movie
  const plates::RoadInputFile& still;
  bool movie = false;  // the input gives frame N for frame N
};

// What the per-frame job did with one frame.
enum class FrameOutcome { kWritten, kHeld, kSkippedExisting };

// What frame `frame`'s output records of how it was made (none: a still).
plates::Provenance FrameProvenance(const Plan& plan, const RenderOptions& options,
                                   std::optional<int32_t> frame);

// The input frame `frame` renders: the still, or the sequence's or movie's
// file read into `own`. `held` says whether it is an earlier frame's input
// (missing hold). Throws ToolError as ReadPlate does.
const plates::Plate& FrameInput(const FrameJob& job, std::optional<int32_t> frame,
                                plates::Plate& own, bool& held);

// What the plug-in is handed for an input, whatever the values: where it
// lies in the frame, the proxy of it (none: the input itself is the layer)
// and the layer's 8-bit frame. Depends on the plan's proxy only.
struct PreparedLayer {
  Prepared prepared;
  plates::EncodedPlate encoded;
};
PreparedLayer PrepareLayer(const Plan& plan, const plates::Plate& input);

// `input`, prepared as `layer`, through the plug-in with the phase of frame
// `frame`, then handed to `sink` as the run's index-th frame for `out`; an
// error names `output_name`.
void RenderLayer(Renderer& renderer, const Plan& plan, const plates::Plate& input,
                 const PreparedLayer& layer, std::optional<int32_t> frame, int64_t index,
                 const std::string& out, const std::string& output_name, OutputSink& sink);

// PrepareLayer and RenderLayer.
void RenderFrame(Renderer& renderer, const Plan& plan, const plates::Plate& input,
                 std::optional<int32_t> frame, int64_t index, const std::string& out,
                 const std::string& output_name, OutputSink& sink);

// The index-th frame of the run: left alone when skip-existing finds it
// done, else its input read (or the still's shared), rendered with its
// frame's phase and handed to `sink`.
FrameOutcome RenderOneFrame(Renderer& renderer, const FrameJob& job, int64_t index,
                            OutputSink& sink);

// One input through the plug-in with the phase of `frame` (none: a still),
// then handed to `sink` as the index-th frame for `out`; a failed render
// names `output_name`. Throws ToolError.
void RenderFrame(Renderer& renderer, const Plan& plan, const plates::Plate& input,
                 std::optional<int32_t> frame, int64_t index, const std::string& out,
                 const std::string& output_name, OutputSink& sink);
// The same for a file read for either road: on the 8-bit road, rendered
// in the plug-in's frame and written from it. `own`: the input is this
// frame's alone, and its 8-bit frame is let go once rendered, before the
// encoder needs its room.
void RenderFrame(Renderer& renderer, const Plan& plan, const plates::RoadInputFile& input,
                 plates::RoadInputFile* own, std::optional<int32_t> frame, int64_t index,
                 const std::string& out, const std::string& output_name, OutputSink& sink);

// Runs the render on `library`, which was loaded and set up by the caller;
// `counts`, when given, gets what was done (also when it throws). Throws
// UsageError, ToolError or host::HostError.
void RenderSequence(const RenderOptions& options, const host::PluginLibrary& library,
                    RenderCounts* counts = nullptr);

// The same, loading the plug-in at `plugin` once the checks pass, after
// setting SPECKWELL_THREADS to the threads per frame (which the plug-in reads
// at its global setup).
void RenderSequence(const RenderOptions& options, const std::filesystem::path& plugin,
                    RenderCounts* counts = nullptr);

}  // namespace speckwell::tool
