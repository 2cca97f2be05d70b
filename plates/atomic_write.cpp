#include "plates/atomic_write.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "plates/errors.h"
#include "plates/messages.h"

namespace fs = std::filesystem;

namespace speckwell::plates {
namespace {

// Temporary files not yet committed, for the interrupt thread (and a library's
// exit) to remove: the folder's descriptor and the name in it.
struct TempRegistry {
  std::mutex mutex;
  std::map<const AtomicOutput*, std::pair<int, std::string>> files;
  int encoding = 0;           // EncodeGuards alive
  std::string encoding_what;  // the file the latest one names
};

TempRegistry& Registry() {
  static TempRegistry registry;
  return registry;
}

std::string ErrnoText(int error) {
  return std::error_code(error, std::generic_category()).message();
}

constexpr int kEndingSignals[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGTERM, SIGPIPE,   SIGUSR1,
                                  SIGUSR2, SIGALRM, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF};

sigset_t EndingSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kEndingSignals) sigaddset(&set, s);
  return set;
}

// Called with the registry's lock held; the lock is kept until the process
// ends, so that no worker creates a temporary file after the others are gone.
void RemoveTemporaryFiles(TempRegistry& registry) {
  for (const auto& [owner, entry] : registry.files)
    ::unlinkat(entry.first, entry.second.c_str(), 0);
}

void WriteToolLine(const std::string& line) {
  // Not stdio: another thread may hold its lock.
  [[maybe_unused]] const ssize_t written = ::write(ToolStderrFd(), line.data(), line.size());
}

// A library called exit() while encoding (libjpeg does on a parameter it
// refuses): no static destructor may run while the other workers still use
// them, and the temporary files go.
void ExitDuringEncode() {
  TempRegistry& registry = Registry();
  registry.mutex.lock();
  if (registry.encoding == 0) {
    registry.mutex.unlock();
    return;
  }
  RemoveTemporaryFiles(registry);
  std::string line = "speckwell: " + registry.encoding_what +
                     " cannot be written: the image library ended the process while encoding";
  const std::string library = TakeLibraryMessages();
  if (!library.empty()) line += " (" + library + ")";
  WriteToolLine(line + "\n");
  _exit(kExitFailure);
}

std::string HexText(uint64_t value) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text(16, '0');
  for (size_t i = 16; i-- > 0; value >>= 4) text[i] = kHex[value & 15];
  return text;
}

std::string RandomHex() {
  uint64_t value = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(&value);
  size_t got = 0;
  while (got < sizeof value) {
    const ssize_t n = ::getrandom(bytes + got, sizeof value - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw ToolError("no random numbers for a temporary file name: " + ErrnoText(errno));
    got += size_t(n);
  }
  return HexText(value);
}

// Temporary names: ".<stem>.tmp-<host>.<pid>.<16 hex digits><extension>",
// where <host> is "<name>-<16 hex digits>": the name, shortened, for people;
// the digits for the machine.
constexpr std::string_view kTempMarker = ".tmp-";
constexpr size_t kHostChars = 32;
constexpr size_t kRandomDigits = 16;

// FNV-1a, 64 bits: the same on every node whatever its build, unlike std::hash.
uint64_t Fnv1a(std::string_view text, uint64_t hash = 0xcbf29ce484222325u) {
  for (unsigned char c : text) hash = (hash ^ c) * 0x100000001b3u;
  return hash;
}

// What tells this machine from every other that may share a folder: the whole
// host name, and the boot id of the kernel, whose process ids a name's pid
// means. Two nodes of one name (cloned images) differ in the boot id.
uint64_t HostIdentity() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) name[0] = '\0';
  std::string boot_id;
  if (const int fd = ::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC); fd >= 0) {
    char text[64] = {};
    const ssize_t got = ::read(fd, text, sizeof text - 1);
    if (got > 0) boot_id.assign(text, size_t(got));
    ::close(fd);
  }
  return Fnv1a(boot_id, Fnv1a(std::string_view(name, std::strlen(name) + 1)));
}

// The host and the process a temporary name records; none for other names.
std::optional<std::pair<std::string, pid_t>> TemporaryOwner(std::string_view name) {
  if (name.empty() || name.front() != '.') return std::nullopt;
  const size_t marker = name.rfind(kTempMarker);
  if (marker == std::string_view::npos || marker == 0) return std::nullopt;
  std::string_view rest = name.substr(marker + kTempMarker.size());
  const size_t host_end = rest.find('.');
  if (host_end == 0 || host_end == std::string_view::npos) return std::nullopt;
  const std::string host(rest.substr(0, host_end));
  rest.remove_prefix(host_end + 1);
  int64_t pid = 0;
  const auto [stop, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
  if (ec != std::errc() || stop == rest.data() || pid <= 0 ||
      pid > std::numeric_limits<pid_t>::max() || *stop != '.') {
    return std::nullopt;
  }
  rest.remove_prefix(size_t(stop - rest.data()) + 1);
  if (rest.size() < kRandomDigits ||
      rest.substr(0, kRandomDigits).find_first_not_of("0123456789abcdef") !=
          std::string_view::npos ||
      (rest.size() > kRandomDigits && rest[kRandomDigits] != '.')) {
    return std::nullopt;
  }
  return std::pair{host, pid_t(pid)};
}

// What an InterruptStop asked the next interrupt to call instead of ending.
struct StopRequest {
  std::mutex mutex;
  std::function<void()> stop;
};

StopRequest& PendingStop() {
  static StopRequest request;
  return request;
}

// The stop asked for, taken once: a second interrupt ends the process.
std::function<void()> TakeStop(int signal_number) {
  if (signal_number != SIGINT && signal_number != SIGTERM && signal_number != SIGHUP) return {};
  StopRequest& request = PendingStop();
  std::lock_guard lock(request.mutex);
  return std::exchange(request.stop, {});
}

// The interrupt thread: waits for one of `set`, removes the temporary files
// and ends the process, unless a stop was asked for.
void AwaitEndingSignal(sigset_t set) {
  int signal_number = 0;
  for (;;) {
    if (sigwait(&set, &signal_number) != 0) return;
    const std::function<void()> stop = TakeStop(signal_number);
    if (!stop) break;
    stop();
  }
  TempRegistry& registry = Registry();
  registry.mutex.lock();
  RemoveTemporaryFiles(registry);
  const char* name = sigabbrev_np(signal_number);
  // On a terminal the progress bar's line (and the ^C echoed on it) is
  // cleared; elsewhere the message starts a line of its own.
  const char* start = ::isatty(ToolStderrFd()) == 1 ? "\r\033[K" : "\n";
  WriteToolLine(start + std::string("speckwell: interrupted (") +
                (name != nullptr ? "SIG" + std::string(name) : std::to_string(signal_number)) +
                "); no partial output left\n");
  // Not exit(): other threads are still running and static destructors
  // would race with them.
  _exit(128 + signal_number);
}

fs::path FolderOf(const fs::path& path) {
  return path.has_parent_path() ? path.parent_path() : fs::path(".");
}

}  // namespace

void InstallInterruptCleanup() {
  Registry();  // built before anything that could be destroyed before it
  const sigset_t set = EndingSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  try {
    std::thread(AwaitEndingSignal, set).detach();
  } catch (const std::system_error& e) {
    // Nobody would answer the blocked signals: they end the process again.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    throw ToolError(std::string("the thread that cleans up on an interrupt could not start (") +
                    e.what() + "): out of memory or of processes");
  }
}

InterruptStop::InterruptStop(std::function<void()> stop) {
  StopRequest& request = PendingStop();
  std::lock_guard lock(request.mutex);
  request.stop = std::move(stop);
}

InterruptStop::~InterruptStop() {
  StopRequest& request = PendingStop();
  std::lock_guard lock(request.mutex);
  request.stop = {};
}

EncodeGuard::EncodeGuard(std::string what) {
  // Registered at the first encode, after the libraries' own statics, so that
  // it runs before their destructors.
  static std::once_flag registered;
  std::call_once(registered, [] { std::atexit(ExitDuringEncode); });
  TempRegistry& registry = Registry();
  std::lock_guard lock(registry.mutex);
  ++registry.encoding;
  registry.encoding_what = std::move(what);
}

EncodeGuard::~EncodeGuard() {
  TempRegistry& registry = Registry();
  std::lock_guard lock(registry.mutex);
  --registry.encoding;
}

std::string TemporaryHost() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) name[0] = '\0';
  std::string host;
  for (const char* c = name; *c != '\0' && host.size() < kHostChars; ++c) {
    if (std::isalnum(static_cast<unsigned char>(*c)) || *c == '-') host += *c;
  }
  return (host.empty() ? "host" : host) + "-" + HexText(HostIdentity());
}

std::string TemporaryName(std::string_view final_name, std::string_view marker_text,
                          size_t name_max) {
  const size_t dot = final_name.rfind('.');
  std::string_view stem = final_name;
  std::string_view extension;
  if (dot != std::string_view::npos && dot > 0) {
    stem = final_name.substr(0, dot);
    extension = final_name.substr(dot);
  }
  const std::string marker = std::string(kTempMarker) + std::string(marker_text);
  const auto length = [&] { return 1 + stem.size() + marker.size() + extension.size(); };
  if (length() > name_max) {
    // Shorten the stem, never inside a UTF-8 sequence.
    size_t keep = stem.size() - std::min(stem.size(), length() - name_max);
    while (keep > 0 && (static_cast<unsigned char>(stem[keep]) & 0xC0) == 0x80) --keep;
    stem = stem.substr(0, keep);
  }
  if (length() > name_max) extension = {};
  return "." + std::string(stem) + marker + std::string(extension);
}

AtomicOutput::AtomicOutput(const fs::path& final_path, mode_t mode)
    : final_path_(final_path), final_name_(final_path.filename().string()) {
  const fs::path folder = FolderOf(final_path);
  dir_fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd_ < 0) {
    throw ToolError(Quoted(final_path.string()) + ": cannot open the folder " +
                    Quoted(folder.string()) + ": " + ErrnoText(errno));
  }
  long name_max = ::fpathconf(dir_fd_, _PC_NAME_MAX);
  if (name_max <= 0) name_max = 255;
  // The registry's lock is held from creating the file to registering it, and
  // from removing it to forgetting it, so an interrupt never misses one.
  TempRegistry& registry = Registry();
  for (int attempt = 0;; ++attempt) {
    std::string random;
    try {
      random = RandomHex();
    } catch (...) {
      ::close(dir_fd_);
      throw;
    }
    const std::string owner = TemporaryHost() + "." + std::to_string(::getpid()) + ".";
    std::string name = TemporaryName(final_name_, owner + random, size_t(name_max));
    std::lock_guard lock(registry.mutex);
    // Exclusive creation, no link followed, the caller's permissions (umask applies).
    fd_ =
        ::openat(dir_fd_, name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd_ >= 0) {
      temp_name_ = std::move(name);
      registry.files[this] = {dir_fd_, temp_name_};
      break;
    }
    if (errno != EEXIST || attempt > 100) {
      const int error = errno;
      ::close(dir_fd_);
      throw ToolError(Quoted(final_path.string()) + ": cannot create a file in " +
                      Quoted(folder.string()) + ": " + ErrnoText(error));
    }
  }
  struct stat st {};
  ::fstat(fd_, &st);
  device_ = st.st_dev;
  inode_ = st.st_ino;
}

AtomicOutput::~AtomicOutput() {
  TempRegistry& registry = Registry();
  {
    std::lock_guard lock(registry.mutex);
    if (!committed_) {
      // Only our own file: someone may have put another one at the name.
      struct stat st {};
      if (::fstatat(dir_fd_, temp_name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          st.st_dev == device_ && st.st_ino == inode_) {
        ::unlinkat(dir_fd_, temp_name_.c_str(), 0);
      }
    }
    registry.files.erase(this);
  }
  if (fd_ >= 0) ::close(fd_);
  ::close(dir_fd_);
}

std::string AtomicOutput::descriptor_path() const { return "/proc/self/fd/" + std::to_string(fd_); }

int64_t AtomicOutput::size() const {
  struct stat st {};
  return ::fstat(fd_, &st) == 0 ? int64_t(st.st_size) : -1;
}

void AtomicOutput::Write(const void* data, size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const ssize_t written = ::write(fd_, bytes, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      // A write that makes no progress without an error code is a full disk too.
      const int error = written < 0 ? errno : ENOSPC;
      throw ToolError(Quoted(final_path_.string()) + " cannot be written: " + ErrnoText(error));
    }
    bytes += written;
    size -= size_t(written);
  }
}

void AtomicOutput::Commit() {
  const std::string what = Quoted(final_path_.string());
  const auto replaced = [&] {
    return ToolError(what +
                     " not written: its temporary file in the folder was replaced or "
                     "removed by someone else while it was written");
  };
  // A write error the file system reports late (a full disk on NFS) shows here.
  if (::fsync(fd_) != 0) throw ToolError(what + " cannot be written: " + ErrnoText(errno));
  struct stat st {};
  if (::fstatat(dir_fd_, temp_name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      st.st_dev != device_ || st.st_ino != inode_) {
    throw replaced();
  }
  if (::fstatat(dir_fd_, final_name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISDIR(st.st_mode)) {
    throw ToolError(what + " is a folder");
  }
  if (::renameat(dir_fd_, temp_name_.c_str(), dir_fd_, final_name_.c_str()) != 0) {
    throw ToolError(what + " cannot be written: " + ErrnoText(errno));
  }
  // A swap between the check above and the rename has renamed the other
  // party's file (a link, say) over the output: it goes, and the write fails.
  if (::fstatat(dir_fd_, final_name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      st.st_dev != device_ || st.st_ino != inode_) {
    ::unlinkat(dir_fd_, final_name_.c_str(), 0);
    throw replaced();
  }
  {
    std::lock_guard lock(Registry().mutex);
    committed_ = true;
    Registry().files.erase(this);
  }
  // The rename itself reaches the disk; a file system without folder
  // flushes (EINVAL) has nothing to flush.
  if (::fsync(dir_fd_) != 0 && errno != EINVAL && errno != EROFS) {
    throw ToolError(
        what + " was written, but its folder could not be flushed to disk: " + ErrnoText(errno));
  }
}

std::vector<std::string> RemoveStaleTemporaryFiles(const fs::path& folder) {
  std::vector<std::string> removed;
  const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return removed;
  const std::string host = TemporaryHost();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    const auto owner = TemporaryOwner(name);
    if (!owner || owner->first != host || owner->second == ::getpid()) continue;
    // Only a process that is gone: a live one (or one of another user, EPERM)
    // may still be writing it.
    if (::kill(owner->second, 0) == 0 || errno != ESRCH) continue;
    // Only this user's: in a shared (sticky) folder a file of another user
    // may carry any name.
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != ::geteuid()) {
      continue;
    }
    if (::unlinkat(dir_fd, name.c_str(), 0) == 0) removed.push_back(name);
  }
  ::close(dir_fd);
  return removed;
}

void CheckOutputFolder(const fs::path& path, std::string_view option) {
  const fs::path folder = FolderOf(path);
  const std::string prefix = std::string(option) + ": ";
  std::error_code ec;
  if (!fs::exists(folder, ec)) {
    throw ToolError(prefix + "folder " + Quoted(folder.string()) + " does not exist");
  }
  if (!fs::is_directory(folder, ec)) {
    throw ToolError(prefix + Quoted(folder.string()) + " is not a folder");
  }
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    throw ToolError(prefix + "folder " + Quoted(folder.string()) +
                    " is not writable: " + ErrnoText(errno));
  }
  if (fs::is_directory(path, ec)) {
    throw ToolError(prefix + Quoted(path.string()) + " is a folder, not a file name");
  }
}

}  // namespace speckwell::plates
