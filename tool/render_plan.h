// What a render of a still or a frame sequence is asked for, and what is
// decided from it once for the whole run: the checked values, the phase of
// each frame, the frame each input belongs to and how many frames render at
// once. Shared by `speckwell render`, `speckwell submit` and the Python module.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "plates/frame8_io.h"
#include "plates/image_io.h"
#include "plates/plate.h"
#include "plates/road.h"
#include "tool/frame_list.h"
#include "tool/render_settings.h"

namespace speckwell::tool {

struct RenderOptions {
  std::string input;  // empty: the built-in sample
  std::string output;
  RenderValues values;  // kind, variant, amounts, grain size, phase, tile, frame size, proxy
  bool grain_size_given = false;  // the grain size was given, not defaulted
  double phase_step = 0.0;
  int32_t phase_frame = 0;  // the frame that gets the phase itself
  std::string frames;
  std::string missing = "error";  // what a frame without input gets: error, skip, hold
  bool skip_existing = false;
  int jobs = 0;
  int threads = 0;  // per frame; 0: the cores the frames in flight leave
  int fps = 10;
  // How plates are read and written.
  std::string colorspace = "auto";
  std::string effect_space;  // empty: sRGB
  std::string ocio_config;   // empty: $OCIO's, if set
  std::string depth;
  std::string layer;
  std::optional<int> quality;
  std::string compression;
  std::string max_memory;                  // empty: half of what is available
  std::vector<std::string> allow_formats;  // image formats beyond the default list
  std::vector<std::string> host_faults;
  // How messages name the values: as the tool's options or as keywords.
  ValueNames names = ValueNames::kOptions;
  // A preset file whose values the caller applies (ApplyPreset) where it
  // gave none of its own, and a file to save the run's values to.
  std::string preset;
  std::string save_preset;
  bool dry_run = false;        // check and show the plan; write nothing
  bool json_progress = false;  // frame events as JSON lines instead of the bar
};

struct Plan {
  RenderSettings settings;  // controls.phase filled per frame
  double phase = 0.0;
  double phase_step = 0.0;
  int32_t phase_frame = 0;
  std::optional<int32_t> first_frame;  // of the list, for the phase's message
  plates::PlateOptions plate;
  plates::FormatPolicy formats;
  plates::RoadOutput road;   // which inputs take the 8-bit road
  double memory_budget = 0;  // bytes for all frames in flight
  ValueNames names = ValueNames::kOptions;
};

// Checks the options that need no file; throws UsageError.
Plan MakePlan(const RenderOptions& options);

// The phase of frame `frame` (none for a still), in 16.16 degrees; throws
// UsageError when the frame's phase is outside what the control holds.
int32_t PhaseOf(const Plan& plan, std::optional<int32_t> frame);

// What the plug-in is handed for one input: the frame it belongs to and, for
// a proxy, the reduced plate (otherwise the input itself is the layer).
struct Prepared {
  host::FrameGeometry geometry;
  std::optional<plates::Plate> reduced;
};
Prepared Prepare(const Plan& plan, const plates::Plate& input);

// The size of what is written for an input of this size.
std::pair<int64_t, int64_t> OutputSize(const Plan& plan, int64_t width, int64_t height);

// Frames in flight and the threads each frame renders with.
struct Workers {
  int frames = 1;
  int threads = 1;
};

// The threads each of `frames` frames in flight renders with: the threads
// asked for, or the cores the frames leave (at least 1), capped by
// SPECKWELL_THREADS unless threads are given.
int ThreadsPerFrame(const RenderOptions& options, int frames);

// How many frames render at once: the jobs asked for, or as many as there
// are cores and the memory budget holds frames of the first input's size
// (`header`, none when it is not known yet); each frame gets the threads
// asked for, or the cores the frames in flight leave. Also checks, from that
// size, what the output format and a GIF's frames will need.
// SPECKWELL_THREADS caps the threads a frame gets unless threads are given.
Workers FramesInFlight(const RenderOptions& options, const Plan& plan, const FrameList& frames,
                       const std::optional<plates::ImageHeader>& header);

}  // namespace speckwell::tool
