// Runs a program of the build (the tool, a test child) as a separate process,
// with its output going to files, as a user or a render farm would.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace speckwell::test {

struct Launch {
  std::string program;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // added to (or replacing in) the inherited environment
  std::optional<rlim_t> file_size_limit;   // RLIMIT_FSIZE in the child, SIGXFSZ ignored
  std::optional<rlim_t> address_space_limit;  // RLIMIT_AS in the child
  std::optional<std::filesystem::path> cwd;   // the child's current folder
  int stderr_fd = -1;                         // instead of the log file, when set
};

struct Outcome {
  int status = -1;  // exit status, or 128 + signal
  bool signaled = false;
  long max_rss_kb = 0;  // the child's peak resident memory
  std::string out;
  std::string err;
};

// Starts the program with stdin from /dev/null and stdout and stderr going to
// ".stdout" and ".stderr" in `logs`.
pid_t Start(const Launch& launch, const std::filesystem::path& logs);
// Waits for it, reads its output and removes the two files.
Outcome Finish(pid_t pid, const std::filesystem::path& logs);

std::string Slurp(const std::filesystem::path& path);

}  // namespace speckwell::test
