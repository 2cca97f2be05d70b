// speckwell: applies the Speckwell plug-in to image files through our host
// layer, as a compositing host would.
#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <iostream>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "cli/command_line.h"
#include "host/isa_check.h"
#include "host/plugin_host.h"
#include "plates/atomic_write.h"
#include "plates/errors.h"
#include "plates/memory_budget.h"
#include "plates/messages.h"
#include "tool/value_checks.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(undefined_behavior_sanitizer)
// Two separate checks feed this macro because Clang announces its sanitizers through
// __has_feature.
#define SPECKWELL_SANITIZER_REPORTS 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
// __SANITIZE_ADDRESS__ is GCC's way of announcing the same. Where both tests hold, repeating the
// definition with an equal value is allowed.
#define SPECKWELL_SANITIZER_REPORTS 1
#endif
#ifdef SPECKWELL_SANITIZER_REPORTS
#include <sanitizer/common_interface_defs.h>
#endif

namespace {

int Fail(int status, const std::string& message) {
  speckwell::plates::PrintError(message);
  return status;
}

// What a command printed must reach standard output: a full disk or a
// closed descriptor there is the command failing, not a silent success.
// Every command prints through std::cout or stdout, which share one buffer.
int WithOutputWritten(int status) {
  errno = 0;
  std::cout.flush();
  const bool flushed = std::fflush(stdout) == 0;
  const int error = errno;
  if (flushed && std::cout.good() && std::ferror(stdout) == 0) return status;
  // A command that failed has said so already, on its one line.
  if (status != 0) return status;
  std::string message = "standard output cannot be written";
  if (error != 0) message += ": " + std::generic_category().message(error);
  return Fail(speckwell::plates::kExitFailure, message);
}

std::string NoCommand() {
  return "no command given (" + speckwell::cli::CommandList() + "; see speckwell --help)";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace speckwell::cli;
  using namespace speckwell::plates;
  FitAllocatorToAddressSpace();
  CaptureLibraryMessages();
#ifdef SPECKWELL_SANITIZER_REPORTS
  // A sanitizer's report goes where the tool's messages go, not into the capture.
  __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(ToolStderrFd())));
#endif
  try {
    InstallInterruptCleanup();
  } catch (const ToolError& e) {
    return Fail(kExitFailure, e.what());
  }

  CLI::App app{"Speckwell: deterministic hue, lightness and saturation noise for 8-bit images.",
               "speckwell"};
  CommandLine line;
  DefineCommandLine(app, line);

  const LeadingWords leading = ReadLeadingWords(argc, argv);
  const std::string& command = leading.command;
  const bool wants_help = [&] {
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      if (arg == "-h" || arg == "--help" || arg == "--version") return true;
    }
    return false;
  }();
  if (const std::string& unknown = leading.unknown_option; !unknown.empty()) {
    // A command's own option given before the command: say where it goes.
    const std::string name = unknown.substr(0, unknown.find('='));
    if (FindCommand(command) != nullptr &&
        app.get_subcommand(command)->get_option_no_throw(name) != nullptr) {
      return Fail(kExitUsage, "unknown option " + Quoted(unknown) +
                                  " before the command (an option of " + command +
                                  ": it goes after it; see speckwell " + command + " --help)");
    }
    return Fail(kExitUsage, UnknownOptionText(unknown, app, nullptr));
  }
  if (!wants_help && command.empty()) return Fail(kExitUsage, NoCommand());
  if (!command.empty() && FindCommand(command) == nullptr) {
    std::vector<std::string> names;
    for (const Command& known : Commands()) {
      if (known.listed) names.emplace_back(known.name);
    }
    const std::vector<std::string> nearest = speckwell::tool::NearestNames(command, names);
    const std::string guess =
        nearest.empty() ? "" : "did you mean " + speckwell::tool::OrList(nearest) + "? ";
    return Fail(kExitUsage,
                "unknown command " + Quoted(command) + " (" + guess + CommandList() + ")");
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {  // --help, --help-all, --version
    return WithOutputWritten(app.exit(e));
  } catch (const CLI::ParseError& e) {
    const CLI::App* parsed =
        FindCommand(command) != nullptr ? app.get_subcommand(command) : nullptr;
    return Fail(kExitUsage, ParseErrorText(e, app, parsed));
  }

  SetVerbosity(line.verbosity.level());
  try {
    speckwell::host::CheckIsaVariable();
    const auto plugin = speckwell::host::FindPlugin(line.plugin);
    const Command* parsed = ParsedCommand(line);
    if (parsed == nullptr) return Fail(kExitUsage, NoCommand());
    const int status = parsed->run(line, plugin);
    // What a library said on the way, when nothing failed: kept, on one line.
    if (const std::string said = TakeLibraryMessages(); !said.empty()) {
      Notice("the image library said: " + said);
    }
    return WithOutputWritten(status);
  } catch (const UsageError& e) {
    return Fail(kExitUsage, e.what());
  } catch (const std::bad_alloc&) {
    return Fail(kExitFailure,
                "out of memory (a smaller --max-memory or --jobs keeps the run within it)");
  } catch (const std::system_error& e) {
    // A thread that cannot start: pthread_create says EAGAIN both when the
    // address space and when the process limit runs out.
    if (e.code() != std::errc::resource_unavailable_try_again) return Fail(kExitFailure, e.what());
    return Fail(kExitFailure,
                std::string("a thread could not start (") + e.what() +
                    "): out of memory or of processes (a smaller --jobs keeps the run within it)");
  } catch (const std::exception& e) {  // ToolError, host::HostError and the rest
    return Fail(kExitFailure, e.what());
  } catch (...) {
    return Fail(kExitFailure, "unexpected failure");
  }
}
