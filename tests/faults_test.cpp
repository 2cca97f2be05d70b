// Faults from outside the program, through the real library and the built
// executable: no memory for the render, a full disk, an interrupted or killed
// sequence render, and image files that are truncated or corrupted. In each
// case the tool must fail (or stop) cleanly and leave on disk only complete
// files.
#ifdef SPECKWELL_HAVE_OIIO

#include <OpenImageIO/imageio.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"

namespace fs = std::filesystem;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

using speckwell::test::Finish;
using speckwell::test::Launch;
using speckwell::test::Outcome;
using speckwell::test::Slurp;
using speckwell::test::Start;

void Spit(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// An 8-bit RGBA image written and read through OpenImageIO.
struct Img {
  int w = 0, h = 0, c = 0;
  std::vector<uint8_t> px;
  bool operator==(const Img&) const = default;
};

Img Pattern(int w, int h) {
  Img img{w, h, 4, {}};
  for (int i = 0; i < w * h; ++i) {
    img.px.insert(img.px.end(), {uint8_t(i * 7), uint8_t(i >> 3), uint8_t(i * 13 + 5),
                                 uint8_t(i % 5 == 0 ? 0 : 255)});
  }
  return img;
}

void Write(const fs::path& path, const Img& img) {
  auto out = OIIO::ImageOutput::create(path.string());
  ASSERT_TRUE(out) << path;
  OIIO::ImageSpec image_spec(img.w, img.h, img.c, OIIO::TypeDesc::UINT8);
  image_spec.attribute("oiio:UnassociatedAlpha", 1);
  ASSERT_TRUE(out->open(path.string(), image_spec)) << out->geterror();
  ASSERT_TRUE(out->write_image(OIIO::TypeDesc::UINT8, img.px.data())) << out->geterror();
  ASSERT_TRUE(out->close());
}

// Decodes the whole file; nullopt when it does not read completely.
std::optional<Img> Decode(const fs::path& path) {
  OIIO::ImageSpec config;
  config.attribute("oiio:UnassociatedAlpha", 1);
  auto in = OIIO::ImageInput::open(path.string(), &config);
  if (!in) {
    OIIO::geterror();
    return std::nullopt;
  }
  Img img{in->spec().width, in->spec().height, in->spec().nchannels, {}};
  img.px.resize(size_t(img.w) * size_t(img.h) * size_t(img.c));
  const bool ok = in->read_image(0, 0, 0, img.c, OIIO::TypeDesc::UINT8, img.px.data());
  in->geterror();
  if (!ok) return std::nullopt;
  return img;
}

bool OneLine(const std::string& text) {
  return text.rfind("speckwell: ", 0) == 0 && std::count(text.begin(), text.end(), '\n') == 1 &&
         text.back() == '\n';
}

class FaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/speckwell-faults-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    logs_ = root_ / "logs";
    dir_ = root_ / "out";
    fs::create_directories(logs_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(root_); }

  Outcome Run(const Launch& launch) { return Finish(Start(launch, logs_), logs_); }
  Outcome Tool(std::vector<std::string> args, std::map<std::string, std::string> env = {},
               std::optional<rlim_t> file_size_limit = std::nullopt) {
    Launch launch;
    launch.program = SPECKWELL_CLI_PATH;
    launch.args = std::move(args);
    launch.env = std::move(env);
    launch.file_size_limit = file_size_limit;
    return Run(launch);
  }

  std::string P(const std::string& name) const { return (dir_ / name).string(); }
  std::string In(const std::string& name) const { return (root_ / name).string(); }

  // Every file in the output folder, hidden ones included.
  std::set<std::string> Files(const fs::path& folder) const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }
  std::set<std::string> Files() const { return Files(dir_); }

  fs::path root_;  // inputs live here, outside the output folder
  fs::path logs_;
  fs::path dir_;
};

// ---- memory ----

// With clang the sanitizer's allocator is linked into each executable, which
// comes before any preloaded library, so the shim cannot step in there.
#if defined(__clang__)
constexpr bool kShimWorks = !kAddressSanitizer;
#else
constexpr bool kShimWorks = true;
#endif
constexpr const char kShimSkipped[] =
    "the address sanitizer's allocator is linked into the executable, ahead of the preloaded "
    "allocator shim; the build without sanitizers runs this test";

// The environment that loads the failing-malloc shim into a child. Under the
// address sanitizer the shim goes in front of the sanitizer's allocator,
// which has to be told that this order is intended.
std::map<std::string, std::string> ShimEnvironment(bool failing) {
  std::map<std::string, std::string> env{{"LD_PRELOAD", SPECKWELL_FAILING_MALLOC_PATH}};
  if (failing) env["SPECKWELL_FAIL_MALLOC_IN"] = "libspeckwell.so";
  if (kAddressSanitizer) {
    const char* existing = std::getenv("ASAN_OPTIONS");
    env["ASAN_OPTIONS"] =
        std::string(existing != nullptr ? existing : "") + ":verify_asan_link_order=0";
  }
  return env;
}

struct ChildLine {
  std::string variant;
  int mode = 0;
  bool zero = false;
  int code = 0;
  bool written = false;
  int copies = 0;
  int grain = 0;
};

std::vector<ChildLine> ParseChild(const std::string& out, long* failed_mallocs) {
  std::vector<ChildLine> lines;
  std::istringstream stream(out);
  for (std::string line; std::getline(stream, line);) {
    if (line.rfind("failed_mallocs=", 0) == 0) {
      *failed_mallocs = std::stol(line.substr(15));
      continue;
    }
    ChildLine l;
    char variant[16] = {}, amounts[8] = {}, output[16] = {};
    if (std::sscanf(line.c_str(), "%15s mode=%d amounts=%7s code=%d output=%15s copies=%d grain=%d",
                    variant, &l.mode, amounts, &l.code, output, &l.copies, &l.grain) != 7) {
      ADD_FAILURE() << "unexpected line: " << line;
      continue;
    }
    l.variant = variant;
    l.zero = std::string(amounts) == "zero";
    l.written = std::string(output) == "written";
    lines.push_back(l);
  }
  return lines;
}

// The render context cannot be allocated: every render, in every mode and
// variant and even with all amounts zero, returns 4 before it calls the host
// or writes a pixel. The same child with the shim loaded but not failing
// renders normally, so the shim itself changes nothing.
TEST_F(FaultsTest, NoMemoryForTheRenderContextReturns4AndWritesNothing) {
  if (!kShimWorks) GTEST_SKIP() << kShimSkipped;
  Launch child;
  child.program = SPECKWELL_RENDER_CHILD_PATH;
  child.args = {SPECKWELL_PLUGIN_PATH};

  child.env = ShimEnvironment(false);
  const Outcome normal = Run(child);
  ASSERT_EQ(normal.status, 0) << normal.err;
  long normal_failed = -2;
  const std::vector<ChildLine> normal_lines = ParseChild(normal.out, &normal_failed);
  ASSERT_EQ(normal_lines.size(), 36u) << normal.out;
  EXPECT_EQ(normal_failed, 0) << "the shim did not load or refused an allocation";
  for (const ChildLine& l : normal_lines) {
    EXPECT_EQ(l.code, 0) << l.variant << " mode " << l.mode;
    if (l.zero) {
      EXPECT_EQ(l.copies, 1) << l.variant << " mode " << l.mode;  // the host copies the layer
    } else {
      EXPECT_EQ(l.written, l.mode >= 1 && l.mode <= 7) << l.variant << " mode " << l.mode;
      EXPECT_EQ(l.grain, l.mode == 3 ? 1 : 0) << l.variant << " mode " << l.mode;
    }
  }

  child.env = ShimEnvironment(true);
  const Outcome failing = Run(child);
  ASSERT_EQ(failing.status, 0) << failing.err;
  long failed = -2;
  const std::vector<ChildLine> lines = ParseChild(failing.out, &failed);
  ASSERT_EQ(lines.size(), 36u) << failing.out;
  EXPECT_EQ(failed, 36) << "one refused allocation per render";
  for (const ChildLine& l : lines) {
    EXPECT_EQ(l.code, 4) << l.variant << " mode " << l.mode;
    EXPECT_FALSE(l.written) << l.variant << " mode " << l.mode;
    EXPECT_EQ(l.copies, 0) << l.variant << " mode " << l.mode;
    EXPECT_EQ(l.grain, 0) << l.variant << " mode " << l.mode;
  }
}

// Through the tool: the failure is one line with the plug-in's code, and no
// output (new or replaced) appears.
TEST_F(FaultsTest, NoMemoryForTheRenderFailsTheToolWithoutOutput) {
  if (!kShimWorks) GTEST_SKIP() << kShimSkipped;
  const std::string in = In("in.png");
  Write(in, Pattern(40, 30));
  const Outcome fresh =
      Tool({"render", "-i", in, "-o", P("out.png"), "--hue", "20"}, ShimEnvironment(true));
  EXPECT_EQ(fresh.status, 1) << fresh.err;
  EXPECT_TRUE(OneLine(fresh.err)) << fresh.err;
  EXPECT_NE(fresh.err.find("plug-in error 4"), std::string::npos) << fresh.err;
  EXPECT_EQ(Files(), std::set<std::string>{});

  const Outcome good = Tool({"render", "-i", in, "-o", P("out.png"), "--hue", "20"});
  ASSERT_EQ(good.status, 0) << good.err;
  const std::string before = Slurp(P("out.png"));
  const Outcome again =
      Tool({"render", "-i", in, "-o", P("out.png"), "--hue", "70"}, ShimEnvironment(true));
  EXPECT_EQ(again.status, 1) << again.err;
  EXPECT_EQ(Slurp(P("out.png")), before);
  EXPECT_EQ(Files(), std::set<std::string>{"out.png"});
}

// ---- disk ----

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
    const std::vector<std::string> render = {"render", "-i", in, "-o", out, "--hue", "40",
                                             "--lightness", "30"};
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

// ---- interruption ----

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
    return std::vector<std::string>{"render",  "-i",       in,
                                    "-o",      (folder / "f.####.png").string(),
                                    "--frames", "1-" + std::to_string(kFrames),
                                    "--noise", "smooth",   "--hue",
                                    "25",      "--saturation", "30",
                                    "--phase-step", "11",  "--jobs",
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

// ---- damaged image files ----

// Small valid files of each format, then truncated and corrupted copies:
// reading one either fails with one line naming the input (exit 1, no output)
// or, when the damage leaves a readable image, renders it. Never a crash, and
// a truncated file passes only if what was cut off held no pixels.
TEST_F(FaultsTest, DamagedImageFilesEndInAClearError) {
  const Img pattern = Pattern(23, 17);
  int failures = 0, successes = 0;
  for (const std::string ext : {"png", "tif", "exr"}) {
    const fs::path valid = root_ / ("valid." + ext);
    Write(valid, pattern);
    const std::string bytes = Slurp(valid);
    ASSERT_GT(bytes.size(), 64u);
    const Outcome good = Tool({"render", "-i", valid.string(), "-o", P("good.png"), "--hue", "15"});
    ASSERT_EQ(good.status, 0) << good.err;
    const std::optional<Img> rendered = Decode(P("good.png"));
    ASSERT_TRUE(rendered.has_value());
    fs::remove(P("good.png"));

    struct Damaged {
      std::string name;
      std::string bytes;
      bool truncated;
    };
    std::vector<Damaged> damaged;
    for (size_t cut : {size_t(0), size_t(5), size_t(8), size_t(20), size_t(33), bytes.size() / 3,
                       bytes.size() * 2 / 3, bytes.size() - 16, bytes.size() - 1}) {
      damaged.push_back({"cut" + std::to_string(cut), bytes.substr(0, cut), true});
    }
    // Corruptions at positions spread over the file, headers included, with
    // a fixed sequence so that every run tries the same files.
    uint32_t state = 12345;
    for (int i = 0; i < 14; ++i) {
      state = state * 1664525u + 1013904223u;
      std::string copy = bytes;
      const size_t at = i < 8 ? size_t(i) * 7 % std::min<size_t>(copy.size(), 64)
                              : size_t(state >> 8) % copy.size();
      const size_t span = 1 + (state >> 4) % 4;
      for (size_t k = at; k < std::min(copy.size(), at + span); ++k) {
        copy[k] = char(uint8_t(copy[k]) ^ uint8_t(0x5A + (state >> 24)));
      }
      damaged.push_back({"flip" + std::to_string(i), copy, false});
    }

    for (const Damaged& d : damaged) {
      SCOPED_TRACE(ext + " " + d.name);
      const fs::path input = root_ / (d.name + "." + ext);
      Spit(input, d.bytes);
      const Outcome run = Tool({"render", "-i", input.string(), "-o", P("out.png"), "--hue", "15"});
      EXPECT_FALSE(run.signaled) << run.err;
      if (run.status == 0) {
        // Readable after all: what was rendered is a whole image, and a
        // truncated file only passes when nothing but trailing data is gone.
        ++successes;
        const std::optional<Img> out = Decode(P("out.png"));
        EXPECT_TRUE(out.has_value());
        if (d.truncated) {
          EXPECT_TRUE(out == rendered) << "a truncated file was taken for a different image";
        }
        fs::remove(P("out.png"));
      } else {
        ++failures;
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_TRUE(OneLine(run.err)) << run.err;
        EXPECT_NE(run.err.find(input.string()), std::string::npos) << run.err;
      }
      EXPECT_EQ(Files(), std::set<std::string>{});
      fs::remove(input);
    }
  }
  EXPECT_GT(failures, 0);
  std::printf("damaged files: %d rejected, %d still readable\n", failures, successes);
}

}  // namespace

#endif  // SPECKWELL_HAVE_OIIO
