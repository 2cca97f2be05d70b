// speckwell: applies the Speckwell plug-in to image files through our host
// layer, as a compositing host would.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include "cli/atomic_write.h"
#include "cli/demo_command.h"
#include "cli/describe_command.h"
#include "cli/errors.h"
#include "cli/render_command.h"
#include "host/isa_check.h"
#include "host/plugin_host.h"

namespace {

int Fail(int status, const std::string& message) {
  std::fputs(("speckwell: " + message + "\n").c_str(), stderr);
  return status;
}

// The first word that is neither an option nor the value of --plugin: the
// command. CLI11 reports a missing and an unknown command alike.
std::string CommandWord(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--plugin") {
      ++i;
    } else if (arg.empty() || arg[0] != '-') {
      return arg;
    }
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace speckwell::cli;
  InstallInterruptCleanup();

  CLI::App app{"Speckwell: deterministic hue, lightness and saturation noise for 8-bit images.",
               "speckwell"};
  app.require_subcommand(1);
  // --plugin may come before or after the subcommand.
  app.fallthrough();
  app.set_version_flag("--version", "speckwell 1.0");
  std::string plugin;
  app.add_option("--plugin", plugin,
                 "Plug-in library to load (default: libspeckwell.so next to this program)");

  RenderOptions render;
  DescribeOptions describe;
  DemoOptions demo;
  CLI::App* render_cmd = AddRenderCommand(app, render);
  CLI::App* describe_cmd = AddDescribeCommand(app, describe);
  CLI::App* demo_cmd = AddDemoCommand(app, demo);

  const std::string command = CommandWord(argc, argv);
  const bool wants_help = [&] {
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      if (arg == "-h" || arg == "--help" || arg == "--version") return true;
    }
    return false;
  }();
  if (!wants_help && command.empty())
    return Fail(kExitUsage, "no command given (render, describe or demo; see speckwell --help)");
  if (!command.empty() && command != "render" && command != "describe" && command != "demo") {
    return Fail(kExitUsage, "unknown command '" + command + "' (render, describe or demo)");
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    return Fail(kExitUsage, std::string(e.what()) + " (see speckwell --help)");
  }

  try {
    speckwell::host::CheckIsaVariable();
    const std::filesystem::path plugin_path =
        plugin.empty() ? speckwell::host::DefaultPluginPath() : std::filesystem::path(plugin);
    if (render_cmd->parsed()) return RunRender(render, plugin_path);
    if (describe_cmd->parsed()) return RunDescribe(describe, plugin_path);
    if (demo_cmd->parsed()) return RunDemo(demo, plugin_path);
    return Fail(kExitUsage, "no command given (render, describe or demo; see speckwell --help)");
  } catch (const UsageError& e) {
    return Fail(kExitUsage, e.what());
  } catch (const ToolError& e) {
    return Fail(kExitFailure, e.what());
  } catch (const speckwell::host::HostError& e) {
    return Fail(kExitFailure, e.what());
  } catch (const std::exception& e) {
    return Fail(kExitFailure, e.what());
  } catch (...) {
    return Fail(kExitFailure, "unexpected failure");
  }
}
