/*
 * Creates a uniquely named folder on construction and deletes its tree on destruction, unless the
 * keep mode and a failed test leave it for inspection.
 */
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <iostream>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace speckwell::test {

TempDir::TempDir(const std::string& purpose, Keep keep) : keep_(keep) {
  const std::string pattern = "/tmp/speckwell-" + purpose + "-XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable, null-terminated copy.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (::mkdtemp(name.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "cannot make " + pattern);
  }
  path_ = name.data();
}

TempDir::~TempDir() {
  if (keep_ == Keep::kOnFailure && ::testing::Test::HasFailure()) {
    std::cerr << "files kept in " << path_.string() << "\n";
    return;
  }
  std::error_code error;
  // The error_code overload reports failure without throwing out of the destructor.
  fs::remove_all(path_, error);
  if (error) ADD_FAILURE() << "cannot remove " << path_ << ": " << error.message();
}

}  // namespace speckwell::test
