// Runs the built speckwell tool as a user or a render farm would, with its
// output and errors caught in files.
#pragma once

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

}  // namespace speckwell::testing
