/*
 * Starts a program in a forked child, with its output going to files or its stderr to a
 * pseudo-terminal, and later collects its status and text. Start prepares the strings, forks, and
 * for a terminal launch registers a thread that copies the terminal into the stderr file. Finish
 * and RunBounded wait for the child, then join that thread, and then read and remove the two
 * files; in another order the text could be cut short. The threads are kept in one map by pid,
 * under a mutex. A terminal launch has to end through one of these two, since WaitBounded alone
 * does not join its thread.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <grp.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace speckwell::test {

namespace fs = std::filesystem;

namespace {

// The threads that copy a child's terminal into its stderr file, by the
// child's pid: Finish waits for the copy before it reads the file.
struct TerminalCopies {
  std::mutex mutex;
  std::map<pid_t, std::thread> threads;
};

TerminalCopies& Copies() {
  static TerminalCopies copies;
  return copies;
}

// Everything the terminal's other side gets until every writer has closed
// it (the read then fails with EIO), into `path`.
void CopyTerminal(int master, const std::string& path) {
  // The file is opened here, in the parent, because a child with a terminal does not create it. It
  // is closed when the function returns, so after the join its content is complete.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(master, buffer, sizeof buffer);
    if (got > 0) {
      out.write(buffer, got);
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  ::close(master);
}

// Returns at once for a child without a terminal, which has no entry in the map.
void AwaitTerminalCopy(pid_t pid) {
  std::thread copy;
  {
    std::lock_guard lock(Copies().mutex);
    const auto it = Copies().threads.find(pid);
    if (it == Copies().threads.end()) return;
    copy = std::move(it->second);
    Copies().threads.erase(it);
  }
  // Joined after the lock is released, so that a long copy does not hold up another thread's Start
  // or Finish.
  copy.join();
}

}  // namespace

// A file that cannot be opened reads as an empty string.
std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

pid_t Start(const Launch& launch, const fs::path& logs) {
  return Start(launch, logs / ".stdout", logs / ".stderr");
}

pid_t Start(const Launch& launch, const fs::path& out_file, const fs::path& err_file) {
  // Everything the child needs is built before the fork.
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    // An inherited variable that the launch sets itself is left out, so its name occurs once: with
    // PATH in launch.env, the inherited "PATH=/usr/bin" is dropped.
    if (launch.env.count(name) == 0) env_strings.push_back(entry);
  }
  for (const auto& [name, value] : launch.env) env_strings.push_back(name + "=" + value);
  // These pointers lead into env_strings, which must not grow or change from here to the exec.
  std::vector<char*> envp;
  for (std::string& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = launch.args;
  std::string program = launch.program;
  std::vector<char*> argv{program.data()};
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string out_path = out_file.string();
  const std::string err_path = err_file.string();

  int master = -1;
  int terminal = -1;
  // Tests whether a value is present, so 0 columns still gives a terminal.
  if (launch.terminal_columns) {
    winsize size{};
    size.ws_row = 24;
    size.ws_col = *launch.terminal_columns;
    if (::openpty(&master, &terminal, nullptr, nullptr, &size) != 0) return -1;
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
  }

  // Copy threads of earlier launches may be running now. After the fork of a multithreaded program
  // POSIX allows the child just async-signal-safe calls until exec, which rules out building
  // strings there.
  const pid_t pid = fork();
  if (pid == 0) {
    // Opened before the change of folder and user: a relative path counts from the parent's
    // folder, and the parent's rights apply.
    const int out = ::open(out_path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    const int null_in = ::open("/dev/null", O_RDONLY);
    dup2(out, 1);
    if (terminal >= 0) {
      // Its own session, with the terminal as its controlling one, as a shell gives.
      setsid();
      // Works for a session leader without a controlling terminal, so it has to follow setsid.
      ioctl(terminal, TIOCSCTTY, 0);
      dup2(terminal, 2);
      ::close(terminal);
    } else {
      const int err = ::open(err_path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
      // With stderr_fd the log file is still created but stays empty, and so does Outcome::err.
      dup2(launch.stderr_fd >= 0 ? launch.stderr_fd : err, 2);
    }
    dup2(null_in, 0);
    // _exit skips the exit handlers and stream buffers inherited from the parent, whose pending
    // output would otherwise appear twice.
    if (launch.cwd && chdir(launch.cwd->c_str()) != 0) _exit(126);
    // The new namespace comes first, or the machine itself would be renamed.
    if (launch.hostname && (unshare(CLONE_NEWUTS) != 0 ||
                            sethostname(launch.hostname->data(), launch.hostname->size()) != 0)) {
      _exit(126);
    }
    if (launch.address_space_limit) {
      const rlimit limit{*launch.address_space_limit, *launch.address_space_limit};
      setrlimit(RLIMIT_AS, &limit);
    }
    // An ignored signal stays ignored across exec, so this reaches the program.
    if (launch.file_size_limit) {
      // A full disk: writes past the limit fail with EFBIG instead of killing.
      signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{*launch.file_size_limit, *launch.file_size_limit};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    // The user goes last: once setuid has given up root, the groups could no longer be changed.
    if (launch.user != nullptr && (setgroups(0, nullptr) != 0 || setgid(launch.user->pw_gid) != 0 ||
                                   setuid(launch.user->pw_uid) != 0)) {
      _exit(126);
    }
    // Set after the change of user, which clears it.
    if (launch.dies_with_parent) prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Returns on failure alone; 127 is the shell's status for a command not found.
    execvpe(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  if (terminal >= 0) {
    ::close(terminal);  // the child holds the only other end now
    if (pid < 0) {
      ::close(master);
    } else {
      // The entry is in place before Start returns the pid, so a later Finish finds it.
      std::lock_guard lock(Copies().mutex);
      Copies().threads.emplace(pid, std::thread(CopyTerminal, master, err_path));
    }
  }
  return pid;
}

namespace {

// The program's output and errors from `logs`, which are then removed.
void Collect(Outcome& run, const fs::path& logs) {
  run.out = Slurp(logs / ".stdout");
  run.err = Slurp(logs / ".stderr");
  fs::remove(logs / ".stdout");
  fs::remove(logs / ".stderr");
}

}  // namespace

Outcome Finish(pid_t pid, const fs::path& logs) {
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  AwaitTerminalCopy(pid);
  Outcome run;
  run.max_rss_kb = usage.ru_maxrss;
  // Tells a signal from an equal exit status: SIGKILL gives 128 + 9 = 137 with signaled true,
  // exit(137) gives 137 with it false.
  run.signaled = WIFSIGNALED(status);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  Collect(run, logs);
  return run;
}

Outcome RunBounded(const Launch& launch, const fs::path& logs, std::chrono::milliseconds limit) {
  const pid_t pid = Start(launch, logs);
  Outcome run;
  run.status = WaitBounded(pid, limit);
  AwaitTerminalCopy(pid);
  Collect(run, logs);
  return run;
}

int WaitBounded(pid_t pid, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  // Polls every 20 ms and yields nothing once the deadline has passed. The child is checked before
  // the clock, so even a limit of 0 notices one that has already ended. A failed waitpid gives -1.
  const auto wait_until = [&](Clock::time_point deadline) -> std::optional<int> {
    for (;;) {
      int status = 0;
      const pid_t done = waitpid(pid, &status, WNOHANG);
      if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      if (done < 0) return -1;
      if (Clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };
  if (auto status = wait_until(Clock::now() + limit)) return *status;
  kill(pid, SIGTERM);
  if (auto status = wait_until(Clock::now() + std::chrono::seconds(5))) return *status;
  kill(pid, SIGKILL);
  int status = 0;
  // SIGKILL cannot be caught or ignored, so this wait needs no deadline.
  waitpid(pid, &status, 0);
  return 128 + SIGKILL;
}

}  // namespace speckwell::test
