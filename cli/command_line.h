// The tool's command line, defined once: main() parses it, and the parser's
// fuzz target drives the same definitions.
#pragma once

#include <filesystem>
#include <string>

#include "cli/demo_command.h"
#include "cli/describe_command.h"
#include "cli/render_command.h"

namespace CLI {
class App;
}

namespace speckwell::cli {

// Every value of the command line, bound to its options.
struct CommandLine {
  std::string plugin;
  RenderOptions render;
  DescribeOptions describe;
  DemoOptions demo;
  CLI::App* render_cmd = nullptr;
  CLI::App* describe_cmd = nullptr;
  CLI::App* demo_cmd = nullptr;
};

// Defines the options and the three commands on `app`, bound to `line`. An
// empty value of any option is a usage error.
void DefineCommandLine(CLI::App& app, CommandLine& line);

// The first word that is neither an option nor the value of --plugin: the
// command ("" for none). CLI11 reports a missing and an unknown command alike.
std::string CommandWord(int argc, const char* const* argv);
bool IsCommand(const std::string& word);

// The library --plugin names: a name without a slash is a file in the current
// folder, never a search of the system's library path.
std::filesystem::path PluginPath(const std::string& option);

}  // namespace speckwell::cli
