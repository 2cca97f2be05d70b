/*
 * Drives Slurm through its command-line programs and reads what they print. Each call starts one
 * program with RunProgram, waits for it to end, and works on its exit status and captured text;
 * nothing is kept between calls. Failures become a ToolError carrying the program's last line,
 * except in Cancel, which drops them. Arguments go to the program as separate words with no shell
 * between, so they need no quoting.
 */
#include "cli/slurm.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "plates/errors.h"

extern char** environ;

namespace speckwell::cli::slurm {
namespace {

// `status` is the exit code, or 128 plus the signal number when a signal ended the program.
struct ProgramResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Closes a descriptor when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  // Gives a reference so that a new descriptor can be stored. Storing does not close an old one,
  // so the object must be empty.
  int& get() { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    // Forgetting the number keeps the destructor from closing it again, when it may already belong
    // to another file.
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Runs `argv` (found on PATH) and collects both output streams. The child
// gets an empty signal mask: the tool blocks the termination signals in all of
// its threads, and a blocked mask would pass on to the child.
ProgramResult RunProgram(const std::vector<std::string>& argv) {
  Fd out[2], err[2];
  int out_fds[2], err_fds[2];
  // Close-on-exec keeps the pipe ends out of started programs. The copies dup2 makes on 1 and 2
  // lack the flag, so the child keeps those.
  if (::pipe2(out_fds, O_CLOEXEC) != 0)
    throw plates::ToolError("cannot make a pipe: " + std::string(std::strerror(errno)));
  // Owned before the second pipe is made, so a failure there still closes the first.
  out[0].get() = out_fds[0];
  out[1].get() = out_fds[1];
  if (::pipe2(err_fds, O_CLOEXEC) != 0)
    throw plates::ToolError("cannot make a pipe: " + std::string(std::strerror(errno)));
  err[0].get() = err_fds[0];
  err[1].get() = err_fds[1];

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With /dev/null as its input, the child cannot wait for or consume the tool's own.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_fds[1], 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  // The mask set above takes effect only with this flag.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> words;
  // The pointers refer to the strings in `argv`, which must stay unchanged until the spawn; the
  // list has to end in a null pointer.
  for (const std::string& word : argv) words.push_back(const_cast<char*>(word.c_str()));
  words.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, words[0], &actions, &attributes, words.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawnp returns its error number, so strerror gets that and not errno.
  if (spawned != 0) {
    throw plates::ToolError("cannot run " + argv[0] + ": " + std::strerror(spawned) +
                            " (is Slurm's client installed and on PATH?)");
  }
  // The parent's write ends must go, or the reads below would never see end of file.
  out[1].reset();
  err[1].reset();

  ProgramResult result;
  // Both pipes are watched together. Reading one to its end first could hang: the child would
  // block on the other once its buffer was full.
  std::array<pollfd, 2> fds = {pollfd{out[0].get(), POLLIN, 0}, pollfd{err[0].get(), POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_streams = 2;
  while (open_streams > 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, size_t(n));
      } else if (n == 0 || errno != EINTR) {
        // poll skips negative descriptors, so a finished stream is left out from here on while the
        // other is still read.
        fds[i].fd = -1;
        --open_streams;
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by signal 9 gives 137, which callers treat as a failure like any nonzero code.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// The last non-empty line of a program's messages, for a one-line error.
std::string LastLine(const std::string& text) {
  // Trailing blanks are cut first, so "a\nb\n" gives "b". Callers pass errors followed by output,
  // so the output's last line wins when there is one.
  size_t end = text.find_last_not_of(" \n\r\t");
  if (end == std::string::npos) return "no message";
  const size_t start = text.rfind('\n', end);
  return text.substr(start == std::string::npos ? 0 : start + 1,
                     end + 1 - (start == std::string::npos ? 0 : start + 1));
}

}  // namespace

std::string Submit(const std::vector<std::string>& options, const std::filesystem::path& script,
                   std::string_view what) {
  std::vector<std::string> argv = {"sbatch", "--parsable"};
  // Options must stand before the script: sbatch hands words after it to the script.
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(script.string());
  const ProgramResult run = RunProgram(argv);
  // --parsable prints "ID" or "ID;CLUSTER".
  std::string id = run.out.substr(0, run.out.find_first_of(";\n"));
  // Exit status 0 alone is not enough; the ID must be all digits, so other text is reported and
  // not returned as a job.
  if (run.status != 0 || id.empty() || id.find_first_not_of("0123456789") != std::string::npos) {
    throw plates::ToolError("sbatch refused the " + std::string(what) + ": " +
                            LastLine(run.err + run.out));
  }
  return id;
}

void Release(const std::string& job) {
  const ProgramResult run = RunProgram({"scontrol", "release", job});
  if (run.status != 0) {
    throw plates::ToolError("scontrol cannot release job " + job + ": " +
                            LastLine(run.err + run.out));
  }
}

// Neither an exception nor a bad exit status reaches the caller, so this can be used during
// cleanup after another error.
void Cancel(const std::string& job) noexcept {
  try {
    RunProgram({"scancel", job});
  } catch (...) {
  }
}

std::optional<std::string> JobState(const std::string& job) {
  const ProgramResult run = RunProgram({"scontrol", "show", "job", "--oneliner", job});
  if (run.status != 0) {
    // An empty result means Slurm does not know the job; every other failure throws, so the two
    // are not confused.
    if (run.err.find("Invalid job id") != std::string::npos) return std::nullopt;
    throw plates::ToolError("scontrol cannot show job " + job + ": " + LastLine(run.err + run.out));
  }
  const size_t at = run.out.find("JobState=");
  if (at == std::string::npos) throw plates::ToolError("scontrol shows no state for job " + job);
  const size_t start = at + std::string_view("JobState=").size();
  // "JobState=RUNNING Reason=None" gives "RUNNING". With no blank after the state, substr stops at
  // the end of the text.
  return run.out.substr(start, run.out.find_first_of(" \n", start) - start);
}

int64_t MaxArraySize() {
  const ProgramResult run = RunProgram({"scontrol", "show", "config"});
  if (run.status != 0) {
    throw plates::ToolError("scontrol cannot show the cluster's configuration: " +
                            LastLine(run.err + run.out));
  }
  // A line "MaxArraySize            = 1001".
  for (size_t start = 0; start < run.out.size();) {
    // The minimum handles a last line without a line break; `start` then passes the end and the
    // loop stops.
    const size_t end = std::min(run.out.find('\n', start), run.out.size());
    const std::string_view line(run.out.data() + start, end - start);
    start = end + 1;
    if (!line.starts_with("MaxArraySize")) continue;
    const size_t equals = line.find('=');
    // A line without '=' is searched from its end, finds nothing and leads to the error below.
    const size_t digits =
        line.find_first_not_of(' ', equals == std::string_view::npos ? line.size() : equals + 1);
    if (digits == std::string_view::npos) break;
    const std::string_view value = line.substr(digits);
    int64_t size = 0;
    const auto [rest, error] = std::from_chars(value.data(), value.data() + value.size(), size);
    if (error == std::errc() && size >= 0) return size;
    break;
  }
  throw plates::ToolError("scontrol shows no MaxArraySize in the cluster's configuration");
}

// Names are compared whole, and a state not listed, such as COMPLETING, counts as not ended.
bool IsEnded(std::string_view state) {
  for (std::string_view ended : {"COMPLETED", "FAILED", "CANCELLED", "TIMEOUT", "NODE_FAIL",
                                 "OUT_OF_MEMORY", "BOOT_FAIL", "DEADLINE", "PREEMPTED"}) {
    if (state == ended) return true;
  }
  return false;
}

}  // namespace speckwell::cli::slurm
