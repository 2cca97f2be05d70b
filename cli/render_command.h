// speckwell render: one still or a frame sequence through the plug-in. The
// options go straight into the tool's record; the run is the tool's.
#pragma once

#include <filesystem>

#include "tool/render_plan.h"
#include "tool/render_sequence.h"

namespace CLI {
class App;
}

namespace speckwell::cli {

inline constexpr char kRenderName[] = "render";

// Adds the "render" subcommand with its options bound to `options`.
CLI::App* AddRenderCommand(CLI::App& app, tool::RenderOptions& options);

// --preset: the file's values go into `options` where `cmd` (the render
// subcommand `options` was parsed by) was not given the option itself.
void ApplyPresetOption(const CLI::App& cmd, tool::RenderOptions& options);

// Runs it, parsed by `cmd`: the preset applied, then the dry run, or the
// preset saved and the render; `counts`, when given, gets what was done (also
// when it throws). Throws UsageError, ToolError or host::HostError.
int RunRenderCommand(const CLI::App& cmd, tool::RenderOptions options,
                     const std::filesystem::path& plugin, tool::RenderCounts* counts = nullptr);

}  // namespace speckwell::cli
