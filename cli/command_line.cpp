#include "cli/command_line.h"

#include <CLI/CLI.hpp>


namespace speckwell::cli {
namespace {

// Options and subcommands, the subcommands' own included.
void RefuseEmptyValues(CLI::App& app, const CLI::Validator& nonempty) {
  for (CLI::Option* option : app.get_options()) {
    if (option->get_type_size() != 0) option->check(nonempty);
  }
  for (CLI::App* sub : app.get_subcommands({})) RefuseEmptyValues(*sub, nonempty);
}

// --quiet and --verbose, for a command that shows progress and notes.
void AddVerbosityFlags(CLI::App& cmd, VerbosityFlags& flags) {
  CLI::Option* quiet = cmd.add_flag("-q,--quiet", flags.quiet,
                                    "Print errors only: no notes, no progress, no summary");
  cmd.add_flag("-v,--verbose", flags.verbose,
               "Print the closing summary even when standard error is not a terminal")
      ->excludes(quiet);
}

}  // namespace

void DefineCommandLine(CLI::App& app, CommandLine& line) {
  app.require_subcommand(1);
  // --plugin may come before or after the subcommand.
  app.fallthrough();
  app.set_version_flag("--version", "speckwell " SPECKWELL_VERSION);
  app.add_option("--plugin", line.plugin,
                 "Plug-in library to load (default: $SPECKWELL_PLUGIN, else libspeckwell.so next to "
                 "this program, else ../lib/speckwell/ from it)");
  line.render_cmd = AddRenderCommand(app, line.render);
  AddVerbosityFlags(*line.render_cmd, line.verbosity);
  line.describe_cmd = AddDescribeCommand(app, line.describe);
  line.demo_cmd = AddDemoCommand(app, line.demo);
  AddVerbosityFlags(*line.demo_cmd, line.verbosity);
  line.submit_cmd = AddSubmitCommand(app, line.submit);
  line.check_cmd = AddCheckCommand(app, line.check);
  const CLI::Validator nonempty(
      [](std::string& value) { return value.empty() ? std::string("empty value") : std::string(); },
      "", "NONEMPTY");
  RefuseEmptyValues(app, nonempty);
}

std::string ParseCommandWords(const std::vector<std::string>& args, CommandLine& line) {
  CLI::App app{"speckwell", "speckwell"};
  DefineCommandLine(app, line);
  std::vector<std::string> words = {"speckwell"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::string command;
  try {
    app.parse(int(words.size()), argv.data());
    for (const CLI::App* sub : app.get_subcommands()) command = sub->get_name();
  } catch (const CLI::ParseError&) {  // help and version included
    command.clear();
  }
  line.render_cmd = line.describe_cmd = line.demo_cmd = line.submit_cmd = line.check_cmd = nullptr;
  return command;
}

LeadingWords ReadLeadingWords(int argc, const char* const* argv) {
  LeadingWords words;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--plugin") {
      ++i;
    } else if (arg.empty() || arg[0] != '-') {
      words.command = arg;
      break;
    } else if (words.unknown_option.empty() && arg.rfind("--plugin=", 0) != 0 && arg != "-h" &&
               arg != "--help" && arg != "--help-all" && arg != "--version") {
      words.unknown_option = arg;
    }
  }
  return words;
}

bool IsCommand(const std::string& word) {
  return word == "render" || word == "describe" || word == "demo" || word == "submit" ||
         word == "check";
}

}  // namespace speckwell::cli
