// The tool's image reader under fuzzed files: ReadPlate and the encoding for
// the plug-in, the path that `render -i` takes, with the default format list
// and a memory budget, on whatever bytes a file holds. A file either reads
// into a whole plate or is refused with ToolError; a crash, a sanitizer
// report, an allocation past the budget or a plate that does not hold up is a
// finding.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "plates/errors.h"
#include "plates/image_io.h"
#include "plates/plate.h"

namespace {

using namespace speckwell::plates;
namespace host = speckwell::host;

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
    const Plate plate = ReadPlate(InputPath(), "-i", PlateOptions{}, 0, limits);
    if (plate.parts.empty() || plate.parts.size() != plate.specs.size() || plate.part < 0 ||
        size_t(plate.part) >= plate.parts.size()) {
      Finding(std::to_string(plate.parts.size()) + " parts, effect part " +
              std::to_string(plate.part));
    }
    double stored = 0;
    for (const OIIO::ImageBuf& part : plate.parts) {
      const OIIO::ImageSpec& spec = part.spec();
      if (spec.width < 1 || spec.height < 1 || spec.nchannels < 1) {
        Finding("a part of " + std::to_string(spec.width) + "x" + std::to_string(spec.height) +
                " with " + std::to_string(spec.nchannels) + " channels");
      }
      stored += double(spec.image_bytes());
    }
    if (stored > kBudget) Finding("read " + std::to_string(stored) + " bytes, past the budget");
    const int channels = plate.pixels().nchannels();
    for (const int c : {plate.red, plate.green, plate.blue}) {
      if (c < 0 || c >= channels) Finding("colour channel " + std::to_string(c));
    }
    if (plate.alpha >= channels) Finding("alpha channel " + std::to_string(plate.alpha));
    const EncodedPlate encoded = EncodePlate(plate);
    const host::Image8& frame = encoded.frame;
    if (frame.width != plate.pixels().spec().width ||
        frame.height != plate.pixels().spec().height ||
        frame.pixels.size() != size_t(frame.width) * size_t(frame.height)) {
      Finding("an encoded frame of " + std::to_string(frame.width) + "x" +
              std::to_string(frame.height) + " with " + std::to_string(frame.pixels.size()) +
              " pixels");
    }
  } catch (const ToolError&) {
  }
  return 0;
}
