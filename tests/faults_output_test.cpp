// Writing outputs when things go wrong: a full disk for every format, an
// encoder's limits, a temporary file swapped for a link, outputs that
// overlap an input, names at the limits, and the temporary files that other
// nodes and users leave in a shared folder. An output is complete or absent,
// and one that was there keeps its bytes.
#ifdef SPECKWELL_HAVE_OIIO

#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/faults.h"

namespace speckwell::test {
namespace {

// The disk fills up while the output is written (a file-size limit below
// the output's size): the tool reports it in one line naming the file, leaves
// neither the output nor a temporary file, and an output that existed keeps
// its bytes. A sequence stops at the first frame that cannot be written.
TEST_F(FaultsTest, FullDiskFailsCleanlyAndKeepsTheExistingOutput) {
  const std::string in = In("in.png");
  Write(in, Pattern(96, 64));
  for (const std::string ext : {"png", "tif", "exr"}) {
    SCOPED_TRACE(ext);
    const std::string out = P("out." + ext);
    const std::vector<std::string> render = {"render", "-i",          in,  "-o", out, "--hue",
                                             "40",     "--lightness", "30"};
    const Outcome full = Tool(render, {}, 2048);
    EXPECT_EQ(full.status, 1) << full.err;
    EXPECT_TRUE(OneLine(full.err)) << full.err;
    EXPECT_NE(full.err.find(out), std::string::npos) << full.err;
    EXPECT_EQ(Files(), std::set<std::string>{});

    // An output that was there before stays as it was.
    const Outcome good = Tool({"render", "-i", in, "-o", out, "--hue", "10"});
    ASSERT_EQ(good.status, 0) << good.err;
    const std::string before = Slurp(out);
    ASSERT_GT(before.size(), 2048u);
    const Outcome replace = Tool(render, {}, 2048);
    EXPECT_EQ(replace.status, 1) << replace.err;
    EXPECT_TRUE(OneLine(replace.err)) << replace.err;
    EXPECT_EQ(Slurp(out), before);
    EXPECT_EQ(Files(), std::set<std::string>{"out." + ext});
    fs::remove(out);
  }

  const Outcome sequence = Tool({"render", "-i", in, "-o", P("s.####.png"), "--frames", "1-4",
                                 "--hue", "30", "--phase-step", "20", "--jobs", "1"},
                                {}, 2048);
  EXPECT_EQ(sequence.status, 1) << sequence.err;
  EXPECT_TRUE(OneLine(sequence.err)) << sequence.err;
  EXPECT_EQ(Files(), std::set<std::string>{});
}

// Every writable format on a full disk: a file-size limit half the size of
// the output, then (where the test may mount one) a real full tmpfs. The
// tool exits 1 with one line, the old output keeps its bytes and nothing
// else is left. SGI and FITS can only write to a path; what they wrote is
// read back before it replaces anything.
TEST_F(FaultsTest, EveryOutputFormatOnAFullDiskKeepsTheOldOutput) {
  const std::string in = In("in.png");
  Write(in, Pattern(96, 64));
  const std::vector<std::pair<std::string, std::vector<std::string>>> formats = {
      {"png", {}},
      {"tif", {}},
      {"exr", {}},
      {"jpg", {}},
      {"dpx", {}},
      {"tga", {}},
      {"bmp", {}},
      {"ppm", {}},
      {"hdr", {}},
      {"webp", {}},
      {"gif", {}},
      {"sgi", {"--allow-format", "sgi"}},
      {"fits", {"--allow-format", "fits"}}};
  for (const auto& [ext, extra] : formats) {
    SCOPED_TRACE(ext);
    const std::string out = P("out." + ext);
    std::vector<std::string> good = {"render", "-i", in, "-o", out, "--hue", "10"};
    std::vector<std::string> other = {"render", "-i",          in,  "-o", out, "--hue",
                                      "60",     "--lightness", "30"};
    good.insert(good.end(), extra.begin(), extra.end());
    other.insert(other.end(), extra.begin(), extra.end());
    const Outcome first = Tool(good);
    ASSERT_EQ(first.status, 0) << first.err;
    const std::string before = Slurp(out);
    const Outcome full = Tool(other, {}, before.size() / 2);
    EXPECT_EQ(full.status, 1) << full.err;
    EXPECT_TRUE(OneErrorLine(full.err)) << full.err;
    EXPECT_EQ(Slurp(out), before);
    EXPECT_EQ(Files(), std::set<std::string>{"out." + ext});
    fs::remove(out);
  }

  // A two-part OpenEXR is written by name, not through memory: what the
  // writer left is read back before it replaces anything.
  {
    const std::string parts_in = In("parts.exr");
    WriteTwoParts(parts_in);
    const std::string out = P("parts.exr");
    const Outcome first = Tool({"render", "-i", parts_in, "-o", out, "--hue", "10"});
    ASSERT_EQ(first.status, 0) << first.err;
    const std::string before = Slurp(out);
    const Outcome full =
        Tool({"render", "-i", parts_in, "-o", out, "--hue", "60"}, {}, before.size() / 2);
    EXPECT_EQ(full.status, 1) << full.err;
    EXPECT_TRUE(OneErrorLine(full.err)) << full.err;
    EXPECT_EQ(Slurp(out), before);
    EXPECT_EQ(Files(), std::set<std::string>{"parts.exr"});
    fs::remove(out);
  }

  // A real file system that fills up, where the test may mount one.
  const fs::path small = root_ / "small";
  fs::create_directories(small);
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=256k") != 0) {
    std::printf("no tmpfs mounted (%s); the file-size limit above stands for a full disk\n",
                std::strerror(errno));
    return;
  }
  for (const auto& [ext, extra] : formats) {
    SCOPED_TRACE("tmpfs " + ext);
    const std::string out = (small / ("out." + ext)).string();
    std::vector<std::string> good = {"render", "-i", in, "-o", out, "--hue", "10"};
    std::vector<std::string> other = {"render", "-i", in, "-o", out, "--hue", "60"};
    good.insert(good.end(), extra.begin(), extra.end());
    other.insert(other.end(), extra.begin(), extra.end());
    ASSERT_EQ(Tool(good).status, 0);
    const std::string before = Slurp(out);
    // Fill what is left but a little less than the file needs.
    {
      std::ofstream filler(small / "filler", std::ios::binary);
      const std::string block(1024, 'x');
      while (filler.write(block.data(), block.size())) {
      }
    }
    const Outcome full = Tool(other);
    EXPECT_EQ(full.status, 1) << full.err;
    EXPECT_TRUE(OneErrorLine(full.err)) << full.err;
    EXPECT_EQ(Slurp(out), before);
    EXPECT_EQ(Files(small), (std::set<std::string>{"filler", "out." + ext}));
    fs::remove(small / "filler");
    fs::remove(out);
  }
  ::umount(small.c_str());
}

// Encoder limits are checked before encoding: a JPEG wider than 65,500
// pixels is one line, in a sequence with several workers as well, and no
// library ends the process.
TEST_F(FaultsTest, EncoderLimitsAreOneLineNotAnExit) {
  Write(In("wide.png"), Pattern(65501, 1));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"render", "-i", In("wide.png"), "-o", P("wide.jpg")},
        std::vector<std::string>{"render", "-i", In("wide.png"), "-o", P("w.#.jpg"), "--frames",
                                 "1-4", "--jobs", "4"}}) {
    const Outcome run = Tool(args);
    EXPECT_FALSE(run.signaled) << run.err;
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_TRUE(OneLine(run.err)) << run.err;
    EXPECT_NE(run.err.find("too large for jpeg (at most 65500"), std::string::npos) << run.err;
    EXPECT_EQ(Files(), std::set<std::string>{});
  }
}

// Someone who can write to the output folder swaps the temporary file for a
// link to another file at some moment of the write. The write never reaches
// that file, and the output is never the link.
TEST_F(FaultsTest, SwappingTheTemporaryFileCannotRedirectTheWrite) {
  const std::string in = In("in.png");
  Write(in, Pattern(700, 500));
  const std::string victim = In("victim.txt");
  Spit(victim, "precious");
  int redirected = 0, refused = 0, too_late = 0;
  for (const std::string ext : {"png", "sgi"}) {
    for (int delay_us : {0, 100, 1000, 3000, 10000, 30000, 60000}) {
      SCOPED_TRACE(ext + " after " + std::to_string(delay_us) + " us");
      const std::string out = P("out." + ext);
      std::vector<std::string> args = {"render",  "-i",    in,      "-o", out,
                                       "--noise", "cubic", "--hue", "30"};
      if (ext == "sgi") args.insert(args.end(), {"--allow-format", "sgi"});
      std::atomic<bool> stop{false};
      std::atomic<bool> swapped{false};
      std::thread attacker([&] {
        while (!stop && !swapped) {
          for (const auto& entry : fs::directory_iterator(dir_)) {
            const std::string name = entry.path().filename().string();
            if (name.find(".tmp-") == std::string::npos) continue;
            std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
            const fs::path link = root_ / "link";
            fs::remove(link);
            fs::create_symlink(victim, link);
            // Replaces the temporary name in one step, as an attacker would.
            if (::rename(link.c_str(), entry.path().c_str()) == 0) swapped = true;
            break;
          }
        }
      });
      const Outcome run = Tool(args);
      stop = true;
      attacker.join();
      EXPECT_FALSE(run.signaled) << run.err;
      if (Slurp(victim) != "precious") ++redirected;
      EXPECT_EQ(Slurp(victim), "precious");
      EXPECT_FALSE(fs::is_symlink(out)) << "the output is the attacker's link";
      if (run.status == 0) {
        ++too_late;
        EXPECT_TRUE(Decode(out).has_value());
      } else {
        ++refused;
        EXPECT_TRUE(OneLine(run.err)) << run.err;
        EXPECT_FALSE(fs::exists(out));
      }
      for (const std::string& name : Files()) fs::remove(dir_ / name);
    }
  }
  std::printf("swap: %d refused, %d after the rename, %d redirected\n", refused, too_late,
              redirected);
  EXPECT_GT(refused, 0) << "no swap landed during a write";
}

// All output names of a run against all its input names: frame 0's output
// f10.png is frame 10's input; an output folder that is a link to the input
// folder; a hard link. Each is refused before anything is written.
TEST_F(FaultsTest, OutputsOverlappingAnyInputAreRefused) {
  const fs::path seq = root_ / "seq";
  fs::create_directories(seq);
  for (int k = 0; k <= 10; ++k) Write(seq / ("f" + std::to_string(k) + ".png"), Pattern(8, 6));
  std::map<std::string, std::string> before;
  for (const auto& e : fs::directory_iterator(seq)) before[e.path().string()] = Slurp(e.path());
  fs::create_directory_symlink(seq, root_ / "alias");
  fs::create_hard_link(seq / "f3.png", dir_ / "hard3.png");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"-i", (seq / "f#.png").string(), "-o", (seq / "f1#.png").string(), "--frames", "0-10"},
       "f10.png' is the input file of frame 10"},
      {{"-i", (seq / "f#.png").string(), "-o", (root_ / "alias" / "f#.png").string(), "--frames",
        "2-4"},
       "is the input file of frame "},
      {{"-i", (seq / "f#.png").string(), "-o", P("hard#.png"), "--frames", "3"},
       "hard3.png' is the input file of frame 3"},
      {{"-i", (seq / "f3.png").string(), "-o", (root_ / "alias" / "f#.png").string(), "--frames",
        "1-9x2"},
       "f3.png' is the input file;"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"render", "--hue", "10"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome run = Tool(args);
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_TRUE(OneLine(run.err)) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
  for (const auto& [path, bytes] : before) EXPECT_EQ(Slurp(path), bytes) << path;
  EXPECT_EQ(Files(), std::set<std::string>{"hard3.png"});
}

// Names: an empty value of any option is a usage error; a still whose name
// holds '#' or '%' is used as it is; --plugin NAME is a file in the current
// folder; an output name near the folder's limit still gets its temporary
// file.
TEST_F(FaultsTest, NamesMeanWhatTheySay) {
  const std::string in = In("in.png");
  Write(in, Pattern(12, 10));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"render", "-i", "", "-o", P("o.png")},
        {"render", "-i", in, "-o", P("o.png"), "--tile", ""},
        {"render", "-i", in, "-o", P("o.png"), "--frames", ""},
        {"render", "-i", in, "-o", P("o.png"), "--hue", ""},
        {"render", "-i", in, "-o", ""},
        {"--plugin", "", "describe"}}) {
    const Outcome run = Tool(args);
    EXPECT_EQ(run.status, 2) << args[3] << run.err;
    EXPECT_TRUE(OneLine(run.err)) << run.err;
    EXPECT_EQ(Files(), std::set<std::string>{});
  }

  Write(In("plate#1.png"), Pattern(12, 10));
  Write(In("100%.png"), Pattern(12, 10));
  for (const std::string name : {"plate#1.png", "100%.png"}) {
    const Outcome run = Tool({"render", "-i", In(name), "-o", P(name), "--hue", "5"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(Decode(P(name)).has_value()) << name;
  }

  // The library in the current folder, not the system's search.
  const Outcome system = Tool({"--plugin", "libz.so.1", "describe"});
  EXPECT_EQ(system.status, 1) << system.err;
  EXPECT_NE(system.err.find("./libz.so.1"), std::string::npos) << system.err;
  fs::copy_file(SPECKWELL_PLUGIN_PATH, dir_ / "libspeckwell.so");
  Launch here;
  here.program = SPECKWELL_CLI_PATH;
  here.args = {"--plugin", "libspeckwell.so", "describe"};
  here.cwd = dir_;
  const Outcome local = Run(here);
  EXPECT_EQ(local.status, 0) << local.err;
  fs::remove(dir_ / "libspeckwell.so");

  for (const size_t length : {size_t(244), size_t(250), size_t(255)}) {
    const std::string name = std::string(length - 4, 'n') + ".png";
    const Outcome run = Tool({"render", "-i", in, "-o", P(name)});
    EXPECT_EQ(run.status, 0) << length << ": " << run.err;
    EXPECT_TRUE(fs::exists(P(name))) << length;
  }
  EXPECT_TRUE(NoTemporaryFiles(Files()));
}

// Starts the tool under `hostname` writing a large frame to `output`, and
// kills it while its temporary file is there: a node's run that ended
// unfinished. Returns the temporary file's name.
std::string KilledRunOn(const std::string& hostname, const fs::path& input, const fs::path& output,
                        const fs::path& logs) {
  const int watch = ::inotify_init1(IN_CLOEXEC);
  if (watch < 0 || ::inotify_add_watch(watch, output.parent_path().c_str(), IN_CREATE) < 0) {
    ADD_FAILURE() << "inotify: " << std::strerror(errno);
    return {};
  }
  Launch run;
  run.program = SPECKWELL_CLI_PATH;
  run.args = {"render", "-i", input.string(), "-o", output.string(), "--hue", "20"};
  run.hostname = hostname;
  const pid_t pid = Start(run, logs);
  std::string temporary;
  alignas(inotify_event) char buffer[4096];
  pollfd ready{watch, POLLIN, 0};
  while (temporary.empty() && ::poll(&ready, 1, 120000) == 1) {
    const ssize_t got = ::read(watch, buffer, sizeof buffer);
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      const std::string name = event->len > 0 ? event->name : "";
      if (name.find(".tmp-") != std::string::npos) {
        ::kill(pid, SIGKILL);
        temporary = name;
      }
      at += ssize_t(sizeof(inotify_event) + event->len);
    }
  }
  ::close(watch);
  if (temporary.empty()) ::kill(pid, SIGKILL);
  Finish(pid, logs);
  EXPECT_TRUE(fs::exists(output.parent_path() / temporary)) << "no temporary file was left";
  return temporary;
}

// Temporary files in a shared (sticky) folder: a node whose name shares its
// first 32 characters with this one's is another host, and a file of another
// user is never removed, even when its name is this host's.
TEST_F(FaultsTest, TemporaryFilesOfOtherNodesAndUsersAreLeft) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root: runs the tool under other host names and owns files as nobody";
  }
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  Write(In("big.png"), Pattern(3000, 2000));
  const std::string shared = "render-node-of-the-farm-in-hall-7";  // 33 characters
  const std::string here = shared + "-a", there = shared + "-b";
  fs::permissions(dir_, fs::perms::all | fs::perms::sticky_bit);
  const std::string theirs = KilledRunOn(there, In("big.png"), P("b.png"), logs_);
  const std::string others = KilledRunOn(here, In("big.png"), P("a.png"), logs_);
  ASSERT_FALSE(theirs.empty());
  ASSERT_FALSE(others.empty());
  ASSERT_EQ(::chown(P(others).c_str(), nobody->pw_uid, nobody->pw_gid), 0);

  Launch run;
  run.program = SPECKWELL_CLI_PATH;
  run.args = {"render", "-o", P("o.png"), "--hue", "20"};
  run.hostname = here;
  Outcome done = Run(run);
  ASSERT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(done.err, "");
  EXPECT_TRUE(fs::exists(P(theirs))) << "the other node's file was removed";
  EXPECT_TRUE(fs::exists(P(others))) << "the other user's file was removed";

  // Its own node removes it.
  run.hostname = there;
  done = Run(run);
  ASSERT_EQ(done.status, 0) << done.err;
  EXPECT_NE(done.err.find("removed 1 temporary file(s) left by runs that no longer run, e.g. '" +
                          theirs + "'"),
            std::string::npos)
      << done.err;
  EXPECT_FALSE(fs::exists(P(theirs)));
  EXPECT_TRUE(fs::exists(P(others)));
}

}  // namespace
}  // namespace speckwell::test

#endif  // SPECKWELL_HAVE_OIIO
