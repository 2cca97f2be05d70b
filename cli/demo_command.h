// speckwell demo: the built-in sample in every kind, as a contact sheet and
// an animated GIF of the phase advancing from frame to frame.
#pragma once

#include <filesystem>
#include <string>

namespace CLI {
class App;
}

namespace speckwell::cli {

struct DemoOptions {
  std::string folder = "demo";
  int jobs = 0;
};

inline constexpr char kDemoName[] = "demo";

CLI::App* AddDemoCommand(CLI::App& app, DemoOptions& options);
int RunDemo(const DemoOptions& options, const std::filesystem::path& plugin);

}  // namespace speckwell::cli
