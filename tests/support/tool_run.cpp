/*
 * Launches the command-line tool and checks both its exit status and its exact stderr text, so an
 * unexpected message fails a test even when the run succeeds.
 */
#ifdef SPECKWELL_HAVE_OIIO

#include "support/tool_run.h"

namespace fs = std::filesystem;

namespace speckwell::test {

pid_t StartTool(const std::vector<std::string>& args, const fs::path& dir) {
  Launch launch;
  launch.program = SPECKWELL_CLI_PATH;
  launch.args = args;
  return Start(launch, dir);
}

void ToolTest::Ok(const std::vector<std::string>& args) {
  const Outcome run = Cli(args);
  // A fatal failure returns from this helper only; the calling test carries on.
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
}

void ToolTest::OkWithNotes(const std::vector<std::string>& args,
                           const std::vector<std::string>& notes) {
  const Outcome run = Cli(args);
  ASSERT_EQ(run.status, 0) << run.err;
  std::string expected;
  for (const std::string& note : notes) expected += "speckwell: note: " + note + "\n";
  EXPECT_EQ(run.err, expected);
}

}  // namespace speckwell::test

#endif  // SPECKWELL_HAVE_OIIO
