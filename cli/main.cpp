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
#include "cli/submit_command.h"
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
  app.set_version_flag("--version", "speckwell " SPECKWELL_VERSION);
  std::string plugin;
  app.add_option("--plugin", plugin,
                 "Plug-in library to load (default: $SPECKWELL_PLUGIN, else libspeckwell.so next to "
                 "this program, else ../lib/speckwell/ from it)");

  RenderOptions render;
  DescribeOptions describe;
  DemoOptions demo;
  SubmitOptions submit;
  CheckOptions check;
  CLI::App* render_cmd = AddRenderCommand(app, render);
  CLI::App* describe_cmd = AddDescribeCommand(app, describe);
  CLI::App* demo_cmd = AddDemoCommand(app, demo);
  CLI::App* submit_cmd = AddSubmitCommand(app, submit);
  CLI::App* check_cmd = AddCheckCommand(app, check);

  const std::string command = CommandWord(argc, argv);
  const bool wants_help = [&] {
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      if (arg == "-h" || arg == "--help" || arg == "--version") return true;
    }
    return false;
  }();
  if (!wants_help && command.empty()) {
    return Fail(kExitUsage,
                "no command given (render, describe, demo or submit; see speckwell --help)");
  }
  if (!command.empty() && command != "render" && command != "describe" && command != "demo" &&
      command != "submit" && command != "check") {
    return Fail(kExitUsage, "unknown command '" + command + "' (render, describe, demo or submit)");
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
    const std::filesystem::path plugin_path = speckwell::host::FindPlugin(plugin);
    if (render_cmd->parsed()) return RunRender(render, plugin_path);
    if (describe_cmd->parsed()) return RunDescribe(describe, plugin_path);
    if (demo_cmd->parsed()) return RunDemo(demo, plugin_path);
    if (submit_cmd->parsed()) return RunSubmit(submit, plugin_path);
    if (check_cmd->parsed()) return RunCheck(check);
    return Fail(kExitUsage,
                "no command given (render, describe, demo or submit; see speckwell --help)");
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
