// The tool's command line, defined once: main() parses it, and the parser's
// fuzz target drives the same definitions.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "cli/demo_command.h"
#include "cli/describe_command.h"
#include "cli/preview_command.h"
#include "cli/render_command.h"
#include "cli/submit_command.h"
#include "cli/usage.h"
#include "cli/wedge_command.h"
#include "plates/messages.h"

namespace CLI {
class App;
}

namespace speckwell::cli {

// Every value of the command line, bound to its options.
struct CommandLine {
  std::string plugin;
  tool::RenderOptions render;
  DescribeOptions describe;
  DemoOptions demo;
  tool::WedgeOptions wedge;
  SubmitOptions submit;
  PreviewCommandOptions preview;
  CheckOptions check;
  plates::VerbosityFlags verbosity;  // --quiet and --verbose of render, demo and wedge
  // The commands as parsed, in the order of Commands().
  std::vector<CLI::App*> commands;
};

// One command of the tool: the parser, the dispatch in main(), --help, the
// man page and the hints all take the commands from this table.
struct Command {
  const char* name;
  // Adds the subcommand, its help and options, bound to `line`.
  CLI::App* (*add)(CLI::App& app, CommandLine& line);
  int (*run)(const CommandLine& line, const std::filesystem::path& plugin);
  // False for the farm's final check: a step of submit, not typed by users,
  // so left out of --help and of the lists in messages.
  bool listed;
};
std::span<const Command> Commands();

// The command parsed into `line` by DefineCommandLine's options, or null.
const Command* ParsedCommand(const CommandLine& line);

// Defines the options and the commands on `app`, bound to `line`. An
// empty value of any option is a usage error.
void DefineCommandLine(CLI::App& app, CommandLine& line);

// Parses `args` (the words after the program name) into `line` on the
// options DefineCommandLine gives, for the parser's fuzz target: the name of
// the command given, or "" when parsing stops at help, the version or a
// usage error. The parser ends with the call, so `line`'s commands are left
// unset; any other failure is thrown.
std::string ParseCommandWords(const std::vector<std::string>& args, CommandLine& line);

struct LeadingWords {
  // The first word that is neither an option nor the value of --plugin: the
  // command ("" for none). CLI11 reports a missing and an unknown command alike.
  std::string command;
  // The first option before the command word that the tool itself does not
  // know ("" for none): it is named, rather than reported as a missing command.
  std::string unknown_option;
};
LeadingWords ReadLeadingWords(int argc, const char* const* argv);
const Command* FindCommand(const std::string& word);

// What "no command" and "unknown command" list: the commands a user types,
// as "a, b or c".
std::string CommandList();

}  // namespace speckwell::cli
