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
#include <poll.h>
#include <pwd.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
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
  EXPECT_NE(fresh.err.find("plug-in error 4 (out of memory)"), std::string::npos) << fresh.err;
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

// ---- hostile files and shared folders ----

// Little-endian and big-endian words for the fixtures below.
void PutLe32(std::string& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b += char(uint8_t(v >> (8 * i)));
}
void PutBe32(std::string& b, uint32_t v) {
  for (int i = 3; i >= 0; --i) b += char(uint8_t(v >> (8 * i)));
}

uint32_t Crc32(const std::string& bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : bytes) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc & 1) != 0 ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
  }
  return crc ^ 0xFFFFFFFFu;
}

// A PNG made of the given chunks, with correct lengths and checksums.
std::string Png(const std::vector<std::pair<std::string, std::string>>& chunks) {
  std::string b = "\x89PNG\r\n\x1A\n";
  for (const auto& [type, data] : chunks) {
    PutBe32(b, uint32_t(data.size()));
    b += type + data;
    PutBe32(b, Crc32(type + data));
  }
  return b;
}

std::string Ihdr(uint32_t w, uint32_t h, uint8_t colour_type = 6) {
  std::string d;
  PutBe32(d, w);
  PutBe32(d, h);
  d += std::string{char(8), char(colour_type), 0, 0, 0};
  return d;
}

// A 4x4 DDS texture of 32-bit pixels, `depth` layers deep.
std::string Dds(uint32_t depth, uint32_t green_mask) {
  std::string b = "DDS ";
  PutLe32(b, 124);
  PutLe32(b, 0x1 | 0x2 | 0x4 | 0x8 | 0x1000 | (depth > 1 ? 0x800000 : 0));
  PutLe32(b, 4);   // height
  PutLe32(b, 4);   // width
  PutLe32(b, 16);  // pitch
  PutLe32(b, depth);
  PutLe32(b, 0);  // mip levels
  for (int i = 0; i < 11; ++i) PutLe32(b, 0);
  PutLe32(b, 32);    // pixel format size
  PutLe32(b, 0x41);  // RGB with alpha
  PutLe32(b, 0);
  PutLe32(b, 32);
  for (uint32_t mask : {0x00FF0000u, green_mask, 0x000000FFu, 0xFF000000u}) PutLe32(b, mask);
  PutLe32(b, 0x1000 | (depth > 1 ? 0x8 : 0));
  PutLe32(b, depth > 1 ? 0x200000 : 0);  // volume
  for (int i = 0; i < 3; ++i) PutLe32(b, 0);
  b.append(size_t(64) * depth, '\x7F');
  return b;
}

// One error line, after any notes.
bool OneErrorLine(const std::string& text) {
  std::string errors;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("speckwell: note: ", 0) != 0) errors += line + "\n";
  }
  return OneLine(errors);
}

bool NoTemporaryFiles(const std::set<std::string>& names) {
  return std::none_of(names.begin(), names.end(),
                      [](const std::string& n) { return n.find(".tmp-") != std::string::npos; });
}

// No room for an image the tool makes from a plate (a float copy, a channel
// set, the copy written back): one line about memory and no output, for every
// kind of plate and output. The image library itself answers a failed
// allocation with an image without pixels and then divides by zero on it.
// Allocations of 80 MB and more fail: the plates read (the library reads in
// blocks of 64 MB) but their 96 MB float copies do not fit; with 200 MB the
// same runs write their outputs, so the shim is what fails them. An 8-bit
// file to an 8-bit format takes the 8-bit road, whose largest images are its
// two 24 MB frames: allocations of 20 MB and more fail it.
TEST_F(FaultsTest, NoMemoryForAnImageOfThePlateIsOneLine) {
  if (!kShimWorks) GTEST_SKIP() << kShimSkipped;
  constexpr int kWidth = 3000, kHeight = 2000;
  const Img rgba = Pattern(kWidth, kHeight);
  Write(In("rgba.png"), rgba);
  Img gray{kWidth, kHeight, 1, {}};
  for (size_t i = 0; i < rgba.px.size(); i += 4) gray.px.push_back(rgba.px[i]);
  Write(In("gray.png"), gray);
  {
    auto out = OIIO::ImageOutput::create(In("half.exr"));
    ASSERT_TRUE(out);
    const OIIO::ImageSpec spec(kWidth, kHeight, 4, OIIO::TypeDesc::HALF);
    ASSERT_TRUE(out->open(In("half.exr"), spec)) << out->geterror();
    ASSERT_TRUE(out->write_image(OIIO::TypeDesc::UINT8, rgba.px.data())) << out->geterror();
    ASSERT_TRUE(out->close());
  }
  struct Case {
    const char* input;
    const char* output;
    const char* fails_from;  // the allocations that fail the run
  };
  const Case cases[] = {
      {"rgba.png", "out.png", "20971520"},  // straight 8-bit, on the 8-bit road
      {"rgba.png", "out.tif", "83886080"},  // straight 8-bit to a plate of 16 bits
      {"half.exr", "out.exr", "83886080"},  // premultiplied half, written premultiplied again
      {"gray.png", "out.png", "83886080"},  // gray made RGB
      {"rgba.png", "out.jpg", "20971520"},  // alpha dropped for a format without it
  };
  for (const Case& c : cases) {
    for (const char* from : {c.fails_from, "209715200"}) {
      SCOPED_TRACE(std::string(c.input) + " to " + c.output + ", failing from " + from);
      std::map<std::string, std::string> env = ShimEnvironment(false);
      env["SPECKWELL_FAIL_MALLOC_FROM"] = from;
      std::vector<std::string> args = {"render",    "-i",    In(c.input), "-o",
                                       P(c.output), "--hue", "20"};
      if (std::string(c.output) == "out.tif") args.insert(args.end(), {"--depth", "16"});
      const Outcome run = Tool(args, env);
      EXPECT_FALSE(run.signaled) << run.err;
      if (from == c.fails_from) {
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_TRUE(OneErrorLine(run.err)) << run.err;
        EXPECT_NE(run.err.find("out of memory"), std::string::npos) << run.err;
        EXPECT_EQ(Files(), std::set<std::string>{});
      } else {
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(Files(), std::set<std::string>{c.output});
        EXPECT_TRUE(Decode(P(c.output)).has_value());
      }
      for (const std::string& name : Files()) fs::remove(dir_ / name);
    }
  }
}

// The image library starts all its threads at once, and hangs when one of
// them cannot start. More of them than the address space holds: one line
// that says how many fit, and with that many the same run renders.
TEST_F(FaultsTest, ImageLibraryThreadsThatCannotStartAreOneLine) {
  if (kAddressSanitizer) GTEST_SKIP() << "the sanitizer reserves terabytes of address space";
  Write(In("in.png"), Pattern(64, 48));
  Launch run;
  run.program = SPECKWELL_CLI_PATH;
  run.args = {"render", "-i", In("in.png"), "-o", P("out.png"), "--hue", "20"};
  run.env = {{"OPENIMAGEIO_THREADS", "500"}};
  run.address_space_limit = rlim_t(2048) << 20;  // room for about 200 threads' stacks
  const Outcome crowded = Run(run);
  EXPECT_EQ(crowded.status, 1) << crowded.err;
  EXPECT_TRUE(OneLine(crowded.err)) << crowded.err;
  EXPECT_NE(crowded.err.find("the image library's 499 threads cannot start"), std::string::npos)
      << crowded.err;
  EXPECT_EQ(Files(), std::set<std::string>{});

  const std::string advice = "OPENIMAGEIO_THREADS=";
  const size_t at = crowded.err.find(advice);
  ASSERT_NE(at, std::string::npos) << crowded.err;
  const std::string fewer = crowded.err.substr(at + advice.size(),
                                               crowded.err.find(' ', at) - at - advice.size());
  ASSERT_LT(std::stoi(fewer), 500) << crowded.err;
  run.env["OPENIMAGEIO_THREADS"] = fewer;
  const Outcome advised = Run(run);
  EXPECT_EQ(advised.status, 0) << advised.err;
  EXPECT_TRUE(Decode(P("out.png")).has_value());
}

// More image library threads than the machine's process limits leave are
// refused before any starts: one line with a count that fits, instead of a
// probe that takes process ids until the machine has none. The address
// space limit only keeps a probe that did start them small.
TEST_F(FaultsTest, ImageLibraryThreadsBeyondTheMachinesLimitsAreRefusedFirst) {
  if (kAddressSanitizer) GTEST_SKIP() << "the sanitizer reserves terabytes of address space";
  Write(In("in.png"), Pattern(64, 48));
  struct Case {
    const char* threads;
    const char* user_processes;  // ulimit -u in the child; "" for the machine's own
    int64_t most_room;           // the largest count the refusal may offer
  };
  // Half of a 4000-process limit is 2000 threads: a pool of 1882 and its room.
  const Case cases[] = {{"999999", "", 8192}, {"3000", "4000", 1882}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.threads) + " threads, ulimit -u " + c.user_processes);
    Launch run;
    run.program = "/bin/bash";  // whose ulimit sets the process limit
    const std::string limit =
        *c.user_processes ? std::string("ulimit -u ") + c.user_processes + " && " : "";
    run.args = {"-c", limit + "exec \"$0\" \"$@\"", SPECKWELL_CLI_PATH, "render",
                "-i", In("in.png"), "-o", P("out.png"), "--hue", "20"};
    run.env = {{"OPENIMAGEIO_THREADS", c.threads}};
    run.address_space_limit = rlim_t(2048) << 20;
    const Outcome refused = Run(run);
    EXPECT_EQ(refused.status, 1) << refused.err;
    EXPECT_TRUE(OneLine(refused.err)) << refused.err;
    const std::string pool = std::to_string(std::stoll(c.threads) - 1);
    EXPECT_NE(refused.err.find("the image library's " + pool + " threads cannot start"),
              std::string::npos)
        << refused.err;
    EXPECT_NE(refused.err.find("more than the machine's process limits leave"), std::string::npos)
        << refused.err;
    const std::string room = "(room for ";
    const size_t at = refused.err.find(room);
    ASSERT_NE(at, std::string::npos) << refused.err;
    EXPECT_LE(std::stoll(refused.err.substr(at + room.size())), c.most_room) << refused.err;
    EXPECT_EQ(Files(), std::set<std::string>{});
  }
}

const std::string kFuzzFindings = std::string(SPECKWELL_TEST_DATA) + "/../fuzz/regressions/image/";

// Files an attacker or an accident hands the tool: each ends in exit 1 with
// one line naming the file, and nothing is written. Refused formats are
// named, with the option that reads them; the checks of the formats'
// readers still hold when a user allows one.
TEST_F(FaultsTest, HostileInputFilesEndInOneLineAndNoOutput) {
  Spit(In("volume.dds"), Dds(3, 0x0000FF00u));
  ASSERT_EQ(Slurp(In("volume.dds")).size(), 320u);
  Spit(In("nogreen.dds"), Dds(1, 0));
  Spit(In("mutated.iff"), std::string("FOR4\0\0\0\x40" "CIMGTBHD\xFF\xFF\xFF\xF0", 20) +
                              std::string(64, '\xEE'));
  Spit(In("bad-data.png"),
       Png({{"IHDR", Ihdr(4, 4)}, {"IDAT", std::string(40, '\x33')}, {"IEND", ""}}));
  Spit(In("too-wide.png"),
       Png({{"IHDR", Ihdr(1000001, 1)}, {"IDAT", std::string(12, '\0')}, {"IEND", ""}}));
  Spit(In("damaged.heic"), std::string("\0\0\0\x18" "ftypheic\0\0\0\0mif1heic", 24) +
                               std::string(40, '\x01'));
  Spit(In("text.png"), "just some text, no image");
  Spit(In("new\nline.png"), "neither");
  ASSERT_EQ(::mkfifo(In("fifo.png").c_str(), 0644), 0);
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"-i", In("volume.dds")}, "is a dds file, a format the tool does not read (--allow-format dds"},
      {{"-i", In("volume.dds"), "--allow-format", "dds"}, "is a volume (3 layers deep)"},
      {{"-i", In("nogreen.dds")}, "--allow-format dds"},
      {{"-i", In("mutated.iff")}, "is a iff file"},
      {{"-i", In("bad-data.png")}, "bad-data.png' cannot be read"},
      {{"-i", In("too-wide.png")}, "too-wide.png' cannot be read"},
      {{"-i", In("damaged.heic")}, "is a heif file"},
      {{"-i", In("text.png")}, "is not an image in a format the tool reads"},
      {{"-i", In("new\nline.png")}, "'" + root_.string() + "/new\\nline.png' cannot be read"},
      {{"-i", "/dev/zero"}, "'/dev/zero' is a device, not an image file"},
      {{"-i", In("fifo.png")}, "fifo.png' is a pipe, not an image file"},
      {{"-i", root_.string()}, "is a folder, not an image"},
      // Headers whose size fields made a library allocate gigabytes (found by fuzzing).
      {{"-i", kFuzzFindings + "dpx-user-data-size-beyond-the-file-allocated-2GB.dpx"},
       "claims 1107296256 bytes of user data in a file of 8263 bytes"},
      {{"-i", kFuzzFindings + "exr-string-attribute-size-beyond-the-file-allocated-1.4GB.exr"},
       "attribute 'Exif:ImageHistory' claims 1476395083 bytes in a file of 463 bytes"},
      // A canvas the library's reader sizes a vector from, past what one can hold.
      {{"-i", kFuzzFindings + "gif-canvas-size-makes-the-library-throw-length-error.gif"},
       "length-error.gif' cannot be read: the image library failed on it"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"render", "-o", P("out.png"), "--hue", "10"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.args[1]);
    const Outcome run = Tool(args);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_TRUE(OneLine(run.err)) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    // Refused from the header: nothing the file claims was allocated.
    EXPECT_LT(run.max_rss_kb, 200 * 1024);
    EXPECT_EQ(Files(), std::set<std::string>{});
  }
}

// A GIF with four channels: its header names an alpha channel one past the
// last; the tool takes the real one, so an opaque blue GIF stays opaque blue.
TEST_F(FaultsTest, GifAlphaIsTheFourthChannel) {
  Img blue{6, 4, 4, {}};
  for (int i = 0; i < 24; ++i) blue.px.insert(blue.px.end(), {0, 0, 255, 255});
  Write(In("blue.gif"), blue);
  const Outcome run = Tool({"render", "-i", In("blue.gif"), "-o", P("out.png")});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::optional<Img> out = Decode(P("out.png"));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, blue);
}

// A 96x64 OpenEXR of two half-float parts: beauty (RGBA) and glow (RGB).
void WriteTwoParts(const std::string& path) {
  auto writer = OIIO::ImageOutput::create(path);
  ASSERT_TRUE(writer);
  OIIO::ImageSpec specs[2] = {OIIO::ImageSpec(96, 64, 4, OIIO::TypeDesc::HALF),
                              OIIO::ImageSpec(96, 64, 3, OIIO::TypeDesc::HALF)};
  specs[0].attribute("name", "beauty");
  specs[1].attribute("name", "glow");
  std::vector<float> pixels(96 * 64 * 4);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = float(i % 97) / 97.0f;
  ASSERT_TRUE(writer->open(path, 2, specs));
  ASSERT_TRUE(writer->write_image(OIIO::TypeDesc::FLOAT, pixels.data()));
  ASSERT_TRUE(writer->open(path, specs[1], OIIO::ImageOutput::AppendSubimage));
  ASSERT_TRUE(writer->write_image(OIIO::TypeDesc::FLOAT, pixels.data()));
  ASSERT_TRUE(writer->close());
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
      {"png", {}}, {"tif", {}}, {"exr", {}}, {"jpg", {}}, {"dpx", {}}, {"tga", {}},
      {"bmp", {}}, {"ppm", {}}, {"hdr", {}}, {"webp", {}}, {"gif", {}},
      {"sgi", {"--allow-format", "sgi"}}, {"fits", {"--allow-format", "fits"}}};
  for (const auto& [ext, extra] : formats) {
    SCOPED_TRACE(ext);
    const std::string out = P("out." + ext);
    std::vector<std::string> good = {"render", "-i", in, "-o", out, "--hue", "10"};
    std::vector<std::string> other = {"render", "-i", in, "-o", out, "--hue", "60", "--lightness", "30"};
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
      while (filler.write(block.data(), block.size())) {}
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

// The budget counts what a frame really holds: every part, every channel, in
// its stored type. The first part of this file alone needs 541 kB, both 652 kB.
TEST_F(FaultsTest, BudgetCountsEveryPartInItsType) {
  WriteTwoParts(In("parts.exr"));
  struct Case {
    std::string budget;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"500000", 1, "needs 541 kB of memory (96x64, 4 channels of half)"},
      {"600000", 1, "needs 652 kB of memory (96x64, 4 channels of half with 2 parts)"},
      {"700000", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.budget);
    const Outcome run = Tool({"render", "-i", In("parts.exr"), "-o", P("out.exr"), "--hue", "10",
                              "--max-memory", c.budget});
    EXPECT_EQ(run.status, c.status) << run.err;
    if (c.status != 0) {
      EXPECT_TRUE(OneErrorLine(run.err)) << run.err;
      EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
      EXPECT_EQ(Files(), std::set<std::string>{});
    } else {
      EXPECT_EQ(Files(), std::set<std::string>{"out.exr"});
    }
    fs::remove(P("out.exr"));
  }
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
      std::vector<std::string> args = {"render", "-i", in, "-o", out, "--noise", "cubic", "--hue", "30"};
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
    launch.args = {"render", "-i", in, "-o", P("f.####.png"), "--frames", "1-2000", "--noise",
                   "smooth", "--hue", "20", "--phase-step", "3", "--jobs", "3"};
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

// Memory: a PNG whose header promises 23170 x 23170 pixels, a TIFF with 300
// channels under a small budget, a GIF of more frames than fit, a range of
// two billion frames and more jobs than can start.
TEST_F(FaultsTest, MemoryStaysWithinTheBudget) {
  Spit(In("bomb.png"), Png({{"IHDR", Ihdr(23170, 23170)},
                            {"IDAT", std::string("\x78\x9C\x03\x00\x00\x00\x00\x01", 8)},
                            {"IEND", ""}}));
  // Timed against the tool's start-up on a tiny file, for the log.
  Write(In("tiny.png"), Pattern(4, 4));
  const auto timed = [&](const std::vector<std::string>& args, Outcome* run) {
    const auto start = std::chrono::steady_clock::now();
    *run = Tool(args);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  Outcome tiny, bomb;
  const double baseline = timed({"render", "-i", In("tiny.png"), "-o", P("tiny-out.png")}, &tiny);
  ASSERT_EQ(tiny.status, 0) << tiny.err;
  fs::remove(P("tiny-out.png"));
  // A budget below what the header claims on any machine.
  const double seconds =
      timed({"render", "-i", In("bomb.png"), "-o", P("out.png"), "--max-memory", "4G"}, &bomb);
  EXPECT_EQ(bomb.status, 1) << bomb.err;
  EXPECT_TRUE(OneLine(bomb.err)) << bomb.err;
  // An 8-bit PNG to PNG takes the 8-bit road: two 8-bit frames and the encoded file.
  EXPECT_NE(bomb.err.find("needs 6.4 GB of memory (23170x23170, 4 channels of uint8)"),
            std::string::npos)
      << bomb.err;
  EXPECT_LT(bomb.max_rss_kb, 200 * 1024);
  std::printf("bomb refused in %.3f s (a 4x4 render: %.3f s) at %ld kB\n", seconds, baseline,
              bomb.max_rss_kb);

  {
    auto writer = OIIO::ImageOutput::create(In("many.tif"));
    OIIO::ImageSpec spec(64, 64, 300, OIIO::TypeDesc::UINT8);
    ASSERT_TRUE(writer->open(In("many.tif"), spec));
    const std::vector<uint8_t> zeros(64 * 64 * 300, 7);
    ASSERT_TRUE(writer->write_image(OIIO::TypeDesc::UINT8, zeros.data()));
    ASSERT_TRUE(writer->close());
  }
  // Every channel is read and written (a TIFF holds them all): 5.1 MB a frame.
  const Outcome many =
      Tool({"render", "-i", In("many.tif"), "-o", P("out.tif"), "--max-memory", "4M"});
  EXPECT_EQ(many.status, 1) << many.err;
  EXPECT_NE(many.err.find("300 channels of uint8"), std::string::npos) << many.err;
  const Outcome fits =
      Tool({"render", "-i", In("many.tif"), "-o", P("out.tif"), "--max-memory", "6M"});
  EXPECT_EQ(fits.status, 0) << fits.err;
  fs::remove(P("out.tif"));

  Write(In("small.png"), Pattern(100, 100));
  const Outcome gif = Tool({"render", "-i", In("small.png"), "-o", P("anim.gif"), "--frames",
                            "1-1000", "--max-memory", "20M"});
  EXPECT_EQ(gif.status, 1) << gif.err;
  EXPECT_NE(gif.err.find("1000 GIF frames of 100x100 need"), std::string::npos) << gif.err;

  // More jobs than the budget holds frames: fewer at a time, with a note.
  Write(In("mid.png"), Pattern(300, 300));
  const Outcome fewer = Tool({"render", "-i", In("mid.png"), "-o", P("m.#.png"), "--frames", "1-8",
                              "--jobs", "8", "--max-memory", "6M"});
  EXPECT_EQ(fewer.status, 0) << fewer.err;
  EXPECT_NE(fewer.err.find("rendering 4 at a time"), std::string::npos) << fewer.err;
  EXPECT_EQ(Files().size(), 8u);
  for (const std::string& name : Files()) fs::remove(dir_ / name);

  // Two billion frames: rendering starts at once, memory stays flat.
  Launch endless;
  endless.program = SPECKWELL_CLI_PATH;
  endless.args = {"render", "-i", In("small.png"), "-o", P("e.#.png"), "--frames",
                  "0-2147483647", "--jobs", "2"};
  const pid_t pid = Start(endless, logs_);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  const auto complete = [&] {
    const std::set<std::string> names = Files();
    return std::count_if(names.begin(), names.end(),
                         [](const std::string& n) { return n[0] != '.'; });
  };
  while (complete() < 4 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(pid, SIGTERM);
  const Outcome stopped = Finish(pid, logs_);
  EXPECT_EQ(stopped.status, 128 + SIGTERM) << stopped.err;
  EXPECT_GE(complete(), 4);
  EXPECT_LT(stopped.max_rss_kb, 200 * 1024);
  for (const std::string& name : Files()) fs::remove(dir_ / name);

  // --jobs far beyond the frames: as many workers as frames, every frame written.
  const Outcome many_jobs = Tool({"render", "-i", In("small.png"), "-o", P("j.#.png"), "--frames",
                                  "1-300", "--jobs", "100000"});
  EXPECT_EQ(many_jobs.status, 0) << many_jobs.err;
  EXPECT_EQ(Files().size(), 300u);
  for (const std::string& name : Files()) fs::remove(dir_ / name);

  // More jobs than threads can start in the address space: every frame with
  // a note that fewer workers started, or (when the address space runs out
  // before the workers do, as on a loaded machine) one line about memory;
  // never a crash, never a partial file.
  Launch crowded;
  crowded.program = SPECKWELL_CLI_PATH;
  crowded.args = {"render", "-i", In("small.png"), "-o", P("j.#.png"), "--frames", "1-400",
                  "--jobs", "400"};
  crowded.address_space_limit = rlim_t(1200) << 20;
  if (!kAddressSanitizer) {  // the sanitizer reserves terabytes of address space
    const Outcome jobs = Run(crowded);
    EXPECT_FALSE(jobs.signaled) << jobs.err;
    if (jobs.status == 0) {
      EXPECT_NE(jobs.err.find("workers could start"), std::string::npos) << jobs.err;
      EXPECT_EQ(Files().size(), 400u);
    } else {
      EXPECT_EQ(jobs.status, 1);
      EXPECT_TRUE(OneErrorLine(jobs.err)) << jobs.err;
      EXPECT_NE(jobs.err.find("memory"), std::string::npos) << jobs.err;
    }
    EXPECT_TRUE(NoTemporaryFiles(Files()));
    for (const std::string& name : Files()) {
      EXPECT_TRUE(Decode(dir_ / name).has_value()) << name;
    }
  }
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

// A stand-in for Slurm's client commands in the test's own folder: sbatch
// hands out job ids from 7 on and logs its words, scontrol shows a
// MaxArraySize and every job as completed, and no job ever runs. What the
// final job would do is then run by hand: `check` on the jobs folder.
class SharedFarmFolderTest : public FaultsTest {
 protected:
  void SetUp() override {
    FaultsTest::SetUp();
    bin_ = root_ / "scheduler";
    fs::create_directory(bin_);
    Script("sbatch",
           "n=$(cat \"$STANDIN/next\" 2>/dev/null || echo 7)\n"
           "echo $((n + 1)) > \"$STANDIN/next\"\n"
           "echo \"$@\" >> \"$STANDIN/sbatch.log\"\necho $n\n");
    Script("scontrol",
           "case \"$1 $2\" in\n"
           "  'show config') echo \"MaxArraySize            = ${STANDIN_MAX_ARRAY:-1001}\" ;;\n"
           "  'show job') echo \"JobId=$4 JobState=COMPLETED\" ;;\n"
           "esac\n");
    Script("scancel", "exit 0\n");
  }

  void Script(const std::string& name, const std::string& body) {
    Spit(bin_ / name, "#!/bin/sh\n" + body);
    fs::permissions(bin_ / name, fs::perms::owner_all);
  }

  Outcome Submit(const std::vector<std::string>& args,
                 std::map<std::string, std::string> env = {}) {
    env["PATH"] = bin_.string() + ":" + std::getenv("PATH");
    env["STANDIN"] = bin_.string();
    std::vector<std::string> words = {"submit"};
    words.insert(words.end(), args.begin(), args.end());
    return Tool(words, env);
  }
  std::string SbatchLog() const {
    return fs::exists(bin_ / "sbatch.log") ? speckwell::test::Slurp(bin_ / "sbatch.log") : "";
  }

  // `check` as the final job runs it, bounded in time (a blocked read is a
  // failure, not a hang).
  Outcome Check(const fs::path& folder) {
    Launch launch;
    launch.program = SPECKWELL_CLI_PATH;
    launch.args = {"check", "--job-folder", folder.string(), "--jobs", "2"};
    return speckwell::test::RunBounded(launch, logs_, std::chrono::seconds(120));
  }

  // Frames 1-4 rendered here, and a shot of them submitted in one chunk:
  // its jobs folder.
  fs::path SubmittedShot() {
    EXPECT_EQ(Tool({"render", "-o", P("o.####.png"), "--frames", "1-4"}).status, 0);
    const Outcome run = Submit({"--chunk", "4", "--", "-o", P("o.####.png"), "--frames", "1-4"});
    EXPECT_EQ(run.status, 0) << run.err;
    return dir_ / ".speckwell-jobs" / "7";
  }

  nlohmann::json Shot(const fs::path& folder) {
    return nlohmann::json::parse(speckwell::test::Slurp(folder / "shot.json"));
  }

  fs::path bin_;
};

// submit makes the jobs folder itself, 0700: a link or a folder of another
// user planted at its name in a shared output folder is refused before
// anything is submitted.
TEST_F(SharedFarmFolderTest, SubmitMakesItsOwnJobsFolder) {
  const std::vector<std::string> render = {"--chunk", "2", "--", "-o", P("o.####.png"),
                                           "--frames", "1-4"};
  const fs::path jobs = dir_ / ".speckwell-jobs";
  fs::create_directory(In("planted"));
  fs::create_directory_symlink(In("planted"), jobs);
  Outcome run = Submit(render);
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_TRUE(OneLine(run.err)) << run.err;
  EXPECT_NE(run.err.find("is a symbolic link"), std::string::npos) << run.err;
  EXPECT_TRUE(fs::is_empty(In("planted")));

  fs::remove(jobs);
  fs::create_directory(jobs);
  ASSERT_EQ(::chown(jobs.c_str(), 65534, 65534), 0);
  run = Submit(render);
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.err.find("belongs to another user"), std::string::npos) << run.err;
  EXPECT_TRUE(fs::is_empty(jobs));
  EXPECT_EQ(SbatchLog(), "");

  fs::remove(jobs);
  run = Submit(render);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(fs::status(jobs).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(jobs / "7").permissions() & fs::perms::all, fs::perms::owner_all);
  const std::string id = Shot(jobs / "7").value("shot_id", "");
  EXPECT_EQ(id.size(), 32u) << id;
  // Another submission gets another id.
  run = Submit(render);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(Shot(jobs / "9").value("shot_id", ""), id);
}

// Far more chunks than the cluster's MaxArraySize are refused before one is
// made (each chunk and its script line cost memory) and before sbatch runs.
TEST_F(SharedFarmFolderTest, SubmitRefusesMoreChunksThanTheClusterTakes) {
  const Outcome run = Submit({"--chunk", "1", "--", "-o", P("o.####.png"), "--frames",
                              "1-100000000"});
  EXPECT_EQ(run.status, 2) << run.err;
  EXPECT_TRUE(OneLine(run.err)) << run.err;
  EXPECT_NE(run.err.find("--chunk 1 makes 100000000 array tasks of 100000000 frames; the "
                         "cluster takes at most 1001 (MaxArraySize)"),
            std::string::npos)
      << run.err;
  EXPECT_LT(run.max_rss_kb, 200 * 1024);
  EXPECT_EQ(SbatchLog(), "");
  // At the limit it goes through.
  const Outcome fits = Submit({"--chunk", "1", "--", "-o", P("o.####.png"), "--frames", "0-5"},
                              {{"STANDIN_MAX_ARRAY", "6"}});
  EXPECT_EQ(fits.status, 0) << fits.err;
  EXPECT_NE(SbatchLog().find("--array=0-5"), std::string::npos) << SbatchLog();
}

// A job id that comes again (a cluster made anew) finds the earlier job's
// report in its folder: --wait does not take it for this submission's.
TEST_F(SharedFarmFolderTest, WaitReadsOnlyItsOwnReport) {
  const fs::path old = dir_ / ".speckwell-jobs" / "7";
  fs::create_directories(old);
  fs::permissions(dir_ / ".speckwell-jobs", fs::perms::owner_all);
  Spit(old / "report.json", R"({"shot_id": "", "complete": true, "frames_done": 4})");
  Spit(old / "report.txt", "shot: 4 of 4 frames done\n");
  const Outcome run =
      Submit({"--wait", "--chunk", "2", "--", "-o", P("o.####.png"), "--frames", "1-4"});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_EQ(run.out.find("4 of 4 frames done"), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("the final job 8 ended (COMPLETED) without writing its report"),
            std::string::npos)
      << run.err;
  EXPECT_FALSE(fs::exists(P("o.0001.png")));
}

// check acts only on the files of the shot that submit recorded: a
// shot.json that names other files, or an outputs' folder swapped for a link
// since, is refused; nothing is moved, written or removed.
TEST_F(SharedFarmFolderTest, CheckActsOnlyOnTheShotSubmitMade) {
  const fs::path folder = SubmittedShot();
  const nlohmann::json shot = Shot(folder);
  fs::create_directories(In("victim/sub"));
  Spit(In("victim/notes.txt"), "mine");
  Spit(In("victim/sub/more.txt"), "mine too");
  Write(In("victim/frame.0001.png"), Pattern(4, 4));
  const auto with = [&](const std::string& key, const std::string& value) {
    nlohmann::json edited = shot;
    edited[key] = value;
    return edited;
  };
  struct Case {
    std::string what;
    nlohmann::json shot;
    std::string message = "names files outside the folders submit uses";
  };
  nlohmann::json gif = with("gif", In("victim/anim.gif"));
  gif["frames_pattern"] = In("victim/frame.####.png");
  gif["frames"] = "1";
  const std::vector<Case> cases = {
      {"frames elsewhere", with("frames_pattern", In("victim/notes.####.txt"))},
      {"output elsewhere", with("output", In("victim/o.####.png"))},
      {"a GIF and its frames elsewhere", gif},
      {"another jobs folder", with("jobs_folder", In("victim")), "describes the jobs folder"},
  };
  for (const Case& c : cases) {
    Spit(folder / "shot.json", c.shot.dump());
    const Outcome run = Check(folder);
    EXPECT_EQ(run.status, 1) << c.what << ": " << run.out << run.err;
    EXPECT_TRUE(OneLine(run.err)) << c.what << ": " << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << c.what << ": " << run.err;
  }
  EXPECT_EQ(Files(In("victim")), (std::set<std::string>{"notes.txt", "sub", "frame.0001.png"}));
  EXPECT_TRUE(fs::exists(In("victim/sub/more.txt")));

  // The outputs' folder replaced by a link to another one after submission.
  Spit(folder / "shot.json", shot.dump());
  fs::rename(dir_, In("moved"));
  fs::create_directory_symlink(In("moved"), dir_);
  const Outcome swapped = Check(folder);
  EXPECT_EQ(swapped.status, 1) << swapped.err;
  EXPECT_NE(swapped.err.find("no longer resolves to"), std::string::npos) << swapped.err;
  fs::remove(dir_);
  fs::rename(In("moved"), dir_);

  // As submitted, the shot checks.
  const Outcome good = Check(folder);
  EXPECT_EQ(good.status, 0) << good.out << good.err;
  EXPECT_NE(good.out.find("4 of 4 frames done"), std::string::npos) << good.out;
  EXPECT_EQ(nlohmann::json::parse(speckwell::test::Slurp(folder / "report.json"))["shot_id"],
            shot["shot_id"]);
}

// Links in the jobs folder are not followed: an `unreadable` link does not
// take frames elsewhere, a task log linked to a private file does not get
// its line into the report; the report is the submitter's alone (0600).
TEST_F(SharedFarmFolderTest, CheckFollowsNoLinkInTheJobsFolder) {
  const fs::path folder = SubmittedShot();
  fs::create_directory(In("elsewhere"));
  fs::create_directory_symlink(In("elsewhere"), folder / "unreadable");
  Spit(In("secret"), "the private last line\n");
  fs::permissions(In("secret"), fs::perms::owner_read | fs::perms::owner_write);
  fs::create_symlink(In("secret"), folder / "task-0.log");
  Spit(P("o.0002.png"), "not an image");
  const Outcome run = Check(folder);
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  const std::string report = speckwell::test::Slurp(folder / "report.txt");
  EXPECT_NE(report.find("3 of 4 frames done"), std::string::npos) << report;
  EXPECT_NE(report.find("unreadable frames that could not be moved: 2"), std::string::npos)
      << report;
  EXPECT_EQ(report.find("private"), std::string::npos) << report;
  EXPECT_TRUE(fs::is_empty(In("elsewhere")));
  EXPECT_EQ(speckwell::test::Slurp(P("o.0002.png")), "not an image");
  for (const char* name : {"report.txt", "report.json"}) {
    EXPECT_EQ(fs::status(folder / name).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << name;
  }
  // A real folder takes the frame aside.
  fs::remove(folder / "unreadable");
  EXPECT_EQ(Check(folder).status, 1);
  EXPECT_EQ(speckwell::test::Slurp(folder / "unreadable" / "o.0002.png"), "not an image");
  EXPECT_FALSE(fs::exists(P("o.0002.png")));
}

// check reads frames as render -i does and counts any failure as an
// unreadable frame: a link to itself, a header bomb past the memory budget
// and a pipe; a task log that is a pipe is not waited on. The report is
// always written.
TEST_F(SharedFarmFolderTest, CheckReportsEveryFrameItCannotRead) {
  const fs::path folder = SubmittedShot();
  fs::remove(P("o.0001.png"));
  fs::create_symlink(P("o.0001.png"), P("o.0001.png"));
  Spit(P("o.0002.png"), Png({{"IHDR", Ihdr(200000, 200000)},
                             {"IDAT", std::string("\x78\x9C\x03\x00\x00\x00\x00\x01", 8)},
                             {"IEND", ""}}));
  fs::remove(P("o.0003.png"));
  ASSERT_EQ(::mkfifo(P("o.0003.png").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((folder / "task-0.log").c_str(), 0600), 0);
  const Outcome run = Check(folder);
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  const nlohmann::json report =
      nlohmann::json::parse(speckwell::test::Slurp(folder / "report.json"));
  EXPECT_EQ(report["frames_done"], 1);
  EXPECT_EQ(report["complete"], false);
  ASSERT_EQ(report["failed_chunks"].size(), 1u);
  EXPECT_EQ(report["failed_chunks"][0]["unreadable"], nlohmann::json::array({1, 2, 3}));
  EXPECT_NE(speckwell::test::Slurp(folder / "report.txt").find("1 of 4 frames done"),
            std::string::npos);
}

// A shot.json that cannot be read still leaves a report behind.
TEST_F(SharedFarmFolderTest, CheckWritesAReportWhenTheShotCannotBeRead) {
  const fs::path folder = SubmittedShot();
  Spit(folder / "shot.json", "{\"output\": ");
  const Outcome run = Check(folder);
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_TRUE(OneLine(run.err)) << run.err;
  const nlohmann::json report =
      nlohmann::json::parse(speckwell::test::Slurp(folder / "report.json"));
  EXPECT_EQ(report["complete"], false);
  EXPECT_NE(report.value("error", "").find("is not a shot description"), std::string::npos)
      << report.dump();
}

// ---- what a shared output folder may hold ----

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
    run.args = {"render",  "-i", In("in.png"), "-o", (folder / output).string(), "--frames",
                "1-6", "--hue", "20", "--phase-step", "30", "--jobs", "2"};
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
  for (const char* says : {"f.0001.png' is a pipe", "f.0002.png' is a symbolic link",
                                  "f.0003.png' cannot be read", "f.0004.png' is a symbolic link",
                                  "f.0005.png' is a jpeg file, not png",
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
      {damaged, "g.gif' cannot be read: the image library failed on it"},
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

#endif  // SPECKWELL_HAVE_OIIO
