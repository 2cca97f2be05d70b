// Runs the built speckwell tool as a user or a render farm would, with its
// output and errors caught in files.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace speckwell::testing {

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

std::string Slurp(const std::filesystem::path& path);

// Starts the tool with stdout and stderr going to files in `dir`.
pid_t Start(const std::vector<std::string>& args, const std::filesystem::path& dir);

// Waits for `pid` and collects what it printed.
Outcome Finish(pid_t pid, const std::filesystem::path& dir);

// A fresh folder for each test, removed afterwards, and the tool run in it.
class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  Outcome Cli(const std::vector<std::string>& args) { return Finish(Start(args, dir_), dir_); }
  // Runs and expects success, with nothing on stderr.
  void Ok(const std::vector<std::string>& args);
  std::string P(const std::string& name) const { return (dir_ / name).string(); }

  std::filesystem::path dir_;
};

}  // namespace speckwell::testing
