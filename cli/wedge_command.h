// speckwell wedge: the user's plate over a grid of values, as one labelled
// contact sheet. The options go straight into the tool's record.
#pragma once

#include <filesystem>

#include "tool/wedge.h"

namespace CLI {
class App;
}

namespace speckwell::cli {

inline constexpr char kWedgeName[] = "wedge";

CLI::App* AddWedgeCommand(CLI::App& app, tool::WedgeOptions& options);
int RunWedgeCommand(const tool::WedgeOptions& options, const std::filesystem::path& plugin);

}  // namespace speckwell::cli
