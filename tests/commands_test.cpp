// The tool's command table against what a user sees of it: --help, the man
// page and the commands the tool dispatches must name the same commands.
#ifdef SPECKWELL_HAVE_OIIO

#include <gtest/gtest.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "support/tool_run.h"

namespace fs = std::filesystem;

namespace {

using speckwell::cli::Command;
using speckwell::cli::Commands;

// Every name that `pattern`'s first group matches in `text`, in order.
std::vector<std::string> Matches(const std::string& text, const std::string& pattern) {
  std::vector<std::string> names;
  const std::regex re(pattern, std::regex::multiline);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator();
       ++it) {
    names.push_back((*it)[1].str());
  }
  return names;
}

std::vector<std::string> TableNames(bool listed) {
  std::vector<std::string> names;
  for (const Command& command : Commands()) {
    if (command.listed == listed) names.emplace_back(command.name);
  }
  return names;
}

class CommandsTest : public speckwell::test::ToolTest {
 protected:
  // The commands in the "Subcommands:" block of the tool's --help.
  std::vector<std::string> HelpNames() {
    const auto run = Cli({"--help"});
    EXPECT_EQ(run.status, 0) << run.err;
    const std::size_t start = run.out.find("\nSubcommands:\n");
    EXPECT_NE(start, std::string::npos) << run.out;
    if (start == std::string::npos) return {};
    return Matches(run.out.substr(start + 1), R"(^  (\S+)  )");
  }
};

TEST_F(CommandsTest, HelpManPageAndDispatchNameTheSameCommands) {
  const std::vector<std::string> listed = TableNames(true);
  ASSERT_FALSE(listed.empty());
  EXPECT_EQ(HelpNames(), listed);

  const fs::path man_page = SPECKWELL_MAN_PAGE;
  if (!fs::exists(man_page)) {
    if (std::getenv("CI") != nullptr) FAIL() << man_page << " was not built (help2man missing?)";
    GTEST_SKIP() << man_page << " was not built (help2man missing); the man page is not checked";
  }
  // Read by gzip, not by the build that wrote it.
  speckwell::test::Launch gzip;
  gzip.program = "gzip";
  gzip.args = {"-dc", man_page.string()};
  const int status = speckwell::test::WaitBounded(
      speckwell::test::Start(gzip, P("man.out"), P("man.err")), std::chrono::seconds(60));
  ASSERT_EQ(status, 0) << speckwell::test::Slurp(P("man.err"));
  const std::string man = speckwell::test::Slurp(P("man.out"));
  // The subsections of COMMANDS, up to the next section.
  const std::size_t start = man.find("\n.SH COMMANDS\n");
  ASSERT_NE(start, std::string::npos) << man;
  const std::string commands = man.substr(start + 1, man.find("\n.SH ", start + 1) - start);
  EXPECT_EQ(Matches(commands, R"(^\.SS (\S+)$)"), listed) << commands;
}

// The dispatch: each command of the table, the hidden one included, parsed
// with its required options, is the entry main() runs; the tool takes each to
// its own help; a word outside the table is refused with the table's list.
TEST_F(CommandsTest, EveryCommandOfTheTableIsDispatched) {
  const std::map<std::string, std::vector<std::string>> required = {
      {"render", {"-o", "out.png"}},
      {"describe", {}},
      {"demo", {}},
      {"submit", {"--chunk", "1", "--", "-o", "out.####.png"}},
      {"check", {"--job-folder", "jobs"}},
      {"preview", {}},
  };
  std::vector<std::string> all;
  for (const Command& command : Commands()) all.emplace_back(command.name);
  std::vector<std::string> covered;
  for (const auto& [name, args] : required) covered.push_back(name);
  std::sort(all.begin(), all.end());
  EXPECT_EQ(covered, all) << "a command of the table without its case here, or the reverse";

  for (const Command& command : Commands()) {
    SCOPED_TRACE(command.name);
    const auto options = required.find(command.name);
    if (options == required.end()) continue;
    CLI::App app{"speckwell", "speckwell"};
    speckwell::cli::CommandLine line;
    speckwell::cli::DefineCommandLine(app, line);
    std::vector<std::string> words = {command.name};
    words.insert(words.end(), options->second.begin(), options->second.end());
    std::reverse(words.begin(), words.end());  // CLI11 takes a vector last word first
    ASSERT_NO_THROW(app.parse(words));
    EXPECT_EQ(speckwell::cli::ParsedCommand(line), &command);

    const auto run = Cli({command.name, "--help"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find(std::string("speckwell ") + command.name), std::string::npos)
        << run.out;
  }
  EXPECT_EQ(TableNames(false), std::vector<std::string>{"check"});
  EXPECT_EQ(speckwell::cli::CommandList(), "render, describe, demo, submit or preview");
  const auto run = Cli({"frobnicate"});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "speckwell: unknown command 'frobnicate' (render, describe, demo, submit or preview)\n");
}

}  // namespace

#endif  // SPECKWELL_HAVE_OIIO
