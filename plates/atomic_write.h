// Output files appear only when complete: everything is written to a
// temporary file in the output's own folder and renamed over the output at the
// end. The folder may be shared: the temporary file is created exclusively,
// never followed through a link, and written only through the descriptor that
// created it, so that nobody who can write to the folder can redirect a write.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace speckwell::plates {

// Blocks, in every thread, each signal whose default action ends the process
// (SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM,
// SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF) and starts a thread that, when one is
// sent, removes the temporary files still open and exits with 128 + the
// signal number. A write to a closed pipe or past the file-size limit then
// fails with an error instead. Also makes a library's call to exit() during
// an encode remove them and end with status 1. Call once at the start of main,
// before any other thread.
void InstallInterruptCleanup();

// While one lives, SIGINT, SIGTERM and SIGHUP call `stop` on the interrupt
// thread instead of ending the process, so that a server can stop cleanly; a
// second such signal ends the process as before. `stop` must not block.
class InterruptStop {
 public:
  explicit InterruptStop(std::function<void()> stop);
  ~InterruptStop();
  InterruptStop(const InterruptStop&) = delete;
  InterruptStop& operator=(const InterruptStop&) = delete;
};

// While one lives, a library that ends the process (exit()) is reported in
// one line naming `what` instead of the exit's own status.
class EncodeGuard {
 public:
  explicit EncodeGuard(std::string what);
  ~EncodeGuard();
  EncodeGuard(const EncodeGuard&) = delete;
  EncodeGuard& operator=(const EncodeGuard&) = delete;
};

// A temporary file next to `final_path`, created (empty) on construction and
// removed on destruction unless Commit() renamed it over `final_path`. It is
// created with `mode` (the umask applies).
class AtomicOutput {
 public:
  explicit AtomicOutput(const std::filesystem::path& final_path, mode_t mode = 0666);
  ~AtomicOutput();
  AtomicOutput(const AtomicOutput&) = delete;
  AtomicOutput& operator=(const AtomicOutput&) = delete;

  const std::filesystem::path& final_path() const { return final_path_; }
  // The temporary file's name in the output's folder.
  const std::string& temp_name() const { return temp_name_; }
  // A name that reaches this file and no other, whatever happens to the
  // temporary name: the descriptor's own entry in /proc. For libraries that
  // can only write to (or read from) a path.
  std::string descriptor_path() const;
  // Size of what the file holds now.
  int64_t size() const;
  // Appends all of `data`, checking every write (a full disk fails here, not
  // later). Throws ToolError naming the final path.
  void Write(const void* data, size_t size);
  // Flushes the file to disk, checks that the temporary name still is this
  // file, renames it over the final path within the folder and flushes the
  // folder. Throws ToolError naming the final path.
  void Commit();

 private:
  std::filesystem::path final_path_;
  std::string final_name_;
  std::string temp_name_;
  int dir_fd_ = -1;
  int fd_ = -1;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  bool committed_ = false;
};

// Throws ToolError naming `option` when the folder that would hold `path` does
// not exist, is not a folder or is not writable, or when `path` is a folder.
void CheckOutputFolder(const std::filesystem::path& path, std::string_view option);

// The temporary name for `final_name` within a folder whose names hold at most
// `name_max` bytes: ".<stem>.tmp-<marker><extension>", where the stem is
// shortened and the marker kept. The marker is "<host>.<pid>.<random hex>",
// so that a later run can tell a file of a process that no longer runs.
// Exposed for tests.
std::string TemporaryName(std::string_view final_name, std::string_view marker, size_t name_max);

// This machine as temporary names hold it: "<name>-<16 hex digits>", the
// host name's first 32 letters, digits and '-' for people, then a hash of the
// whole host name and the kernel's boot id, which tells apart nodes whose
// names differ anywhere (or not at all).
std::string TemporaryHost();

// Removes, from `folder`, the temporary files that a process of this machine
// left when it ended without finishing them (killed): regular files of the
// running user whose name records this host and a process id that no longer
// runs. Files of live processes, of other hosts, of other users and names of
// another form are left. Returns the names removed.
std::vector<std::string> RemoveStaleTemporaryFiles(const std::filesystem::path& folder);

}  // namespace speckwell::plates
