// A folder of the test's own, made fresh for each test and removed with
// everything in it when the test is done.
#pragma once

#include <filesystem>
#include <string>

namespace speckwell::test {

class TempDir {
 public:
  enum class Keep {
    kNever,
    kOnFailure,  // left in place (and named on stderr) when the test failed, to look into
  };

  // /tmp/speckwell-<purpose>-XXXXXX, mode 0700. Always under /tmp, not
  // $TMPDIR: a munge socket inside must stay within the 108 bytes of a
  // socket path, and tests that run programs as other users need a parent
  // they can reach. Throws std::system_error when the folder cannot be made.
  explicit TempDir(const std::string& purpose, Keep keep = Keep::kNever);
  // Removes the folder; a folder that cannot be removed fails the test.
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  Keep keep_;
};

}  // namespace speckwell::test
