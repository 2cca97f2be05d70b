// What a usage error says: the option or word at fault first, the nearest
// names the tool knows, and the help that lists them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace CLI {
class App;
class ParseError;
}  // namespace CLI

namespace speckwell::cli {

// "speckwell render --help", or "speckwell --help" for no command: the help
// that lists the options in question.
std::string HelpCommand(std::string_view command);

// The one line for a usage error that CLI11 found: an unknown option named
// first, with the nearest options of `command` (null: the tool's own options
// before any command) and the command's own help.
std::string ParseErrorText(const CLI::ParseError& error, const CLI::App& parser,
                           const CLI::App* command);

// The message for `option`, which neither the tool nor `command` knows, with
// the nearest names that `command` (null: the tool itself) does know.
std::string UnknownOptionText(std::string_view option, const CLI::App& parser,
                              const CLI::App* command);

}  // namespace speckwell::cli
