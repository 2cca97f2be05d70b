/*
 * Builds a CLI11 parser from one table of commands and leads from the parsed words back to the
 * table entry to run. DefineCommandLine lets each entry add its subcommand and stores the
 * resulting pointers in the CommandLine in table order. ParsedCommand depends on that order, since
 * it uses a position in one list as an index into the other. The parser owns the subcommands, so
 * those pointers hold only while it lives. ReadLeadingWords and FindCommand look at raw words
 * without the parser, so they also work on lines it would refuse.
 */
#include "cli/command_line.h"

#include <CLI/CLI.hpp>
#include <cstddef>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "tool/value_checks.h"

namespace speckwell::cli {
namespace {

// Help lines end by this column: a man page indents a command's help by 7,
// and both then fit an 80-column terminal.
constexpr std::size_t kHelpWidth = 73;

// `text` with its lines broken at spaces so that none is longer than
// `width`; a word longer than that keeps a line of its own.
std::string Wrap(const std::string& text, std::size_t width) {
  std::string out;
  std::istringstream lines(text);
  std::string line;
  bool first_line = true;
  while (std::getline(lines, line)) {
    if (!first_line) out += '\n';
    first_line = false;
    std::size_t length = 0;
    // Splitting at whitespace drops indentation and repeated spaces, while a blank line inside the
    // text stays blank.
    std::istringstream words(line);
    std::string word;
    while (words >> word) {
      // The 1 is the joining space. With width 10, "alpha beta" is 5 + 1 + 4 = 10 and stays
      // together, and a following "gamma" starts a new line. The test for length > 0 keeps an
      // overlong first word from leaving an empty line before it.
      if (length > 0 && length + 1 + word.size() > width) {
        out += '\n';
        length = 0;
      } else if (length > 0) {
        out += ' ';
        ++length;
      }
      out += word;
      length += word.size();
    }
  }
  return out;
}

// CLI11's help with its descriptions wrapped to kHelpWidth: CLI11 puts each
// line after the first under the option column itself.
class WrappingFormatter : public CLI::Formatter {
 public:
  std::string make_description(const CLI::App* app) const override {
    const std::string text = CLI::Formatter::make_description(app);
    return text.empty() ? text : Wrap(text, kHelpWidth) + "\n";
  }
  std::string make_option_desc(const CLI::Option* option) const override {
    return Wrap(CLI::Formatter::make_option_desc(option), DescriptionWidth());
  }
  std::string make_subcommand(const CLI::App* sub) const override {
    std::stringstream out;
    CLI::detail::format_help(out, sub->get_display_name(true),
                             Wrap(sub->get_description(), DescriptionWidth()), get_column_width());
    return out.str();
  }

 private:
  // The subtraction is unsigned, so the column width must stay below kHelpWidth. A column of 30
  // leaves 43 for the text.
  std::size_t DescriptionWidth() const { return kHelpWidth - get_column_width(); }
};

// Options and subcommands, the subcommands' own included.
void RefuseEmptyValues(CLI::App& app, const CLI::Validator& nonempty) {
  for (CLI::Option* option : app.get_options()) {
    // A type size of 0 marks a flag, which takes no value to check.
    if (option->get_type_size() != 0) option->check(nonempty);
  }
  // The empty filter selects every subcommand; the overload without an argument would give only
  // those already parsed, which is none at this point.
  for (CLI::App* sub : app.get_subcommands({})) RefuseEmptyValues(*sub, nonempty);
}

// --quiet and --verbose, for a command that shows progress and notes.
void AddVerbosityFlags(CLI::App& cmd, plates::VerbosityFlags& flags) {
  CLI::Option* quiet = cmd.add_flag("-q,--quiet", flags.quiet,
                                    "Print errors only: no notes, no progress, no summary");
  cmd.add_flag("-v,--verbose", flags.verbose,
               "Print the closing summary even when standard error is not a terminal")
      ->excludes(quiet);
}

// The subcommand `name` as DefineCommandLine made it, for what the parser
// knows beyond the values (which options were given).
const CLI::App& ParsedApp(const CommandLine& line, std::string_view name) {
  for (const CLI::App* cmd : line.commands) {
    if (cmd != nullptr && cmd->get_name() == name) return *cmd;
  }
  // Reached when the line's commands were not filled by DefineCommandLine or have been cleared
  // since.
  throw std::logic_error("no " + std::string(name) + " command defined");
}

// The commands a user types come first, in the order --help lists them.
constexpr Command kCommands[] = {
    {kRenderName,
     [](CLI::App& app, CommandLine& line) {
       // The commands with verbosity flags all bind them to the same line.verbosity, which works
       // because one command line runs one command.
       CLI::App* cmd = AddRenderCommand(app, line.render);
       AddVerbosityFlags(*cmd, line.verbosity);
       return cmd;
     },
     [](const CommandLine& line, const std::filesystem::path& plugin) {
       return RunRenderCommand(ParsedApp(line, kRenderName), line.render, plugin);
     },
     true},
    {kDescribeName,
     [](CLI::App& app, CommandLine& line) { return AddDescribeCommand(app, line.describe); },
     [](const CommandLine& line, const std::filesystem::path& plugin) {
       return RunDescribe(line.describe, plugin);
     },
     true},
    {kDemoName,
     [](CLI::App& app, CommandLine& line) {
       CLI::App* cmd = AddDemoCommand(app, line.demo);
       AddVerbosityFlags(*cmd, line.verbosity);
       return cmd;
     },
     [](const CommandLine& line, const std::filesystem::path& plugin) {
       return RunDemo(line.demo, plugin);
     },
     true},
    {kWedgeName,
     [](CLI::App& app, CommandLine& line) {
       CLI::App* cmd = AddWedgeCommand(app, line.wedge);
       AddVerbosityFlags(*cmd, line.verbosity);
       return cmd;
     },
     [](const CommandLine& line, const std::filesystem::path& plugin) {
       return RunWedgeCommand(line.wedge, plugin);
     },
     true},
    {kSubmitName,
     [](CLI::App& app, CommandLine& line) { return AddSubmitCommand(app, line.submit); },
     [](const CommandLine& line, const std::filesystem::path& plugin) {
       return RunSubmit(line.submit, plugin);
     },
     true},
    {kPreviewName,
     [](CLI::App& app, CommandLine& line) { return AddPreviewCommand(app, line.preview); },
     [](const CommandLine& line, const std::filesystem::path& plugin) {
       return RunPreview(line.preview, plugin);
     },
     true},
    {kCheckName, [](CLI::App& app, CommandLine& line) { return AddCheckCommand(app, line.check); },
     [](const CommandLine& line, const std::filesystem::path&) { return RunCheck(line.check); },
     false},
};

}  // namespace

// The span views a static array, so it and pointers to its entries stay valid for the whole run.
std::span<const Command> Commands() { return kCommands; }

const Command* ParsedCommand(const CommandLine& line) {
  for (std::size_t i = 0; i < line.commands.size(); ++i) {
    if (line.commands[i] != nullptr && line.commands[i]->parsed()) return &kCommands[i];
  }
  return nullptr;
}

// Options are bound by reference to fields of `line`, so `line` must stay in place until parsing
// is done.
void DefineCommandLine(CLI::App& app, CommandLine& line) {
  app.formatter(std::make_shared<WrappingFormatter>());  // before the subcommands copy it
  // Exactly one: a line with no subcommand is a parse error.
  app.require_subcommand(1);
  // --plugin may come before or after the subcommand.
  app.fallthrough();
  app.set_version_flag("--version", "speckwell " SPECKWELL_VERSION);
  app.add_option(
      "--plugin", line.plugin,
      "Plug-in library to load (default: $SPECKWELL_PLUGIN, else libspeckwell.so next to "
      "this program, else ../lib/speckwell/ from it)");
  // Entries left from an earlier call would shift the positions that ParsedCommand matches with
  // the table.
  line.commands.clear();
  for (const Command& command : kCommands) {
    CLI::App* cmd = command.add(app, line);
    if (!command.listed) cmd->group("");  // no group: not in --help
    line.commands.push_back(cmd);
  }
  const CLI::Validator nonempty(
      [](std::string& value) { return value.empty() ? std::string("empty value") : std::string(); },
      "", "NONEMPTY");
  // Must follow the loop above, because it reaches only options that already exist.
  RefuseEmptyValues(app, nonempty);
}

// `args` leaves out the program name, which is put in front here. The result is empty when parsing
// fails or only help or the version was asked for.
std::string ParseCommandWords(const std::vector<std::string>& args, CommandLine& line) {
  CLI::App app{"speckwell", "speckwell"};
  DefineCommandLine(app, line);
  std::vector<std::string> words = {"speckwell"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of `words`, which must not change until parsing ends.
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::string command;
  try {
    app.parse(int(words.size()), argv.data());
    for (const CLI::App* sub : app.get_subcommands()) command = sub->get_name();
  } catch (const CLI::ParseError&) {  // help and version included
    command.clear();
  }
  // The subcommands die with the local `app`, so their pointers must not outlive this call.
  // Afterwards ParsedCommand returns null for this line.
  line.commands.clear();
  return command;
}

// For "--plugin p.so --foo render" the path is skipped, "--foo" becomes the unknown option and
// "render" the command. Words after the command are not looked at, but an option before it counts
// as unknown even if the command itself has it, such as -v.
LeadingWords ReadLeadingWords(int argc, const char* const* argv) {
  LeadingWords words;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--plugin") {
      // Skips the option's value, so a path is not taken for the command. If --plugin is the last
      // word, the loop simply ends.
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

// Matches the whole name exactly and finds unlisted commands too; null means no such command.
const Command* FindCommand(const std::string& word) {
  for (const Command& command : kCommands) {
    if (word == command.name) return &command;
  }
  return nullptr;
}

std::string CommandList() {
  std::vector<std::string> names;
  for (const Command& command : kCommands) {
    if (command.listed) names.emplace_back(command.name);
  }
  return tool::OrList(names);
}

}  // namespace speckwell::cli
