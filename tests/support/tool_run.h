// Runs the built speckwell tool as a user or a render farm would, with its
// output and errors caught in files (through the shared child-process
// launcher).
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace speckwell::test {

// Starts the tool with stdout and stderr going to files in `dir`.
pid_t StartTool(const std::vector<std::string>& args, const std::filesystem::path& dir);

// A fresh folder for each test, removed afterwards, and the tool run in it.
class ToolTest : public ::testing::Test {
 protected:
  Outcome Cli(const std::vector<std::string>& args) { return Finish(StartTool(args, dir_), dir_); }
  // Runs and expects success, with nothing on stderr.
  void Ok(const std::vector<std::string>& args);
  // Runs and expects success, with exactly these notes on stderr, in order.
  void OkWithNotes(const std::vector<std::string>& args, const std::vector<std::string>& notes);
  std::string P(const std::string& name) const { return (dir_ / name).string(); }

  TempDir scratch_{"cli"};
  std::filesystem::path dir_ = scratch_.path();
};

}  // namespace speckwell::test
