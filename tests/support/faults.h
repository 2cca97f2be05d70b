// What the fault tests share: a folder of inputs with an output folder
// and a log folder inside it, the tool started in them, small images written
// and read through OpenImageIO, hand-made PNG files, and the allocator shim
// that makes allocations fail in a child.
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace speckwell::test {

namespace fs = std::filesystem;

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif

// Writes the bytes as the whole file.
void Spit(const fs::path& path, const std::string& bytes);

// An 8-bit RGBA image written and read through OpenImageIO.
struct Img {
  int w = 0, h = 0, c = 0;
  std::vector<uint8_t> px;
  bool operator==(const Img&) const = default;
};

// Every byte varies across the image; every fifth pixel is transparent.
Img Pattern(int w, int h);

// Through OpenImageIO, with unassociated alpha.
void Write(const fs::path& path, const Img& img);

// Decodes the whole file; nullopt when it does not read completely.
std::optional<Img> Decode(const fs::path& path);

// Exactly one line of the tool's own ("speckwell: ...").
bool OneLine(const std::string& text);

// One error line, after any notes.
bool OneErrorLine(const std::string& text);

// None of the names is a temporary file's (".tmp-").
bool NoTemporaryFiles(const std::set<std::string>& names);

// A fresh folder of inputs for each test, with the output folder (out/) and
// the tool's logs (logs/) inside it, and the tool started in them.
class FaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logs_ = root_ / "logs";
    dir_ = root_ / "out";
    fs::create_directories(logs_);
    fs::create_directories(dir_);
  }

  Outcome Run(const Launch& launch) { return Finish(Start(launch, logs_), logs_); }
  Outcome Tool(std::vector<std::string> args, std::map<std::string, std::string> env = {},
               std::optional<rlim_t> file_size_limit = std::nullopt) {
    Launch launch;
    launch.program = SPECKWELL_CLI_PATH;
    launch.args = std::move(args);
    launch.env = std::move(env);
    launch.file_size_limit = file_size_limit;
    return Run(launch);
  }

  std::string P(const std::string& name) const { return (dir_ / name).string(); }
  std::string In(const std::string& name) const { return (root_ / name).string(); }

  // Every file in the output folder, hidden ones included.
  std::set<std::string> Files(const fs::path& folder) const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }
  std::set<std::string> Files() const { return Files(dir_); }

  TempDir scratch_{"faults"};
  fs::path root_ = scratch_.path();  // inputs live here, outside the output folder
  fs::path logs_;
  fs::path dir_;
};

// ---- the failing-malloc shim ----

// With clang the sanitizer's allocator is linked into each executable, which
// comes before any preloaded library, so the shim cannot step in there.
#if defined(__clang__)
inline constexpr bool kShimWorks = !kAddressSanitizer;
#else
inline constexpr bool kShimWorks = true;
#endif
inline constexpr char kShimSkipped[] =
    "the address sanitizer's allocator is linked into the executable, ahead of the preloaded "
    "allocator shim; the build without sanitizers runs this test";

// The environment that loads the failing-malloc shim into a child. Under the
// address sanitizer the shim goes in front of the sanitizer's allocator,
// which has to be told that this order is intended.
std::map<std::string, std::string> ShimEnvironment(bool failing);

// ---- hand-made files ----

// Little-endian and big-endian words for the files below.
void PutLe32(std::string& b, uint32_t v);
void PutBe32(std::string& b, uint32_t v);

// The CRC-32 of a PNG chunk.
uint32_t Crc32(const std::string& bytes);

// A PNG made of the given chunks, with correct lengths and checksums.
std::string Png(const std::vector<std::pair<std::string, std::string>>& chunks);

// The data of an IHDR chunk: 8 bits a sample, RGBA unless told.
std::string Ihdr(uint32_t w, uint32_t h, uint8_t colour_type = 6);

// A 96x64 OpenEXR of two half-float parts: beauty (RGBA) and glow (RGB).
void WriteTwoParts(const std::string& path);

// Files the fuzzers found, kept as regressions.
inline const std::string kFuzzFindings =
    std::string(SPECKWELL_TEST_DATA) + "/../fuzz/regressions/image/";

}  // namespace speckwell::test
