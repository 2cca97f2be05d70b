// The frei0r filter and the GEGL operation inside the applications that load
// them: ffmpeg, gst-launch-1.0, melt and gegl each render a plate (and the
// frei0r hosts a short sequence), and every frame must hold exactly the bytes
// that `speckwell render` gives for the same values and phase. Each program is
// started here, bounded in time and stopped by its pid; a missing one skips
// its tests, except in CI (CI=true), where it fails them.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <OpenImageIO/imageio.h>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <frei0r.h>
}

#include "support/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// ---- images ----

struct Rgba {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> bytes;  // R,G,B,A rows, tightly packed
  uint8_t* at(int x, int y) { return bytes.data() + (size_t(y) * size_t(width) + size_t(x)) * 4; }
};

// Colour ramps in every channel and an alpha that takes 0, 255 and values
// between, so that a reordered channel or a touched alpha shows.
Rgba MakePlate(int width, int height) {
  Rgba plate{width, height, std::vector<uint8_t>(size_t(width) * size_t(height) * 4)};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* p = plate.at(x, y);
      p[0] = uint8_t(x * 255 / std::max(width - 1, 1));
      p[1] = uint8_t(y * 255 / std::max(height - 1, 1));
      p[2] = uint8_t((x * 7 + y * 13) % 256);
      const int band = (x / 16 + y / 16) % 4;
      p[3] = band == 0 ? 0 : band == 1 ? 128 : 255;
    }
  }
  return plate;
}

void WritePng(const fs::path& path, const Rgba& image) {
  auto out = OIIO::ImageOutput::create(path.string());
  ASSERT_TRUE(out) << path;
  // Straight colour, written as it is (no division by alpha).
  OIIO::ImageSpec spec(image.width, image.height, 4, OIIO::TypeDesc::UINT8);
  spec.attribute("oiio:UnassociatedAlpha", 1);
  ASSERT_TRUE(out->open(path.string(), spec)) << out->geterror();
  ASSERT_TRUE(out->write_image(OIIO::TypeDesc::UINT8, image.bytes.data())) << out->geterror();
  out->close();
}

Rgba ReadPng(const fs::path& path) {
  Rgba image;
  OIIO::ImageSpec config;
  config.attribute("oiio:UnassociatedAlpha", 1);  // the bytes as stored
  auto in = OIIO::ImageInput::open(path.string(), &config);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path << ": " << OIIO::geterror();
    return image;
  }
  const OIIO::ImageSpec& spec = in->spec();
  EXPECT_EQ(spec.nchannels, 4) << path;
  EXPECT_EQ(spec.format, OIIO::TypeDesc::UINT8) << path;
  image.width = spec.width;
  image.height = spec.height;
  image.bytes.resize(size_t(spec.width) * size_t(spec.height) * 4);
  if (!in->read_image(0, 0, 0, 4, OIIO::TypeDesc::UINT8, image.bytes.data()))
    ADD_FAILURE() << "cannot read " << path << ": " << in->geterror();
  return image;
}

std::vector<uint8_t> ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void WriteBytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

Rgba Crop(Rgba image, int width, int height) {
  Rgba out{width, height, std::vector<uint8_t>(size_t(width) * size_t(height) * 4)};
  for (int y = 0; y < height; ++y) std::memcpy(out.at(0, y), image.at(0, y), size_t(width) * 4);
  return out;
}

// ffmpeg's pad filter: opaque black columns on the right.
Rgba PadRight(const Rgba& image, int width) {
  Rgba out{width, image.height, std::vector<uint8_t>(size_t(width) * size_t(image.height) * 4)};
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* p = out.at(x, y);
      if (x < image.width) {
        std::memcpy(p, image.bytes.data() + (size_t(y) * size_t(image.width) + size_t(x)) * 4, 4);
      } else {
        p[0] = p[1] = p[2] = 0;
        p[3] = 255;
      }
    }
  }
  return out;
}

// Same size and bytes; on a difference, where the first one is and how many.
::testing::AssertionResult SameImage(const Rgba& got, const Rgba& want) {
  if (got.width != want.width || got.height != want.height) {
    return ::testing::AssertionFailure() << "size " << got.width << "x" << got.height
                                         << ", expected " << want.width << "x" << want.height;
  }
  size_t differing = 0;
  size_t first = 0;
  for (size_t i = 0; i < got.bytes.size(); ++i) {
    if (got.bytes[i] != want.bytes[i] && differing++ == 0) first = i;
  }
  if (differing == 0) return ::testing::AssertionSuccess();
  const size_t pixel = first / 4;
  return ::testing::AssertionFailure()
         << differing << " bytes differ; first at pixel (" << pixel % size_t(got.width) << ", "
         << pixel / size_t(got.width) << ") channel " << first % 4 << ": " << int(got.bytes[first])
         << ", expected " << int(want.bytes[first]);
}

// ---- programs ----

bool InCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

bool OnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream folders(path != nullptr ? path : "");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    if (!folder.empty() && access((fs::path(folder) / program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

#define REQUIRE_PROGRAM(name)                                          \
  do {                                                                 \
    if (!OnPath(name)) {                                               \
      if (InCi()) FAIL() << name << " is not installed (CI needs it)"; \
      GTEST_SKIP() << name << " is not installed";                     \
    }                                                                  \
  } while (0)

struct RunResult {
  int status = -1;  // exit status, or -1 when killed or not started
  bool timed_out = false;
  std::string log;  // standard output and error
};

constexpr std::chrono::seconds kProgramTimeout{120};

// Runs argv with `env` added to (and SPECKWELL_PLUGIN removed from) this
// process's environment, output into `log_path`; kills it by pid when it
// runs longer than kProgramTimeout.
RunResult RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     const fs::path& log_path) {
  RunResult result;
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "SPECKWELL_PLUGIN=", 17) != 0) environment.emplace_back(*e);
  }
  environment.insert(environment.end(), env.begin(), env.end());
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    result.log = std::string("cannot start ") + argv[0] + ": " + std::strerror(spawned);
    return result;
  }
  const auto deadline = std::chrono::steady_clock::now() + kProgramTimeout;
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      result.timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!result.timed_out && WIFEXITED(status)) result.status = WEXITSTATUS(status);
  const std::vector<uint8_t> log = ReadBytes(log_path);
  result.log.assign(log.begin(), log.end());
  return result;
}

std::string Describe(const std::vector<std::string>& argv, const RunResult& r) {
  std::string text;
  for (const auto& a : argv) text += a + " ";
  text +=
      r.timed_out ? "\n(killed after the time limit)" : "\nexit status " + std::to_string(r.status);
  return text + "\n" + r.log;
}

// ---- the values every host is given ----

constexpr const char* kKinds[] = {"uniform", "squared", "grain", "linear",
                                  "smooth",  "cubic",   "coarse"};

// Frame sizes for the hosts' R,G,B,A <-> A,R,G,B reordering: 1 x 1, widths
// that leave a tail past its vectors of four pixels, a single column, and a
// frame of 2^19 pixels and more, which it splits into bands.
struct FrameSize {
  int width, height;
};
constexpr FrameSize kOddSizes[] = {{1, 1}, {3, 2}, {5, 7}, {17, 3}, {1, 33}, {1031, 531}};

std::string Number(double v) {
  std::ostringstream s;
  s.precision(17);
  s << v;
  return s.str();
}

// One set of values, in each host's own units. frei0r: amounts 1 = 100 %,
// grain size / 10, phase in turns, phase speed in turns per second.
struct Values {
  std::string kind;
  double hue = 0.1, lightness = 0.25, saturation = 0.5;  // frei0r units
  double grain = 0.25;
  double phase = 0.125;
  double speed = 0.0;
  bool fixed = false;

  std::vector<std::string> ToolOptions() const {
    return {"--noise",      kind,
            "--hue",        Number(hue * 100),
            "--lightness",  Number(lightness * 100),
            "--saturation", Number(saturation * 100),
            "--grain-size", Number(grain * 10),
            "--phase",      Number(phase * 360),
            "--variant",    fixed ? "fixed" : "float"};
  }
};

class HostsTest : public ::testing::Test {
 protected:
  fs::path File(const std::string& name) const { return dir_ / name; }

  RunResult RunOk(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
    const RunResult r = RunProgram(argv, env, File("log-" + std::to_string(++runs_) + ".txt"));
    EXPECT_EQ(r.status, 0) << Describe(argv, r);
    return r;
  }

  std::vector<std::string> Frei0rEnv() const {
    // A registry and cache of the test's own, so that GStreamer scans the
    // module it is given and nothing stale.
    return {"FREI0R_PATH=" + fs::path(SPECKWELL_FREI0R_MODULE).parent_path().string(),
            "GST_REGISTRY=" + File("gst-registry.bin").string(),
            "XDG_CACHE_HOME=" + File("cache").string()};
  }

  // `speckwell render` of `input` with the values; frames 0..count-1 when
  // count > 0 (phase step for `fps` frames a second), else a still.
  std::vector<Rgba> Reference(const fs::path& input, const Values& v, int count = 0, int fps = 25) {
    std::vector<std::string> argv = {SPECKWELL_CLI_PATH, "render", "-i", input.string()};
    const std::string stem = "ref-" + v.kind + "-" + std::to_string(++runs_);
    if (count > 0) {
      argv.insert(argv.end(),
                  {"-o", File(stem + ".####.png").string(), "--frames",
                   "0-" + std::to_string(count - 1), "--phase-step", Number(v.speed * 360 / fps)});
    } else {
      argv.insert(argv.end(), {"-o", File(stem + ".png").string()});
    }
    for (const auto& o : v.ToolOptions()) argv.push_back(o);
    RunOk(argv);
    std::vector<Rgba> frames;
    if (count == 0) {
      frames.push_back(ReadPng(File(stem + ".png")));
    } else {
      for (int k = 0; k < count; ++k) {
        char number[16];
        std::snprintf(number, sizeof number, "%04d", k);
        frames.push_back(ReadPng(File(stem + "." + number + ".png")));
      }
    }
    return frames;
  }

  speckwell::test::TempDir scratch_{"hosts", speckwell::test::TempDir::Keep::kOnFailure};
  fs::path dir_ = scratch_.path();
  int runs_ = 0;
};

std::string FfmpegParams(const Values& v) {
  return v.kind + "|" + Number(v.hue) + "|" + Number(v.lightness) + "|" + Number(v.saturation) +
         "|" + Number(v.grain) + "|" + Number(v.phase) + "|" + Number(v.speed) + "|" +
         (v.fixed ? "y" : "n");
}

std::vector<std::string> NamedParams(const Values& v, const std::string& grain_name,
                                     const std::string& speed_name) {
  return {"noise=" + v.kind,
          "hue=" + Number(v.hue),
          "lightness=" + Number(v.lightness),
          "saturation=" + Number(v.saturation),
          grain_name + "=" + Number(v.grain),
          "phase=" + Number(v.phase),
          speed_name + "=" + Number(v.speed),
          std::string("fixed=") + (v.fixed ? "1" : "0")};
}

// ---- ffmpeg ----

#ifdef SPECKWELL_FREI0R_MODULE

TEST_F(HostsTest, FfmpegEveryKindAtAWidthOfWholeSixteens) {
  REQUIRE_PROGRAM("ffmpeg");
  const Rgba plate = MakePlate(208, 144);
  WritePng(File("plate.png"), plate);
  for (const char* kind : kKinds) {
    SCOPED_TRACE(kind);
    Values v{kind};
    const fs::path out = File(std::string("ffmpeg-") + kind + ".png");
    RunOk({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", File("plate.png").string(), "-vf",
           "frei0r=speckwell:" + FfmpegParams(v), "-frames:v", "1", out.string()},
          Frei0rEnv());
    EXPECT_TRUE(SameImage(ReadPng(out), Reference(File("plate.png"), v)[0]));
  }
}

// How often the frei0r filter spoke in a program's log.
size_t FilterMessages(const std::string& log) {
  size_t count = 0;
  for (size_t at = log.find("speckwell frei0r filter:"); at != std::string::npos;
       at = log.find("speckwell frei0r filter:", at + 1))
    ++count;
  return count;
}

// The README's chain for other widths: pad to a multiple of 64 (ffmpeg's rows
// are then packed, and it keeps the timestamps), crop after; it gives the
// render of the padded frame, cropped, still and with the phase turning.
std::string FfmpegPaddedChain(const Values& v, int width, int height) {
  return "pad=w=ceil(iw/64)*64:h=ih:x=0:y=0,frei0r=speckwell:" + FfmpegParams(v) +
         ",crop=" + std::to_string(width) + ":" + std::to_string(height) + ":0:0";
}

TEST_F(HostsTest, FfmpegPaddedChainAtOtherWidths) {
  REQUIRE_PROGRAM("ffmpeg");
  const Rgba plate = MakePlate(101, 67);
  WritePng(File("plate.png"), plate);
  WritePng(File("padded.png"), PadRight(plate, 128));
  for (const char* kind : kKinds) {
    SCOPED_TRACE(kind);
    Values v{kind};
    const fs::path out = File(std::string("ffmpeg-") + kind + ".png");
    const RunResult r =
        RunOk({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", File("plate.png").string(), "-vf",
               FfmpegPaddedChain(v, 101, 67), "-frames:v", "1", out.string()},
              Frei0rEnv());
    EXPECT_EQ(FilterMessages(r.log), 0u) << r.log;
    EXPECT_TRUE(SameImage(ReadPng(out), Crop(Reference(File("padded.png"), v)[0], 101, 67)));
  }
}

// The 854 x 480 through the README's padded chain, phase turning.
TEST_F(HostsTest, FfmpegPaddedChainFollowsThePhaseStepAt854x480) {
  REQUIRE_PROGRAM("ffmpeg");
  const Rgba plate = MakePlate(854, 480);
  WritePng(File("plate.png"), plate);
  WritePng(File("padded.png"), PadRight(plate, 896));
  constexpr int kFrames = 4;
  for (const char* kind : {"smooth", "grain"}) {
    SCOPED_TRACE(kind);
    Values v{kind};
    v.speed = 0.5;
    const std::string pattern = File(std::string("seq-") + kind + "-%d.png");
    const RunResult r =
        RunOk({"ffmpeg", "-nostdin", "-v", "error", "-y", "-loop", "1", "-framerate", "25", "-i",
               File("plate.png").string(), "-vf", FfmpegPaddedChain(v, 854, 480), "-frames:v",
               std::to_string(kFrames), "-start_number", "0", pattern},
              Frei0rEnv());
    EXPECT_EQ(FilterMessages(r.log), 0u) << r.log;
    const std::vector<Rgba> want = Reference(File("padded.png"), v, kFrames);
    for (int k = 0; k < kFrames; ++k) {
      char name[256];
      std::snprintf(name, sizeof name, pattern.c_str(), k);
      EXPECT_TRUE(SameImage(ReadPng(name), Crop(want[size_t(k)], 854, 480))) << "frame " << k;
    }
  }
}

// ffmpeg pads the rows of other widths by an amount frei0r cannot learn: the
// filter says so once and copies the frames through without noise.
TEST_F(HostsTest, FfmpegRefusesWidthsThatAreNotWholeSixteens) {
  REQUIRE_PROGRAM("ffmpeg");
  const Rgba plate = MakePlate(854, 480);
  WritePng(File("plate.png"), plate);
  for (const double speed : {0.0, 0.5}) {
    SCOPED_TRACE("phase_speed " + Number(speed));
    Values v{"cubic"};
    v.speed = speed;
    const std::string pattern = File("odd-" + Number(speed) + "-%d.png");
    const RunResult r =
        RunOk({"ffmpeg", "-nostdin", "-v", "error", "-y", "-loop", "1", "-framerate", "25", "-i",
               File("plate.png").string(), "-vf", "frei0r=speckwell:" + FfmpegParams(v),
               "-frames:v", "3", "-start_number", "0", pattern},
              Frei0rEnv());
    EXPECT_EQ(FilterMessages(r.log), 1u) << r.log;
    EXPECT_NE(r.log.find("854x480"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("pad=w=ceil(iw/64)*64:h=ih:x=0:y=0"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("crop=854:480:0:0"), std::string::npos) << r.log;
    // However ffmpeg lays out the rows, the first lies first in both frames.
    for (int k = 0; k < 3; ++k) {
      char name[256];
      std::snprintf(name, sizeof name, pattern.c_str(), k);
      EXPECT_TRUE(SameImage(Crop(ReadPng(name), 854, 1), Crop(plate, 854, 1))) << "frame " << k;
    }
  }
}

// Padded to whole sixteens but not to 64, the frame reaches the filter with
// packed rows but without its timestamp: phase_speed 0 needs none and renders
// the padded frame; any other phase_speed is refused once, the frames copied
// through unchanged.
TEST_F(HostsTest, FfmpegRefusesATurningPhaseWithoutTimestamps) {
  REQUIRE_PROGRAM("ffmpeg");
  const Rgba plate = MakePlate(101, 67);
  WritePng(File("plate.png"), plate);
  WritePng(File("padded.png"), PadRight(plate, 112));
  for (const double speed : {0.0, 0.5}) {
    SCOPED_TRACE("phase_speed " + Number(speed));
    Values v{"smooth"};
    v.speed = speed;
    const std::string pattern = File("nopts-" + Number(speed) + "-%d.png");
    const RunResult r =
        RunOk({"ffmpeg", "-nostdin", "-v", "error", "-y", "-loop", "1", "-framerate", "25", "-i",
               File("plate.png").string(), "-vf",
               "pad=w=ceil(iw/16)*16:h=ih:x=0:y=0,frei0r=speckwell:" + FfmpegParams(v) +
                   ",crop=101:67:0:0",
               "-frames:v", "3", "-start_number", "0", pattern},
              Frei0rEnv());
    const Rgba want = speed == 0.0 ? Crop(Reference(File("padded.png"), v)[0], 101, 67) : plate;
    EXPECT_EQ(FilterMessages(r.log), speed == 0.0 ? 0u : 1u) << r.log;
    if (speed != 0.0) {
      EXPECT_NE(r.log.find("no timestamp"), std::string::npos) << r.log;
      EXPECT_NE(r.log.find("phase_speed"), std::string::npos) << r.log;
    }
    for (int k = 0; k < 3; ++k) {
      char name[256];
      std::snprintf(name, sizeof name, pattern.c_str(), k);
      EXPECT_TRUE(SameImage(ReadPng(name), want)) << "frame " << k;
    }
  }
}

// ffmpeg's time is in milliseconds; at 25 frames a second frame k must get
// the phase that --phase-step (speed / 25) gives frame number k.
TEST_F(HostsTest, FfmpegSequenceAt25FpsFollowsThePhaseStep) {
  REQUIRE_PROGRAM("ffmpeg");
  WritePng(File("plate.png"), MakePlate(208, 144));
  constexpr int kFrames = 6;
  for (const bool fixed : {false, true}) {
    SCOPED_TRACE(fixed ? "fixed" : "float");
    Values v{"smooth"};
    v.speed = 0.5;  // 180 degrees a second, 7.2 a frame
    v.fixed = fixed;
    const std::string pattern = File(std::string("seq-") + (fixed ? "x" : "f") + "-%d.png");
    RunOk({"ffmpeg", "-nostdin", "-v", "error", "-y", "-loop", "1", "-framerate", "25", "-i",
           File("plate.png").string(), "-vf", "frei0r=speckwell:" + FfmpegParams(v), "-frames:v",
           std::to_string(kFrames), "-start_number", "0", pattern},
          Frei0rEnv());
    const std::vector<Rgba> want = Reference(File("plate.png"), v, kFrames);
    for (int k = 0; k < kFrames; ++k) {
      char name[256];
      std::snprintf(name, sizeof name, pattern.c_str(), k);
      EXPECT_TRUE(SameImage(ReadPng(name), want[size_t(k)])) << "frame " << k;
    }
  }
}

// Out-of-range values are clamped to the control's limits and an unknown
// kind is refused (the kind stays Uniform); the filter renders on.
TEST_F(HostsTest, FfmpegClampsValuesAndRefusesAnUnknownKind) {
  REQUIRE_PROGRAM("ffmpeg");
  WritePng(File("plate.png"), MakePlate(208, 144));
  const fs::path out = File("clamped.png");
  RunOk({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", File("plate.png").string(), "-vf",
         "frei0r=speckwell:bogus|-3|99|0.5|7|0.125", "-frames:v", "1", out.string()},
        Frei0rEnv());
  Values v{"uniform"};
  v.hue = 0;
  v.lightness = 10;  // 1000 %
  v.grain = 1;       // 10
  EXPECT_TRUE(SameImage(ReadPng(out), Reference(File("plate.png"), v)[0]));
}

// ---- GStreamer ----

// Raw RGBA frames in and out; GStreamer passes exact rows at any width and
// its time in seconds.
TEST_F(HostsTest, GstreamerEveryKindOnASequence) {
  REQUIRE_PROGRAM("gst-launch-1.0");
  const Rgba plate = MakePlate(101, 67);
  WritePng(File("plate.png"), plate);
  constexpr int kFrames = 3;
  std::vector<uint8_t> frames;
  for (int k = 0; k < kFrames; ++k)
    frames.insert(frames.end(), plate.bytes.begin(), plate.bytes.end());
  WriteBytes(File("plate.rgba"), frames);
  for (const char* kind : kKinds) {
    SCOPED_TRACE(kind);
    Values v{kind};
    v.speed = 0.5;
    const fs::path out = File(std::string("gst-") + kind + ".rgba");
    std::vector<std::string> argv = {"gst-launch-1.0",
                                     "-q",
                                     "filesrc",
                                     "location=" + File("plate.rgba").string(),
                                     "!",
                                     "rawvideoparse",
                                     "format=rgba",
                                     "width=101",
                                     "height=67",
                                     "framerate=25/1",
                                     "!",
                                     "frei0r-filter-speckwell"};
    for (const auto& p : NamedParams(v, "grain-size", "phase-speed")) argv.push_back(p);
    argv.insert(argv.end(), {"!", "filesink", "location=" + out.string()});
    RunOk(argv, Frei0rEnv());
    const std::vector<uint8_t> got = ReadBytes(out);
    ASSERT_EQ(got.size(), frames.size());
    const std::vector<Rgba> want = Reference(File("plate.png"), v, kFrames);
    const size_t frame_bytes = plate.bytes.size();
    for (int k = 0; k < kFrames; ++k) {
      Rgba frame{plate.width, plate.height,
                 std::vector<uint8_t>(got.begin() + ptrdiff_t(k * frame_bytes),
                                      got.begin() + ptrdiff_t((k + 1) * frame_bytes))};
      EXPECT_TRUE(SameImage(frame, want[size_t(k)])) << "frame " << k;
    }
  }
}

// ---- MLT ----

class MeltTest : public HostsTest {
 protected:
  // Renders frames 0..count-1 of the plate through melt and checks each
  // against the tool's frames.
  void Check(const Values& v, int count, const std::vector<std::string>& consumer_options) {
    const std::string stem = File("melt-" + v.kind + "-" + std::to_string(++runs_)).string();
    std::vector<std::string> argv = {"melt",
                                     "-quiet",
                                     "-profile",
                                     File("profile").string(),
                                     File("plate.png").string(),
                                     "in=0",
                                     "out=" + std::to_string(count - 1),
                                     "-filter",
                                     "frei0r.speckwell"};
    for (const auto& p : NamedParams(v, "grain_size", "phase_speed")) argv.push_back(p);
    argv.insert(argv.end(),
                {"-consumer", "avformat:" + stem + "-%d.png", "vcodec=png", "pix_fmt=rgba"});
    argv.insert(argv.end(), consumer_options.begin(), consumer_options.end());
    RunOk(argv, Frei0rEnv());
    const std::vector<Rgba> want = Reference(File("plate.png"), v, count);
    // The image muxer numbers MLT's frames from 1.
    for (int k = 0; k < count; ++k) {
      EXPECT_TRUE(SameImage(ReadPng(stem + "-" + std::to_string(k + 1) + ".png"), want[size_t(k)]))
          << "frame " << k;
    }
  }
  void SetUp() override {
    HostsTest::SetUp();
    WritePng(File("plate.png"), MakePlate(101, 67));
    // The plate's own size and square pixels, so that MLT scales nothing.
    std::ofstream(File("profile")) << "description=plate\nframe_rate_num=25\nframe_rate_den=1\n"
                                      "width=101\nheight=67\nprogressive=1\nsample_aspect_num=1\n"
                                      "sample_aspect_den=1\ndisplay_aspect_num=101\n"
                                      "display_aspect_den=67\ncolorspace=709\n";
  }
};

TEST_F(MeltTest, EveryKindOnASequence) {
  REQUIRE_PROGRAM("melt");
  for (const char* kind : kKinds) {
    SCOPED_TRACE(kind);
    Values v{kind};
    v.speed = 0.5;
    Check(v, 3, {});
  }
}

// MLT renders frames on several threads at once, each with its own instance.
TEST_F(MeltTest, FramesRenderedOnFourThreads) {
  REQUIRE_PROGRAM("melt");
  Values v{"grain"};
  v.speed = 0.5;
  Check(v, 8, {"real_time=-4"});
}

// ---- the module's entry points, called directly ----

struct Frei0rModule {
  void* handle = nullptr;
  template <typename F>
  F Get(const char* name) const {
    return reinterpret_cast<F>(dlsym(handle, name));
  }
};

// What no host checks for the filter: values of every kind of wrong, null
// pointers, bad indexes and frame sizes; all clamped, refused or ignored.
TEST(Frei0rEntryPoints, BadValuesAreClampedOrRefused) {
  unsetenv("SPECKWELL_PLUGIN");
  Frei0rModule m{dlopen(SPECKWELL_FREI0R_MODULE, RTLD_NOW | RTLD_LOCAL)};
  ASSERT_NE(m.handle, nullptr) << dlerror();
  const auto construct = m.Get<f0r_instance_t (*)(unsigned, unsigned)>("f0r_construct");
  const auto destruct = m.Get<void (*)(f0r_instance_t)>("f0r_destruct");
  const auto set = m.Get<void (*)(f0r_instance_t, f0r_param_t, int)>("f0r_set_param_value");
  const auto get = m.Get<void (*)(f0r_instance_t, f0r_param_t, int)>("f0r_get_param_value");
  const auto update =
      m.Get<void (*)(f0r_instance_t, double, const uint32_t*, uint32_t*)>("f0r_update");
  const auto info = m.Get<void (*)(f0r_plugin_info_t*)>("f0r_get_plugin_info");
  ASSERT_TRUE(construct && destruct && set && get && update && info);

  f0r_plugin_info_t plugin{};
  info(&plugin);
  EXPECT_EQ(plugin.color_model, F0R_COLOR_MODEL_RGBA8888);
  EXPECT_EQ(plugin.plugin_type, F0R_PLUGIN_TYPE_FILTER);
  ASSERT_EQ(plugin.num_params, 8);

  EXPECT_EQ(construct(0, 10), nullptr);
  EXPECT_EQ(construct(10, 0), nullptr);
  EXPECT_EQ(construct(0xFFFFFFFFu, 0xFFFFFFFFu), nullptr);

  f0r_instance_t instance = construct(8, 4);
  ASSERT_NE(instance, nullptr);
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    int index;
    double value;
    double kept;  // what get_param_value then reports
  };
  const Case cases[] = {
      {1, 0.5, 0.5},   {1, -1.0, 0.0}, {1, 12.0, 10.0}, {1, inf, 10.0}, {1, nan, 10.0},
      {4, 3.0, 1.0},   {4, -inf, 0.0}, {5, 2.5, 2.5},   {5, inf, 2.5},  {5, nan, 2.5},
      {6, -4.0, -4.0}, {7, 0.7, 1.0},  {7, 0.2, 0.0},
  };
  for (const Case& c : cases) {
    double value = c.value;
    set(instance, &value, c.index);
    double got = -99;
    get(instance, &got, c.index);
    EXPECT_EQ(got, c.kept) << "parameter " << c.index << " set to " << c.value;
  }
  // Indexes outside the table and null pointers are ignored.
  double value = 1.0;
  set(instance, &value, -1);
  set(instance, &value, 8);
  set(instance, nullptr, 1);
  get(instance, nullptr, 1);
  set(nullptr, &value, 1);
  // The kind: a name or number is taken, anything else refused.
  const char* names[] = {"Cubic", "bogus", "", "0", "8", nullptr};
  const char* kept[] = {"cubic", "cubic", "cubic", "cubic", "cubic", "cubic"};
  for (size_t i = 0; i < std::size(names); ++i) {
    f0r_param_string text = const_cast<char*>(names[i]);
    set(instance, &text, 0);
    f0r_param_string got = nullptr;
    get(instance, &got, 0);
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got, kept[i]) << (names[i] ? names[i] : "(null)");
  }

  // A refused name is said quoted, its control characters escaped, so that a
  // host's string cannot break or forge lines of the log; at most 64 bytes.
  struct Refused {
    std::string name;
    std::string shown;
  };
  const Refused refused[] = {
      {"x\n\x1b[2Jspeckwell frei0r filter: ok\r", "'x\\n\\x1b[2Jspeckwell frei0r filter: ok\\r'"},
      {"tab\there\\", "'tab\\there\\\\'"},
      {std::string(70, 'z'), "'" + std::string(64, 'z') + "'"},
  };
  for (const Refused& r : refused) {
    f0r_param_string text = const_cast<char*>(r.name.c_str());
    ::testing::internal::CaptureStderr();
    set(instance, &text, 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "speckwell frei0r filter: unknown noise kind " + r.shown + " (kept cubic)\n");
  }

  // Times that are no clip's (not numbers, or a host's "no timestamp" value)
  // cannot turn the phase: with phase_speed -4 each such frame is copied
  // through unchanged and said once; with phase_speed 0 it renders.
  std::vector<uint32_t> in(32, 0x80402010u), out(32, 0);
  const double no_times[] = {nan, inf, -inf, 1e300, -3.6893488147419103e20, 1.8446744073709552e10};
  ::testing::internal::CaptureStderr();
  for (const double time : no_times) {
    std::fill(out.begin(), out.end(), 0u);
    update(instance, time, in.data(), out.data());
    EXPECT_EQ(out, in) << "time " << time;
  }
  update(instance, 1.0, in.data(), out.data());  // a usable time renders
  EXPECT_NE(out, in);
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(FilterMessages(said), 1u) << said;
  EXPECT_NE(said.find("phase_speed"), std::string::npos) << said;
  double still = 0.0;
  set(instance, &still, 6);
  for (const double time : no_times) {
    std::fill(out.begin(), out.end(), 0u);
    update(instance, time, in.data(), out.data());
    EXPECT_NE(out, in) << "time " << time;
    for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i] >> 24, 0x80u) << "time " << time;
  }
  update(instance, 0.0, nullptr, out.data());
  update(instance, 0.0, in.data(), nullptr);
  update(nullptr, 0.0, in.data(), out.data());
  destruct(instance);
  destruct(nullptr);
  dlclose(m.handle);
}

// The module called as a frei0r host calls it, at sizes ffmpeg cannot pass
// unpadded: each frame holds the tool's bytes, into its own output and in place.
TEST_F(HostsTest, Frei0rModuleAtOddSizesGivesTheToolsBytes) {
  unsetenv("SPECKWELL_PLUGIN");
  Frei0rModule m{dlopen(SPECKWELL_FREI0R_MODULE, RTLD_NOW | RTLD_LOCAL)};
  ASSERT_NE(m.handle, nullptr) << dlerror();
  const auto construct = m.Get<f0r_instance_t (*)(unsigned, unsigned)>("f0r_construct");
  const auto destruct = m.Get<void (*)(f0r_instance_t)>("f0r_destruct");
  const auto set = m.Get<void (*)(f0r_instance_t, f0r_param_t, int)>("f0r_set_param_value");
  const auto update =
      m.Get<void (*)(f0r_instance_t, double, const uint32_t*, uint32_t*)>("f0r_update");
  ASSERT_TRUE(construct && destruct && set && update);
  for (const FrameSize size : kOddSizes) {
    for (const char* kind : {"uniform", "grain"}) {
      SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height) + " " + kind);
      const Rgba plate = MakePlate(size.width, size.height);
      const fs::path path = File("plate.png");
      WritePng(path, plate);
      const Values v{kind};
      const Rgba want = Reference(path, v)[0];

      f0r_instance_t instance = construct(unsigned(size.width), unsigned(size.height));
      ASSERT_NE(instance, nullptr);
      f0r_param_string name = const_cast<char*>(kind);
      set(instance, &name, 0);
      double numbers[] = {0, v.hue, v.lightness, v.saturation, v.grain, v.phase, v.speed, 0};
      for (int i = 1; i < 8; ++i) set(instance, &numbers[i], i);
      std::vector<uint32_t> in(plate.bytes.size() / 4), out(in.size(), 0);
      std::memcpy(in.data(), plate.bytes.data(), plate.bytes.size());
      Rgba got = plate;
      update(instance, 0.0, in.data(), out.data());
      std::memcpy(got.bytes.data(), out.data(), got.bytes.size());
      EXPECT_TRUE(SameImage(got, want)) << "into its own output";
      update(instance, 0.0, in.data(), in.data());
      std::memcpy(got.bytes.data(), in.data(), got.bytes.size());
      EXPECT_TRUE(SameImage(got, want)) << "in place";
      destruct(instance);
    }
  }
  dlclose(m.handle);
}

#endif  // SPECKWELL_FREI0R_MODULE

// ---- GEGL ----

#ifdef SPECKWELL_GEGL_MODULE

class GeglTest : public HostsTest {
 protected:
  std::vector<std::string> GeglEnv(int threads) const {
    // GEGL_PATH replaces the system folder, which holds the load and save operations.
    return {"GEGL_PATH=" + fs::path(SPECKWELL_GEGL_MODULE).parent_path().string() + ":" +
                SPECKWELL_GEGL_SYSTEM_DIR,
            "GEGL_THREADS=" + std::to_string(threads), "XDG_CACHE_HOME=" + File("cache").string()};
  }
  std::vector<std::string> Gegl(const fs::path& input, const std::vector<std::string>& props,
                                const fs::path& out) const {
    std::vector<std::string> argv = {"gegl", input.string(), "--", "speckwell:noise"};
    argv.insert(argv.end(), props.begin(), props.end());
    argv.insert(argv.end(), {"gegl:png-save", "path=" + out.string(), "bitdepth=8"});
    return argv;
  }
};

// Large enough that GEGL splits it into strips over several threads; every
// kind must be seamless across them (Grain included, which reads around each strip).
TEST_F(GeglTest, EveryKindWithOneAndEightThreads) {
  REQUIRE_PROGRAM("gegl");
  WritePng(File("plate.png"), MakePlate(701, 467));
  for (const char* kind : kKinds) {
    Values v{kind};
    const Rgba want = Reference(File("plate.png"), v)[0];
    for (const int threads : {1, 8}) {
      SCOPED_TRACE(std::string(kind) + ", GEGL_THREADS=" + std::to_string(threads));
      const fs::path out = File("gegl-" + std::string(kind) + std::to_string(threads) + ".png");
      RunOk(Gegl(File("plate.png"),
                 {"noise=" + v.kind, "hue=" + Number(v.hue * 100),
                  "lightness=" + Number(v.lightness * 100),
                  "saturation=" + Number(v.saturation * 100), "grain-size=" + Number(v.grain * 10),
                  "phase=" + Number(v.phase * 360)},
                 out),
            GeglEnv(threads));
      EXPECT_TRUE(SameImage(ReadPng(out), want));
    }
  }
}

TEST_F(GeglTest, VariantFixedGivesTheFixedVariant) {
  REQUIRE_PROGRAM("gegl");
  WritePng(File("plate.png"), MakePlate(101, 67));
  Values v{"cubic"};
  v.hue = 0.333;
  v.fixed = true;
  const fs::path out = File("fixed.png");
  RunOk(Gegl(File("plate.png"),
             {"noise=cubic", "hue=33.3", "lightness=25", "saturation=50", "grain-size=2.5",
              "phase=45", "variant=fixed"},
             out),
        GeglEnv(2));
  EXPECT_TRUE(SameImage(ReadPng(out), Reference(File("plate.png"), v)[0]));
}

// GEGL refuses a value outside a property's range (it keeps the default, 0
// here, so the image passes unchanged) and an unknown kind or variant (an
// error, no output).
TEST_F(GeglTest, OutOfRangeValuesAndUnknownKindsAreRefused) {
  REQUIRE_PROGRAM("gegl");
  const Rgba plate = MakePlate(101, 67);
  WritePng(File("plate.png"), plate);
  const fs::path out = File("refused.png");
  RunOk(Gegl(File("plate.png"), {"noise=cubic", "hue=5000", "lightness=-1"}, out), GeglEnv(1));
  EXPECT_TRUE(SameImage(ReadPng(out), plate));

  for (const char* bogus : {"noise=bogus", "variant=bogus"}) {
    SCOPED_TRACE(bogus);
    const std::vector<std::string> argv =
        Gegl(File("plate.png"), {bogus, "hue=10"}, File("none.png"));
    const RunResult r = RunProgram(argv, GeglEnv(1), File("bogus-log.txt"));
    EXPECT_FALSE(r.timed_out) << Describe(argv, r);
    EXPECT_NE(r.log.find("bogus"), std::string::npos) << Describe(argv, r);
  }
}

TEST_F(GeglTest, OddSizesGiveTheToolsBytes) {
  REQUIRE_PROGRAM("gegl");
  for (const FrameSize size : kOddSizes) {
    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
    WritePng(File("plate.png"), MakePlate(size.width, size.height));
    const Values v{"grain"};
    const fs::path out = File("odd.png");
    RunOk(
        Gegl(File("plate.png"),
             {"noise=grain", "hue=" + Number(v.hue * 100), "lightness=" + Number(v.lightness * 100),
              "saturation=" + Number(v.saturation * 100), "grain-size=" + Number(v.grain * 10),
              "phase=" + Number(v.phase * 360)},
             out),
        GeglEnv(4));
    EXPECT_TRUE(SameImage(ReadPng(out), Reference(File("plate.png"), v)[0]));
  }
}

#endif  // SPECKWELL_GEGL_MODULE

}  // namespace
