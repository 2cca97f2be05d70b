// Output files appear only when complete: everything is written to a temporary
// file in the output's own folder and renamed over the output at the end.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace speckwell::cli {

// Blocks SIGINT, SIGTERM and SIGHUP in every thread and starts a thread that,
// when one arrives, removes the temporary files still open and exits with
// 128 + the signal number. Call once at the start of main, before any thread.
void InstallInterruptCleanup();

// A temporary file next to `final_path`, created (empty) on construction and
// removed on destruction unless Commit() renamed it over `final_path`.
class AtomicOutput {
 public:
  explicit AtomicOutput(const std::filesystem::path& final_path);
  ~AtomicOutput();
  AtomicOutput(const AtomicOutput&) = delete;
  AtomicOutput& operator=(const AtomicOutput&) = delete;

  const std::filesystem::path& temp_path() const { return temp_path_; }
  const std::filesystem::path& final_path() const { return final_path_; }
  // Writes all of `data` to the temporary file, checking every write (a
  // full disk fails here, not later). Throws ToolError naming the final path.
  void Write(const void* data, size_t size);
  // Flushes the temporary file to disk and renames it over the final path.
  // Throws ToolError naming the final path.
  void Commit();

 private:
  std::filesystem::path final_path_;
  std::filesystem::path temp_path_;
  bool committed_ = false;
};

// Throws ToolError naming `option` when the folder that would hold `path` does
// not exist, is not a folder or is not writable, or when `path` is a folder.
void CheckOutputFolder(const std::filesystem::path& path, std::string_view option);

// True when both paths name the same file (an existing file through any link
// or spelling, or the same normalised path).
bool SameFile(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace speckwell::cli
