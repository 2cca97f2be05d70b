// speckwell render: one still or a frame sequence through the plug-in.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "cli/render_settings.h"

namespace CLI {
class App;
}

namespace speckwell::cli {

struct RenderOptions {
  std::string input;  // empty: the built-in sample
  std::string output;
  RenderValues values;  // kind, variant, amounts, grain size, phase, tile, frame size, proxy
  double phase_step = 0.0;
  std::string frames;
  bool skip_existing = false;
  int jobs = 0;
  int fps = 10;
  // How plates are read and written.
  std::string colorspace = "auto";
  std::string depth;
  std::string layer;
  int quality = 0;
  std::string compression;
  std::string max_memory;                  // empty: half of what is available
  std::vector<std::string> allow_formats;  // image formats beyond the default list
  std::vector<std::string> host_faults;
};

// Adds the "render" subcommand with its options bound to `options`.
CLI::App* AddRenderCommand(CLI::App& app, RenderOptions& options);

// Runs it. Throws UsageError, ToolError or host::HostError.
int RunRender(const RenderOptions& options, const std::filesystem::path& plugin);

// Every check RunRender makes before it renders (options, frame range and
// patterns, missing inputs, output onto an input, output folders, the first
// input's header against the formats, the memory budget and the encoder's
// limits), without loading the plug-in or reading a pixel. Throws as
// RunRender does.
void CheckRender(const RenderOptions& options);

// True when the options make one animated GIF of all the frames.
bool WritesAnimatedGif(const RenderOptions& options);

}  // namespace speckwell::cli
