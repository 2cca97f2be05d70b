// Runs a program of the build (the tool, a test child) as a separate process,
// with its output going to files, as a user or a render farm would.
#pragma once

#include <pwd.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>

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
  const passwd* user = nullptr;               // run as this user (the caller is root)
  // Run under this host name, in a host-name namespace of its own (the caller is root).
  std::optional<std::string> hostname;
  bool dies_with_parent = false;  // a daemon that must not outlive the test
  // Standard error on a pseudo-terminal of this many columns (0: a size the
  // program cannot learn); what was drawn on it lands where stderr would,
  // bytes as the terminal got them (a line ends in "\r\n"). Finish collects it.
  std::optional<unsigned short> terminal_columns;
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
// The same with stdout and stderr going to the files given. A program name
// without a slash is looked up on the PATH.
pid_t Start(const Launch& launch, const std::filesystem::path& out,
            const std::filesystem::path& err);
// Waits for `pid` at most `limit`; then SIGTERM, and SIGKILL 5 s later. The
// exit status, or 128 + the signal.
int WaitBounded(pid_t pid, std::chrono::milliseconds limit);
// Waits for it, reads its output and removes the two files.
Outcome Finish(pid_t pid, const std::filesystem::path& logs);
// Start and Finish within `limit`, as WaitBounded ends it (its peak memory
// is not measured).
Outcome RunBounded(const Launch& launch, const std::filesystem::path& logs,
                   std::chrono::milliseconds limit);

std::string Slurp(const std::filesystem::path& path);

}  // namespace speckwell::test
