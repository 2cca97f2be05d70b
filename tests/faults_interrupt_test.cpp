// A sequence render interrupted or killed: only complete frames carry an
// output name, every signal that ends the process is handled, and
// --skip-existing renders again whatever is not a finished frame.
#ifdef SPECKWELL_HAVE_OIIO

#include <OpenImageIO/imageio.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/faults.h"

namespace speckwell::test {
namespace {

// A sequence render stopped in the middle, by an interrupt or by a kill that
// gives it no chance to clean up: every frame at an output name is complete
// and equals the frame of an uninterrupted render, and a temporary file never
// carries an output name. --skip-existing then renders only the missing
// frames, leaving the finished ones untouched, and the whole sequence equals
// the uninterrupted one.
TEST_F(FaultsTest, InterruptedSequenceResumesToTheUninterruptedResult) {
  const std::string in = In("in.png");
  Write(in, Pattern(320, 240));
  constexpr int kFrames = 24;
  const auto args = [&](const fs::path& folder) {
    return std::vector<std::string>{"render",
                                    "-i",
                                    in,
                                    "-o",
                                    (folder / "f.####.png").string(),
                                    "--frames",
                                    "1-" + std::to_string(kFrames),
                                    "--noise",
                                    "smooth",
                                    "--hue",
                                    "25",
                                    "--saturation",
                                    "30",
                                    "--phase-step",
                                    "11",
                                    "--jobs",
                                    "2"};
  };
  const fs::path reference = root_ / "reference";
  fs::create_directories(reference);
  const Outcome whole = Tool(args(reference));
  ASSERT_EQ(whole.status, 0) << whole.err;
  std::map<std::string, std::string> expected;
  for (const std::string& name : Files(reference)) expected[name] = Slurp(reference / name);
  ASSERT_EQ(expected.size(), size_t(kFrames));

  for (const int sig : {SIGINT, SIGKILL}) {
    SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGKILL");
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    Launch launch;
    launch.program = SPECKWELL_CLI_PATH;
    launch.args = args(dir_);
    const pid_t pid = Start(launch, logs_);
    // Stop it once two frames are done, while others are in flight.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    auto frames_done = [&] {
      int n = 0;
      for (const std::string& name : Files()) n += name[0] == 'f';
      return n;
    };
    while (frames_done() < 2 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    kill(pid, sig);
    const Outcome stopped = Finish(pid, logs_);
    if (sig == SIGINT) {
      EXPECT_EQ(stopped.status, 130) << stopped.err;
      EXPECT_NE(stopped.err.find("interrupted"), std::string::npos) << stopped.err;
    } else {
      EXPECT_TRUE(stopped.signaled);
      EXPECT_EQ(stopped.status, 128 + SIGKILL);
    }

    std::map<std::string, ino_t> finished;
    std::vector<std::string> leftovers;
    for (const std::string& name : Files()) {
      if (name[0] == '.') {
        leftovers.push_back(name);
        continue;
      }
      ASSERT_EQ(expected.count(name), 1u) << "unexpected file " << name;
      EXPECT_EQ(Slurp(dir_ / name), expected[name]) << name << " is not the complete frame";
      struct stat st {};
      ASSERT_EQ(::stat((dir_ / name).c_str(), &st), 0);
      finished[name] = st.st_ino;
    }
    std::printf("%s: %zu of %d frames complete, %zu temporary files left\n",
                sig == SIGINT ? "SIGINT" : "SIGKILL", finished.size(), kFrames, leftovers.size());
    EXPECT_GE(finished.size(), 2u);
    EXPECT_LT(finished.size(), size_t(kFrames)) << "the render finished before it was stopped";
    if (sig == SIGINT) {
      EXPECT_TRUE(leftovers.empty()) << "left behind: " << leftovers.front();
    }
    // Whatever a kill left is a hidden temporary name, never an output name.
    for (const std::string& name : leftovers) {
      EXPECT_NE(name.find(".tmp-"), std::string::npos) << name;
    }
    // A stale temporary file of a frame that was never finished, as a kill
    // during its write leaves it: it must not pass for the frame.
    std::string missing;
    for (const auto& [name, bytes] : expected) {
      if (finished.count(name) == 0) {
        missing = name;
        break;
      }
    }
    ASSERT_FALSE(missing.empty());
    const std::string stem = missing.substr(0, missing.size() - 4);
    Spit(dir_ / ("." + stem + ".tmp-999999-0.png"), expected[missing].substr(0, 100));

    std::vector<std::string> resume = args(dir_);
    resume.push_back("--skip-existing");
    const Outcome resumed = Tool(resume);
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    std::map<std::string, std::string> result;
    for (const std::string& name : Files()) {
      if (name[0] == '.') continue;
      result[name] = Slurp(dir_ / name);
    }
    EXPECT_TRUE(result == expected) << "the resumed sequence differs from the uninterrupted one";
    for (const auto& [name, inode] : finished) {
      struct stat st {};
      ASSERT_EQ(::stat((dir_ / name).c_str(), &st), 0);
      EXPECT_EQ(st.st_ino, inode) << name << " was rendered again";
    }
  }
}

// Each signal whose default action ends the process, sent mid-sequence:
// exit 128 + the signal, no temporary file, only complete frames. A closed
// standard error is only a failed write.
TEST_F(FaultsTest, EveryEndingSignalLeavesOnlyCompleteFrames) {
  const std::string in = In("in.png");
  Write(in, Pattern(200, 150));
  for (const int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM,
                        SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF}) {
    SCOPED_TRACE(sigabbrev_np(sig));
    for (const std::string& name : Files()) fs::remove(dir_ / name);
    Launch launch;
    launch.program = SPECKWELL_CLI_PATH;
    launch.args = {"render",   "-i",           in,        "-o",     P("f.####.png"),
                   "--frames", "1-2000",       "--noise", "smooth", "--hue",
                   "20",       "--phase-step", "3",       "--jobs", "3"};
    const pid_t pid = Start(launch, logs_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (Files().size() < 3 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    kill(pid, sig);
    const Outcome run = Finish(pid, logs_);
    EXPECT_FALSE(run.signaled);
    EXPECT_EQ(run.status, 128 + sig) << run.err;
    EXPECT_NE(run.err.find("interrupted"), std::string::npos) << run.err;
    const std::set<std::string> names = Files();
    EXPECT_TRUE(NoTemporaryFiles(names));
    EXPECT_LT(names.size(), 2000u);
    for (const std::string& name : names) {
      const std::optional<Img> frame = Decode(dir_ / name);
      EXPECT_TRUE(frame.has_value() && frame->w == 200) << name << " is not complete";
    }
  }

  // Standard error into a pipe that nobody reads: the note is lost, the
  // render is not.
  Img deep = Pattern(8, 8);
  auto writer = OIIO::ImageOutput::create(In("deep.png"));
  OIIO::ImageSpec spec(8, 8, 4, OIIO::TypeDesc::UINT16);
  ASSERT_TRUE(writer->open(In("deep.png"), spec));
  ASSERT_TRUE(writer->write_image(OIIO::TypeDesc::UINT8, deep.px.data()));
  ASSERT_TRUE(writer->close());
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ::close(pipe_fds[0]);
  Launch closed;
  closed.program = SPECKWELL_CLI_PATH;
  closed.args = {"render", "-i", In("deep.png"), "-o", P("deep.png")};
  closed.stderr_fd = pipe_fds[1];
  const pid_t pid = Start(closed, logs_);
  ::close(pipe_fds[1]);
  const Outcome run = Finish(pid, logs_);
  EXPECT_FALSE(run.signaled);
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(Decode(P("deep.png")).has_value());
}

// Runs the tool at most two minutes: an open that waits on a pipe or reads a
// device forever fails the test instead of hanging it.
Outcome Bounded(const Launch& launch, const fs::path& logs) {
  return speckwell::test::RunBounded(launch, logs, std::chrono::minutes(2));
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// --skip-existing keeps only finished frames: a pipe, a link to a device or
// to a finished frame, a header that promises pixels the file does not hold,
// a file of another format, a truncated frame, and for a GIF a pipe, a
// damaged and a truncated file, are each rendered again, without waiting on
// them or reading more than a band of rows; the result is the frame a clean
// run writes.
TEST_F(FaultsTest, SkipExistingRendersAgainWhatIsNotAFinishedFrame) {
  Write(In("in.png"), Pattern(64, 48));
  const fs::path ref = root_ / "ref";
  fs::create_directories(ref);
  const auto render = [&](const fs::path& folder, const std::string& output) {
    Launch run;
    run.program = SPECKWELL_CLI_PATH;
    run.args = {"render",   "-i",     In("in.png"), "-o", (folder / output).string(),
                "--frames", "1-6",    "--hue",      "20", "--phase-step",
                "30",       "--jobs", "2"};
    return run;
  };
  ASSERT_EQ(Run(render(ref, "f.####.png")).status, 0);
  ASSERT_EQ(Run(render(ref, "g.gif")).status, 0);

  ASSERT_EQ(::mkfifo(P("f.0001.png").c_str(), 0644), 0);
  fs::create_symlink("/dev/zero", P("f.0002.png"));
  // 4000 x 4000 pixels promised, none there: within the budget, so it is
  // the decoding that finds it out.
  Spit(P("f.0003.png"), Png({{"IHDR", Ihdr(4000, 4000)},
                             {"IDAT", std::string("\x78\x9C\x03\x00\x00\x00\x00\x01", 8)},
                             {"IEND", ""}}));
  fs::create_symlink(ref / "f.0004.png", P("f.0004.png"));
  {
    Launch jpeg = render(ref, "j.jpg");
    jpeg.args[6] = "5";
    ASSERT_EQ(Run(jpeg).status, 0);
    fs::copy_file(ref / "j.jpg", P("f.0005.png"));
  }
  const std::string sixth = Slurp(ref / "f.0006.png");
  Spit(P("f.0006.png"), sixth.substr(0, sixth.size() / 2));

  Launch resume = render(dir_, "f.####.png");
  resume.args.push_back("--skip-existing");
  const Outcome run = Bounded(resume, logs_);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Count(run.err, "; rendering it again"), 6u) << run.err;
  for (const char* says :
       {"f.0001.png' is a pipe", "f.0002.png' is a symbolic link", "f.0003.png' cannot be read",
        "f.0004.png' is a symbolic link", "f.0005.png' is a jpeg file, not png",
        "f.0006.png' cannot be read: the PNG file ends"}) {
    EXPECT_EQ(Count(run.err, says), 1u) << says << "\n" << run.err;
  }
  for (int k = 1; k <= 6; ++k) {
    const std::string name = "f.000" + std::to_string(k) + ".png";
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(P(name)))) << name;
    EXPECT_EQ(Slurp(P(name)), Slurp(ref / name)) << name;
  }
  EXPECT_TRUE(Decode(ref / "f.0004.png").has_value());  // the link's target left alone

  // The whole run again: every frame is finished now and kept.
  const Outcome again = Bounded(resume, logs_);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(Count(again.err, "rendering it again"), 0u) << again.err;

  const std::string gif = Slurp(ref / "g.gif");
  const auto fifo = [&] { ASSERT_EQ(::mkfifo(P("g.gif").c_str(), 0644), 0); };
  const auto damaged = [&] {
    fs::copy_file(kFuzzFindings + "gif-canvas-size-makes-the-library-throw-length-error.gif",
                  P("g.gif"));
  };
  const auto truncated = [&] { Spit(P("g.gif"), gif.substr(0, gif.size() * 2 / 3)); };
  const std::vector<std::pair<std::function<void()>, std::string>> gifs = {
      {fifo, "g.gif' is a pipe"},
      {damaged, "g.gif' cannot be read: its logical screen of 28793x25960 pixels needs"},
      {truncated, "g.gif' cannot be read: GIF read error"},
  };
  Launch gif_resume = render(dir_, "g.gif");
  gif_resume.args.push_back("--skip-existing");
  for (const auto& [plant, says] : gifs) {
    SCOPED_TRACE(says);
    fs::remove(P("g.gif"));
    plant();
    const Outcome gif_run = Bounded(gif_resume, logs_);
    ASSERT_EQ(gif_run.status, 0) << gif_run.err;
    EXPECT_EQ(Count(gif_run.err, says), 1u) << gif_run.err;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(P("g.gif"))));
    EXPECT_EQ(Slurp(P("g.gif")), gif);
  }
}

// The interrupt thread cannot start (the address space or the process limit
// is used up): one line and exit 1, not an abort.
TEST_F(FaultsTest, InterruptThreadThatCannotStartIsOneLine) {
  if (!kShimWorks) GTEST_SKIP() << kShimSkipped;
  Launch run;
  run.program = SPECKWELL_CLI_PATH;
  run.args = {"render", "-o", P("out.png"), "--hue", "20"};
  run.env = ShimEnvironment(false);
  run.env["SPECKWELL_FAIL_THREADS_AFTER"] = "0";
  const Outcome failed = Run(run);
  EXPECT_FALSE(failed.signaled);
  EXPECT_EQ(failed.status, 1) << failed.err;
  EXPECT_TRUE(OneLine(failed.err)) << failed.err;
  EXPECT_NE(failed.err.find("the thread that cleans up on an interrupt could not start"),
            std::string::npos)
      << failed.err;
  EXPECT_EQ(Files(), std::set<std::string>{});
}

}  // namespace
}  // namespace speckwell::test

#endif  // SPECKWELL_HAVE_OIIO
