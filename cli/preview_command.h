// speckwell preview: the effect on the user's plate in the browser, served
// from 127.0.0.1, with the render command the chosen values make.
#pragma once

#include <filesystem>

#include "tool/render_plan.h"

namespace CLI {
class App;
}

namespace speckwell::cli {

struct PreviewCommandOptions {
  tool::RenderOptions render;  // the input, frames, plate options and starting values
  int port = 0;                // 0: any free port
};

inline constexpr char kPreviewName[] = "preview";

CLI::App* AddPreviewCommand(CLI::App& app, PreviewCommandOptions& options);
// Serves until SIGINT or SIGTERM; 0 when stopped so.
int RunPreview(const PreviewCommandOptions& options, const std::filesystem::path& plugin);

}  // namespace speckwell::cli
