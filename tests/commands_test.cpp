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
#include <set>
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
  // The build made no man page: a failure under CI, a skip that says why
  // elsewhere.
  void ManPageMissing() {
    if (std::getenv("CI") != nullptr) {
      ADD_FAILURE() << SPECKWELL_MAN_PAGE << " was not built (help2man missing?)";
      return;
    }
    GTEST_SKIP() << SPECKWELL_MAN_PAGE << " was not built (help2man missing); the man page is "
                 << "not checked";
  }

  // The page's roff, read by gzip, not by the build that wrote it.
  std::string ManPageSource() {
    speckwell::test::Launch gzip;
    gzip.program = "gzip";
    gzip.args = {"-dc", SPECKWELL_MAN_PAGE};
    const auto run = speckwell::test::RunBounded(gzip, dir_, std::chrono::seconds(60));
    EXPECT_EQ(run.status, 0) << run.err;
    return run.out;
  }

  // The roff of one section, up to the next.
  static std::string RoffSection(const std::string& roff, const std::string& name) {
    std::string heading = "\n.SH " + name + "\n";
    std::size_t start = roff.find(heading);
    if (start == std::string::npos) start = roff.find("\n.SH \"" + name + "\"\n");
    EXPECT_NE(start, std::string::npos) << name << " in:\n" << roff;
    if (start == std::string::npos) return "";
    return roff.substr(start + 1, roff.find("\n.SH ", start + 1) - start);
  }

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

  if (!fs::exists(SPECKWELL_MAN_PAGE)) return ManPageMissing();
  const std::string commands = RoffSection(ManPageSource(), "COMMANDS");
  EXPECT_EQ(Matches(commands, R"(^\.SS (\S+)$)"), listed) << commands;
}

// The man page as man shows it in 80 columns: no troff warning, no line
// wider, every section a user looks for, every variable the tool and the
// plug-in read, and the files it installs at absolute paths.
TEST_F(CommandsTest, TheManPageIsCleanAndComplete) {
  if (!fs::exists(SPECKWELL_MAN_PAGE)) return ManPageMissing();
  speckwell::test::Launch man;
  man.program = "man";
  man.args = {"--warnings", "-l", SPECKWELL_MAN_PAGE};
  man.env = {{"MANWIDTH", "80"}, {"LC_ALL", "C.UTF-8"}, {"MANPAGER", "cat"}, {"PAGER", "cat"}};
  const auto shown = speckwell::test::RunBounded(man, dir_, std::chrono::seconds(60));
  if (shown.status == 127 && std::getenv("CI") == nullptr) {
    GTEST_SKIP() << "man (man-db) is not installed; scripts/install-deps.sh test installs it";
  }
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.err, "") << "troff's warnings";
  std::size_t start = 0;
  for (std::size_t end; (end = shown.out.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = shown.out.substr(start, end - start);
    // Characters, not bytes: troff breaks words with a UTF-8 hyphen.
    const auto width = std::count_if(line.begin(), line.end(), [](char c) {
      return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    });
    EXPECT_LE(width, 80) << line;
  }
  for (const char* section : {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "COMMANDS",
                              "FRAME NUMBERS", "ENVIRONMENT", "EXIT STATUS", "EXAMPLES", "FILES"}) {
    EXPECT_NE(shown.out.find("\n" + std::string(section) + "\n"), std::string::npos) << section;
  }

  const std::string roff = ManPageSource();
  // Every SPECKWELL_ variable named in the sources of the tool and the
  // plug-in, and the system's that the tool reads.
  std::set<std::string> variables = {"COLUMNS", "PATH"};
  const fs::path root = fs::path(SPECKWELL_TEST_DATA).parent_path().parent_path();
  const std::regex name("\"(SPECKWELL_[A-Z_]+)\"");
  for (const char* folder : {"cli", "tool", "plates", "host", "core", "frame", "render"}) {
    for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
      const std::string text = speckwell::test::Slurp(entry.path());
      for (auto it = std::sregex_iterator(text.begin(), text.end(), name);
           it != std::sregex_iterator(); ++it) {
        variables.insert((*it)[1].str());
      }
    }
  }
  EXPECT_GE(variables.size(), 6u);  // the four of SPECKWELL_, COLUMNS and PATH at least
  const std::string environment = RoffSection(roff, "ENVIRONMENT");
  for (const std::string& variable : variables) {
    EXPECT_NE(environment.find("\n.B " + variable + "\n"), std::string::npos) << variable;
  }
  const std::string files = RoffSection(roff, "FILES");
  const std::vector<std::string> paths = Matches(files, R"(^\.I (.*)$)");
  EXPECT_GE(paths.size(), 3u) << files;
  for (const std::string& path : paths) EXPECT_EQ(path.substr(0, 1), "/") << path;
  EXPECT_NE(files.find(".I /usr/bin/speckwell\n"), std::string::npos) << files;
}

// The dispatch: each command of the table, the hidden one included, parsed
// with its required options, is the entry main() runs; the tool takes each to
// its own help; a word outside the table is refused with the table's list.
TEST_F(CommandsTest, EveryCommandOfTheTableIsDispatched) {
  const std::map<std::string, std::vector<std::string>> required = {
      {"render", {"-o", "out.png"}},
      {"describe", {}},
      {"demo", {}},
      {"wedge", {"-o", "sheet.png"}},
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
    EXPECT_NE(run.out.find(std::string("speckwell ") + command.name), std::string::npos) << run.out;
  }
  EXPECT_EQ(TableNames(false), std::vector<std::string>{"check"});
  EXPECT_EQ(speckwell::cli::CommandList(), "render, describe, demo, wedge, submit or preview");
  const auto run = Cli({"frobnicate"});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err,
            "speckwell: unknown command 'frobnicate' (render, describe, demo, wedge, submit or "
            "preview)\n");
}

// A usage error names the word at fault first, the nearest names the tool
// knows, and the help of the command it was typed for, on one line.
TEST_F(CommandsTest, UsageErrorsNameTheOptionTheNearestAndTheCommandsHelp) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"render", "--lightnes", "5", "-o", "x.png"},
       "unknown option '--lightnes' for render (did you mean --lightness? see speckwell render "
       "--help)"},
      {{"render", "--lightnes=5", "-o", "x.png"},
       "unknown option '--lightnes=5' for render (did you mean --lightness? see speckwell render "
       "--help)"},
      {{"render", "-o", "x.png", "-lightness", "5"},
       "unknown option '-lightness' for render (did you mean --lightness? see speckwell render "
       "--help)"},
      {{"render", "--phas", "3", "-o", "x.png"},
       "unknown option '--phas' for render (did you mean --phase, --phase-step or --phase-frame? "
       "see speckwell render --help)"},
      {{"render", "--frobnicate", "-o", "x.png"},
       "unknown option '--frobnicate' for render (see speckwell render --help)"},
      {{"render", "-x", "-o", "x.png"},
       "unknown option '-x' for render (see speckwell render --help)"},
      // A misspelt required option is named, not the option it leaves missing.
      {{"submit", "--chunck", "3", "--", "-o", "o.####.png"},
       "unknown option '--chunck' for submit (did you mean --chunk? see speckwell submit --help)"},
      {{"describe", "--jsn"},
       "unknown option '--jsn' for describe (did you mean --json? see speckwell describe --help)"},
      {{"--plugn", "x.so", "describe"},
       "unknown option '--plugn' (did you mean --plugin? see speckwell --help)"},
      {{"rendr", "-o", "x.png"},
       "unknown command 'rendr' (did you mean render? render, describe, demo, wedge, submit or "
       "preview)"},
      // Render's options given to submit without the "--" before them.
      {{"submit", "--chunk", "2", "-i", "a.####.png", "-o", "b.####.png", "--frames", "1-4"},
       "unknown option '-i' for submit: missing '--' before the render options (speckwell submit "
       "--chunk 8 -- -i ...; see speckwell submit --help)"},
      // After "--", they are render's, refused as render refuses them.
      {{"submit", "--chunk", "2", "--", "-o", "b.####.png", "--lightnes", "3", "--frames", "1-2"},
       "unknown option '--lightnes' for render (did you mean --lightness? see speckwell render "
       "--help)"},
      {{"submit", "--chunk", "2", "--", "-o", "b.####.png", "--hue", "lots", "--frames", "1-2"},
       "Could not convert: --hue = lots (see speckwell render --help)"},
      {{"submit", "--", "-o", "b.####.png", "--frames", "1-2"},
       "--chunk is required (see speckwell submit --help)"},
      {{"render", "-o", "x.png", "--hue", "lots"},
       "Could not convert: --hue = lots (see speckwell render --help)"},
      {{"render", "stray", "-o", "x.png"},
       "unexpected argument 'stray' (see speckwell render --help)"},
      {{"render"}, "--output is required (see speckwell render --help)"},
      {{"demo", "--quiet", "--verbose"}, "--quiet excludes --verbose (see speckwell demo --help)"},
  };
  for (const Case& c : cases) {
    std::string command;
    for (const std::string& a : c.args) command += a + " ";
    const auto run = Cli(c.args);
    EXPECT_EQ(run.status, 2) << command;
    EXPECT_EQ(run.err, "speckwell: " + c.err + "\n") << command;
    EXPECT_EQ(run.out, "") << command;
  }
}

// Every command's help fits the 80 columns of a terminal also when a man
// page indents it by 7, and lists the options of that command.
TEST_F(CommandsTest, EveryHelpFitsItsColumnsAndListsItsOptions) {
  std::vector<std::string> names = {""};
  for (const Command& command : Commands()) names.emplace_back(command.name);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    std::vector<std::string> args = {"--help"};
    if (!name.empty()) args.insert(args.begin(), name);
    const auto run = Cli(args);
    ASSERT_EQ(run.status, 0) << run.err;
    std::size_t start = 0;
    for (std::size_t end; (end = run.out.find('\n', start)) != std::string::npos; start = end + 1) {
      EXPECT_LE(end - start, 73u) << run.out.substr(start, end - start);
    }
    EXPECT_NE(run.out.find("\nOptions:\n"), std::string::npos) << run.out;
  }
  const auto render = Cli({"render", "--help"});
  for (const char* option : {"--lightness FLOAT", "--frame-size TEXT", "--proxy TEXT"}) {
    EXPECT_NE(render.out.find(option), std::string::npos) << option;
  }
}

}  // namespace

#endif  // SPECKWELL_HAVE_OIIO
