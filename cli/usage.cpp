#include "cli/usage.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstddef>
#include <utility>

#include "cli/render_command.h"
#include "cli/submit_command.h"
#include "plates/messages.h"
#include "tool/value_checks.h"

namespace speckwell::cli {
namespace {

// The names a user may type for the options of `app`, hidden ones left out.
std::vector<std::string> OptionNames(const CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::Option* option : app.get_options()) {
    if (option->get_group().empty() || option->get_positional()) continue;
    for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
    for (const std::string& name : option->get_snames()) names.push_back("-" + name);
  }
  return names;
}

bool Knows(const CLI::App& app, const std::string& name) {
  const std::vector<std::string> names = OptionNames(app);
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

std::string HelpCommand(std::string_view command) {
  return command.empty() ? "speckwell --help" : "speckwell " + std::string(command) + " --help";
}

std::string UnknownOptionText(std::string_view option, const CLI::App& parser,
                              const CLI::App* command) {
  const std::string name(option.substr(0, option.find('=')));
  const std::string command_name = command != nullptr ? command->get_name() : "";
  const std::string head = "unknown option " + plates::Quoted(option) +
                           (command_name.empty() ? "" : " for " + command_name);
  const std::string help = "see " + HelpCommand(command_name);
  // submit takes render's options only after "--", where the parser stops.
  if (command_name == kSubmitName) {
    const auto renders =
        parser.get_subcommands([](const CLI::App* sub) { return sub->get_name() == kRenderName; });
    if (!renders.empty() && Knows(*renders.front(), name)) {
      return head + ": missing '--' before the render options (speckwell submit --chunk 8 -- " +
             name + " ...; " + help + ")";
    }
  }
  const std::vector<std::string> nearest =
      tool::NearestNames(name, OptionNames(command != nullptr ? *command : parser));
  if (nearest.empty()) return head + " (" + help + ")";
  return head + " (did you mean " + tool::OrList(nearest) + "? " + help + ")";
}

std::string ParseErrorText(const CLI::ParseError& error, const CLI::App& parser,
                           const CLI::App* command) {
  const std::string help =
      " (see " + HelpCommand(command != nullptr ? command->get_name() : "") + ")";
  // The words left over, in the order typed: an unknown option among them
  // comes first, even when CLI11 stopped at a missing option (a misspelt
  // required option is both).
  // After "--", every word is a value.
  const std::vector<std::string> extras = parser.remaining(true);
  const auto end = std::find(extras.begin(), extras.end(), "--");
  const auto option = std::find_if(extras.begin(), end, [](const std::string& word) {
    return word.size() > 1 && word[0] == '-' && !(word[1] >= '0' && word[1] <= '9');
  });
  if (option != end) return UnknownOptionText(*option, parser, command);
  if (extras.empty() || dynamic_cast<const CLI::ExtrasError*>(&error) == nullptr) {
    return error.what() + help;
  }
  return "unexpected argument " + plates::Quoted(extras.front()) + help;
}

}  // namespace speckwell::cli
