// What the tool says while it runs and when it ends, seen as a user sees it:
// on a terminal (a pseudo-terminal of a set width), through a pipe, and in
// the texts of describe, demo and the GIF writer.
#ifdef SPECKWELL_HAVE_OIIO

#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "host/plugin_host.h"
#include "support/tool_run.h"
#include "tool/progress.h"

namespace fs = std::filesystem;

namespace {

using speckwell::test::Finish;
using speckwell::test::Launch;
using speckwell::test::Outcome;

// What a terminal shows for the bytes it was sent: carriage return, line
// feed and clear-to-end-of-line ("\033[K") are obeyed.
struct Screen {
  std::vector<std::string> lines;    // each line as it stood when a line feed ended it
  std::vector<std::string> redraws;  // each text a carriage return went back over: drawn in place
  std::string last;                  // what is left on the last line at the end
};

Screen Play(const std::string& bytes) {
  Screen screen;
  std::string line;
  size_t column = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (c == '\n' || (c == '\r' && bytes.compare(i, 2, "\r\n") == 0)) {
      if (c == '\r') ++i;
      screen.lines.push_back(line);
      line.clear();
      column = 0;
    } else if (c == '\r') {
      if (!line.empty()) screen.redraws.push_back(line);
      column = 0;
    } else if (bytes.compare(i, 3, "\033[K") == 0) {
      line.resize(column);
      i += 2;
    } else {
      if (column < line.size()) {
        line[column] = c;
      } else {
        line += c;
      }
      ++column;
    }
  }
  screen.last = line;
  return screen;
}

bool StartsWith(const std::string& text, const std::string& start) {
  return text.rfind(start, 0) == 0;
}

class ToolOutputTest : public speckwell::test::ToolTest {
 protected:
  // The tool with its standard error on a terminal of `columns` columns.
  Outcome OnTerminal(const std::vector<std::string>& args, unsigned short columns = 40,
                     std::map<std::string, std::string> env = {}) {
    Launch launch;
    launch.program = SPECKWELL_CLI_PATH;
    launch.args = args;
    launch.env = std::move(env);
    launch.terminal_columns = columns;
    return Finish(speckwell::test::Start(launch, dir_), dir_);
  }
};

// The bar fits the terminal however it learns the width (the window size
// wins over $COLUMNS), redraws in place, and a note printed meanwhile takes
// a line of its own above it; nothing of the bar stays at the end, and the
// summary counts the frames.
TEST_F(ToolOutputTest, NotesGoAboveABarThatFitsTheTerminal) {
  struct Case {
    unsigned short window;
    std::string columns_variable;
  };
  for (const Case& c : {Case{40, "200"}, Case{0, "40"}}) {
    SCOPED_TRACE("window " + std::to_string(c.window) + ", COLUMNS " + c.columns_variable);
    // The sample has alpha: the GIF's note on it comes from a worker, while
    // the bar is up.
    const Outcome run = OnTerminal({"render", "-o", P("a.gif"), "--frames", "1-30", "--noise",
                                    "cubic", "--hue", "20", "--phase-step", "12"},
                                   c.window, {{"COLUMNS", c.columns_variable}});
    ASSERT_EQ(run.status, 0) << run.err;
    const Screen screen = Play(run.err);
    ASSERT_FALSE(screen.redraws.empty()) << run.err;
    for (const std::string& bar : screen.redraws) {
      EXPECT_LE(bar.size(), 39u) << bar;
      EXPECT_TRUE(StartsWith(bar, "[")) << bar;
    }
    bool note = false;
    for (const std::string& line : screen.lines) {
      EXPECT_EQ(line.find("/30"), std::string::npos) << "a bar inside a line: " << line;
      if (line.find("GIF frames are written without alpha") != std::string::npos) {
        EXPECT_TRUE(StartsWith(line, "speckwell: note: ")) << line;
        note = true;
      }
    }
    EXPECT_TRUE(note) << run.err;
    EXPECT_EQ(screen.last, "") << "left on screen";
    ASSERT_FALSE(screen.lines.empty());
    EXPECT_TRUE(StartsWith(screen.lines.back(),
                           "speckwell: done: 30 frames written, 0 skipped, 0 held in "))
        << screen.lines.back();
    EXPECT_TRUE(fs::exists(P("a.gif")));
  }
}

// A run with everything done already still ends with its summary; --quiet
// keeps a terminal silent, errors apart.
TEST_F(ToolOutputTest, SummaryOnATerminalAndQuiet) {
  const std::vector<std::string> render = {"render",      "-o", P("f.####.png"), "--frames", "1-4",
                                           "--lightness", "20"};
  Outcome run = OnTerminal(render);
  ASSERT_EQ(run.status, 0) << run.err;
  Screen screen = Play(run.err);
  ASSERT_FALSE(screen.lines.empty()) << run.err;
  EXPECT_TRUE(
      StartsWith(screen.lines.back(), "speckwell: done: 4 frames written, 0 skipped, 0 held in "))
      << screen.lines.back();

  std::vector<std::string> again = render;
  again.push_back("--skip-existing");
  run = OnTerminal(again);
  ASSERT_EQ(run.status, 0) << run.err;
  screen = Play(run.err);
  ASSERT_FALSE(screen.lines.empty()) << run.err;
  EXPECT_TRUE(
      StartsWith(screen.lines.back(), "speckwell: done: 0 frames written, 4 skipped, 0 held in "))
      << screen.lines.back();
  EXPECT_EQ(screen.last, "");

  // Two notes (the rounded rate, the alpha), a bar and a summary, all kept back.
  run = OnTerminal({"render", "-o", P("q.gif"), "--frames", "1-5", "--fps", "24", "--quiet"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(fs::exists(P("q.gif")));
  run = OnTerminal({"demo", "-o", P("demo"), "--quiet"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");

  run = OnTerminal({"render", "-i", P("missing.png"), "-o", P("x.png"), "--quiet"});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(StartsWith(Play(run.err).lines.at(0), "speckwell: -i: ")) << run.err;
}

// Without a terminal there is neither bar nor summary, unless --verbose asks
// for the summary; --quiet and --verbose do not go together.
TEST_F(ToolOutputTest, NoTerminalNoBarUnlessVerbose) {
  Outcome run = Cli({"render", "-o", P("p.####.png"), "--frames", "1-3", "--hue", "10"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  run = Cli({"render", "-o", P("p.####.png"), "--frames", "1-3", "--hue", "10", "--verbose"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(StartsWith(run.err, "speckwell: done: 3 frames written, 0 skipped, 0 held in "))
      << run.err;
  EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
  EXPECT_EQ(run.err.find('\r'), std::string::npos) << run.err;
  run = Cli({"render", "-o", P("p.####.png"), "--frames", "1-3", "--quiet", "--verbose"});
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("--quiet excludes --verbose"), std::string::npos) << run.err;
}

// An interrupted run takes its bar off the screen: the message is a line of
// its own from the first column, and nothing is left below it.
TEST_F(ToolOutputTest, AnInterruptClearsTheBar) {
  Launch launch;
  launch.program = SPECKWELL_CLI_PATH;
  launch.args = {"render", "-o", P("i.####.png"), "--frames", "1-5000", "--hue", "10", "-j", "2"};
  launch.terminal_columns = 40;
  const pid_t pid = speckwell::test::Start(launch, dir_);
  ASSERT_GT(pid, 0);
  // Until the first frames are written: the bar is up by then.
  for (int i = 0; i < 200 && !fs::exists(P("i.0003.png")); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  const Outcome run = Finish(pid, dir_);
  EXPECT_EQ(run.status, 128 + SIGINT) << run.err;
  const Screen screen = Play(run.err);
  EXPECT_FALSE(screen.redraws.empty()) << run.err;
  ASSERT_EQ(screen.lines.size(), 1u) << run.err;
  EXPECT_TRUE(StartsWith(screen.lines[0], "speckwell: interrupted (SIGINT)")) << run.err;
  EXPECT_EQ(screen.last, "");
}

// A single frame that takes more than a second shows an elapsed-time line,
// which fits the terminal and goes once the frame is done.
TEST_F(ToolOutputTest, ALongStillShowsItsTime) {
  {
    // Large enough that encoding the noisy WebP alone takes a few seconds.
    OIIO::ImageSpec spec(2000, 1500, 3, OIIO::TypeDesc::UINT8);
    spec.attribute("compression", "zip");
    // A colour, not gray: the noise changes every pixel.
    std::vector<unsigned char> pixels(size_t(spec.width) * size_t(spec.height) * 3);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = "\xC8\x78\x3C"[i % 3];
    auto out = OIIO::ImageOutput::create(P("big.tif"));
    ASSERT_TRUE(out && out->open(P("big.tif"), spec));
    ASSERT_TRUE(out->write_image(OIIO::TypeDesc::UINT8, pixels.data()));
    ASSERT_TRUE(out->close());
  }
  const auto start = std::chrono::steady_clock::now();
  const Outcome run = OnTerminal({"render", "-i", P("big.tif"), "-o", P("big.webp"), "--noise",
                                  "coarse", "--hue", "30", "--lightness", "20"});
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_EQ(run.status, 0) << run.err;
  const Screen screen = Play(run.err);
  // The line shows from one second on, redrawn four times a second: a run
  // well past that (start-up and reading the input included) must have drawn it.
  if (seconds > 1.6) {
    EXPECT_FALSE(screen.redraws.empty()) << seconds << " s: " << run.err;
  }
  for (const std::string& line : screen.redraws) {
    EXPECT_LE(line.size(), 39u) << line;
    // Minutes and seconds, whatever the frame took (under emulation, well past ten seconds).
    EXPECT_TRUE(std::regex_search(line, std::regex("rendering 1 frame, [0-9]+:[0-5][0-9]")))
        << line;
  }
  EXPECT_EQ(screen.last, "");
  ASSERT_FALSE(screen.lines.empty()) << run.err;
  EXPECT_TRUE(
      StartsWith(screen.lines.back(), "speckwell: done: 1 frame written, 0 skipped, 0 held in "))
      << screen.lines.back();
}

// The bar's line never takes the terminal's last column, whatever the width
// and the numbers; the count stays while there is room for it.
TEST(ProgressLine, FitsEveryWidth) {
  for (const int columns : {1, 2, 8, 20, 40, 41, 80, 300}) {
    for (const int64_t total : {int64_t{1}, int64_t{2}, int64_t{100}, int64_t{99999999}}) {
      for (const int64_t done : {int64_t{0}, total / 2, total}) {
        for (const double seconds : {0.0, 1.5, 400000.0}) {
          const std::string line =
              speckwell::tool::ProgressLine(done, total, seconds, columns, done);
          EXPECT_LE(int(line.size()), std::max(columns - 1, 1)) << columns << " columns: " << line;
          const std::string count = std::to_string(done) + "/" + std::to_string(total);
          if (total > 1 && columns >= 40) {
            EXPECT_NE(line.find(count), std::string::npos) << line;
            EXPECT_EQ(line[0], '[') << line;
          }
        }
      }
    }
  }
}

// `speckwell --bogus` names the option, before or without a command.
TEST_F(ToolOutputTest, AnUnknownLeadingOptionIsNamed) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--bogus"},
                                               {"--bogus", "render", "-o", "x.png"},
                                               {"--plugin", "x.so", "--bogus", "describe"}}) {
    const Outcome run = Cli(args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "speckwell: unknown option '--bogus' (see speckwell --help)\n");
  }
  const Outcome misplaced = Cli({"--quiet", "render", "-o", "x.png"});
  EXPECT_EQ(misplaced.status, 2);
  EXPECT_EQ(misplaced.err,
            "speckwell: unknown option '--quiet' before the command (an option of render: it goes "
            "after it; see speckwell render --help)\n");
  const Outcome none = Cli({});
  EXPECT_EQ(none.status, 2);
  EXPECT_NE(none.err.find("no command given"), std::string::npos) << none.err;
}

// GIF delays are whole hundredths of a second: the nearest delay is written,
// and a rate that changes says so once, with the rate written.
TEST_F(ToolOutputTest, AGifRateThatIsRoundedSaysSo) {
  struct Case {
    int fps;
    int delay;         // hundredths of a second, as read back
    std::string note;  // "" for none
  };
  for (const Case& c : {Case{24, 4, "24 frames per second are written as 25 (a delay of 0.04 s)"},
                        Case{30, 3, "30 frames per second are written as 33.33"},
                        Case{7, 14, "7 frames per second are written as 7.14"}, Case{10, 10, ""},
                        Case{100, 1, ""}}) {
    SCOPED_TRACE(c.fps);
    const std::string gif = P("r" + std::to_string(c.fps) + ".gif");
    const Outcome run =
        Cli({"render", "-o", gif, "--frames", "0-1", "--fps", std::to_string(c.fps)});
    ASSERT_EQ(run.status, 0) << run.err;
    auto in = OIIO::ImageInput::open(gif);
    ASSERT_TRUE(in);
    int rate[2] = {0, 0};
    ASSERT_TRUE(in->spec().getattribute("FramesPerSecond", OIIO::TypeRational, rate));
    EXPECT_EQ(double(rate[0]) / rate[1], 100.0 / c.delay);
    const size_t at = run.err.find("frames per second are written as");
    if (c.note.empty()) {
      EXPECT_EQ(at, std::string::npos) << run.err;
    } else {
      EXPECT_NE(run.err.find("speckwell: note: '" + gif +
                             "': a GIF holds frame delays in hundredths of a second; " + c.note),
                std::string::npos)
          << run.err;
      EXPECT_EQ(run.err.find("frames per second are written as", at + 1), std::string::npos)
          << "said more than once";
    }
  }
}

// render and demo alike refuse an output whose folder's parent is missing;
// demo makes its own folder (and says so) inside one that exists.
TEST_F(ToolOutputTest, AMissingOutputFolderIsRefusedByBoth) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"render", "-o", P("missing/out.png")},
        {"render", "-o", P("missing/out.####.png"), "--frames", "1-2"},
        {"demo", "-o", P("missing/demo")}}) {
    SCOPED_TRACE(args.back());
    const Outcome run = Cli(args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "speckwell: -o: folder '" + P("missing") + "' does not exist\n");
  }
  EXPECT_FALSE(fs::exists(P("missing")));

  const Outcome made = Cli({"demo", "-o", P("demo") + "/"});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(made.err, "speckwell: note: created folder '" + P("demo") + "'\n");
  EXPECT_TRUE(fs::exists(P("demo/phase.gif")));
  const Outcome again = Cli({"demo", "-o", P("demo")});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.err, "");
}

// describe shows what a host shows: the registration's default texts and the
// about text with its markers expanded; --json keeps the keys and the raw
// about text beside them.
TEST_F(ToolOutputTest, DescribeShowsTheLookedUpTexts) {
  const std::chrono::year_month_day today{
      std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now())};
  const std::string year = std::to_string(int(today.year()));
  const std::string about = "Speckwell v1.0\n\u00A9" + year +
                            " The Speckwell developers.\nAdds animated noise to hue, lightness "
                            "and saturation.";

  const Outcome text = Cli({"describe"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out.find("$$$"), std::string::npos) << text.out;
  EXPECT_EQ(text.out.find("#{"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("  display name: Speckwell\n  category:     Noise & Grain\n"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("  about:        Speckwell v1.0\n                \u00A9" + year +
                          " The Speckwell developers.\n                Adds animated noise"),
            std::string::npos)
      << text.out;

  const Outcome json = Cli({"describe", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  const nlohmann::json doc = nlohmann::json::parse(json.out);
  ASSERT_EQ(doc["variants"].size(), 2u);
  for (const auto& v : doc["variants"]) {
    EXPECT_EQ(v["display_name"], "Speckwell");
    EXPECT_EQ(v["display_name_key"], "$$$/Lumora/Effect/Name/Speckwell");
    EXPECT_EQ(v["category"], "Noise & Grain");
    EXPECT_EQ(v["category_key"], "$$$/Corvel/FiltersAndEffects/Category/NoiseAndGrain");
    EXPECT_EQ(v["about"], about);
    EXPECT_EQ(v["about_raw"],
              "Speckwell v1.0#{cr}#{lf}#{copy}{{*CopyYear*}} The Speckwell developers.#{cr}#{lf}"
              "Adds animated noise to hue, lightness and saturation.");
  }
}

// The host layer's reading of a localized text and of the about markers.
TEST(HostTexts, SplitAndShown) {
  using speckwell::host::ShownText;
  using speckwell::host::SplitLocalized;
  struct Split {
    std::string text, key, shown;
  };
  for (const Split& c :
       {Split{"$$$/A/B=Noise & Grain", "$$$/A/B", "Noise & Grain"}, Split{"k=a=b", "k", "a=b"},
        Split{"no key", "", "no key"}, Split{"k=", "k", ""}}) {
    EXPECT_EQ(SplitLocalized(c.text).key, c.key) << c.text;
    EXPECT_EQ(SplitLocalized(c.text).text, c.shown) << c.text;
  }
  struct Shown {
    std::string text, shown;
  };
  for (const Shown& c :
       {Shown{"a#{cr}#{lf}b", "a\nb"}, Shown{"a#{cr}b#{lf}c", "a\nb\nc"},
        Shown{"#{copy}{{*CopyYear*}} us", "\u00A91999 us"},
        Shown{"#{other} {{*Year*}} #{cr", "#{other} {{*Year*}} #{cr"}, Shown{"", ""}}) {
    EXPECT_EQ(ShownText(c.text, 1999), c.shown) << c.text;
  }
}

}  // namespace

#endif  // SPECKWELL_HAVE_OIIO
