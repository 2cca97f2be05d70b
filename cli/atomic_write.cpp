#include "cli/atomic_write.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>

#include "cli/errors.h"

namespace fs = std::filesystem;

namespace speckwell::cli {
namespace {

// Temporary files not yet committed, for the interrupt thread to remove.
struct TempRegistry {
  std::mutex mutex;
  std::set<std::string> paths;
};

TempRegistry& Registry() {
  static TempRegistry registry;
  return registry;
}

std::string ErrnoText(int error) {
  return std::error_code(error, std::generic_category()).message();
}

sigset_t InterruptSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void InstallInterruptCleanup() {
  const sigset_t set = InterruptSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    int signal_number = 0;
    if (sigwait(&set, &signal_number) != 0) return;
    // The lock is kept until the process ends, so that no worker creates a
    // temporary file after the others are removed.
    TempRegistry& registry = Registry();
    registry.mutex.lock();
    for (const std::string& path : registry.paths) ::unlink(path.c_str());
    const char note[] = "\nspeckwell: interrupted; no partial output left\n";
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, note, sizeof note - 1);
    // Not exit(): other threads are still running and static destructors
    // would race with them.
    _exit(128 + signal_number);
  }).detach();
}

AtomicOutput::AtomicOutput(const fs::path& final_path) : final_path_(final_path) {
  static std::atomic<unsigned> counter{0};
  const fs::path folder = final_path.has_parent_path() ? final_path.parent_path() : fs::path(".");
  const std::string stem = final_path.stem().string();
  const std::string extension = final_path.extension().string();
  // The real extension stays last, so the file is recognisable if a crash
  // (not an interrupt) ever leaves it behind.
  // The registry's lock is held from creating the file to registering it, and
  // from removing it to forgetting it, so an interrupt never misses one.
  TempRegistry& registry = Registry();
  for (int attempt = 0;; ++attempt) {
    const std::string name = "." + stem + ".tmp-" + std::to_string(::getpid()) + "-" +
                             std::to_string(counter.fetch_add(1)) + extension;
    fs::path candidate = folder / name;
    std::lock_guard lock(registry.mutex);
    // Reserve the name: exclusive creation, ordinary permissions (umask applies).
    const int fd = ::open(candidate.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      temp_path_ = std::move(candidate);
      registry.paths.insert(temp_path_.string());
      break;
    }
    if (errno != EEXIST || attempt > 100) {
      throw ToolError(final_path.string() + ": cannot create a file in '" + folder.string() +
                      "': " + ErrnoText(errno));
    }
  }
}

AtomicOutput::~AtomicOutput() {
  TempRegistry& registry = Registry();
  std::lock_guard lock(registry.mutex);
  if (!committed_) ::unlink(temp_path_.c_str());
  registry.paths.erase(temp_path_.string());
}

void AtomicOutput::Write(const void* data, size_t size) {
  const int fd = ::open(temp_path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) throw ToolError(final_path_.string() + ": cannot write: " + ErrnoText(errno));
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const ssize_t written = ::write(fd, bytes, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      // A write that makes no progress without an error code is a full disk too.
      const int error = written < 0 ? errno : ENOSPC;
      ::close(fd);
      throw ToolError(final_path_.string() + ": cannot write: " + ErrnoText(error));
    }
    bytes += written;
    size -= size_t(written);
  }
  if (::close(fd) != 0) {
    throw ToolError(final_path_.string() + ": cannot write: " + ErrnoText(errno));
  }
}

void AtomicOutput::Commit() {
  const int fd = ::open(temp_path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) {
    const int error = errno;
    if (fd >= 0) ::close(fd);
    throw ToolError(final_path_.string() + ": cannot write: " + ErrnoText(error));
  }
  ::close(fd);
  if (std::error_code ec; fs::is_directory(final_path_, ec)) {
    throw ToolError(final_path_.string() + ": is a folder");
  }
  if (::rename(temp_path_.c_str(), final_path_.c_str()) != 0) {
    throw ToolError(final_path_.string() + ": cannot write: " + ErrnoText(errno));
  }
  committed_ = true;
}

void CheckOutputFolder(const fs::path& path, std::string_view option) {
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const std::string prefix = std::string(option) + ": ";
  std::error_code ec;
  if (!fs::exists(folder, ec)) {
    throw ToolError(prefix + "folder '" + folder.string() + "' does not exist");
  }
  if (!fs::is_directory(folder, ec)) {
    throw ToolError(prefix + "'" + folder.string() + "' is not a folder");
  }
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    throw ToolError(prefix + "folder '" + folder.string() +
                    "' is not writable: " + ErrnoText(errno));
  }
  if (fs::is_directory(path, ec)) {
    throw ToolError(prefix + "'" + path.string() + "' is a folder, not a file name");
  }
}

bool SameFile(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  if (fs::exists(a, ec) && fs::exists(b, ec)) {
    const bool same = fs::equivalent(a, b, ec);
    if (!ec) return same;
  }
  const fs::path ca = fs::weakly_canonical(a, ec);
  if (ec) return a.lexically_normal() == b.lexically_normal();
  const fs::path cb = fs::weakly_canonical(b, ec);
  if (ec) return a.lexically_normal() == b.lexically_normal();
  return ca == cb;
}

}  // namespace speckwell::cli
