// speckwell render: one still or a frame sequence through the plug-in.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tool/render_settings.h"

namespace CLI {
class App;
}

namespace speckwell::cli {

struct RenderOptions {
  std::string input;  // empty: the built-in sample
  std::string output;
  RenderValues values;  // kind, variant, amounts, grain size, phase, tile, frame size, proxy
  bool grain_size_given = false;  // --grain-size was typed
  double phase_step = 0.0;
  int32_t phase_frame = 0;  // the frame that gets --phase itself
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
};

inline constexpr char kRenderName[] = "render";

// Adds the "render" subcommand with its options bound to `options`.
CLI::App* AddRenderCommand(CLI::App& app, RenderOptions& options);

// What a run did, frame by frame, for a summary.
struct RenderCounts {
  int64_t written = 0;           // frames rendered and handed to the output
  int64_t skipped_existing = 0;  // left alone by --skip-existing
  int64_t skipped_missing = 0;   // left out by --missing skip
  int64_t held = 0;              // rendered from an earlier input by --missing hold
  int workers = 0;               // frames in flight
  int threads = 0;               // threads per frame
};

// Runs it; `counts`, when given, gets what was done (also when it throws).
// Throws UsageError, ToolError or host::HostError.
int RunRenderCommand(const RenderOptions& options, const std::filesystem::path& plugin,
                     RenderCounts* counts = nullptr);

// Every check RunRenderCommand makes before it renders (options, frame range
// and patterns, missing inputs, output onto an input, output folders, the
// first input's header against the formats, the memory budget and the
// encoder's limits), without loading the plug-in or reading a pixel. Throws
// as RunRenderCommand does.
void CheckRender(const RenderOptions& options);

// Whether the finished output `path` of `frame` (none: a still) was made with
// the values a render with these options gives it (RecordedValuesMatch).
// Made once for the options: throws as CheckRender does.
using OutputMatches =
    std::function<bool(const std::string& path, std::optional<int32_t> frame)>;
OutputMatches RecordedValuesCheck(const RenderOptions& options);

// True when the options make one animated GIF of all the frames.
bool WritesAnimatedGif(const RenderOptions& options);

}  // namespace speckwell::cli
