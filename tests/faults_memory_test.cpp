// No memory and no threads, through the real library and the built
// executable: the plug-in's allocations fail, the tool's images of a plate
// do not fit, the memory budget refuses what would not fit, and the image
// library's threads cannot start. The tool fails in one line and writes
// nothing.
#ifdef SPECKWELL_HAVE_OIIO

#include <OpenImageIO/imageio.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/faults.h"

namespace speckwell::test {
namespace {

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
  const std::string fewer =
      crowded.err.substr(at + advice.size(), crowded.err.find(' ', at) - at - advice.size());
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
    run.args = {"-c",
                limit + "exec \"$0\" \"$@\"",
                SPECKWELL_CLI_PATH,
                "render",
                "-i",
                In("in.png"),
                "-o",
                P("out.png"),
                "--hue",
                "20"};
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
  endless.args = {"render",   "-i",           In("small.png"), "-o", P("e.#.png"),
                  "--frames", "0-2147483647", "--jobs",        "2"};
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
  crowded.args = {"render",   "-i",    In("small.png"), "-o", P("j.#.png"),
                  "--frames", "1-400", "--jobs",        "400"};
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

}  // namespace
}  // namespace speckwell::test

#endif  // SPECKWELL_HAVE_OIIO
