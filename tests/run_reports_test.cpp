// What a render says about itself, through the built tool: --dry-run shows
// the plan and writes nothing, failing as the render would; --progress json
// gives one JSON object per frame event on standard error.
#ifdef SPECKWELL_HAVE_OIIO

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "support/tool_run.h"

namespace fs = std::filesystem;

namespace {

using speckwell::test::Outcome;
using speckwell::test::Slurp;

const fs::path kInput = fs::path(SPECKWELL_TEST_DATA) / "conformance" / "in" / "a-64x48.png";

std::vector<std::string> With(std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

class RunReportsTest : public speckwell::test::ToolTest {
 protected:
  // in.png, and a sequence in.0001/0002/0004.png with frame 3 missing.
  void SetUp() override {
    ToolTest::SetUp();
    fs::copy_file(kInput, P("in.png"));
    for (const char* frame : {"0001", "0002", "0004"})
      fs::copy_file(kInput, P(std::string("in.") + frame + ".png"));
  }

  // Every file under the folder with its size and time of change.
  using Listing = std::map<std::string, std::tuple<uintmax_t, fs::file_time_type>>;
  Listing List() const {
    Listing files;
    for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
      files[entry.path().string()] = {entry.is_regular_file() ? entry.file_size() : 0,
                                      entry.last_write_time()};
    }
    return files;
  }
};

// The dry run lists each frame's input, output and phase, what skip-existing
// and missing hold do with it, the frames in flight, threads and memory, and
// leaves the folder as it was.
TEST_F(RunReportsTest, DryRunShowsThePlanAndWritesNothing) {
  fs::create_directory(P("out"));
  Ok({"render", "-i", P("in.0001.png"), "-o", P("out/o.0001.png")});
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> lines;  // each on stdout, whole
  };
  const std::vector<Case> cases = {
      {{"-i", P("in.png"), "-o", P("still.png"), "--phase", "12.5"},
       {"still: '" + P("in.png") + "' -> '" + P("still.png") + "', phase 12.5", "frames: one still",
        "frames in flight: 1, threads per frame: "}},
      {{"-i", P("in.####.png"), "-o", P("out/o.####.png"), "--frames", "1-4", "--missing", "hold",
        "--skip-existing", "--phase-step", "10", "--save-preset", P("look.json"), "-j", "2"},
       {"frames: 1-4 (4)", "frame 1: '" + P("out/o.0001.png") + "' is done; skipped",
        "frame 2: '" + P("in.0002.png") + "' -> '" + P("out/o.0002.png") + "', phase 20",
        "frame 3: '" + P("in.0002.png") + "' -> '" + P("out/o.0003.png") +
            "' (held: the input of frame 2), phase 30",
        "frame 4: '" + P("in.0004.png") + "' -> '" + P("out/o.0004.png") + "', phase 40",
        "frames in flight: 2, threads per frame: ",
        "preset: would be saved to '" + P("look.json") + "'"}},
      {{"-o", P("anim.gif"), "--frames", "3-1", "--max-memory", "1G"},
       {"frame 3: the built-in sample -> '" + P("anim.gif") + "', phase 0",
        "output: '" + P("anim.gif") + "', an animated GIF of 3 frames at 10 frames per second",
        "memory budget: 1.1 GB (--max-memory); a 192x128 frame needs 2 MB, 3 at once "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    const Listing before = List();
    const Outcome run = Cli(With(With({"render"}, c.args), {"--dry-run"}));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.rfind("dry run: every check passes; nothing is written\n", 0), 0u) << run.out;
    for (const std::string& line : c.lines) {
      EXPECT_NE(("\n" + run.out).find("\n" + line), std::string::npos) << line << "\n" << run.out;
    }
    EXPECT_EQ(List(), before);
  }
}

// A dry run fails where the render fails, with its message and exit status,
// and prints no plan.
TEST_F(RunReportsTest, DryRunFailsAsTheRenderDoes) {
  std::ofstream(P("bad.json")) << R"({"hue": -1})";
  const std::vector<std::vector<std::string>> cases = {
      {"-i", P("missing.png"), "-o", P("o.png")},
      {"-i", P("in.png"), "-o", P("o.png"), "--hue", "1000.5"},
      {"-i", P("in.png"), "-o", P("o.png"), "--noise", "fuzzy"},
      {"-i", P("in.png"), "-o", P("nowhere/o.png")},
      {"-i", P("in.png"), "-o", P("in.png")},
      {"-i", P("in.####.png"), "-o", P("o.####.png"), "--frames", "1-4"},
      {"-i", P("in.png"), "-o", P("o.####.png"), "--frames", "1-3", "--phase-step", "16000"},
      {"-i", P("in.png"), "-o", P("o.png"), "--max-memory", "1000"},
      {"-i", P("in.png"), "-o", P("o.png"), "--preset", P("bad.json")},
      {"-i", P("in.png"), "-o", P("o.png"), "--progress", "xml"},
  };
  for (const std::vector<std::string>& args : cases) {
    SCOPED_TRACE(args.back());
    const Listing before = List();
    const Outcome dry = Cli(With(With({"render"}, args), {"--dry-run"}));
    EXPECT_EQ(List(), before);
    const Outcome render = Cli(With({"render"}, args));
    EXPECT_NE(render.status, 0);
    EXPECT_EQ(dry.status, render.status) << dry.err;
    EXPECT_EQ(dry.err, render.err);
    EXPECT_EQ(dry.out, "");
  }
}

std::vector<nlohmann::json> JsonLines(const std::string& text) {
  std::vector<nlohmann::json> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    const nlohmann::json event = nlohmann::json::parse(line, nullptr, false);
    EXPECT_FALSE(event.is_discarded()) << "not JSON: " << line;
    if (!event.is_discarded()) lines.push_back(event);
  }
  return lines;
}

// Every frame's "started" and then one of "written", "held" or "skipped",
// with the documented fields, and "done" with the counts last; under --quiet
// too, where they are all that standard error holds.
TEST_F(RunReportsTest, JsonProgressGivesEachFramesEvents) {
  fs::create_directory(P("out"));
  Ok({"render", "-i", P("in.0001.png"), "-o", P("out/o.0001.png")});
  const Outcome run =
      Cli({"render", "-i", P("in.####.png"), "-o", P("out/o.####.png"), "--frames", "1-4",
           "--missing", "hold", "--skip-existing", "-j", "2", "--progress", "json", "-q"});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<nlohmann::json> events = JsonLines(run.err);
  ASSERT_EQ(events.size(), 9u) << run.err;
  const std::map<int, std::string> outcome = {
      {1, "skipped"}, {2, "written"}, {3, "held"}, {4, "written"}};
  std::map<int, double> started;
  std::map<int, int> outcomes;
  for (size_t i = 0; i + 1 < events.size(); ++i) {
    const nlohmann::json& e = events[i];
    SCOPED_TRACE(e.dump());
    for (const char* key : {"event", "index", "count", "frame", "output", "time"})
      ASSERT_TRUE(e.contains(key)) << key;
    const int frame = e["frame"].get<int>();
    ASSERT_TRUE(outcome.count(frame));
    EXPECT_EQ(e["count"], 4);
    EXPECT_EQ(e["index"], frame - 1);
    char name[32];
    std::snprintf(name, sizeof name, "out/o.%04d.png", frame);
    EXPECT_EQ(e["output"], P(name));
    EXPECT_GE(e["time"].get<double>(), 0.0);
    if (e["event"] == "started") {
      EXPECT_FALSE(started.count(frame));
      EXPECT_FALSE(e.contains("seconds"));
      started[frame] = e["time"].get<double>();
      continue;
    }
    ASSERT_TRUE(started.count(frame)) << "an outcome before the frame started";
    EXPECT_EQ(e["event"], outcome.at(frame));
    EXPECT_GE(e["seconds"].get<double>(), 0.0);
    EXPECT_GE(e["time"].get<double>(), started[frame]);
    if (frame == 3) {
      EXPECT_EQ(e["from"], 2);
    }
    if (frame == 1) {
      EXPECT_EQ(e["reason"], "done");
    }
    ++outcomes[frame];
  }
  EXPECT_EQ(outcomes, (std::map<int, int>{{1, 1}, {2, 1}, {3, 1}, {4, 1}}));
  const nlohmann::json& done = events.back();
  EXPECT_EQ(done["event"], "done");
  EXPECT_EQ(done["written"], 3);
  EXPECT_EQ(done["skipped"], 1);
  EXPECT_EQ(done["held"], 1);
  EXPECT_EQ(done["count"], 4);
}

// A still's frame is null, and a frame that fails says why, with no "done";
// notes stay lines of their own beside the events.
TEST_F(RunReportsTest, JsonProgressReportsAFailedFrame) {
  const Outcome run = Cli({"render", "-i", P("in.png"), "-o", P("o.png"), "--noise", "grain",
                           "--hue", "10", "--host-fault", "grain=5", "--progress", "json"});
  EXPECT_EQ(run.status, 1);
  std::vector<std::string> json, other;
  std::istringstream stream(run.err);
  for (std::string line; std::getline(stream, line);)
    (line[0] == '{' ? json : other).push_back(line);
  const std::vector<nlohmann::json> events =
      JsonLines(json.empty() ? "" : json[0] + "\n" + json.back());
  ASSERT_EQ(json.size(), 2u) << run.err;
  EXPECT_EQ(events[0]["event"], "started");
  EXPECT_TRUE(events[0]["frame"].is_null());
  EXPECT_EQ(events[1]["event"], "failed");
  EXPECT_EQ(events[1]["output"], P("o.png"));
  const std::string error = events[1]["error"].get<std::string>();
  EXPECT_NE(error.find("plug-in error 5"), std::string::npos) << error;
  ASSERT_EQ(other.size(), 1u) << run.err;
  EXPECT_EQ(other[0], "speckwell: " + error);
  EXPECT_FALSE(fs::exists(P("o.png")));
}

}  // namespace

#endif  // SPECKWELL_HAVE_OIIO
