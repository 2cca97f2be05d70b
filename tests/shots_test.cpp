// Shots as a pipeline lays them out, through the built tool: frame lists,
// shots that start at 1001, missing input frames, frames in flight by
// memory, tiles, and resuming after a killed run.
#ifdef SPECKWELL_HAVE_OIIO

#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "plates/atomic_write.h"
#include "support/tool_run.h"

namespace fs = std::filesystem;

namespace {

using speckwell::test::Outcome;
using speckwell::test::Slurp;

const fs::path kInput = fs::path(SPECKWELL_TEST_DATA) / "conformance" / "in" / "a-64x48.png";

// The frames a pattern's files hold in `dir`: what follows `prefix` up to the
// extension.
std::set<std::string> FieldsOf(const fs::path& dir, const std::string& prefix) {
  std::set<std::string> fields;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    fields.insert(name.substr(prefix.size(), name.size() - prefix.size() - 4));
  }
  return fields;
}

// The lines of `err` that contain `text`.
int LinesWith(const std::string& err, const std::string& text) {
  int n = 0;
  for (size_t at = err.find(text); at != std::string::npos; at = err.find(text, at + 1)) ++n;
  return n;
}

class ShotsTest : public speckwell::test::ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    input_ = P("in.png");
    fs::copy_file(kInput, input_);
  }

  // The look every render of a test shares: a coherent kind, whose noise
  // depends on the frame's size and the phase.
  std::vector<std::string> Render(std::vector<std::string> args) const {
    args.insert(args.begin(), "render");
    for (const char* a : {"--noise", "cubic", "--hue", "25", "--lightness", "15"})
      args.push_back(a);
    return args;
  }

  std::string input_;
};

// A 1001-1100 shot at 30 degrees a frame needs --phase-frame; with it, any
// chunk of the shot (ascending or descending) gives the shot's bytes, and
// frame k is the still with --phase + (k - 1001) x 30.
TEST_F(ShotsTest, PhaseFrameMakesEveryChunkTheShotsFrames) {
  const std::vector<std::string> shot = {"--phase", "-20",           "--phase-step",
                                         "30",      "--phase-frame", "1001"};
  const auto with = [&](std::vector<std::string> args) {
    args.insert(args.end(), shot.begin(), shot.end());
    return Render(args);
  };
  Ok(with({"-i", input_, "-o", P("whole.####.png"), "--frames", "1001-1100"}));
  Ok(with({"-i", input_, "-o", P("chunk.####.png"), "--frames", "1040-1050"}));
  Ok(with({"-i", input_, "-o", P("down.####.png"), "--frames", "1100-1095"}));
  EXPECT_EQ(FieldsOf(dir_, "whole.").size(), 100u);
  EXPECT_EQ(FieldsOf(dir_, "chunk.").size(), 11u);
  EXPECT_EQ(FieldsOf(dir_, "down.").size(), 6u);
  for (int k = 1040; k <= 1050; ++k) {
    const std::string n = std::to_string(k);
    EXPECT_EQ(Slurp(P("chunk." + n + ".png")), Slurp(P("whole." + n + ".png"))) << k;
  }
  for (int k = 1095; k <= 1100; ++k) {
    const std::string n = std::to_string(k);
    EXPECT_EQ(Slurp(P("down." + n + ".png")), Slurp(P("whole." + n + ".png"))) << k;
  }
  Ok(Render({"-i", input_, "-o", P("still.png"), "--phase", "1330"}));  // -20 + 45 x 30
  EXPECT_EQ(Slurp(P("still.png")), Slurp(P("whole.1046.png")));
  EXPECT_NE(Slurp(P("whole.1046.png")), Slurp(P("whole.1047.png")));
}

// --frames lists: each item N, A-B or A-BxS, negative and descending ranges,
// each frame rendered once; a negative frame is named as printf pads it.
TEST_F(ShotsTest, FrameListsRenderEachListedFrameOnce) {
  struct Case {
    std::string frames;
    std::set<std::string> fields;  // as '###' names them
  };
  const std::vector<Case> cases = {
      {"1,5,10-12", {"001", "005", "010", "011", "012"}}, {"10-1x3", {"010", "007", "004", "001"}},
      {"-2-2", {"-02", "-01", "000", "001", "002"}},      {"-10--8", {"-10", "-09", "-08"}},
      {"3,1-4,3,2", {"001", "002", "003", "004"}},        {"1200-1202", {"1200", "1201", "1202"}},
  };
  for (const Case& c : cases) {
    fs::remove_all(P("l"));
    fs::create_directory(P("l"));
    Ok(Render({"-i", input_, "-o", P("l/o.###.png"), "--frames", c.frames, "--phase-step", "7"}));
    EXPECT_EQ(FieldsOf(P("l"), "o."), c.fields) << c.frames;
  }
  // A negative frame's phase follows its number.
  Ok(Render({"-i", input_, "-o", P("neg.####.png"), "--frames=-3", "--phase-step", "7"}));
  Ok(Render({"-i", input_, "-o", P("neg.png"), "--phase", "-21"}));
  EXPECT_EQ(Slurp(P("neg.-003.png")), Slurp(P("neg.png")));

  // A GIF holds each frame once, in the order of first mention. Its palette
  // is shared by the frames, so each is told by the nearest frame of 1-3.
  for (const auto& [name, frames] : {std::pair{"list.gif", "3,1-3,1"}, {"ramp.gif", "1-3"}}) {
    const Outcome gif = Cli(Render({"-o", P(name), "--frames", frames, "--phase-step", "40"}));
    ASSERT_EQ(gif.status, 0) << gif.err;
  }
  const auto frames = [](const std::string& path) {
    std::vector<std::vector<uint8_t>> pixels;
    auto in = OIIO::ImageInput::open(path);
    EXPECT_TRUE(in) << path;
    for (int i = 0; in && in->seek_subimage(i, 0); ++i) {
      std::vector<uint8_t> px(size_t(in->spec().image_pixels()) * size_t(in->spec().nchannels));
      EXPECT_TRUE(in->read_image(i, 0, 0, in->spec().nchannels, OIIO::TypeDesc::UINT8, px.data()));
      pixels.push_back(px);
    }
    return pixels;
  };
  const auto distance = [](const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    int64_t sum = 0;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
      sum += std::abs(int(a[i]) - int(b[i]));
    return sum;
  };
  const auto list = frames(P("list.gif"));
  const auto ramp = frames(P("ramp.gif"));
  ASSERT_EQ(list.size(), 3u);
  ASSERT_EQ(ramp.size(), 3u);
  const size_t expected[3] = {2, 0, 1};  // frames 3, 1, 2
  for (size_t i = 0; i < 3; ++i) {
    for (size_t j = 0; j < 3; ++j) {
      if (j != expected[i]) {
        EXPECT_LT(distance(list[i], ramp[expected[i]]), distance(list[i], ramp[j]))
            << i << " " << j;
      }
    }
  }

  // A range of two billion frames is walked, not listed: its first frames
  // come at once, and the check of its outputs does not list them either.
  fs::create_directory(P("huge"));
  const pid_t huge = speckwell::test::StartTool(
      Render({"-i", input_, "-o", P("huge/h.#.png"), "--frames", "0-2147483647", "-j", "1"}), dir_);
  bool started = false;
  for (int i = 0; i < 300 && !started; ++i) {
    started = fs::exists(P("huge/h.3.png"));
    if (!started) usleep(20000);
  }
  EXPECT_TRUE(started) << "no frame of the long range within 6 s";
  ::kill(huge, SIGTERM);
  const Outcome stopped = speckwell::test::Finish(huge, dir_);
  EXPECT_EQ(stopped.status, 128 + SIGTERM) << stopped.err;
  EXPECT_LT(stopped.max_rss_kb, 200 * 1024);
}

// Without --frames, an input pattern renders the frames on disk and says
// which it found; with --missing hold, the gaps are held too.
TEST_F(ShotsTest, PatternInputRendersTheFramesOnDisk) {
  for (int k : {1001, 1002, 1003, 1006})
    fs::copy_file(input_, P("src." + std::to_string(k) + ".png"));
  const Outcome found = Cli(Render({"-i", P("src.####.png"), "-o", P("o.####.png")}));
  ASSERT_EQ(found.status, 0) << found.err;
  EXPECT_EQ(found.err, "speckwell: note: frames 1001-1006 found on disk for '" + P("src.####.png") +
                           "', 2 missing (1004-1005); rendering the 4 that exist\n");
  EXPECT_EQ(FieldsOf(dir_, "o."), (std::set<std::string>{"1001", "1002", "1003", "1006"}));

  const Outcome held =
      Cli(Render({"-i", P("src.####.png"), "-o", P("h.####.png"), "--missing", "hold"}));
  ASSERT_EQ(held.status, 0) << held.err;
  EXPECT_EQ(LinesWith(held.err, "--missing hold holds them"), 1) << held.err;
  EXPECT_EQ(LinesWith(held.err, "--missing hold: frames 1004-1005 held from 1003"), 1) << held.err;
  EXPECT_EQ(FieldsOf(dir_, "h.").size(), 6u);

  const Outcome none = Cli(Render({"-i", P("none.####.png"), "-o", P("n.####.png")}));
  EXPECT_EQ(none.status, 2);
  EXPECT_NE(none.err.find("of which no frame exists; give the frames with --frames"),
            std::string::npos)
      << none.err;
}

// Every spelling of a frame number field that users type names the same
// files with the same bytes, for input and output alike; '@' and "$F" in a
// folder's name, and "$F" followed by a name, stay as written.
TEST_F(ShotsTest, EveryFramePatternFormNamesTheSameFiles) {
  ASSERT_EQ(Cli(Render({"-o", P("ref.####.png"), "--frames", "9-10", "--phase-step", "40"})).status,
            0);
  struct Case {
    std::string pattern;
    std::set<std::string> fields;
  };
  const std::vector<Case> cases = {
      {"####", {"0009", "0010"}}, {"%04d", {"0009", "0010"}}, {"@@@@", {"0009", "0010"}},
      {"$F4", {"0009", "0010"}},  {"#", {"9", "10"}},         {"@", {"9", "10"}},
      {"%d", {"9", "10"}},        {"$F", {"9", "10"}},        {"$F3", {"009", "010"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    const std::string prefix = "o" + std::to_string(&c - cases.data()) + ".";
    const Outcome out = Cli(
        Render({"-o", P(prefix + c.pattern + ".png"), "--frames", "9-10", "--phase-step", "40"}));
    ASSERT_EQ(out.status, 0) << out.err;
    EXPECT_EQ(FieldsOf(dir_, prefix), c.fields);
    for (const std::string& field : c.fields) {
      const std::string ref = std::stoi(field) == 9 ? "ref.0009.png" : "ref.0010.png";
      EXPECT_TRUE(Slurp(P(prefix + field + ".png")) == Slurp(P(ref))) << field;
    }
    // The same pattern read back as the input finds the frames on disk.
    const Outcome in = Cli({"render", "-i", P(prefix + c.pattern + ".png"), "-o",
                            P("back" + std::to_string(&c - cases.data()) + ".####.png")});
    ASSERT_EQ(in.status, 0) << in.err;
    EXPECT_EQ(in.err, "speckwell: note: frames 9-10 found on disk for '" +
                          P(prefix + c.pattern + ".png") + "'\n");
  }
  fs::create_directory(P("user@host"));
  fs::create_directory(P("$F2"));
  for (const std::string kept : {"user@host/k.####.png", "$F2/k.####.png"}) {
    const Outcome run = Cli(Render({"-o", P(kept), "--frames", "9", "--phase-step", "40"}));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(Slurp(P(kept.substr(0, kept.find('/')) + "/k.0009.png")) ==
                Slurp(P("ref.0009.png")))
        << kept;
  }
  ASSERT_EQ(Cli(Render({"-o", P("$FOO.png"), "--frames", "9"})).status, 0);
  EXPECT_TRUE(fs::exists(P("$FOO.png")));
  const Outcome twice = Cli(Render({"-o", P("t.@@.$F4.png"), "--frames", "9-10"}));
  EXPECT_EQ(twice.status, 2);
  EXPECT_NE(twice.err.find("has more than one frame number field"), std::string::npos) << twice.err;
}

// --missing: error (the default) stops before any frame; skip leaves the
// frames out; hold renders the nearest earlier input with the frame's own
// phase. Each says once which frames it covered.
TEST_F(ShotsTest, MissingInputFramesErrorSkipOrHold) {
  for (int k : {1, 2, 5}) fs::copy_file(input_, P("src." + std::to_string(k) + ".png"));
  const auto run = [&](const std::string& out, const std::string& mode, const std::string& range) {
    return Cli(Render({"-i", P("src.#.png"), "-o", P(out), "--frames", range, "--missing", mode,
                       "--phase-step", "11"}));
  };
  const Outcome error = run("e.#.png", "error", "1-6");
  EXPECT_EQ(error.status, 1);
  EXPECT_NE(error.err.find("src.3.png' (frame 3) does not exist"), std::string::npos) << error.err;
  EXPECT_TRUE(FieldsOf(dir_, "e.").empty());

  const Outcome skip = run("s.#.png", "skip", "1-6");
  ASSERT_EQ(skip.status, 0) << skip.err;
  EXPECT_EQ(skip.err, "speckwell: note: --missing skip: frames 3-4, 6 left out (no input file)\n");
  EXPECT_EQ(FieldsOf(dir_, "s."), (std::set<std::string>{"1", "2", "5"}));

  const Outcome hold = run("h.#.png", "hold", "1-6");
  ASSERT_EQ(hold.status, 0) << hold.err;
  EXPECT_EQ(hold.err, "speckwell: note: --missing hold: frames 3-4 held from 2, 6 from 5\n");
  EXPECT_EQ(FieldsOf(dir_, "h.").size(), 6u);
  for (const auto& [frame, source] : std::map<int, int>{{3, 2}, {4, 2}, {6, 5}, {5, 5}}) {
    Ok(Render({"-i", P("src." + std::to_string(source) + ".png"), "-o", P("ref.png"), "--phase",
               std::to_string(11 * frame)}));
    EXPECT_EQ(Slurp(P("h." + std::to_string(frame) + ".png")), Slurp(P("ref.png"))) << frame;
  }
  EXPECT_EQ(Slurp(P("s.5.png")), Slurp(P("h.5.png")));

  // Nothing earlier to hold: an error naming the frame, and nothing written.
  const Outcome nothing = run("n.#.png", "hold", "0-2");
  EXPECT_EQ(nothing.status, 1);
  EXPECT_NE(nothing.err.find("src.0.png' (frame 0) does not exist, and no earlier frame does"),
            std::string::npos)
      << nothing.err;
  EXPECT_TRUE(FieldsOf(dir_, "n.").empty());
  const Outcome all_gone = run("g.#.png", "skip", "6-9");
  EXPECT_EQ(all_gone.status, 1);
  EXPECT_NE(all_gone.err.find("no input file exists for the frames 6-9"), std::string::npos)
      << all_gone.err;
}

// By default the frames in flight are as many as the memory holds: three 8K
// half-float frames on a machine with 12 GB available (half of it the
// budget) render two at a time, each with the cores the two leave; -j and
// --threads say otherwise.
TEST_F(ShotsTest, FramesInFlightFollowTheMemoryForAnEightKFrame) {
  {
    // A flat 8K plate compresses to a small file; its header is what counts.
    const std::string plate = P("plate.1.exr");
    auto out = OIIO::ImageOutput::create(plate);
    ASSERT_TRUE(out);
    OIIO::ImageSpec spec(7680, 4320, 4, OIIO::TypeDesc::HALF);
    spec.attribute("compression", "zip");
    ASSERT_TRUE(out->open(plate, spec));
    std::vector<float> row(size_t(7680) * 4, 0.25f);
    for (int y = 0; y < 4320; ++y)
      ASSERT_TRUE(out->write_scanline(y, 0, OIIO::TypeDesc::FLOAT, row.data()));
    ASSERT_TRUE(out->close());
    fs::copy_file(plate, P("plate.2.exr"));
    fs::copy_file(plate, P("plate.3.exr"));
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  const int cores = CPU_COUNT(&set);
  const auto run = [&](const std::string& frames, const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"render",   "-i",  P("plate.#.exr"), "-o", P("o.#.exr"),
                                     "--frames", frames};
    args.insert(args.end(), extra.begin(), extra.end());
    speckwell::test::Launch launch;
    launch.program = SPECKWELL_CLI_PATH;
    launch.args = args;
    launch.env["SPECKWELL_MEMORY_AVAILABLE"] = "12G";
    return speckwell::test::Finish(speckwell::test::Start(launch, dir_), dir_);
  };
  if (cores >= 2) {
    const Outcome by_memory = run("1-3", {});
    ASSERT_EQ(by_memory.status, 0) << by_memory.err;
    const std::string threads = std::to_string(cores / 2);
    EXPECT_NE(by_memory.err.find("note: 2 frames at once, " + threads +
                                 " threads each: a 7680x4320 frame needs 2.9 GB and the memory "
                                 "budget is 6.4 GB (--max-memory)"),
              std::string::npos)
        << by_memory.err;
    EXPECT_EQ(std::count(by_memory.err.begin(), by_memory.err.end(), '\n'), 1) << by_memory.err;
  }
  const Outcome threads = run("1-2", {"--threads", "3", "--max-memory", "3G"});
  ASSERT_EQ(threads.status, 0) << threads.err;
  EXPECT_NE(threads.err.find("note: 1 frame at once, 3 threads each"), std::string::npos)
      << threads.err;
  const Outcome jobs = run("1-2", {"-j", "2", "--max-memory", "3G"});
  ASSERT_EQ(jobs.status, 0) << jobs.err;
  EXPECT_NE(jobs.err.find("--jobs: 2 frames of 7680x4320 at once need 5.8 GB, more than the "
                          "memory budget of 3.2 GB (--max-memory); rendering 1 at a time"),
            std::string::npos)
      << jobs.err;
  EXPECT_EQ(Slurp(P("o.1.exr")), Slurp(P("o.2.exr")));  // the same plate, no amounts
}

// The threads a frame gets follow one rule: the cores the process may run on
// (its affinity mask, narrowed here to two with taskset), at most
// SPECKWELL_THREADS unless --threads is given; a value that is not a whole
// number is said and ignored. The memory budget lets one frame in at a time,
// so the note shows the count.
TEST_F(ShotsTest, ThreadsPerFrameFollowTheAffinityAndTheThreadsVariable) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 2; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  if (cpus.size() < 2) GTEST_SKIP() << "this process may run on one core only";
  const std::string mask = std::to_string(cpus[0]) + "," + std::to_string(cpus[1]);
  fs::copy_file(kInput, P("f.1.png"));
  fs::copy_file(kInput, P("f.2.png"));
  ::unsetenv("SPECKWELL_THREADS");
  const struct {
    const char* variable;  // null: unset
    std::vector<std::string> extra;
    int threads;
    bool ignored;  // the variable's value is said to be ignored
  } cases[] = {
      {nullptr, {}, 2, false}, {"1", {}, 1, false},
      {"2", {}, 2, false},     {"8", {}, 2, false},
      {"0", {}, 2, false},     {"many", {}, 2, true},
      {"-1", {}, 2, true},     {"1", {"--threads", "3"}, 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("SPECKWELL_THREADS=") + (c.variable ? c.variable : "(unset)"));
    speckwell::test::Launch launch;
    launch.program = "taskset";
    launch.args = {"-c", mask,         SPECKWELL_CLI_PATH, "render", "-i",           P("f.#.png"),
                   "-o", P("g.#.png"), "--frames",         "1-2",    "--max-memory", "60K"};
    launch.args.insert(launch.args.end(), c.extra.begin(), c.extra.end());
    if (c.variable) launch.env["SPECKWELL_THREADS"] = c.variable;
    const Outcome run = speckwell::test::Finish(speckwell::test::Start(launch, dir_), dir_);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(LinesWith(run.err, "note: 1 frame at once, " + std::to_string(c.threads) +
                                     " threads each: a 64x48 frame"),
              1)
        << run.err;
    EXPECT_EQ(LinesWith(run.err, "is not a whole number of threads; ignored"), c.ignored ? 1 : 0)
        << run.err;
    EXPECT_EQ(Slurp(P("g.1.png")), Slurp(P("g.2.png")));
  }
}

// --skip-existing keeps finished outputs and renders again an empty one and
// one that cannot be read, saying so.
TEST_F(ShotsTest, SkipExistingRendersEmptyAndDamagedOutputsAgain) {
  const std::vector<std::string> args =
      Render({"-i", input_, "-o", P("s.####.png"), "--frames", "1-3", "--phase-step", "90"});
  Ok(args);
  const std::string frame2 = Slurp(P("s.0002.png"));
  const std::string frame3 = Slurp(P("s.0003.png"));
  struct stat before {};
  ASSERT_EQ(::stat(P("s.0001.png").c_str(), &before), 0);
  std::ofstream(P("s.0002.png"), std::ios::trunc).close();
  std::ofstream(P("s.0003.png"), std::ios::trunc) << "\x89PNG but nothing after";
  std::vector<std::string> resume = args;
  resume.push_back("--skip-existing");
  const Outcome resumed = Cli(resume);
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_EQ(LinesWith(resumed.err, "s.0002.png' is empty; rendering it again"), 1) << resumed.err;
  EXPECT_EQ(LinesWith(resumed.err, "s.0003.png' cannot be read: "), 1) << resumed.err;
  EXPECT_EQ(Slurp(P("s.0002.png")), frame2);
  EXPECT_EQ(Slurp(P("s.0003.png")), frame3);
  struct stat after {};
  ASSERT_EQ(::stat(P("s.0001.png").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // left alone
}

// A run removes the temporary files that ended runs of this machine left in
// its output folder, and leaves those of live processes, of other hosts and
// names it did not make.
TEST_F(ShotsTest, TemporaryFilesOfEndedRunsAreRemoved) {
  const pid_t ended = fork();
  ASSERT_GE(ended, 0);
  if (ended == 0) _exit(0);
  ASSERT_EQ(waitpid(ended, nullptr, 0), ended);
  const std::string host = speckwell::plates::TemporaryHost();
  const std::string random = ".0123456789abcdef.png";
  const std::string stale = ".o.0002.tmp-" + host + "." + std::to_string(ended) + random;
  const std::vector<std::string> kept = {
      ".o.0003.tmp-" + host + "." + std::to_string(getpid()) + random,  // alive: this test
      ".o.0004.tmp-elsewhere." + std::to_string(ended) + random,        // another host
      ".o.0005.tmp-0123456789abcdef.png",                               // no owner recorded
  };
  std::ofstream(P(stale)) << "half a frame";
  for (const std::string& k : kept) std::ofstream(P(k)) << "half a frame";
  const Outcome run = Cli(Render({"-i", input_, "-o", P("o.####.png"), "--frames", "1"}));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err,
            "speckwell: note: removed 1 temporary file(s) left by runs that no longer "
            "run, e.g. '" +
                stale + "'\n");
  EXPECT_FALSE(fs::exists(P(stale)));
  for (const std::string& k : kept) EXPECT_TRUE(fs::exists(P(k))) << k;
  EXPECT_TRUE(fs::exists(P("o.0001.png")));
}

}  // namespace

#endif  // SPECKWELL_HAVE_OIIO
