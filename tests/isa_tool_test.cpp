// The tool under a forced instruction set: an unusable SPECKWELL_ISA is one
// line and exit status 1 before anything is loaded or written; a usable one
// renders as the default does.
#ifdef SPECKWELL_HAVE_OIIO

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/isa.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace speckwell::test {
namespace {

namespace fs = std::filesystem;

// Runs the command-line renderer as a child process with the instruction set forced through its
// environment, then checks exit status, error text and output file. Both tests go through Render,
// which varies only that value and the output name, so differing results come from the forced set.
class IsaTool : public testing::Test {
 protected:
  Outcome Render(const std::string& isa, const std::string& output) {
    Launch launch;
    launch.program = SPECKWELL_CLI_PATH;
    launch.args = {"render",
                   "-i",
                   std::string(SPECKWELL_TEST_DATA) + "/conformance/in/a-64x48.png",
                   "-o",
                   (dir_ / output).string(),
                   "--noise",
                   "cubic",
                   "--hue",
                   "30"};
    launch.env = {{kIsaVariable, isa}};
    return Finish(Start(launch, dir_), dir_);
  }

  // Must stay declared before dir_, whose initializer reads it.
  TempDir scratch_{"isa"};
  fs::path dir_ = scratch_.path();
};

TEST_F(IsaTool, AnUnusableValueIsOneLineAndNoOutput) {
  std::vector<std::string> unusable = {"avx2", "", "Plain"};
  // This name is unusable only on a machine lacking the set, so the list depends on the host.
  if (!IsaSupported(Isa::X86_64V3)) unusable.push_back("x86-64-v3");
  for (const std::string& value : unusable) {
    SCOPED_TRACE(value);
    const Outcome run = Render(value, "out.png");
    EXPECT_EQ(run.status, 1);
    // Searching back from position 0 can match only at the start, making this a prefix check.
    EXPECT_EQ(run.err.rfind("speckwell: SPECKWELL_ISA='" + value + "'", 0), 0u) << run.err;
    // The first newline must be the last character, hence exactly one line. Empty text would pass
    // too, as npos equals size() - 1 when size is 0, but the prefix check catches that.
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
    EXPECT_FALSE(fs::exists(dir_ / "out.png"));
  }
}

TEST_F(IsaTool, EveryUsableSetRendersTheSameFile) {
  const Outcome reference = Render("plain", "plain.png");
  // Fatal, since later comparisons need this file.
  ASSERT_EQ(reference.status, 0) << reference.err;
  for (Isa isa : kEverySet) {
    if (!IsaSupported(isa)) continue;
    const std::string name(IsaName(isa));
    SCOPED_TRACE(name);
    const Outcome run = Render(name, name + ".png");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(Slurp(dir_ / (name + ".png")), Slurp(dir_ / "plain.png"));
  }
}

}  // namespace
}  // namespace speckwell::test

#endif  // SPECKWELL_HAVE_OIIO
