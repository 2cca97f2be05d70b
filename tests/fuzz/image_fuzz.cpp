// The tool's image reader under fuzzed files: ReadImage, the path that
// `render -i` takes, with the default format list and a memory budget, on
// whatever bytes a file holds. A file either reads into a whole image or is
// refused with ToolError; a crash, a sanitizer report, an allocation past the
// budget or an image that does not hold up is a finding.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cli/errors.h"
#include "cli/image_io.h"

namespace {

using namespace speckwell::cli;

// Bytes one frame may take: far below the fuzzer's memory limit.
constexpr double kBudget = 64.0 * 1024 * 1024;

// The file each input is written to; removed when the fuzzer ends.
std::string& InputPath() {
  static std::string path;
  return path;
}

void RemoveInput() { ::unlink(InputPath().c_str()); }

[[noreturn]] void Finding(const std::string& what) {
  std::fprintf(stderr, "image fuzz: %s\n", what.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char pattern[] = "/tmp/speckwell-image-fuzz-XXXXXX";
  const int fd = ::mkstemp(pattern);
  if (fd < 0) Finding("no temporary file");
  ::close(fd);
  InputPath() = pattern;
  std::atexit(RemoveInput);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (InputPath().empty()) LLVMFuzzerInitialize(nullptr, nullptr);
  std::FILE* file = std::fopen(InputPath().c_str(), "wb");
  if (file == nullptr || std::fwrite(data, 1, size, file) != size || std::fclose(file) != 0) {
    Finding("cannot write the input file");
  }
  ReadLimits limits;
  limits.max_frame_bytes = kBudget;
  try {
    const LoadedImage loaded = ReadImage(InputPath(), "-i", limits);
    const speckwell::host::Image8& image = loaded.image;
    if (image.width < 1 || image.height < 1 ||
        image.pixels.size() != size_t(image.width) * size_t(image.height)) {
      Finding("an image of " + std::to_string(image.width) + "x" + std::to_string(image.height) +
              " with " + std::to_string(image.pixels.size()) + " pixels");
    }
    if (loaded.channels != 3 && loaded.channels != 4) Finding("channels " + std::to_string(loaded.channels));
    if (double(image.width) * double(image.height) * 16.0 > kBudget) Finding("read past the budget");
  } catch (const ToolError&) {
  }
  return 0;
}
